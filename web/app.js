// The web client: pairing, then the list, one conversation or search results, with the browser's
// history (Back and Forward move between them, also on a phone), notifications and the live stream.
// The parts draw themselves: list.js, conversation.js, composer.js, search.js, connection.js. What the
// stream brings is applied as it comes and drawn once a frame.
import { call, token, whenUnauthorized, describe, allowMedia } from './api.js';
import { parsePairing, PairingError, mountCodePairing } from './pairing.js';
import { reactionOf, previewText } from './render.js';
import { $, state, isPhone } from './state.js';
import { loadNames, loadPictures, knowHandle, chatName, personName } from './names.js';
import { drawChats, loadChats, wireList, whenChosen, isNewer, changed, changedAll, showListSkeleton } from './list.js';
import { showConversation, arrive, redrawMessage, redrawAll, wireConversation, newestShownId, hasNewest, showNewest,
  whenFarJump, showSending, removeSending, closeConversation } from './conversation.js';
import { showDraft, wireComposer, whenSending, forgetDrafts, clearSendError } from './composer.js';
import { showResults, whenHitChosen } from './search.js';
import { startEvents, stopEvents, whenEvents, showBanner } from './connection.js';
import { wireViewer } from './viewer.js';
import { drawSoon } from './frame.js';
import { markRead as reportRead, forgetReadMarks } from './readmarks.js';
import { forgetOriginals } from './originals.js';
import { whenDayChanges } from './dates.js';

// ---- pairing -------------------------------------------------------------------------------

function showPairing(message = '') {
  stopEvents();
  $('app').hidden = true;
  $('pairing').hidden = false;
  $('pairing-message').textContent = message;
  $('pairing-input').value = '';
  ($('pairing-code') || $('pairing-input')).focus();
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
  await accept(pairing.token, note);
}

// Pairs with a token from the pairing string or from the code the Mac shows.
async function accept(candidate, note) {
  note.textContent = 'Checking with the agent…';
  try {
    await call('status', { tokenOverride: candidate });
  } catch (error) {
    note.textContent = error.status === 401
      ? 'The agent does not accept this token. Copy the pairing string again from the agent\'s menu on the Mac.'
      : describe(error);
    return;
  }
  token.set(candidate);
  note.textContent = '';
  start();
}

whenUnauthorized(() => {
  token.forget();
  showPairing('The agent no longer accepts the saved token (it may have been changed on the Mac). Pair again with the current pairing string.');
});

// ---- where the page is: list, conversation or search, in the browser's history ---------------

function parseRoute(hash) {
  let match = /^#\/chat\/([^/]+)(?:\/(\d+))?$/.exec(hash);
  if (match) return { chat: decodeURIComponent(match[1]), around: match[2] ? Number(match[2]) : undefined };
  match = /^#\/search\/([^/]*)(?:\/in\/([^/]+))?$/.exec(hash);
  if (match) return { search: decodeURIComponent(match[1]), within: match[2] ? decodeURIComponent(match[2]) : undefined };
  return {};
}

function go(hash, { replace = false } = {}) {
  if (location.hash === hash && !replace) return route();
  const depth = (history.state?.depth || 0) + (replace ? 0 : 1);
  if (replace) history.replaceState({ depth: history.state?.depth || 0 }, '', hash || location.pathname);
  else history.pushState({ depth }, '', hash || location.pathname);
  return route();
}

// Back to the list: through the history when the page came from it, so that Forward goes in again.
function back() {
  if ((history.state?.depth || 0) > 0) history.back();
  else go('', { replace: true });
}

const openChat = (guid, aroundId) => go(`#/chat/${encodeURIComponent(guid)}${aroundId ? `/${aroundId}` : ''}`);

function showPane(which) {
  $('app').classList.toggle('open', which !== 'list');
  $('empty').hidden = which !== 'list';
  $('thread').hidden = which !== 'thread';
  $('results').hidden = which !== 'results';
}

// The words a chosen search hit is to show marked, for the route that opens it.
let hitWords = null;

