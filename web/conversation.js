// One conversation: its pages of messages (the newest, or those around a message far above), in date
// order with day separators and the unread divider; replies that show their original's text and lead to
// it wherever it lies; reactions that name who reacted; messages being sent, shown at once. Pages that
// arrive above or below leave what the person reads where it is (scrolling.js), and arrivals are drawn
// together, once a frame, making only the rows that are new or changed.
import { call, describe } from './api.js';
import { $, state } from './state.js';
import { el, reactionOf, attachmentNode, linkPreview, linkedText, isPicture, visibleText, isOnlyPreviewAddress, previewText, formatBytes } from './render.js';
import { dayLabel, timeOf, fullWhen, parseDate } from './dates.js';
import { personName } from './names.js';
import { openViewer } from './viewer.js';
import { ScrollKeeper } from './scrolling.js';
import { findOriginal, knownOriginal } from './originals.js';
import { drawSoon } from './frame.js';

const PAGE = 50;
const AROUND = 25;
// How many messages stay loaded at the bottom when more arrive.
const KEPT = 200;
// How far from an end of the loaded pages the next page is asked for, in pixels.
const AHEAD = 900;

const thread = {
  guid: null,
  generation: 0,         // grows with every conversation shown: answers for an earlier one are dropped
  messages: new Map(),   // id -> Message
  byGuid: new Map(),     // guid -> Message
  order: [],             // the messages shown, by date then id (reactions are drawn on their targets)
  times: new Map(),      // id -> its date in milliseconds, for the order
  days: new Map(),       // id -> its local day, for the separators
  nodes: new Map(),      // id -> drawn row
  separators: new Map(), // day or divider -> its row, made once
  reactions: new Map(),  // target guid -> Map(reactor -> { emoji, who })
  replies: new Map(),    // original guid -> Set of the ids of loaded replies to it
  loadingOlder: false,
  loadingNewer: false,
  noOlder: false,
  noNewer: true,         // whether the newest message is loaded (else newer pages load on scroll)
  dividerId: null,       // the first unread message when the conversation was opened
  hitId: null,           // the message that was looked for
  highlight: '',         // the words found in it
};
const sending = new Map(); // chat guid -> messages being sent from this page, in order
const sendingNodes = new Map(); // a message being sent -> its drawn row
let keeper = null;
let onFarJump = () => {};
// Called with the original and the reply's id when a reply leads to a message outside the loaded pages.
export function whenFarJump(handler) { onFarJump = handler; }

export const hasNewest = () => thread.noNewer;

function reset(guid) {
  thread.guid = guid;
  thread.generation += 1;
  for (const key of ['messages', 'byGuid', 'times', 'days', 'nodes', 'separators', 'reactions', 'replies']) thread[key].clear();
  thread.order = [];
  thread.loadingOlder = thread.loadingNewer = false;
  thread.noOlder = false;
  thread.noNewer = true;
  thread.dividerId = thread.hitId = null;
  thread.highlight = '';
  $('older').textContent = '';
  $('thread-empty').hidden = true;
  $('message-list').replaceChildren(...skeleton());
  keeper.forget();
  drawToNewest();
}

// Grey bubbles where the messages will be, while the page is on its way.
function skeleton() {
  return [1, 2, 3, 4, 5, 6].map((n) =>
    el('li', { class: `skeleton${n % 3 === 2 ? ' mine' : ''}`, 'aria-hidden': 'true' }, el('span', { class: `bone w${n}` })));
}

const before = (a, b) => thread.times.get(a.id) - thread.times.get(b.id) || a.id - b.id;

// The place of a message in the date order: most arrive at the end, older pages at the start.
function insert(message) {
  const order = thread.order;
  if (!order.length || before(order.at(-1), message) < 0) { order.push(message); return; }
  let low = 0, high = order.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (before(order[middle], message) < 0) low = middle + 1; else high = middle;
  }
  order.splice(low, 0, message);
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

// Adds messages of the open conversation; returns those that are new.
function add(list) {
  const fresh = [];
  for (const m of list) {
    if (thread.messages.has(m.id)) continue;
    thread.messages.set(m.id, m);
    thread.byGuid.set(m.guid, m);
    const date = parseDate(m.date);
    thread.times.set(m.id, date ? date.getTime() : 0);
    thread.days.set(m.id, date ? date.toDateString() : '');
    fresh.push(m);
  }
  for (const m of fresh) {
    if (applyReaction(m)) continue;
    insert(m);
    if (m.thread_originator_guid) {
      const replies = thread.replies.get(m.thread_originator_guid) || new Set();
      replies.add(m.id);
      thread.replies.set(m.thread_originator_guid, replies);
    }
    // Replies that name a message that only now arrived show its text.
    for (const id of thread.replies.get(m.guid) || []) thread.nodes.delete(id);
    if (m.is_from_me) settleSending(m);
  }
  return fresh;
}

