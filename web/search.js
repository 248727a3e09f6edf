// Search: the conversations whose name or people match, then the messages that hold the words; a hit
// opens its conversation at that message.
import { call, describe } from './api.js';
import { $, state } from './state.js';
import { el, when, avatar } from './render.js';
import { chatName, chatPicture, chatMatches, personName } from './names.js';
import { sortedChats } from './list.js';

let onOpen = () => {};
export function whenHitChosen(handler) { onOpen = handler; }

export async function showResults(query, chatGuid) {
  const text = query.trim();
  const chat = chatGuid && state.chats.get(chatGuid);
  $('results-title').textContent = chat ? `Search in ${chatName(chat)}` : 'Search results';
  $('results-message').textContent = 'Searching…';
  $('result-list').replaceChildren();
  $('result-chats').replaceChildren();
  const people = chatGuid ? [] : sortedChats().filter((c) => chatMatches(c, text)).slice(0, 20);
  $('result-chats').replaceChildren(...people.map((c) => {
    const name = chatName(c);
    const button = el('button', { type: 'button', class: 'result person' }, avatar(name, chatPicture(c)),
      el('span', { class: 'snippet', dir: 'auto', text: name }));
    button.addEventListener('click', () => onOpen(c.guid));
    return el('li', {}, button);
  }));
  $('result-chats-title').hidden = !people.length;
  try {
    const found = await call('messages', { query: { query: text, limit: 100, chat_guid: chatGuid } });
    if ($('results').hidden) return;
    const items = found.items.slice().reverse().map((m) => {
      const where = state.chats.get(m.chat_guid);
      const button = el('button', { type: 'button', class: 'result' },
        el('span', { class: 'meta', dir: 'auto', text: `${where ? chatName(where) : m.chat_guid || ''} · ${when(m.date)}` }),
        el('span', { class: 'snippet', dir: 'auto', text: `${m.is_from_me ? 'You' : personName(m.handle)}: ${m.text || ''}` }));
      button.addEventListener('click', () => m.chat_guid && onOpen(m.chat_guid, m.id));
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
