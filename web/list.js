// The conversation list: newest first below the pins, unread rows bold, more pages on scroll, arrow keys
// between rows, and the focused row kept focused when the list is drawn again. Only the rows in view
// (and a few around them) are in the page, between two spacers that stand for the others: with
// thousands of conversations loaded a new message costs the rows shown, not the rows loaded. A row is
// made again only when its conversation changed (`changed(guid)`).
import { call } from './api.js';
import { $, state } from './state.js';
import { el, avatar, previewText, visibleText } from './render.js';
import { drawSoon } from './frame.js';
import { shortWhen, longWhen } from './dates.js';
import { chatName, chatPicture } from './names.js';

const PAGE = 200;
const SKELETON_ROWS = 8;
// Rows drawn beyond each edge of the view, so that a quick scroll shows no gap before the next frame.
const AROUND = 10;
let onOpen = () => {};
export function whenChosen(handler) { onOpen = handler; }

const rows = new Map();   // guid -> its drawn row (the list item), for the rows in the page
const dirty = new Set();  // conversations whose rows are to be made again
const moved = new Set();  // conversations whose place may have changed
let everything = true;    // whether every row is to be made again (names, pictures, pins, the day changed)
let order = [];           // guids in list order
const index = new Map();  // guid -> its place in the order, kept up to date lazily
let indexFresh = false;
const keys = new Map();   // guid -> its place's key
let rowHeight = 0;        // every row is as high as the first one drawn
let focusKept = null;     // the guid of the focused row, kept in the page while it is scrolled away
let drawn = false;        // whether the list was drawn from what the agent said
const spacers = { above: null, below: null };

const dateKey = (chat) => Date.parse(chat.last_message_date || '') || 0;
const keyOf = (chat, pinned) => ({ pin: pinned.has(chat.guid), date: dateKey(chat), id: chat.last_message_id || 0 });
// Pins first, then the newest last message (by its date, then its id).
const comesBefore = (a, b) => (a.pin !== b.pin ? a.pin : a.date !== b.date ? a.date > b.date : a.id > b.id);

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
  return [...state.chats.values()].map((chat) => ({ chat, key: keyOf(chat, pinned) }))
    .sort((a, b) => (comesBefore(a.key, b.key) ? -1 : comesBefore(b.key, a.key) ? 1 : 0))
    .map((entry) => entry.chat);
}

export function unreadTotal() {
  let total = 0;
  for (const chat of state.chats.values()) total += chat.unread_count || 0;
  return total;
}

// A conversation's row is made again at the next drawing, and put in its place when that may have
// changed (`moved`).
export function changed(guid, { moved: place = true } = {}) {
  dirty.add(guid);
  if (place) moved.add(guid);
}

// Every row is made again, and the list sorted anew, at the next drawing.
export function changedAll() {
  everything = true;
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

function rowFor(chat, pinned, index) {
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
  return el('li', { 'aria-posinset': index + 1, 'aria-setsize': state.moreChats ? -1 : order.length }, button);
}

function placeOf(guid) {
  if (!indexFresh) {
    index.clear();
    order.forEach((g, i) => index.set(g, i));
    indexFresh = true;
  }
  return index.get(guid);
}

// One conversation to where its key puts it, found by halving.
function place(guid, key) {
  const old = keys.get(guid);
  if (old && old.pin === key.pin && old.date === key.date && old.id === key.id) return;
  if (old) order.splice(placeOf(guid), 1);
  let low = 0, high = order.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (comesBefore(keys.get(order[middle]), key)) low = middle + 1; else high = middle;
  }
  order.splice(low, 0, guid);
  keys.set(guid, key);
  indexFresh = false;
}

export function drawChats() {
  const pinned = new Set(state.pins);
  if (everything) {
    order = sortedChats().map((chat) => chat.guid);
    keys.clear();
    for (const guid of order) keys.set(guid, keyOf(state.chats.get(guid), pinned));
    indexFresh = false;
    rows.clear();
  } else {
    for (const guid of moved) if (state.chats.has(guid)) place(guid, keyOf(state.chats.get(guid), pinned));
    for (const guid of dirty) rows.delete(guid);
  }
  dirty.clear();
  moved.clear();
  everything = false;
  drawn = true;
  drawRows();
  $('chats-message').textContent = order.length ? '' : 'No conversations yet.';
  document.title = titleText();
}

function spacer(which) {
  spacers[which] ||= el('li', { class: 'spacer', 'aria-hidden': 'true' });
  return spacers[which];
}