function statusText(message) {
  // "Read" only when the other side reports a read time; many conversations never do.
  if (!message.is_from_me) return '';
  return message.date_read ? 'Read' : message.is_delivered ? 'Delivered' : message.is_sent ? 'Sent' : 'Sending';
}

function status(message) {
  const state = statusText(message);
  return el('span', { class: 'status' },
    el('time', { datetime: message.date, title: fullWhen(message.date), text: timeOf(message.date) }), state ? ` · ${state}` : '');
}

function pictures() {
  const list = [];
  for (const message of thread.order)
    for (const attachment of message.attachments || []) if (isPicture(attachment)) list.push(attachment);
  return list;
}

function quoteOf(original) {
  if (original === null) return { text: 'Reply to a message that is no longer here', ready: false };
  if (original === undefined) return { text: 'Reply to an earlier message…', ready: false };
  return { text: `${original.is_from_me ? 'You' : personName(original.handle)}: ${previewText(original) || 'Message'}`, ready: true };
}

function replyButton(message) {
  const guid = message.thread_originator_guid;
  const original = thread.byGuid.get(guid) ?? knownOriginal(guid);
  if (original === undefined) {
    findOriginal(guid).then(() => {
      if (!thread.messages.has(message.id)) return;
      thread.nodes.delete(message.id);
      drawSoon(draw);
    });
  }
  const quote = quoteOf(original);
  const button = el('button', { type: 'button', class: 'reply', dir: 'auto', text: `↩ ${quote.text}`, disabled: !quote.ready,
    'aria-label': quote.ready ? `Reply to ${quote.text}. Show the original` : quote.text });
  if (quote.ready) button.addEventListener('click', () => showOriginal(original, message.id));
  return button;
}

// The original of a reply: where it is when it is loaded, else the conversation around it.
function showOriginal(original, fromId) {
  if (thread.messages.has(original.id)) jumpTo(original.id);
  else onFarJump(original, fromId);
}

function attachmentNodes(message) {
  const previewIds = new Set([message.link_preview?.image_attachment_id, message.link_preview?.icon_attachment_id].filter(Boolean));
  const shown = (message.attachments || []).filter((a) => !previewIds.has(a.id));
  const open = (a) => openViewer(pictures(), a);
  const pictured = shown.filter(isPicture);
  const nodes = [];
  // Several pictures of one message sit together in a grid; each other attachment on its own.
  if (pictured.length > 1) nodes.push(el('div', { class: `pictures count-${Math.min(pictured.length, 4)}` }, pictured.map((a) => attachmentNode(a, open))));
  for (const attachment of shown)
    if (!(pictured.length > 1 && isPicture(attachment))) nodes.push(attachmentNode(attachment, open));
  return nodes;
}

function messageNode(message) {
  const chat = state.chats.get(thread.guid);
  const mine = message.is_from_me;
  const bubble = el('div', { class: 'bubble', tabindex: '-1' });
  if (message.thread_originator_guid) bubble.append(replyButton(message));
  if (message.subject) bubble.append(el('strong', { class: 'text', dir: 'auto', text: message.subject }), el('br'));
  const text = visibleText(message.text);
  // A link's preview shows its address: a text that is only the address is not shown twice.
  const showText = text && !(message.link_preview && isOnlyPreviewAddress(text, message.link_preview));
  if (showText) bubble.append(el('span', { class: 'text', dir: 'auto' }, linkedText(text, message.id === thread.hitId ? thread.highlight : '')));
  bubble.append(...attachmentNodes(message));
  if (message.link_preview) {
    const preview = linkPreview(message.link_preview, message);
    if (preview) bubble.append(preview);
  }
  // A bubble of pictures, videos or files only shows them without the bubble's colour around them; a
  // voice message keeps it.
  if (!showText && !message.subject && !message.thread_originator_guid && !message.link_preview && message.attachments?.length &&
    !message.is_audio_message && !message.attachments.some((a) => (a.mime_type || '').startsWith('audio/')))
    bubble.classList.add('media');
  const row = el('li', { class: `bubble-row${mine ? ' mine' : ''}`, 'data-id': message.id });
  if (chat?.is_group && !mine) row.append(el('span', { class: 'sender', dir: 'auto', text: personName(message.handle) }));
  row.append(bubble);
  const reactions = [...(thread.reactions.get(message.guid)?.values() || [])];
  if (reactions.length) {
    const summary = reactions.map((r) => `${r.emoji} ${r.who}`).join(', ');
    row.append(el('span', { class: 'reactions', dir: 'auto', text: summary, 'aria-label': `Reactions: ${summary}` }));
  }
  row.append(status(message));
  if (message.id === thread.hitId) row.classList.add('hit');
  return row;
}

