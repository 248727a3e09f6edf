// Messages known by their guid beyond the pages a conversation has loaded: a reply's original, a
// reaction's target. Each is asked of the agent once (GET messages/{guid}), a few at a time; a guid the
// agent does not know is remembered as missing.
import { call } from './api.js';

const known = new Map();   // guid -> Message, or null when the agent has none
const waiting = new Map(); // guid -> Promise
const queue = [];
let running = 0;
const AT_ONCE = 3;
// What was found is kept for the next reply to the same message, up to this many (the oldest go first).
const KEPT = 2000;

function keep(guid, message) {
  known.delete(guid);
  known.set(guid, message);
  if (known.size > KEPT) known.delete(known.keys().next().value);
}

export function knownOriginal(guid) {
  return known.get(guid);
}

export function findOriginal(guid) {
  if (known.has(guid)) return Promise.resolve(known.get(guid));
  if (waiting.has(guid)) return waiting.get(guid);
  const promise = new Promise((resolve) => { queue.push({ guid, resolve }); });
  waiting.set(guid, promise);
  next();
  return promise;
}

function next() {
  while (running < AT_ONCE && queue.length) {
    const { guid, resolve } = queue.shift();
    running += 1;
    call(`messages/${encodeURIComponent(guid)}`)
      .then((message) => { keep(guid, message); return message; })
      .catch((error) => {
        // Not found stays not found; anything else may be asked again later.
        if (error.status === 404) keep(guid, null);
        return null;
      })
      .then((message) => {
        waiting.delete(guid);
        running -= 1;
        resolve(message);
        next();
      });
  }
}

// A reset of the agent's history makes every guid worth asking again.
export function forgetOriginals() {
  known.clear();
}
