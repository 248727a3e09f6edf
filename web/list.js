// The conversation list: newest first below the pins, unread rows bold, more pages on scroll, arrow keys
// between rows, and the focused row kept focused when the list is drawn again. Only the rows whose
// conversation changed are made again (`changed(guid)`), and only rows that moved are moved: with
// thousands of conversations loaded a new message costs one row.
import { call } from './api.js';
import { $, state } from './state.js';
import { el, avatar, previewText, visibleText } from './render.js';
import { drawSoon } from './frame.js';
import { shortWhen, longWhen } from './dates.js';
import { chatName, chatPicture } from './names.js';

const PAGE = 200;
const SKELETON_ROWS = 8;
let onOpen = () => {};
export function whenChosen(handler) { onOpen = handler; }

const rows = new Map(); // guid -> drawn row (the list item)
const dirty = new Set();
let everything = true;  // whether every row is to be made again (names, pictures, pins, the day changed)
let order = [];         // guids in list order, as last drawn
let reorder = true;

const dateKey = (chat) => Date.parse(chat.last_message_date || '') || 0;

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
  // Each date read once, not once a comparison: thousands of conversations are sorted in a frame.
  return [...state.chats.values()].map((chat) => ({ chat, pin: pinned.has(chat.guid), date: dateKey(chat), id: chat.last_message_id || 0 }))
    .sort((a, b) => (a.pin !== b.pin ? (a.pin ? -1 : 1) : b.date - a.date || b.id - a.id))
    .map((entry) => entry.chat);
}

export function unreadTotal() {
  let total = 0;
  for (const chat of state.chats.values()) total += chat.unread_count || 0;
  return total;
}

// A conversation's row is made again at the next drawing; `moved` when its place may have changed.
export function changed(guid, { moved = true } = {}) {
  dirty.add(guid);
  if (moved) reorder = true;
}

// Every row is made again at the next drawing.
export function changedAll() {
  everything = true;
  reorder = true;
}

function preview(chat) {
  const text = chat.preview_text ?? visibleText(chat.last_message_text);
  return (chat.last_message_is_from_me && text ? 'You: ' : '') + text;
}

// A conversation whose last message has no text (a picture, a voice message, a file) is previewed by
// what that message holds: it is asked for, a few at a time, once.
const previewsWanted = [];
let previewsAsked = 0;
function wantPreview(chat) {
  if (!chat.last_message_id || chat.preview_text !== undefined || visibleText(chat.last_message_text)) return;
  chat.preview_text = '';
  previewsWanted.push({ guid: chat.guid, id: chat.last_message_id });
  askPreviews();
}
function askPreviews() {
  while (previewsAsked < 2 && previewsWanted.length) {
    const { guid, id } = previewsWanted.shift();
    previewsAsked += 1;
    call(`chats/${encodeURIComponent(guid)}/messages`, { query: { before_id: id + 1, limit: 1 } })
      .then((page) => {
        const chat = state.chats.get(guid);
        const last = page.items.at(-1);
        if (chat && last && chat.last_message_id === last.id) {
          chat.preview_text = previewText(last);
          changed(guid, { moved: false });
          drawSoon(drawChats);
        }
      })
      .catch(() => {})
      .finally(() => { previewsAsked -= 1; askPreviews(); });
  }
}

function rowFor(chat, pinned) {
  const name = chatName(chat);
  const unread = chat.unread_count || 0;
  // The row's own text is its accessible name; the unread count and the pin say what they are.
  const button = el('button', { type: 'button', class: `chat${unread ? ' is-unread' : ''}`, 'data-guid': chat.guid,
    'aria-current': chat.guid === state.open ? 'true' : false, tabindex: '-1' },
    avatar(name, chatPicture(chat)),
    el('span', { class: 'name', dir: 'auto', text: name }),
    el('span', { class: 'meta' }, pinned.has(chat.guid) ? el('span', { class: 'pin' }, el('span', { 'aria-hidden': 'true', text: '📌 ' }), el('span', { class: 'visually-hidden', text: 'pinned, ' })) : null,
      chat.last_message_date ? el('time', { datetime: chat.last_message_date, title: longWhen(chat.last_message_date), text: shortWhen(chat.last_message_date) }) : ''),
    el('span', { class: 'last', dir: 'auto', text: preview(chat) }),
    unread ? el('span', { class: 'unread' }, String(unread), el('span', { class: 'visually-hidden', text: ' unread' })) : null);
  button.addEventListener('click', () => onOpen(chat.guid));
  return el('li', {}, button);
}