// A message on its way from this page: shown at once, then marked sent or not sent.
function sendingNode(item) {
  let node = sendingNodes.get(item);
  if (node && node.dataset.state === item.state) return node;
  const bubble = el('div', { class: 'bubble' },
    item.text ? el('span', { class: 'text', dir: 'auto', text: item.text }) : null,
    ...(item.files || []).map((file) => el('span', { class: 'file-card pending-file' },
      el('span', { class: 'file-icon', 'aria-hidden': 'true', text: '↑' }),
      el('span', { class: 'file-text' }, el('span', { class: 'file-name', dir: 'auto', text: file.name }),
        el('span', { class: 'file-details', text: formatBytes(file.size) })))));
  const failed = item.state === 'failed';
  const line = el('span', { class: 'status', role: failed ? 'alert' : null },
    failed ? `Not sent: ${item.error || 'the agent did not take it.'} ` : { uploading: 'Uploading…', sent: 'Sent' }[item.state] || 'Sending…');
  if (failed) {
    const again = el('button', { type: 'button', class: 'quiet small', text: 'Try again' });
    again.addEventListener('click', () => item.retry());
    const drop = el('button', { type: 'button', class: 'quiet small', text: 'Remove', 'aria-label': 'Remove the message that was not sent' });
    drop.addEventListener('click', () => removeSending(item));
    line.append(again, ' ', drop);
  }
  node = el('li', { class: `bubble-row mine sending${failed ? ' failed' : ''}`, 'data-state': item.state }, bubble, line);
  sendingNodes.set(item, node);
  return node;
}

export function showSending(item) {
  // Its copy from the agent is shown already.
  if (item.settled) return;
  let list = sending.get(item.chatGuid) || [];
  if (!list.includes(item)) {
    // Written again: the copy that was not sent gives way to this one.
    list = list.filter((s) => !(s.state === 'failed' && s.text === item.text && !s.files.length && !item.files.length));
    list.push(item);
  }
  sending.set(item.chatGuid, list);
  if (item.chatGuid === thread.guid) { keeper.pin(); draw(); }
}

export function removeSending(item) {
  const list = sending.get(item.chatGuid) || [];
  const at = list.indexOf(item);
  if (at >= 0) list.splice(at, 1);
  sendingNodes.delete(item);
  if (item.chatGuid === thread.guid) drawSoon(draw);
}

// The message the agent wrote for one being sent has come: the one being sent goes. Messages writes a
// text and its file as two messages: the text stands for both.
// One that was reported not sent may have been sent after all (the answer was lost on the way): it
// goes too, and says so (`arrived`).
function settleSending(message) {
  const list = sending.get(thread.guid) || [];
  const text = visibleText(message.text);
  const item = list.find((s) => (text ? s.text === text : !s.text && s.files.length > 0 && (message.attachments?.length || 0) > 0));
  if (!item) return;
  item.settled = true;
  removeSending(item);
  item.arrived?.();
}

function separator(key, className, text) {
  let node = thread.separators.get(key);
  if (!node) {
    node = el('li', { class: className }, el('span', { text }));
    thread.separators.set(key, node);
  }
  return node;
}