// The rows in view, between the spacers; the focused row stays focused. Until the list is first drawn,
// its grey rows stay.
function drawRows(again = false) {
  if (!drawn) return;
  const list = $('chat-list');
  const box = $('chats');
  const focusedRow = document.activeElement?.closest?.('#chat-list .chat');
  if (focusedRow) focusKept = focusedRow.dataset.guid;
  else if (!list.contains(document.activeElement)) focusKept = null;
  const height = rowHeight || 64;
  const top = Math.max(0, box.scrollTop - list.offsetTop);
  let first = Math.max(0, Math.floor(top / height) - AROUND);
  let last = Math.min(order.length - 1, Math.ceil((top + box.clientHeight) / height) + AROUND);
  // The focused row is kept in the page while it is near, so that the keys go on from it.
  const kept = focusKept && state.chats.has(focusKept) ? placeOf(focusKept) : undefined;
  if (kept !== undefined && kept >= first - 200 && kept <= last + 200) { first = Math.min(first, kept); last = Math.max(last, kept); }
  const pinned = new Set(state.pins);
  const children = [spacer('above')];
  const shown = new Set();
  for (let i = first; i <= last; i++) {
    const guid = order[i];
    let row = rows.get(guid);
    if (!row || Number(row.getAttribute('aria-posinset')) !== i + 1) { row = rowFor(state.chats.get(guid), pinned, i); rows.set(guid, row); }
    children.push(row);
    shown.add(guid);
  }
  children.push(spacer('below'));
  for (const guid of rows.keys()) if (!shown.has(guid)) rows.delete(guid);
  list.querySelectorAll(':scope > li.skeleton').forEach((n) => n.remove());
  let cursor = list.firstChild;
  for (const node of children) {
    if (node === cursor) cursor = cursor.nextSibling;
    else list.insertBefore(node, cursor);
  }
  while (cursor) { const next = cursor.nextSibling; cursor.remove(); cursor = next; }
  spacers.above.style.height = `${first * height}px`;
  spacers.below.style.height = `${Math.max(0, order.length - last - 1) * height}px`;
  placeTabStop();
  // Rows are as high as the text's size makes them: measured from one drawn (a hidden list has none),
  // and drawn again once when that differs from what the spacers stood for.
  const measured = children[1] !== spacers.below ? children[1].offsetHeight : 0;
  if (measured && measured !== rowHeight) {
    rowHeight = measured;
    if (!again) drawRows(true);
  }
}

// One row takes the Tab stop: the focused one, else the open one, else the first in view.
function placeTabStop() {
  const list = $('chat-list');
  const rowOf = (guid) => guid && rows.get(guid)?.firstChild;
  const stop = rowOf(focusKept) || rowOf(state.open) || list.querySelector('.chat');
  for (const button of list.querySelectorAll('.chat[tabindex="0"]')) if (button !== stop) button.tabIndex = -1;
  if (stop) stop.tabIndex = 0;
  // A focused row made again takes the focus back from the page.
  if (focusKept && stop?.dataset.guid === focusKept && document.activeElement === document.body) stop.focus({ preventScroll: true });
}

// Moves the focus to the row at `to` in the order, drawing it first when it is not in the page.
function focusAt(to) {
  const target = Math.max(0, Math.min(order.length - 1, to));
  const guid = order[target];
  if (!guid) return;
  const box = $('chats');
  const list = $('chat-list');
  const height = rowHeight || 64;
  const rowTop = list.offsetTop + target * height;
  if (rowTop < box.scrollTop) box.scrollTop = rowTop;
  else if (rowTop + height > box.scrollTop + box.clientHeight) box.scrollTop = rowTop + height - box.clientHeight;
  focusKept = guid;
  drawRows();
  const button = rows.get(guid)?.firstChild;
  if (!button) return;
  for (const other of list.querySelectorAll('.chat[tabindex="0"]')) other.tabIndex = -1;
  button.tabIndex = 0;
  button.focus({ preventScroll: true });
  if (target >= order.length - 1) loadMoreChats();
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
    drawSoon(drawRows);
    if (box.scrollTop + box.clientHeight > box.scrollHeight - 600) loadMoreChats();
  });
  new ResizeObserver(() => drawSoon(drawRows)).observe(box);
  $('chat-list').addEventListener('keydown', (event) => {
    const guid = document.activeElement?.closest?.('#chat-list .chat')?.dataset.guid;
    if (!guid) return;
    const at = placeOf(guid);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: order.length - 1, PageDown: at + 10, PageUp: at - 10 }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    focusAt(to);
  });
}
