// The web client: pairing, the conversation list, one conversation, search, sending and the live
// event stream. State lives here; api.js talks to the agent and render.js builds the nodes.
import { call, optional, mediaURL, token, whenUnauthorized, describe } from './api.js';
import { parsePairing, PairingError } from './pairing.js';
import { el, when, avatar, reactionOf, attachmentNode, linkPreview, linkedText } from './render.js';

const $ = (id) => document.getElementById(id);
const PAGE = 50;

const state = {
  chats: new Map(),       // guid -> ChatSummary
  names: new Map(),       // handle address -> display name
  avatars: { handles: {}, chats: {} },
  pins: [],
  open: null,             // guid of the conversation shown
  messages: new Map(),    // id -> Message of the open conversation
  byGuid: new Map(),      // guid -> Message of the open conversation
  reactions: new Map(),   // target guid -> Map(reactor -> emoji)
  oldestId: null,
  loadingOlder: false,
  noOlder: false,
  newestId: 0,            // the newest message id this page has seen, for resuming the stream
  seen: new Set(),        // message ids already applied from the stream
  events: null,
  retry: 0,
  budget: null,
};

// ---- pairing -------------------------------------------------------------------------------

function showPairing(message = '') {
  stopEvents();
  $('app').hidden = true;
  $('pairing').hidden = false;
  const note = $('pairing-message');
  note.textContent = message;
  $('pairing-input').value = '';
  $('pairing-input').focus();
}

async function pair(event) {
  event.preventDefault();
  const note = $('pairing-message');
  let pairing;
  try {
    pairing = parsePairing($('pairing-input').value);
  } catch (error) {
    note.textContent = error instanceof PairingError ? error.message : 'The pairing string could not be read.';
    return;
  }
  note.textContent = 'Checking with the agent…';
  try {
    await call('status', { tokenOverride: pairing.token });
  } catch (error) {
    note.textContent = error.status === 401
      ? 'The agent does not accept this token. Copy the pairing string again from the agent\'s menu on the Mac.'
      : describe(error);
    return;
  }
  token.set(pairing.token);
  note.textContent = '';
  start();
}

whenUnauthorized(() => {
  token.forget();
  showPairing('The agent no longer accepts the saved token (it may have been changed on the Mac). Pair again with the current pairing string.');
});

// ---- names and the list --------------------------------------------------------------------

function chatName(chat) {
  if (chat.display_name) return chat.display_name;
  const people = (chat.participants || []).map((h) => state.names.get(h) || h);
  return people.length ? people.join(', ') : chat.chat_identifier;
}

function senderName(message) {
  return state.names.get(message.handle) || message.handle || 'Unknown';
}

function chatPicture(chat) {
  if (state.avatars.chats?.[chat.guid]) return mediaURL(`avatars/chat/${encodeURIComponent(chat.guid)}`, { v: state.avatars.chats[chat.guid] });
  const handle = !chat.is_group && chat.participants?.[0];
  if (handle && state.avatars.handles?.[handle])
    return mediaURL(`avatars/handle/${encodeURIComponent(handle)}`, { v: state.avatars.handles[handle] });
  return null;
}

function sortedChats() {
  const pinned = new Set(state.pins);
  return [...state.chats.values()].sort((a, b) => {
    const pa = pinned.has(a.guid), pb = pinned.has(b.guid);
    if (pa !== pb) return pa ? -1 : 1;
    return (b.last_message_date || '').localeCompare(a.last_message_date || '') || (b.last_message_id || 0) - (a.last_message_id || 0);
  });
}

function drawChats() {
  const list = $('chat-list');
  const pinned = new Set(state.pins);
  const items = sortedChats().map((chat) => {
    const name = chatName(chat);
    const unread = chat.unread_count || 0;
    const label = [name, unread ? `${unread} unread` : '', pinned.has(chat.guid) ? 'pinned' : ''].filter(Boolean).join(', ');
    const button = el('button', { type: 'button', class: 'chat', 'data-guid': chat.guid, 'aria-label': label,
      'aria-current': chat.guid === state.open ? 'true' : false },
      avatar(name, chatPicture(chat)),
      el('span', { class: 'name', dir: 'auto', text: name }),
      el('span', { class: 'meta' }, pinned.has(chat.guid) ? el('span', { class: 'pin', text: '📌 ' }) : null, chat.last_message_date ? when(chat.last_message_date, true) : ''),
      el('span', { class: 'last', dir: 'auto', text: (chat.last_message_is_from_me ? 'You: ' : '') + (chat.last_message_text || '') }),
      unread ? el('span', { class: 'unread', text: String(unread) }) : null);
    button.addEventListener('click', () => openChat(chat.guid));
    return el('li', {}, button);
  });
  list.replaceChildren(...items);
  $('chats-message').textContent = items.length ? '' : 'No conversations yet.';
}