// Draws the rows in date order, moving no row that is already in its place: pictures stay loaded, a
// playing video keeps playing and the focus stays where it was.
function draw() {
  if (!thread.guid) return;
  const list = $('message-list');
  const children = [];
  let day = '';
  const now = new Date();
  for (const message of thread.order) {
    const thisDay = thread.days.get(message.id);
    if (thisDay && thisDay !== day) {
      const label = dayLabel(new Date(thread.times.get(message.id)), now);
      children.push(separator(`${thisDay}|${label}`, 'day', label));
      day = thisDay;
    }
    if (message.id === thread.dividerId) children.push(separator('unread', 'divider', 'Unread messages'));
    let node = thread.nodes.get(message.id);
    if (!node) { node = messageNode(message); thread.nodes.set(message.id, node); }
    children.push(node);
  }
  if (thread.noNewer) for (const item of sending.get(thread.guid) || []) children.push(sendingNode(item));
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
  $('thread-empty').hidden = !(!children.length && thread.noOlder && thread.noNewer);
  keeper.restore();
  drawToNewest();
}

// The way back to the newest message, when it is not in view.
function drawToNewest() {
  const away = !thread.noNewer || (keeper && !keeper.pinned && keeper.distanceFromBottom() > $('messages').clientHeight);
  $('to-newest').hidden = !thread.guid || !away;
}

// The row of a message in the middle of the view, highlighted, the view kept on it.
export function jumpTo(id, { highlight = true } = {}) {
  const row = $('message-list').querySelector(`li[data-id="${id}"]`);
  if (!row) return false;
  const pane = $('messages');
  pane.scrollTop = row.offsetTop - Math.max(0, (pane.clientHeight - row.offsetHeight) / 2);
  keeper.keep(row);
  if (highlight) {
    row.classList.remove('hit');
    void row.offsetWidth; // restarts the highlight
    row.classList.add('hit');
    row.querySelector('.bubble')?.focus({ preventScroll: true });
  }
  drawToNewest();
  return true;
}

export function redrawMessage(message) {
  const known = thread.messages.get(message.id);
  if (!known) return;
  Object.assign(known, message);
  thread.nodes.delete(message.id);
  drawSoon(draw);
}

// A change of names or of the day: every row is made again.
export function redrawAll() {
  thread.nodes.clear();
  thread.separators.clear();
  drawSoon(draw);
}

const page = (guid, query) => call(`chats/${encodeURIComponent(guid)}/messages`, { query });
const lowestId = () => Math.min(...thread.messages.keys());
const highestId = () => Math.max(...thread.messages.keys());

// Opens a conversation at its newest message, or around `aroundId` (highlighted with `highlight`
// marked, unless `quietly`). A reaction looked for stands for the message it reacts to.
export async function showConversation(guid, { aroundId, highlight = '', quietly = false } = {}) {
  reset(guid);
  const generation = thread.generation;
  const chat = state.chats.get(guid);
  try {
    if (aroundId) {
      const [older, newer] = await Promise.all([
        page(guid, { limit: AROUND, before_id: aroundId + 1 }),
        page(guid, { limit: AROUND, after_id: aroundId }),
      ]);
      if (generation !== thread.generation) return;
      const looked = [...older.items, ...newer.items].find((m) => m.id === aroundId);
      const reaction = looked && reactionOf(looked);
      if (reaction && !older.items.concat(newer.items).some((m) => m.guid === reaction.target)) {
        const target = await findOriginal(reaction.target);
        if (generation !== thread.generation) return;
        if (target && target.chat_guid === guid) return showConversation(guid, { aroundId: target.id, highlight, quietly });
      }
      thread.noOlder = older.items.length < AROUND;
      thread.noNewer = newer.items.length < AROUND;
      add([...older.items, ...newer.items]);
      const target = reaction ? thread.byGuid.get(reaction.target) : looked;
      if (!quietly) {
        thread.hitId = target?.id ?? aroundId;
        thread.highlight = highlight;
      }
      draw();
      jumpTo(target?.id ?? aroundId, { highlight: !quietly });
    } else {
      const newest = await page(guid, { limit: PAGE });
      if (generation !== thread.generation) return;
      thread.noOlder = newest.items.length < PAGE;
      const unread = chat?.unread_count || 0;
      if (unread) {
        const received = newest.items.filter((m) => !m.is_from_me && !reactionOf(m));
        thread.dividerId = received.at(-Math.min(unread, received.length))?.id ?? null;
      }
      add(newest.items);
      keeper.pin();
      draw();
    }
    $('older').textContent = thread.noOlder ? 'The beginning of the conversation.' : '';
    await fill(generation);
  } catch (error) {
    if (generation !== thread.generation) return;
    $('message-list').querySelectorAll('.skeleton').forEach((n) => n.remove());
    $('older').textContent = describe(error);
  }
}