let shownRoute = '';
async function route() {
  const target = parseRoute(location.hash);
  const key = location.hash;
  if (key === shownRoute && (target.chat ? state.open === target.chat : true)) return;
  shownRoute = key;
  if (target.chat) {
    let chat = state.chats.get(target.chat);
    if (!chat) {
      chat = await call(`chats/${encodeURIComponent(target.chat)}`).catch(() => null);
      if (!chat) { shownRoute = ''; go('', { replace: true }); return; }
      state.chats.set(chat.guid, chat);
      changed(chat.guid);
    }
    const wasOpen = state.open;
    if (wasOpen && wasOpen !== chat.guid) changed(wasOpen, { moved: false });
    state.open = chat.guid;
    changed(chat.guid, { moved: false });
    showPane('thread');
    $('thread-title').textContent = chatName(chat);
    $('thread-search-input').value = '';
    // Back from a reply's far original returns to the reply.
    const returnTo = history.state?.returnTo;
    if (wasOpen !== chat.guid || target.around || returnTo || !hasNewest()) {
      if (wasOpen !== chat.guid) showDraft(chat.guid);
      const highlight = target.around && hitWords?.id === target.around ? hitWords.text : '';
      hitWords = null;
      if (target.around) await showConversation(chat.guid, { aroundId: target.around, highlight });
      else if (returnTo) await showConversation(chat.guid, { aroundId: returnTo, quietly: true });
      else await showConversation(chat.guid);
    }
    drawChats();
    markRead();
    if (!target.around && !isPhone()) $('send-text').focus({ preventScroll: true });
    return;
  }
  // The list is drawn again only when it marked a conversation as open: at start it has just been drawn.
  const wasOpen = state.open;
  state.open = null;
  closeConversation();
  if (wasOpen) { changed(wasOpen, { moved: false }); drawChats(); }
  if (target.search !== undefined) {
    showPane('results');
    if (!target.within) $('search-input').value = target.search;
    await showResults(target.search, target.within);
    return;
  }
  showPane('list');
}

// ---- read marks, the stream's messages and notifications -------------------------------------

// The open conversation is read up to its newest shown message while the page is seen.
// The list shows it read at once; the agent hears of it once the arrivals settle.
function markRead() {
  const chat = state.chats.get(state.open);
  const newest = newestShownId();
  if (!chat || !newest || document.visibilityState !== 'visible' || !hasNewest()) return;
  if (chat.unread_count) {
    chat.unread_count = 0;
    changed(chat.guid, { moved: false });
    drawSoon(drawChats);
  }
  reportRead(chat.guid, newest);
}

// A notification holds plain text only: the sender's name as its title, the message as its body. One
// per conversation at a time: a burst shows its newest message, not a hundred notifications.
function notify(message, chat) {
  if (!('Notification' in window) || Notification.permission !== 'granted') return;
  if (message.is_from_me || (message.chat_guid === state.open && document.visibilityState === 'visible')) return;
  const sender = personName(message.handle);
  const title = chat?.is_group ? `${sender} in ${chatName(chat)}` : sender;
  const body = previewText(message) || 'Attachment';
  try {
    const shown = new Notification(title, { body, tag: `quorvel-${message.chat_guid || message.id}` });
    shown.addEventListener('click', () => { window.focus(); openChat(message.chat_guid); shown.close(); });
  } catch { /* a browser that allows notifications only from a service worker shows none */ }
}

// What the stream brought since the last frame, drawn together.
let arrived = [];

function receive(message) {
  if (state.seen.has(message.id)) return;
  state.seen.add(message.id);
  state.newestId = Math.max(state.newestId, message.id);
  knowHandle(message.handle, redrawNames);
  const chat = state.chats.get(message.chat_guid);
  const isReaction = Boolean(reactionOf(message));
  if (chat && !isReaction && isNewer(message, chat)) {
    chat.last_message_id = message.id;
    chat.last_message_date = message.date;
    chat.last_message_text = message.text || '';
    chat.preview_text = previewText(message);
    chat.last_message_is_from_me = message.is_from_me;
    changed(chat.guid);
  }
  if (chat && !isReaction && !message.is_from_me && !message.is_read && message.chat_guid !== state.open) {
    chat.unread_count = (chat.unread_count || 0) + 1;
    changed(chat.guid, { moved: false });
  }
  if (!chat && message.chat_guid) {
    call(`chats/${encodeURIComponent(message.chat_guid)}`).then((c) => {
      if (state.chats.has(c.guid)) return;
      state.chats.set(c.guid, c);
      changed(c.guid);
      drawSoon(drawChats);
    }).catch(() => {});
  }
  arrived.push(message);
  drawSoon(drawArrivals);
}