async function loadChats() {
  const [chats, contacts, avatars, pins] = await Promise.all([
    call('chats', { query: { limit: 200 } }),
    optional('contacts', { items: [] }),
    optional('avatars', { handles: {}, chats: {} }),
    optional('pins', { available: false }),
  ]);
  state.names.clear();
  for (const contact of contacts?.items || []) {
    const name = contact.display_name || [contact.given_name, contact.family_name].filter(Boolean).join(' ') || contact.organization;
    if (!name) continue;
    for (const address of [...(contact.phone_numbers || []), ...(contact.email_addresses || [])]) state.names.set(address, name);
  }
  state.avatars = avatars || { handles: {}, chats: {} };
  state.pins = pins?.available ? pins.chat_guids || [] : [];
  state.chats = new Map(chats.items.map((c) => [c.guid, c]));
  for (const chat of chats.items) state.newestId = Math.max(state.newestId, chat.last_message_id || 0);
  drawChats();
}

// ---- one conversation ----------------------------------------------------------------------

function resetThread() {
  state.messages.clear();
  state.byGuid.clear();
  state.reactions.clear();
  state.oldestId = null;
  state.noOlder = false;
  $('message-list').replaceChildren();
  $('older').textContent = '';
}

function applyReaction(message) {
  const reaction = reactionOf(message);
  if (!reaction) return false;
  const map = state.reactions.get(reaction.target) || new Map();
  if (reaction.add) map.set(reaction.key, reaction.emoji); else map.delete(reaction.key);
  state.reactions.set(reaction.target, map);
  const target = state.byGuid.get(reaction.target);
  if (target) redrawMessage(target);
  return true;
}

function messageNode(message) {
  const chat = state.chats.get(state.open);
  const mine = message.is_from_me;
  const previewIds = new Set([message.link_preview?.image_attachment_id, message.link_preview?.icon_attachment_id].filter(Boolean));
  const bubble = el('div', { class: 'bubble' });
  const original = message.thread_originator_guid && state.byGuid.get(message.thread_originator_guid);
  if (message.thread_originator_guid)
    bubble.append(el('div', { class: 'reply', dir: 'auto', text: original ? `↩ ${original.is_from_me ? 'You' : senderName(original)}: ${original.text || 'attachment'}` : '↩ Reply' }));
  if (message.subject) bubble.append(el('strong', { class: 'text', dir: 'auto', text: message.subject }), el('br'));
  if (message.text) bubble.append(el('span', { class: 'text', dir: 'auto' }, linkedText(message.text)));
  for (const attachment of message.attachments || [])
    if (!previewIds.has(attachment.id)) bubble.append(attachmentNode(attachment));
  if (message.link_preview) {
    const preview = linkPreview(message.link_preview, message);
    if (preview) bubble.append(preview);
  }
  const row = el('li', { class: `bubble-row${mine ? ' mine' : ''}`, 'data-id': message.id });
  if (chat?.is_group && !mine) row.append(el('span', { class: 'sender', dir: 'auto', text: senderName(message) }));
  row.append(bubble);
  const reactions = state.reactions.get(message.guid);
  if (reactions?.size) row.append(el('span', { class: 'reactions', 'aria-label': `Reactions: ${[...reactions.values()].join(' ')}`, text: [...reactions.values()].join(' ') }));
  const status = [when(message.date)];
  if (mine) status.push(message.is_read ? 'Read' : message.is_delivered ? 'Delivered' : message.is_sent ? 'Sent' : 'Sending');
  row.append(el('span', { class: 'status', text: status.join(' · ') }));
  return row;
}