// The next page before the person reaches an end of those loaded; again after each page, for a person
// who waits at the end.
function loadAhead() {
  const pane = $('messages');
  if (pane.scrollTop < AHEAD) loadOlder().then((more) => { if (more) loadAhead(); });
  if (keeper.distanceFromBottom() < AHEAD) loadNewer().then((more) => { if (more) loadAhead(); });
}

// Small windows show only a few bubbles: older pages load until the pane can scroll.
async function fill(generation) {
  const pane = $('messages');
  while (generation === thread.generation && !thread.noOlder && pane.scrollHeight <= pane.clientHeight)
    if (!(await loadOlder())) break;
}

async function loadOlder() {
  if (thread.loadingOlder || thread.noOlder || !thread.messages.size) return false;
  thread.loadingOlder = true;
  const { guid, generation } = thread;
  $('older').textContent = 'Loading older messages…';
  try {
    const older = await page(guid, { limit: PAGE, before_id: lowestId() });
    if (generation !== thread.generation) return false;
    thread.noOlder = older.items.length < PAGE;
    add(older.items);
    draw();
    $('older').textContent = thread.noOlder ? 'The beginning of the conversation.' : '';
    return older.items.length > 0;
  } catch (error) {
    if (generation === thread.generation) $('older').textContent = describe(error);
    return false;
  } finally {
    if (generation === thread.generation) thread.loadingOlder = false;
  }
}

async function loadNewer() {
  if (thread.loadingNewer || thread.noNewer || !thread.messages.size) return false;
  thread.loadingNewer = true;
  const { guid, generation } = thread;
  try {
    const newer = await page(guid, { limit: PAGE, after_id: highestId() });
    if (generation !== thread.generation) return false;
    thread.noNewer = newer.items.length < PAGE;
    add(newer.items);
    draw();
    return newer.items.length > 0;
  } catch (error) {
    if (generation === thread.generation) $('older').textContent = describe(error);
    return false;
  } finally {
    if (generation === thread.generation) thread.loadingNewer = false;
  }
}

// Messages of the open conversation from the stream, all that came in one frame. While the newest page
// is not loaded they wait for the scroll that loads it, so that the rows stay one unbroken run. At the
// bottom, the oldest rows go once there are many (they come back as older pages when scrolled to), so
// that a long burst costs the rows a person can reach, not all of them; above it, a burst larger than a
// page waits below for the scroll that loads it.
export function arrive(messages) {
  if (!thread.noNewer || !messages.length) return [];
  if (!keeper.pinned && messages.length > PAGE) {
    thread.noNewer = false;
    drawToNewest();
    return [];
  }
  const fresh = add(messages);
  if (keeper.pinned) keepNewest(KEPT);
  if (fresh.length) draw();
  return fresh;
}

// Leaves the newest `count` messages (by id, so that older pages go on from the lowest).
function keepNewest(count) {
  if (thread.messages.size <= count) return;
  const ids = [...thread.messages.keys()].sort((a, b) => a - b);
  const gone = new Set(ids.slice(0, ids.length - count));
  for (const id of gone) {
    const message = thread.messages.get(id);
    thread.messages.delete(id);
    thread.byGuid.delete(message.guid);
    thread.times.delete(id);
    thread.days.delete(id);
    thread.nodes.delete(id);
    if (message.thread_originator_guid) thread.replies.get(message.thread_originator_guid)?.delete(id);
  }
  thread.order = thread.order.filter((m) => !gone.has(m.id));
  thread.noOlder = false;
  $('older').textContent = '';
}

// The newest page again, after a send while an older page was shown; held at the bottom.
export async function showNewest() {
  if (!thread.noNewer) await showConversation(thread.guid);
  keeper.pin();
}

export function newestShownId() {
  return thread.messages.size ? highestId() : 0;
}

export function openGuid() {
  return thread.guid;
}

export function closeConversation() {
  thread.guid = null;
  thread.generation += 1;
}

export function wireConversation() {
  const pane = $('messages');
  keeper = new ScrollKeeper(pane, $('message-list'));
  keeper.canPin = () => thread.noNewer;
  keeper.steady = (row) => row.classList.contains('bubble-row');
  pane.addEventListener('scroll', () => {
    if (!thread.guid) return;
    loadAhead();
    drawToNewest();
  });
  $('to-newest').addEventListener('click', () => {
    $('send-text').focus({ preventScroll: true });
    showNewest();
  });
}
