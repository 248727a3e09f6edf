// One conversation: its pages of messages (the newest, or those around a search hit), day separators
// and the unread divider, replies that lead to their original, reactions that name who reacted, and a
// bottom that stays pinned while pictures load until the person scrolls away from it.
import { call, describe } from './api.js';
import { $, state } from './state.js';
import { el, when, reactionOf, attachmentNode, linkPreview, linkedText, isPicture } from './render.js';
import { personName } from './names.js';
import { openViewer } from './viewer.js';

const PAGE = 50;
const AROUND = 25;

const thread = {
  messages: new Map(),  // id -> Message
  byGuid: new Map(),    // guid -> Message
  nodes: new Map(),     // id -> drawn row
  separators: new Map(), // day or divider -> its row, made once
  reactions: new Map(), // target guid -> Map(reactor -> { emoji, who })
  loading: false,
  noOlder: false,
  noNewer: true,        // whether the newest message is loaded (else newer pages load on scroll)
  dividerId: null,      // the first unread message when the conversation was opened
  hitId: null,
  pinned: true,         // whether the bottom is held while the content grows
};

export const openMessages = () => thread.messages;
export const hasNewest = () => thread.noNewer;

const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });

function reset() {
  thread.messages.clear();
  thread.byGuid.clear();
  thread.nodes.clear();
  thread.separators.clear();
  thread.reactions.clear();
  thread.noOlder = false;
  thread.noNewer = true;
  thread.dividerId = null;
  thread.hitId = null;
  thread.pinned = true;
  $('message-list').replaceChildren();
  $('older').textContent = '';
}

function applyReaction(message) {
  const reaction = reactionOf(message);
  if (!reaction) return false;
  const map = thread.reactions.get(reaction.target) || new Map();
  const who = message.is_from_me ? 'You' : personName(message.handle);
  if (reaction.add) map.set(reaction.key, { emoji: reaction.emoji, who }); else map.delete(reaction.key);
  thread.reactions.set(reaction.target, map);
  const target = thread.byGuid.get(reaction.target);
  if (target) thread.nodes.delete(target.id);
  return true;
}

function statusText(message) {
  const parts = [when(message.date)];
  // "Read" only when the other side reports a read time; many conversations never do.
  if (message.is_from_me) parts.push(message.date_read ? 'Read' : message.is_delivered ? 'Delivered' : message.is_sent ? 'Sent' : 'Sending');
  return parts.join(' · ');
}

export function jumpTo(id) {
  const row = $('message-list').querySelector(`li[data-id="${id}"]`);
  if (!row) return false;
  thread.pinned = false;
  row.scrollIntoView({ block: 'center' });
  row.classList.remove('hit');
  void row.offsetWidth; // restarts the highlight
  row.classList.add('hit');
  row.querySelector('.bubble')?.focus({ preventScroll: true });
  return true;
}

function pictures() {
  const list = [];
  for (const id of [...thread.messages.keys()].sort((a, b) => a - b))
    for (const attachment of thread.messages.get(id).attachments || []) if (isPicture(attachment)) list.push(attachment);
  return list;
}