export function drawChats() {
  const list = $('chat-list');
  const focused = document.activeElement?.closest?.('#chat-list .chat')?.dataset.guid;
  const pinned = new Set(state.pins);
  if (everything || reorder) order = sortedChats().map((chat) => chat.guid);
  for (const [guid, row] of rows) if (!state.chats.has(guid)) { rows.delete(guid); row.remove(); }
  for (const guid of order) {
    if (!everything && !dirty.has(guid) && rows.has(guid)) continue;
    const row = rowFor(state.chats.get(guid), pinned);
    rows.get(guid)?.replaceWith(row);
    rows.set(guid, row);
  }
  // Rows in their order, moving only those out of place.
  let cursor = list.firstChild;
  while (cursor && !cursor.matches?.('li:not(.skeleton)')) { const next = cursor.nextSibling; cursor.remove(); cursor = next; }
  for (const guid of order) {
    const row = rows.get(guid);
    if (row === cursor) cursor = cursor.nextSibling;
    else list.insertBefore(row, cursor);
  }
  while (cursor) { const next = cursor.nextSibling; cursor.remove(); cursor = next; }
  dirty.clear();
  everything = false;
  reorder = false;
  placeTabStop(focused);
  $('chats-message').textContent = order.length ? '' : 'No conversations yet.';
  document.title = titleText();
}

// One row takes the Tab stop: the focused one, else the open one, else the first.
function placeTabStop(focused) {
  const list = $('chat-list');
  const rowOf = (guid) => guid && rows.get(guid)?.firstChild;
  const stop = rowOf(focused) || rowOf(state.open) || list.querySelector('.chat');
  for (const button of list.querySelectorAll('.chat[tabindex="0"]')) if (button !== stop) button.tabIndex = -1;
  if (stop) stop.tabIndex = 0;
  if (focused && stop?.dataset.guid === focused && document.activeElement !== stop) stop.focus({ preventScroll: true });
}

function titleText() {
  const unread = unreadTotal();
  return unread ? `(${unread}) Quorvel` : 'Quorvel';
}

// Grey rows where the conversations will be, while the first page is on its way.
export function showListSkeleton() {
  if ($('chat-list').querySelector('li:not(.skeleton)')) return;
  const row = () => el('li', { class: 'skeleton', 'aria-hidden': 'true' },
    el('span', { class: 'avatar' }), el('span', { class: 'bone name' }), el('span', { class: 'bone last' }));
  $('chat-list').replaceChildren(...Array.from({ length: SKELETON_ROWS }, row));
}

export async function loadChats({ offset = 0 } = {}) {
  const chats = await call('chats', { query: { limit: PAGE, offset } });
  if (offset === 0) { state.chats = new Map(); changedAll(); }
  state.listed = offset + chats.items.length;
  for (const chat of chats.items) {
    // A page may repeat a conversation that moved meanwhile; the copy already shown is kept.
    if (state.chats.has(chat.guid)) continue;
    state.chats.set(chat.guid, chat);
    changed(chat.guid);
    wantPreview(chat);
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
    if (box.scrollTop + box.clientHeight > box.scrollHeight - 600) loadMoreChats();
  });
  $('chat-list').addEventListener('keydown', (event) => {
    const rowsShown = [...$('chat-list').querySelectorAll('.chat')];
    const at = rowsShown.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: rowsShown.length - 1 }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    const next = rowsShown[Math.max(0, Math.min(rowsShown.length - 1, to))];
    rowsShown[at].tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
    if (to >= rowsShown.length - 1) loadMoreChats();
  });
}