function drawArrivals() {
  const batch = arrived;
  arrived = [];
  const open = state.open;
  const newestByChat = new Map();
  for (const message of batch) if (!reactionOf(message) && !message.is_read) newestByChat.set(message.chat_guid, message);
  for (const [guid, message] of newestByChat) notify(message, state.chats.get(guid));
  const here = batch.filter((m) => m.chat_guid === open);
  if (here.length) {
    arrive(here);
    markRead();
  }
  drawChats();
}

function readChanged(read) {
  redrawMessage({ id: read.id, is_read: read.is_read, is_delivered: read.is_delivered, date_read: read.date_read, date_delivered: read.date_delivered });
  const chat = state.chats.get(read.chat_guid);
  if (chat && !read.is_from_me && read.is_read && chat.unread_count) {
    chat.unread_count -= 1;
    changed(chat.guid, { moved: false });
    drawSoon(drawChats);
  }
}

function redrawNames() {
  changedAll();
  drawChats();
  redrawAll();
  const chat = state.chats.get(state.open);
  if (chat) $('thread-title').textContent = chatName(chat);
}

// The agent's history was put back from a copy (a restore): its ids are numbered anew, so what this page
// holds, and the ids it has seen, no longer say anything. Everything shown is read again.
let reloading = null;
async function reloadEverything() {
  state.seen.clear();
  state.newestId = 0;
  forgetReadMarks();
  forgetOriginals();
  if (reloading) return reloading;
  reloading = (async () => {
    try {
      await Promise.all([loadChats(), loadNames().catch(() => {})]);
      drawChats();
      if (state.open) {
        if (!state.chats.has(state.open)) {
          const chat = await call(`chats/${encodeURIComponent(state.open)}`).catch(() => null);
          if (chat) { state.chats.set(chat.guid, chat); changed(chat.guid); drawChats(); }
        }
        await showConversation(state.open);
        markRead();
      }
    } catch (error) {
      $('chats-message').textContent = describe(error);
    } finally {
      reloading = null;
    }
  })();
  return reloading;
}

// ---- the menu: send budget, notifications, forgetting the token ------------------------------

function drawBudget() {
  const budget = state.budget;
  if (!budget) { $('budget').textContent = ''; return; }
  const left = Math.max(0, budget.limit - budget.used);
  $('budget').textContent = `${left} of ${budget.limit} sends left in ${budget.window_hours} h`;
}

async function loadStatus() {
  try {
    const status = await call('status');
    state.budget = status.send_budget || null;
    drawBudget();
    return status;
  } catch (error) {
    if (error.status === 0) showBanner('The agent cannot be reached. Is it running, and is this device on the same network?');
    else if (error.status !== 401) $('budget').textContent = describe(error);
    return null;
  }
}

function drawNotificationChoice() {
  const button = $('notifications');
  const hint = $('notifications-hint');
  if (!('Notification' in window)) { button.hidden = true; hint.hidden = true; return; }
  const permission = Notification.permission;
  button.disabled = permission !== 'default';
  button.textContent = permission === 'granted' ? 'Notifications are on' : permission === 'denied' ? 'Notifications are blocked' : 'Turn on notifications';
  hint.hidden = permission !== 'denied';
}

// ---- start ---------------------------------------------------------------------------------