function messageNode(message) {
  const chat = state.chats.get(state.open);
  const mine = message.is_from_me;
  const previewIds = new Set([message.link_preview?.image_attachment_id, message.link_preview?.icon_attachment_id].filter(Boolean));
  const bubble = el('div', { class: 'bubble', tabindex: '-1' });
  if (message.thread_originator_guid) {
    const original = thread.byGuid.get(message.thread_originator_guid);
    const quote = original ? `${original.is_from_me ? 'You' : personName(original.handle)}: ${original.text || 'Attachment'}` : 'Reply to an earlier message';
    const reply = el('button', { type: 'button', class: 'reply', dir: 'auto', text: `↩ ${quote}`, disabled: !original,
      'aria-label': original ? `Reply to ${quote}. Show the original` : quote });
    if (original) reply.addEventListener('click', () => jumpTo(original.id));
    bubble.append(reply);
  }
  if (message.subject) bubble.append(el('strong', { class: 'text', dir: 'auto', text: message.subject }), el('br'));
  if (message.text) bubble.append(el('span', { class: 'text', dir: 'auto' }, linkedText(message.text)));
  for (const attachment of message.attachments || [])
    if (!previewIds.has(attachment.id)) bubble.append(attachmentNode(attachment, (a) => openViewer(pictures(), a)));
  if (message.link_preview) {
    const preview = linkPreview(message.link_preview, message);
    if (preview) bubble.append(preview);
  }
  // A bubble of pictures only shows them without the bubble's colour around them.
  if (!message.text && !message.subject && !message.thread_originator_guid && !message.link_preview && message.attachments?.length &&
    message.attachments.every(isPicture)) bubble.classList.add('media');
  const row = el('li', { class: `bubble-row${mine ? ' mine' : ''}`, 'data-id': message.id });
  if (chat?.is_group && !mine) row.append(el('span', { class: 'sender', dir: 'auto', text: personName(message.handle) }));
  row.append(bubble);
  const reactions = [...(thread.reactions.get(message.guid)?.values() || [])];
  if (reactions.length) {
    const text = reactions.map((r) => `${r.emoji} ${r.who}`).join(', ');
    row.append(el('span', { class: 'reactions', dir: 'auto', text, 'aria-label': `Reactions: ${text}` }));
  }
  row.append(el('span', { class: 'status', text: statusText(message) }));
  if (message.id === thread.hitId) row.classList.add('hit');
  return row;
}

function separator(key, className, text) {
  let node = thread.separators.get(key);
  if (!node) {
    node = el('li', { class: className }, el('span', { text }));
    thread.separators.set(key, node);
  }
  return node;
}