function redrawMessage(message) {
  const old = $('message-list').querySelector(`li[data-id="${message.id}"]`);
  if (old) old.replaceWith(messageNode(message));
}

// Adds messages of the open conversation in id order; returns those that are new.
function addMessages(list, { prepend = false } = {}) {
  const fresh = list.filter((m) => !state.messages.has(m.id));
  for (const m of fresh) {
    state.messages.set(m.id, m);
    state.byGuid.set(m.guid, m);
    state.oldestId = state.oldestId === null ? m.id : Math.min(state.oldestId, m.id);
  }
  const shown = fresh.filter((m) => !applyReaction(m));
  const nodes = shown.map(messageNode);
  const listNode = $('message-list');
  if (prepend) listNode.prepend(...nodes);
  else listNode.append(...nodes);
  // Replies and reactions may name messages that only now arrived.
  for (const m of state.messages.values())
    if (m.thread_originator_guid && fresh.some((f) => f.guid === m.thread_originator_guid)) redrawMessage(m);
  return fresh;
}

async function openChat(guid, { focusId } = {}) {
  const chat = state.chats.get(guid) || await call(`chats/${encodeURIComponent(guid)}`).catch(() => null);
  if (!chat) return;
  state.chats.set(guid, chat);
  state.open = guid;
  $('app').classList.add('open');
  $('results').hidden = true;
  $('empty').hidden = true;
  $('thread').hidden = false;
  $('thread-title').textContent = chatName(chat);
  $('thread-search-input').value = '';
  $('send-message').textContent = '';
  resetThread();
  location.hash = `#/chat/${encodeURIComponent(guid)}`;
  drawChats();
  const box = $('messages');
  try {
    const page = await call(`chats/${encodeURIComponent(guid)}/messages`, { query: { limit: PAGE } });
    if (state.open !== guid) return;
    addMessages(page.items);
    state.noOlder = page.items.length < PAGE;
    const target = focusId && box.querySelector(`li[data-id="${focusId}"]`);
    if (target) target.scrollIntoView({ block: 'center' }); else box.scrollTop = box.scrollHeight;
    markRead();
    await fillViewport(guid);
  } catch (error) {
    $('older').textContent = describe(error);
  }
}

// Small windows show only a few bubbles: load older pages until the box can scroll.
async function fillViewport(guid) {
  const box = $('messages');
  while (state.open === guid && !state.noOlder && box.scrollHeight <= box.clientHeight) {
    if (!(await loadOlder())) break;
  }
}

async function loadOlder() {
  if (state.loadingOlder || state.noOlder || state.oldestId === null || !state.open) return false;
  state.loadingOlder = true;
  const guid = state.open;
  const box = $('messages');
  $('older').textContent = 'Loading older messages…';
  try {
    const page = await call(`chats/${encodeURIComponent(guid)}/messages`, { query: { limit: PAGE, before_id: state.oldestId } });
    if (state.open !== guid) return false;
    const before = box.scrollHeight;
    addMessages(page.items, { prepend: true });
    box.scrollTop += box.scrollHeight - before;
    state.noOlder = page.items.length < PAGE;
    $('older').textContent = state.noOlder ? 'The beginning of the conversation.' : '';
    return page.items.length > 0;
  } catch (error) {
    $('older').textContent = describe(error);
    return false;
  } finally {
    state.loadingOlder = false;
  }
}

async function markRead() {
  const chat = state.chats.get(state.open);
  const newest = Math.max(0, ...state.messages.keys());
  if (!chat || !newest || document.visibilityState !== 'visible') return;
  try {
    await call('read-marks', { method: 'POST', json: { items: [{ chat_guid: chat.guid, read_to_id: newest }], client_id: 'Quorvel web' } });
    if (chat.unread_count) {
      chat.unread_count = 0;
      drawChats();
    }
  } catch {
    // Read marks are a courtesy to the other clients; the conversation is shown either way.
  }
}

// ---- search --------------------------------------------------------------------------------

