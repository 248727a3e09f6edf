// The read position this page reports to the agent for the other clients: once per conversation for
// its newest shown message, a moment after the last arrival (a burst is one mark, not one per message),
// never lower than one already sent, and one at a time per conversation.
import { call } from './api.js';

const SETTLE = 1000;
const sent = new Map();    // chat guid -> the newest id reported
const wanted = new Map();  // chat guid -> the newest id to report
const busy = new Set();
let timer = null;

export function markRead(chatGuid, id) {
  if (!chatGuid || !id || id <= (sent.get(chatGuid) || 0) || id <= (wanted.get(chatGuid) || 0)) return;
  wanted.set(chatGuid, id);
  clearTimeout(timer);
  timer = setTimeout(flush, SETTLE);
}

function flush() {
  timer = null;
  for (const [chatGuid, id] of wanted) if (!busy.has(chatGuid)) send(chatGuid, id);
}

async function send(chatGuid, id) {
  wanted.delete(chatGuid);
  busy.add(chatGuid);
  try {
    await call('read-marks', { method: 'POST', json: { items: [{ chat_guid: chatGuid, read_to_id: id }], client_id: 'Quorvel web' } });
    sent.set(chatGuid, Math.max(id, sent.get(chatGuid) || 0));
  } catch {
    // Read marks are a courtesy to the other clients; the conversation is shown either way.
  } finally {
    busy.delete(chatGuid);
    // What came while this one was on its way goes next.
    const next = wanted.get(chatGuid);
    if (next && next > (sent.get(chatGuid) || 0)) send(chatGuid, next);
    else wanted.delete(chatGuid);
  }
}

// After a reset of the agent's history the ids are new: what was sent says nothing about them.
export function forgetReadMarks() {
  sent.clear();
  wanted.clear();
}
