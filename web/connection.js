// The live event stream and the one banner that says when the agent cannot be reached. Once the stream
// is live again, the banner goes and so does every error that the loss left behind.
import { token } from './api.js';
import { $, state } from './state.js';

let source = null;
let retry = 0;
let handlers = { message: () => {}, read: () => {}, live: () => {}, reset: () => {}, check: async () => false };
export function whenEvents(h) { handlers = { ...handlers, ...h }; }

export function showBanner(text) {
  $('banner-text').textContent = text;
  $('banner').hidden = false;
  $('live').textContent = '';
}

function live() {
  $('banner').hidden = true;
  $('live').textContent = 'Live';
  handlers.live();
}

export function stopEvents() {
  source?.close();
  source = null;
}

// After a drop the stream is opened again from the newest message this page has seen, so that what
// arrived meanwhile is replayed; ids already applied are skipped by the receiver.
export function startEvents() {
  stopEvents();
  // Authorized by the cookie of allowMedia, like the pictures.
  const url = new URL('/api/v1/events', location.origin);
  if (state.newestId) url.searchParams.set('after_id', String(state.newestId));
  const current = new EventSource(url.pathname + url.search);
  source = current;
  current.addEventListener('hello', (event) => {
    retry = 0;
    let hello = {};
    try { hello = JSON.parse(event.data) || {}; } catch { /* a hello without data changes nothing */ }
    // The history was put back from a copy since this page last heard: what it holds is reloaded, and
    // the messages that follow are taken even under ids it has seen.
    if (hello.reset === true) handlers.reset(hello);
    else if (!state.newestId) state.newestId = hello.latest_message_id || 0;
    live();
  });
  // The same, told while the stream is open. Whatever the event carries, what the page shows is reloaded.
  current.addEventListener('reset', (event) => {
    let data = {};
    try { data = JSON.parse(event.data) || {}; } catch { /* reloaded all the same */ }
    handlers.reset(data);
  });
  current.addEventListener('message', (event) => {
    try { handlers.message(JSON.parse(event.data)); } catch { /* one unreadable event is skipped */ }
  });
  current.addEventListener('read', (event) => {
    try { handlers.read(JSON.parse(event.data)); } catch { /* likewise */ }
  });
  current.addEventListener('error', () => {
    if (source !== current) return;
    current.close();
    source = null;
    reconnect();
  });
}

// Tries again after 1, 2, 4 and then every 8 seconds, and at once when the browser is back online.
let timer = null;
function reconnect() {
  const delay = Math.min(8000, 1000 * 2 ** retry++);
  showBanner('The agent cannot be reached. Trying again…');
  clearTimeout(timer);
  timer = setTimeout(tryAgain, delay);
}

async function tryAgain() {
  timer = null;
  // A refused token shows up only on an ordinary call: EventSource hides the status.
  if (!token.get() || source) return;
  if (await handlers.check()) {
    showBanner('Reconnecting…');
    startEvents();
  } else {
    reconnect();
  }
}

window.addEventListener('online', () => { if (timer) { clearTimeout(timer); tryAgain(); } });
// A page kept by the browser for Back and Forward keeps no stream open: the browser allows only a few
// connections to one address, and streams held by pages no one sees would leave none for a new one.
window.addEventListener('pagehide', () => { clearTimeout(timer); timer = null; stopEvents(); });
window.addEventListener('pageshow', (event) => { if (event.persisted && token.get() && !source) startEvents(); });
