// The send box: one draft per conversation (its text in local storage, its files in IndexedDB, both kept
// across reloads and never carried to another conversation), a box that grows with its text, and chosen,
// dropped or pasted files shown with a thumbnail or their name and size, each of which can be removed.
// A message sent is handed on at once (to be shown as being sent), then as sent or as not sent.
import { call, describe } from './api.js';
import { $, state } from './state.js';
import { el, formatBytes } from './render.js';

const DRAFT_KEY = 'quorvel.draft.';
const files = new Map(); // chat guid -> the files chosen for it, in order
let handlers = { sending: () => {}, sent: () => {}, failed: () => {} };
// `sending(item)` when a message is on its way (and again as its state changes), `sent(item, message)`
// when the agent took it, `failed(item)` when it did not; `item` is the same object throughout, and
// again when it is tried once more.
export function whenSending(h) { handlers = { ...handlers, ...h }; }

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
async function fileStore(action, guid, value) {
  const db = await openStore();
  if (!db) return null;
  return new Promise((resolve) => {
    const store = db.transaction('files', action === 'get' ? 'readonly' : 'readwrite').objectStore('files');
    const request = action === 'get' ? store.get(guid) : action === 'put' ? store.put(value, guid) : action === 'clear' ? store.clear() : store.delete(guid);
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

function drawFiles() {
  const guid = state.open;
  const chosen = files.get(guid) || [];
  const box = $('send-file-name');
  box.hidden = !chosen.length;
  box.replaceChildren(...chosen.map((file) => {
    const remove = el('button', { type: 'button', class: 'quiet remove', 'aria-label': `Remove ${file.name}`, text: '×' });
    remove.addEventListener('click', () => { removeFile(guid, file); $('send-text').focus(); });
    const item = el('span', { class: 'chosen' }, el('span', { class: 'attached', dir: 'auto', text: `Attached: ${file.name}` }),
      el('span', { class: 'size', text: ` (${formatBytes(file.size)})` }), remove);
    thumbnail(file).then((thumb) => { if (thumb && item.isConnected) item.prepend(thumb); });
    return item;
  }));
}

function setFiles(guid, list) {
  if (list.length) files.set(guid, list); else files.delete(guid);
  if (list.length) fileStore('put', guid, list); else fileStore('delete', guid);
  if (guid === state.open) {
    $('send-file').value = '';
    drawFiles();
  }
}

export function addFiles(guid, added) {
  if (added.length) setFiles(guid, [...(files.get(guid) || []), ...added]);
}

function removeFile(guid, file) {
  setFiles(guid, (files.get(guid) || []).filter((f) => f !== file));
}

// Called when a conversation is shown: its own draft comes back, nothing of another's stays.
export async function showDraft(guid) {
  $('send-text').value = readDraft(guid);
  $('send-message').textContent = '';
  $('send-message').className = 'message';
  grow();
  drawFiles();
  if (!files.has(guid)) {
    const stored = await fileStore('get', guid);
    // An earlier page kept one file, not a list.
    const list = (Array.isArray(stored) ? stored : stored ? [stored] : []).filter((f) => f instanceof Blob)
      .map((f) => (f instanceof File ? f : new File([f], 'attachment', { type: f.type })));
    if (list.length && state.open === guid && !files.has(guid)) {
      files.set(guid, list);
      drawFiles();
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

// The keys of texts that were not sent, by conversation and text: the same text written again is the same
// message, and goes with the same key.
const unsentKeys = new Map();
const unsentKey = (item) => `${item.chatGuid}\n${item.text}`;

// One message on its way: its text and its file (the agent sends one attachment a message).
async function deliver(item) {
  item.state = item.files.length ? 'uploading' : 'sending';
  item.error = '';
  item.settled = false;
  handlers.sending(item);
  try {
    const request = { chat_guid: item.chatGuid };
    if (item.text) request.text = item.text;
    if (item.files.length) {
      const file = item.files[0];
      const upload = await call('uploads', { method: 'POST', query: { filename: file.name }, body: file,
        headers: { 'Content-Type': 'application/octet-stream' } });
      request.attachment_path = upload.token;
      item.state = 'sending';
      handlers.sending(item);
    }
    const sent = await call('messages', { method: 'POST', json: request, headers: { 'Idempotency-Key': item.key } });
    unsentKeys.delete(unsentKey(item));
    item.state = 'sent';
    handlers.sent(item, sent?.message || null);
    return true;
  } catch (error) {
    // Its copy came from the agent meanwhile: it was sent, only the answer was lost.
    if (item.settled) { item.state = 'sent'; return true; }
    // A send the agent was making when it stopped may have gone out: sending it again is a new message.
    if (error.code === 'idempotency_conflict' && !error.retryAfter) item.key = crypto.randomUUID();
    if (!item.files.length) unsentKeys.set(unsentKey(item), item.key);
    item.state = 'failed';
    item.error = describe(error);
    handlers.failed(item);
    if (state.open === item.chatGuid) note(item.error, 'error');
    return false;
  }
}

// A message reported not sent that came all the same: its text and files leave the box, if still there.
function takeBack(item) {
  const box = $('send-text');
  if (item.text && box.value === item.text) {
    if (state.open === item.chatGuid) { box.value = ''; grow(); }
    writeDraft(item.chatGuid, '');
  }
  const left = (files.get(item.chatGuid) || []).filter((f) => !item.files.includes(f));
  if (left.length !== (files.get(item.chatGuid) || []).length) setFiles(item.chatGuid, left);
  clearSendError();
}

// Messages go to the agent one after another, in the order they were written.
let turn = Promise.resolve();
function inTurn(work) {
  const done = turn.then(work);
  turn = done.catch(() => {});
  return done;
}

function retry(item) {
  // The text that came back to the box goes with the message again.
  const box = $('send-text');
  if (state.open === item.chatGuid && item.text && box.value === item.text) {
    box.value = '';
    writeDraft(item.chatGuid, '');
    grow();
  }
  clearSendError();
  inTurn(() => deliver(item));
}

async function send(event) {
  event.preventDefault();
  const guid = state.open;
  const textBox = $('send-text');
  const text = textBox.value;
  const chosen = files.get(guid) || [];
  if (!guid || (!text.trim() && !chosen.length)) return;
  // The box is free for the next message at once; what fails comes back to it.
  textBox.value = '';
  writeDraft(guid, '');
  grow();
  setFiles(guid, []);
  clearSendError();
  const parts = chosen.length
    ? chosen.map((file, i) => ({ text: i === 0 && text.trim() ? text : '', files: [file] }))
    : [{ text, files: [] }];
  // One Idempotency-Key per message written, kept through its retries: a send whose answer was lost is
  // never made twice.
  const items = parts.map((part) => ({ chatGuid: guid, ...part, state: 'sending', error: '' }));
  for (const item of items)
    item.key = (!item.files.length && unsentKeys.get(unsentKey(item))) || crypto.randomUUID();
  for (const item of items) {
    item.retry = () => retry(item);
    item.arrived = () => { if (item.state === 'failed') takeBack(item); };
  }
  // Each is shown at once, and sent in order, after what was sent before.
  for (const item of items) handlers.sending(item);
  const unsent = [];
  for (const item of items) if (!(await inTurn(() => deliver(item)))) unsent.push(item);
  if (!unsent.length) return;
  // Nothing is lost: the text and files that did not go are in the box again (unless it holds others).
  const lostText = unsent.map((item) => item.text).find(Boolean);
  if (lostText && !textBox.value && state.open === guid) { textBox.value = lostText; grow(); }
  if (lostText && !readDraft(guid)) writeDraft(guid, lostText);
  const lostFiles = unsent.flatMap((item) => item.files);
  if (lostFiles.length && !(files.get(guid) || []).length) setFiles(guid, lostFiles);
}

export function wireComposer() {
  const textBox = $('send-text');
  $('send-form').addEventListener('submit', send);
  textBox.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); $('send-form').requestSubmit(); }
  });
  textBox.addEventListener('input', () => { if (state.open) writeDraft(state.open, textBox.value); grow(); });
  $('send-file').addEventListener('change', () => {
    const chosen = [...$('send-file').files];
    if (chosen.length && state.open) addFiles(state.open, chosen);
  });
  textBox.addEventListener('paste', (e) => {
    const pasted = [...(e.clipboardData?.files || [])];
    if (pasted.length && state.open) { e.preventDefault(); addFiles(state.open, pasted); }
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
    const dropped = [...(e.dataTransfer?.files || [])];
    if (!dropped.length || !state.open) return;
    e.preventDefault();
    addFiles(state.open, dropped);
  });
}