// Draws the rows in id order, moving no row that is already in its place: pictures stay loaded, a
// playing video keeps playing and the focus stays where it was.
function draw() {
  const box = $('messages');
  const list = $('message-list');
  const children = [];
  let day = '';
  for (const id of [...thread.messages.keys()].sort((a, b) => a - b)) {
    const message = thread.messages.get(id);
    if (reactionOf(message)) continue;
    const date = new Date(message.date);
    const thisDay = Number.isNaN(date.getTime()) ? '' : date.toDateString();
    if (thisDay && thisDay !== day) {
      children.push(separator(thisDay, 'day', dayFormat.format(date)));
      day = thisDay;
    }
    if (id === thread.dividerId) children.push(separator('unread', 'divider', 'Unread messages'));
    let node = thread.nodes.get(id);
    if (!node) { node = messageNode(message); thread.nodes.set(id, node); }
    children.push(node);
  }
  let cursor = list.firstChild;
  for (const node of children) {
    if (node === cursor) cursor = cursor.nextSibling;
    else list.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
  const empty = !children.length;
  $('thread-empty').hidden = !(empty && thread.noOlder && thread.noNewer);
  if (thread.pinned) box.scrollTop = box.scrollHeight;
}

// Adds messages of the open conversation; returns those that are new.
function add(list) {
  const fresh = list.filter((m) => !thread.messages.has(m.id));
  for (const m of fresh) {
    thread.messages.set(m.id, m);
    thread.byGuid.set(m.guid, m);
  }
  for (const m of fresh) applyReaction(m);
  // Replies that name messages that only now arrived are drawn again.
  const guids = new Set(fresh.map((m) => m.guid));
  for (const m of thread.messages.values())
    if (m.thread_originator_guid && guids.has(m.thread_originator_guid)) thread.nodes.delete(m.id);
  if (fresh.length) draw();
  return fresh;
}

export function redrawMessage(message) {
  const known = thread.messages.get(message.id);
  if (!known) return;
  Object.assign(known, message);
  thread.nodes.delete(message.id);
  draw();
}

const ids = () => [...thread.messages.keys()];
const page = (guid, query) => call(`chats/${encodeURIComponent(guid)}/messages`, { query });

export async function showConversation(guid, { aroundId } = {}) {
  reset();
  const chat = state.chats.get(guid);
  const box = $('messages');
  try {
    if (aroundId) {
      const [before, after] = await Promise.all([
        page(guid, { limit: AROUND, before_id: aroundId + 1 }),
        page(guid, { limit: AROUND, after_id: aroundId }),
      ]);
      if (state.open !== guid) return;
      thread.noOlder = before.items.length < AROUND;
      thread.noNewer = after.items.length < AROUND;
      thread.hitId = aroundId;
      thread.pinned = false;
      add([...before.items, ...after.items]);
      jumpTo(aroundId);
    } else {
      const newest = await page(guid, { limit: PAGE });
      if (state.open !== guid) return;
      thread.noOlder = newest.items.length < PAGE;
      const unread = chat?.unread_count || 0;
      if (unread) {
        const received = newest.items.filter((m) => !m.is_from_me && !reactionOf(m));
        thread.dividerId = received.at(-Math.min(unread, received.length))?.id ?? null;
      }
      add(newest.items);
      box.scrollTop = box.scrollHeight;
    }
    draw();
    $('older').textContent = thread.noOlder ? 'The beginning of the conversation.' : '';
    await fill(guid);
  } catch (error) {
    $('older').textContent = describe(error);
  }
}

// Small windows show only a few bubbles: load older pages until the box can scroll.
async function fill(guid) {
  const box = $('messages');
  while (state.open === guid && !thread.noOlder && box.scrollHeight <= box.clientHeight)
    if (!(await loadOlder())) break;
}

async function loadOlder() {
  if (thread.loading || thread.noOlder || !thread.messages.size || !state.open) return false;
  thread.loading = true;
  const guid = state.open;
  const box = $('messages');
  $('older').textContent = 'Loading older messages…';
  try {
    const older = await page(guid, { limit: PAGE, before_id: Math.min(...ids()) });
    if (state.open !== guid) return false;
    const before = box.scrollHeight;
    thread.noOlder = older.items.length < PAGE;
    add(older.items);
    if (!thread.pinned) box.scrollTop += box.scrollHeight - before;
    $('older').textContent = thread.noOlder ? 'The beginning of the conversation.' : '';
    return older.items.length > 0;
  } catch (error) {
    $('older').textContent = describe(error);
    return false;
  } finally {
    thread.loading = false;
  }
}

async function loadNewer() {
  if (thread.loading || thread.noNewer || !thread.messages.size || !state.open) return;
  thread.loading = true;
  const guid = state.open;
  try {
    const newer = await page(guid, { limit: PAGE, after_id: Math.max(...ids()) });
    if (state.open !== guid) return;
    thread.noNewer = newer.items.length < PAGE;
    add(newer.items);
  } catch (error) {
    $('older').textContent = describe(error);
  } finally {
    thread.loading = false;
  }
}

// A message of the open conversation from the stream or a send. While the newest page is not loaded it
// waits for the scroll that loads it, so that the rows stay one unbroken run.
export function arrive(message) {
  if (!thread.noNewer) return false;
  const box = $('messages');
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 80;
  if (atBottom || message.is_from_me) thread.pinned = true;
  add([message]);
  return true;
}

// The newest page again, after a send while an older page was shown.
export async function showNewest() {
  if (thread.noNewer) return;
  await showConversation(state.open);
}

export function newestShownId() {
  return thread.messages.size ? Math.max(...ids()) : 0;
}

export function wireConversation() {
  const box = $('messages');
  // The bottom stays held while pictures load and rows are added; a scroll of the person's own lets go.
  new ResizeObserver(() => { if (thread.pinned) box.scrollTop = box.scrollHeight; }).observe($('message-list'));
  let last = 0;
  box.addEventListener('scroll', () => {
    const up = box.scrollTop < last;
    last = box.scrollTop;
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 4;
    if (atBottom) thread.pinned = thread.noNewer;
    else if (up) thread.pinned = false;
    if (box.scrollTop < 120) loadOlder();
    if (box.scrollHeight - box.scrollTop - box.clientHeight < 120) loadNewer();
  });
}
