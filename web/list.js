// The conversation list: newest first below the pins, unread rows bold, more pages on scroll, arrow keys
// between rows, and the focused row kept focused when the list is drawn again.
import { call } from './api.js';
import { $, state } from './state.js';
import { el, when, avatar } from './render.js';
import { chatName, chatPicture } from './names.js';

const PAGE = 200;
let onOpen = () => {};
export function whenChosen(handler) { onOpen = handler; }

// Whether a message is later than the conversation's shown last one: by date, then by id (a replayed
// or late message that is older must not replace the preview).
export function isNewer(message, chat) {
  if (!chat.last_message_id) return true;
  const a = Date.parse(message.date), b = Date.parse(chat.last_message_date || '');
  if (!Number.isNaN(a) && !Number.isNaN(b) && a !== b) return a > b;
  return message.id > chat.last_message_id;
}

export function sortedChats() {
  const pinned = new Set(state.pins);
  return [...state.chats.values()].sort((a, b) => {
    const pa = pinned.has(a.guid), pb = pinned.has(b.guid);
    if (pa !== pb) return pa ? -1 : 1;
    return (Date.parse(b.last_message_date || '') || 0) - (Date.parse(a.last_message_date || '') || 0) ||
      (b.last_message_id || 0) - (a.last_message_id || 0);
  });
}

export function unreadTotal() {
  let total = 0;
  for (const chat of state.chats.values()) total += chat.unread_count || 0;
  return total;
}

function preview(chat) {
  return (chat.last_message_is_from_me ? 'You: ' : '') + (chat.last_message_text || '');
}

export function drawChats() {
  const list = $('chat-list');
  const focused = document.activeElement?.closest?.('#chat-list .chat')?.dataset.guid;
  const pinned = new Set(state.pins);
  const items = sortedChats().map((chat) => {
    const name = chatName(chat);
    const unread = chat.unread_count || 0;
    // The row's own text is its accessible name; the unread count and the pin say what they are.
    const button = el('button', { type: 'button', class: `chat${unread ? ' is-unread' : ''}`, 'data-guid': chat.guid,
      'aria-current': chat.guid === state.open ? 'true' : false, tabindex: '-1' },
      avatar(name, chatPicture(chat)),
      el('span', { class: 'name', dir: 'auto', text: name }),
      el('span', { class: 'meta' }, pinned.has(chat.guid) ? el('span', { class: 'pin' }, el('span', { 'aria-hidden': 'true', text: '📌 ' }), el('span', { class: 'visually-hidden', text: 'pinned, ' })) : null,
        chat.last_message_date ? when(chat.last_message_date, true) : ''),
      el('span', { class: 'last', dir: 'auto', text: preview(chat) }),
      unread ? el('span', { class: 'unread' }, String(unread), el('span', { class: 'visually-hidden', text: ' unread' })) : null);
    button.addEventListener('click', () => onOpen(chat.guid));
    return el('li', {}, button);
  });
  list.replaceChildren(...items);
  // One row takes the Tab stop: the focused one, else the open one, else the first.
  const rows = [...list.querySelectorAll('.chat')];
  const stop = rows.find((b) => b.dataset.guid === focused) || rows.find((b) => b.dataset.guid === state.open) || rows[0];
  if (stop) stop.tabIndex = 0;
  if (focused && stop?.dataset.guid === focused) stop.focus({ preventScroll: true });
  $('chats-message').textContent = items.length ? '' : 'No conversations yet.';
  document.title = titleText();
}

function titleText() {
  const unread = unreadTotal();
  return unread ? `(${unread}) Quorvel` : 'Quorvel';
}

export async function loadChats({ offset = 0 } = {}) {
  const chats = await call('chats', { query: { limit: PAGE, offset } });
  if (offset === 0) state.chats = new Map();
  state.listed = offset + chats.items.length;
  for (const chat of chats.items) {
    // A page may repeat a conversation that moved meanwhile; the copy already shown is kept.
    if (!state.chats.has(chat.guid)) state.chats.set(chat.guid, chat);
    state.newestId = Math.max(state.newestId, chat.last_message_id || 0);
  }
  state.moreChats = chats.items.length === PAGE;
}

export async function loadMoreChats() {
  if (state.loadingChats || !state.moreChats) return;
  state.loadingChats = true;
  $('chats-message').textContent = 'Loading more conversations…';
  try {
    // By the pages' own count: conversations that arrived through the stream are not among them.
    await loadChats({ offset: state.listed });
    drawChats();
  } catch {
    $('chats-message').textContent = '';
  } finally {
    state.loadingChats = false;
  }
}

export function wireList() {
  const box = $('chats');
  box.addEventListener('scroll', () => {
    if (box.scrollTop + box.clientHeight > box.scrollHeight - 300) loadMoreChats();
  });
  $('chat-list').addEventListener('keydown', (event) => {
    const rows = [...$('chat-list').querySelectorAll('.chat')];
    const at = rows.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: rows.length - 1 }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    const next = rows[Math.max(0, Math.min(rows.length - 1, to))];
    rows[at].tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
    if (to >= rows.length - 1) loadMoreChats();
  });
}
