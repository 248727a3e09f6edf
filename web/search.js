// Search: the conversations whose name or people match, then the messages that hold the words, newest
// first by date, the words marked. A hit opens its conversation at that message; a hit on a reaction
// ("Liked “…”") at the message it reacts to.
import { call, describe } from './api.js';
import { $, state } from './state.js';
import { el, avatar, markedText, previewText, reactionOf } from './render.js';
import { longWhen } from './dates.js';
import { chatName, chatPicture, chatMatches, personName } from './names.js';
import { sortedChats } from './list.js';
import { findOriginal } from './originals.js';

let onOpen = () => {};
// Called with the conversation's guid, the message's id and the words to mark in it.
export function whenHitChosen(handler) { onOpen = handler; }

const byDate = (a, b) => (Date.parse(b.date) || 0) - (Date.parse(a.date) || 0) || b.id - a.id;

async function open(message, text) {
  const reaction = reactionOf(message);
  if (!reaction) return onOpen(message.chat_guid, message.id, text);
  const target = await findOriginal(reaction.target);
  if (target && target.chat_guid === message.chat_guid) onOpen(target.chat_guid, target.id, '');
  else onOpen(message.chat_guid, message.id, text);
}

export async function showResults(query, chatGuid) {
  const text = query.trim();
  const chat = chatGuid && state.chats.get(chatGuid);
  $('results-title').textContent = chat ? `Search in ${chatName(chat)}` : 'Search results';
  // In a conversation the way back leads to it; otherwise to the list.
  $('results-back').setAttribute('aria-label', chat ? `Back to ${chatName(chat)}` : 'Close the search');
  $('results-back').classList.toggle('always', Boolean(chat));
  $('results-message').textContent = 'Searching…';
  $('result-list').replaceChildren();
  $('result-chats').replaceChildren();
  const people = chatGuid ? [] : sortedChats().filter((c) => chatMatches(c, text)).slice(0, 20);
  $('result-chats').replaceChildren(...people.map((c) => {
    const name = chatName(c);
    const button = el('button', { type: 'button', class: 'result person' }, avatar(name, chatPicture(c)),
      el('span', { class: 'snippet', dir: 'auto' }, markedText(name, text)));
    button.addEventListener('click', () => onOpen(c.guid));
    return el('li', {}, button);
  }));
  $('result-chats-title').hidden = !people.length;
  try {
    const found = await call('messages', { query: { query: text, limit: 100, chat_guid: chatGuid } });
    if ($('results').hidden) return;
    const items = found.items.slice().sort(byDate).map((m) => {
      const where = state.chats.get(m.chat_guid);
      const button = el('button', { type: 'button', class: 'result', 'data-id': m.id },
        el('span', { class: 'meta', dir: 'auto' }, `${where ? chatName(where) : m.chat_guid || ''} · `, el('time', { datetime: m.date, text: longWhen(m.date) })),
        el('span', { class: 'snippet', dir: 'auto' }, `${m.is_from_me ? 'You' : personName(m.handle)}: `, markedText(previewText(m), text)));
      button.addEventListener('click', () => m.chat_guid && open(m, text));
      return el('li', {}, button);
    });
    $('result-list').replaceChildren(...items);
    $('result-messages-title').hidden = !items.length;
    const total = items.length + people.length;
    $('results-message').textContent = total
      ? [people.length ? `${people.length} conversation${people.length > 1 ? 's' : ''}` : '', items.length ? `${items.length} message${items.length > 1 ? 's' : ''}` : ''].filter(Boolean).join(' and ') + ' found'
      : `Nothing found for “${text}”.`;
  } catch (error) {
    $('results-message').textContent = describe(error);
  }
}