async function start() {
  $('pairing').hidden = true;
  $('app').hidden = false;
  showListSkeleton();
  $('chats-message').textContent = 'Loading conversations…';
  try {
    await allowMedia();
  } catch (error) {
    if (error.status === 401) return;
    $('chats-message').textContent = describe(error);
    setTimeout(start, 3000);
    return;
  }
  // What the list needs before it is drawn: the send budget and the pictures follow it.
  // Pictures that come before the list is drawn are in its first drawing; later ones draw it again.
  loadPictures(() => { if (document.body.dataset.ready) redrawNames(); });
  loadStatus();
  try {
    await Promise.all([loadChats(), loadNames(), call('pins').catch(() => null).then((pins) => {
      state.pins = pins?.available ? pins.chat_guids || [] : [];
    })]);
  } catch (error) {
    if (error.status === 401) return;
    $('chats-message').textContent = describe(error);
    if (error.status === 0) showBanner(describe(error));
    setTimeout(start, 3000);
    return;
  }
  changedAll();
  drawChats();
  document.body.dataset.ready = 'true';
  startEvents();
  history.replaceState({ depth: 0 }, '', location.hash || location.pathname);
  shownRoute = null;
  route();
}

function wire() {
  mountCodePairing($('pairing'), accept);
  $('pairing-form').addEventListener('submit', pair);
  // Enter pairs; Shift+Enter is a line break in the box.
  $('pairing-input').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); $('pairing-form').requestSubmit(); }
  });
  $('forget').addEventListener('click', () => {
    if (!confirm('Forget the token on this browser? You will need the pairing string again.')) return;
    token.forget();
    forgetDrafts();
    state.chats.clear();
    changedAll();
    state.open = null;
    closeConversation();
    history.replaceState({ depth: 0 }, '', location.pathname);
    showPairing('The token was forgotten on this browser.');
  });
  $('notifications').addEventListener('click', async () => {
    await Notification.requestPermission().catch(() => {});
    drawNotificationChoice();
  });
  drawNotificationChoice();
  $('search-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('search-input').value.trim();
    if (text) go(`#/search/${encodeURIComponent(text)}`);
  });
  $('thread-search-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('thread-search-input').value.trim();
    if (text && state.open) go(`#/search/${encodeURIComponent(text)}/in/${encodeURIComponent(state.open)}`);
  });
  $('back').addEventListener('click', () => back());
  $('results-back').addEventListener('click', () => back());
  whenChosen((guid) => openChat(guid));
  whenHitChosen((guid, id, words) => {
    hitWords = id ? { id, text: words || '' } : null;
    openChat(guid, id);
  });
  // A reply's original outside the loaded pages: the conversation around it, and Back to the reply.
  whenFarJump((original, fromId) => {
    history.replaceState({ ...history.state, returnTo: fromId }, '', location.hash);
    hitWords = null;
    openChat(original.chat_guid || state.open, original.id);
  });
  whenSending({
    sending: async (item) => {
      if (item.chatGuid === state.open && !hasNewest()) await showNewest();
      showSending(item);
    },
    sent: (item, message) => {
      // Without the agent's copy yet, the bubble says "Sent" until the stream brings it.
      if (message) { removeSending(item); receive(message); } else { showSending(item); setTimeout(() => removeSending(item), 30000); }
      loadStatus();
    },
    failed: (item) => showSending(item),
  });
  whenEvents({
    message: receive,
    read: readChanged,
    reset: () => reloadEverything(),
    check: async () => Boolean(await loadStatus()),
    // Everything the loss of the agent left behind goes with it.
    live: () => {
      clearSendError();
      if ($('chats-message').textContent && state.chats.size) $('chats-message').textContent = '';
      $('older').textContent = $('older').textContent.includes('cannot be reached') ? '' : $('older').textContent;
    },
  });
  window.addEventListener('popstate', () => route());
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented || $('viewer').open) return;
    if ($('menu').open) { $('menu').open = false; $('menu-button').focus(); return; }
    if (!$('results').hidden || (isPhone() && state.open)) { e.preventDefault(); back(); }
  });
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') markRead(); });
  whenDayChanges(() => { changedAll(); drawChats(); redrawAll(); });
  wireList();
  wireConversation();
  wireComposer();
  wireViewer();
}

wire();
if (token.get()) start(); else showPairing();
