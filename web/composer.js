// The send box: one draft per conversation (its text in local storage, its file in IndexedDB, both kept
// across reloads and never carried to another conversation), a box that grows with its text, and a
// chosen, dropped or pasted file shown with a thumbnail or its name and size, which can be removed.
import { call, describe } from './api.js';
import { $, state } from './state.js';
import { el, formatBytes } from './render.js';

const DRAFT_KEY = 'quorvel.draft.';
const files = new Map(); // chat guid -> File chosen for it
let onSent = () => {};
export function whenSent(handler) { onSent = handler; }

// ---- stored drafts -------------------------------------------------------------------------

// A stored draft is only ever a text; anything else (an older form, a damaged value) is dropped.
export function readDraft(guid) {
  const raw = localStorage.getItem(DRAFT_KEY + guid);
  if (raw === null) return '';
  try {
    const draft = JSON.parse(raw);
    if (draft && typeof draft.text === 'string') return draft.text;
  } catch { /* dropped below */ }
  localStorage.removeItem(DRAFT_KEY + guid);
  return '';
}

function writeDraft(guid, text) {
  try {
    if (text) localStorage.setItem(DRAFT_KEY + guid, JSON.stringify({ text }));
    else localStorage.removeItem(DRAFT_KEY + guid);
  } catch { /* a full storage keeps the draft only in this page */ }
}

export function forgetDrafts() {
  for (const key of Object.keys(localStorage)) if (key.startsWith(DRAFT_KEY)) localStorage.removeItem(key);
  files.clear();
  fileStore('clear');
}

// The chosen files, by conversation, in IndexedDB: best effort, a browser without it keeps them in memory.
let database = null;
function openStore() {
  if (database) return database;
  database = new Promise((resolve) => {
    try {
      const request = indexedDB.open('quorvel-drafts', 1);
      request.onupgradeneeded = () => request.result.createObjectStore('files');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => resolve(null);
    } catch { resolve(null); }
  });
  return database;
}
async function fileStore(action, guid, file) {
  const db = await openStore();
  if (!db) return null;
  return new Promise((resolve) => {
    const store = db.transaction('files', action === 'get' ? 'readonly' : 'readwrite').objectStore('files');
    const request = action === 'get' ? store.get(guid) : action === 'put' ? store.put(file, guid) : action === 'clear' ? store.clear() : store.delete(guid);
    request.onsuccess = () => resolve(request.result ?? null);
    request.onerror = () => resolve(null);
  });
}

// ---- the box ------------------------------------------------------------------------------

function grow() {
  const box = $('send-text');
  box.style.height = 'auto';
  box.style.height = `${Math.min(box.scrollHeight + 2, 160)}px`;
}

async function thumbnail(file) {
  if (!file.type.startsWith('image/')) return null;
  // Drawn into a canvas: the page's policy admits no blob: addresses for pictures.
  try {
    const bitmap = await createImageBitmap(file);
    const scale = Math.min(1, 96 / Math.max(bitmap.width, bitmap.height));
    const canvas = el('canvas', { class: 'thumb', width: Math.round(bitmap.width * scale), height: Math.round(bitmap.height * scale), 'aria-hidden': 'true' });
    canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    bitmap.close();
    return canvas;
  } catch {
    return null;
  }
}

async function drawFile() {
  const guid = state.open;
  const file = files.get(guid);
  const box = $('send-file-name');
  if (!file) { box.replaceChildren(); box.hidden = true; return; }
  const remove = el('button', { type: 'button', class: 'quiet remove', 'aria-label': `Remove ${file.name}`, text: '×' });
  remove.addEventListener('click', () => { setFile(guid, null); $('send-text').focus(); });
  box.replaceChildren(el('span', { class: 'attached', dir: 'auto', text: `Attached: ${file.name}` }),
    el('span', { class: 'size', text: ` (${formatBytes(file.size)})` }), remove);
  box.hidden = false;
  const thumb = await thumbnail(file);
  if (thumb && files.get(state.open) === file) box.prepend(thumb);
}

export function setFile(guid, file) {
  if (file) files.set(guid, file); else files.delete(guid);
  if (file) fileStore('put', guid, file); else fileStore('delete', guid);
  if (guid === state.open) {
    $('send-file').value = '';
    drawFile();
  }
}

// Called when a conversation is shown: its own draft comes back, nothing of another's stays.
export async function showDraft(guid) {
  $('send-text').value = readDraft(guid);
  $('send-message').textContent = '';
  $('send-message').className = 'message';
  grow();
  drawFile();
  if (!files.has(guid)) {
    const stored = await fileStore('get', guid);
    if (stored instanceof Blob && state.open === guid && !files.has(guid)) {
      files.set(guid, stored instanceof File ? stored : new File([stored], 'attachment', { type: stored.type }));
      drawFile();
    }
  }
}

function note(text, kind = 'status') {
  const box = $('send-message');
  box.textContent = text;
  box.className = `message ${kind}`;
}

export function clearSendError() {
  if ($('send-message').classList.contains('error')) note('');
}

async function send(event) {
  event.preventDefault();
  const guid = state.open;
  const textBox = $('send-text');
  const text = textBox.value;
  const file = files.get(guid);
  if (!guid || (!text.trim() && !file)) return;
  $('send-button').disabled = true;
  // The box is free for the next message at once; the text comes back if this one fails.
  textBox.value = '';
  writeDraft(guid, '');
  grow();
  note(file ? 'Uploading…' : 'Sending…');
  try {
    const request = { chat_guid: guid };
    if (text.trim()) request.text = text;
    if (file) {
      const upload = await call('uploads', { method: 'POST', query: { filename: file.name }, body: file,
        headers: { 'Content-Type': 'application/octet-stream' } });
      request.attachment_path = upload.token;
      note('Sending…');
    }
    const sent = await call('messages', { method: 'POST', json: request });
    // A file chosen while this one was on its way stays for the next send.
    if (files.get(guid) === file) setFile(guid, null);
    if (state.open === guid) note('');
    if (sent?.message) onSent(sent.message);
  } catch (error) {
    if (state.open === guid && !textBox.value) { textBox.value = text; grow(); }
    if (!readDraft(guid)) writeDraft(guid, text);
    if (state.open === guid) note(describe(error), 'error');
  } finally {
    $('send-button').disabled = false;
  }
}

export function wireComposer() {
  const textBox = $('send-text');
  $('send-form').addEventListener('submit', send);
  textBox.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); $('send-form').requestSubmit(); }
  });
  textBox.addEventListener('input', () => { if (state.open) writeDraft(state.open, textBox.value); grow(); });
  $('send-file').addEventListener('change', () => {
    const file = $('send-file').files[0];
    if (file && state.open) setFile(state.open, file);
  });
  textBox.addEventListener('paste', (e) => {
    const file = e.clipboardData?.files?.[0];
    if (file && state.open) { e.preventDefault(); setFile(state.open, file); }
  });
  const zone = $('thread');
  zone.addEventListener('dragover', (e) => {
    if (![...(e.dataTransfer?.types || [])].includes('Files')) return;
    e.preventDefault();
    zone.classList.add('dropping');
  });
  zone.addEventListener('dragleave', (e) => { if (!zone.contains(e.relatedTarget)) zone.classList.remove('dropping'); });
  zone.addEventListener('drop', (e) => {
    zone.classList.remove('dropping');
    const file = e.dataTransfer?.files?.[0];
    if (!file || !state.open) return;
    e.preventDefault();
    setFile(state.open, file);
  });
}