async function search(query, chatGuid) {
  const text = query.trim();
  if (!text) {
    if (chatGuid) openChat(chatGuid);
    return;
  }
  $('app').classList.add('open');
  $('empty').hidden = true;
  $('thread').hidden = true;
  $('results').hidden = false;
  const chat = chatGuid && state.chats.get(chatGuid);
  $('results-title').textContent = chat ? `Search in ${chatName(chat)}` : 'Search results';
  $('results-message').textContent = 'Searching…';
  $('result-list').replaceChildren();
  try {
    const found = await call('messages', { query: { query: text, limit: 100, chat_guid: chatGuid } });
    const items = found.items.slice().reverse().map((m) => {
      const where = state.chats.get(m.chat_guid);
      const button = el('button', { type: 'button', class: 'result' },
        el('span', { class: 'meta', dir: 'auto', text: `${where ? chatName(where) : m.chat_guid || ''} · ${when(m.date)}` }),
        el('span', { class: 'snippet', dir: 'auto', text: `${m.is_from_me ? 'You' : senderName(m)}: ${m.text || ''}` }));
      button.addEventListener('click', () => m.chat_guid && openChat(m.chat_guid, { focusId: m.id }));
      return el('li', {}, button);
    });
    $('result-list').replaceChildren(...items);
    $('results-message').textContent = items.length ? `${items.length} found` : `Nothing found for “${text}”.`;
  } catch (error) {
    $('results-message').textContent = describe(error);
  }
}

// ---- sending -------------------------------------------------------------------------------

function drawBudget() {
  const budget = state.budget;
  if (!budget) { $('budget').textContent = ''; return; }
  const left = Math.max(0, budget.limit - budget.used);
  $('budget').textContent = `${left} of ${budget.limit} sends left in ${budget.window_hours} h`;
}

async function loadStatus() {
  try {
    const status = await call('status');
    // Its latest message id is not where the stream resumes: what came after the newest message this
    // page has shown is what it must still be sent, also while the stream was down.
    state.budget = status.send_budget || null;
    drawBudget();
    return status;
  } catch (error) {
    if (error.status !== 401) $('budget').textContent = describe(error);
    return null;
  }
}

async function send(event) {
  event.preventDefault();
  const guid = state.open;
  const textBox = $('send-text');
  const fileBox = $('send-file');
  const note = $('send-message');
  const text = textBox.value;
  const file = fileBox.files[0];
  if (!guid || (!text.trim() && !file)) return;
  $('send-button').disabled = true;
  // The box is free for the next message at once; the text comes back if this one fails.
  textBox.value = '';
  note.textContent = file ? 'Uploading…' : 'Sending…';
  try {
    const request = { chat_guid: guid };
    if (text.trim()) request.text = text;
    if (file) {
      const upload = await call('uploads', { method: 'POST', query: { filename: file.name }, body: file,
        headers: { 'Content-Type': 'application/octet-stream' } });
      request.attachment_path = upload.token;
      note.textContent = 'Sending…';
    }
    const sent = await call('messages', { method: 'POST', json: request });
    // A file chosen while this one was on its way stays for the next send.
    if (fileBox.files[0] === file) {
      fileBox.value = '';
      $('send-file-name').textContent = '';
    }
    note.textContent = '';
    if (sent?.message && state.open === guid) {
      addMessages([sent.message]);
      $('messages').scrollTop = $('messages').scrollHeight;
    }
  } catch (error) {
    if (!textBox.value && state.open === guid) textBox.value = text;
    note.textContent = describe(error);
  } finally {
    $('send-button').disabled = false;
    loadStatus();
  }
}

// ---- live ----------------------------------------------------------------------------------

function stopEvents() {
  state.events?.close();
  state.events = null;
}

// One stream. After a drop it is opened again from the newest message this page has seen, so that
// what arrived meanwhile is replayed; ids already applied are skipped.
function startEvents() {
  stopEvents();
  const url = new URL('/api/v1/events', location.origin);
  url.searchParams.set('token', token.get() || '');
  if (state.newestId) url.searchParams.set('after_id', String(state.newestId));
  const source = new EventSource(url.pathname + url.search);
  state.events = source;
  source.addEventListener('hello', (event) => {
    state.retry = 0;
    $('live').textContent = 'Live';
    try {
      const hello = JSON.parse(event.data);
      if (!state.newestId) state.newestId = hello.latest_message_id || 0;
    } catch { /* a hello without data changes nothing */ }
  });
  source.addEventListener('message', (event) => {
    try { receive(JSON.parse(event.data)); } catch { /* one unreadable event is skipped */ }
  });
  source.addEventListener('read', (event) => {
    try { readChanged(JSON.parse(event.data)); } catch { /* likewise */ }
  });
  source.addEventListener('error', () => {
    if (state.events !== source) return;
    source.close();
    state.events = null;
    $('live').textContent = 'Reconnecting…';
    const delay = Math.min(30000, 1000 * 2 ** state.retry++);
    setTimeout(async () => {
      // A refused token shows up only on an ordinary call: EventSource hides the status.
      if (!token.get() || !(await loadStatus())) {
        if (token.get()) setTimeout(startEvents, delay);
        return;
      }
      startEvents();
    }, delay);
  });
}

function receive(message) {
  if (state.seen.has(message.id)) return;
  state.seen.add(message.id);
  state.newestId = Math.max(state.newestId, message.id);
  const chat = state.chats.get(message.chat_guid);
  const isReaction = Boolean(reactionOf(message));
  if (chat && !isReaction && (chat.last_message_id || 0) < message.id) {
    chat.last_message_id = message.id;
    chat.last_message_date = message.date;
    chat.last_message_text = message.text || (message.attachments?.length ? 'Attachment' : '');
    chat.last_message_is_from_me = message.is_from_me;
    if (!message.is_from_me && !message.is_read && message.chat_guid !== state.open) chat.unread_count = (chat.unread_count || 0) + 1;
  } else if (!chat && message.chat_guid) {
    call(`chats/${encodeURIComponent(message.chat_guid)}`).then((c) => { state.chats.set(c.guid, c); drawChats(); }).catch(() => {});
  }
  if (message.chat_guid === state.open) {
    const box = $('messages');
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 80;
    addMessages([message]);
    if (atBottom || message.is_from_me) box.scrollTop = box.scrollHeight;
    markRead();
  }
  drawChats();
}

function readChanged(read) {
  const message = state.messages.get(read.id);
  if (message) {
    Object.assign(message, { is_read: read.is_read, is_delivered: read.is_delivered, date_read: read.date_read, date_delivered: read.date_delivered });
    redrawMessage(message);
  }
  const chat = state.chats.get(read.chat_guid);
  if (chat && !read.is_from_me && read.is_read && chat.unread_count) {
    chat.unread_count -= 1;
    drawChats();
  }
}

// ---- start ---------------------------------------------------------------------------------

async function start() {
  $('pairing').hidden = true;
  $('app').hidden = false;
  $('chats-message').textContent = 'Loading conversations…';
  try {
    await Promise.all([loadChats(), loadStatus()]);
  } catch (error) {
    if (error.status === 401) return;
    $('chats-message').textContent = describe(error);
    return;
  }
  document.body.dataset.ready = 'true';
  startEvents();
  const match = /^#\/chat\/(.+)$/.exec(location.hash);
  if (match) openChat(decodeURIComponent(match[1]));
}

function wire() {
  $('pairing-form').addEventListener('submit', pair);
  $('forget').addEventListener('click', () => {
    if (!confirm('Forget the token on this browser? You will need the pairing string again.')) return;
    token.forget();
    state.chats.clear();
    state.open = null;
    location.hash = '';
    showPairing('The token was forgotten on this browser.');
  });
  $('search-form').addEventListener('submit', (e) => { e.preventDefault(); search($('search-input').value); });
  $('thread-search-form').addEventListener('submit', (e) => { e.preventDefault(); search($('thread-search-input').value, state.open); });
  $('send-form').addEventListener('submit', send);
  $('send-text').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); $('send-form').requestSubmit(); }
  });
  $('send-file').addEventListener('change', () => {
    const file = $('send-file').files[0];
    $('send-file-name').textContent = file ? `Attached: ${file.name}` : '';
  });
  $('messages').addEventListener('scroll', () => { if ($('messages').scrollTop < 120) loadOlder(); });
  $('back').addEventListener('click', () => {
    $('app').classList.remove('open');
    state.open = null;
    location.hash = '';
    drawChats();
    document.querySelector('.chat')?.focus();
  });
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') markRead(); });
}

wire();
if (token.get()) start(); else showPairing();
