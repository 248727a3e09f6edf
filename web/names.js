// Names and pictures of handles. The agent matches handles with the address book by its own key, so a
// number stored "+1 555 0100" names the handle "+15550100" without the page comparing numbers itself.
import { optional, mediaURL } from './api.js';
import { state } from './state.js';

export async function loadNames() {
  const names = await optional('handle-names', { items: [] });
  state.names.clear();
  for (const item of names?.items || [])
    if (typeof item.handle === 'string') state.names.set(item.handle, { name: item.display_name || '', key: item.key || '' });
}

// The picture index, which the list does not wait for: `drawn` is told when it holds any picture.
export async function loadPictures(drawn) {
  const avatars = await optional('avatars', { handles: {}, chats: {} }).catch(() => null);
  state.avatars = avatars || { handles: {}, chats: {} };
  if (Object.keys(state.avatars.handles || {}).length || Object.keys(state.avatars.chats || {}).length) drawn();
}

// A handle that arrived after the names were read: they are read again once, a moment later.
let refresh = null;
export function knowHandle(handle, redraw) {
  if (!handle || state.names.has(handle) || refresh) return;
  refresh = setTimeout(async () => {
    await Promise.all([loadNames().catch(() => {}), loadPictures(() => {})]);
    if (!state.names.has(handle)) state.names.set(handle, { name: '', key: '' });
    refresh = null;
    redraw();
  }, 300);
}

export function personName(handle) {
  return state.names.get(handle)?.name || handle || 'Unknown';
}

export function chatName(chat) {
  if (chat.display_name) return chat.display_name;
  const people = (chat.participants || []).map(personName);
  return people.length ? people.join(', ') : chat.chat_identifier;
}

export function handlePicture(handle) {
  const version = handle && state.avatars.handles?.[handle];
  return version ? mediaURL(`avatars/handle/${encodeURIComponent(handle)}`, { v: version }) : null;
}

export function chatPicture(chat) {
  if (state.avatars.chats?.[chat.guid]) return mediaURL(`avatars/chat/${encodeURIComponent(chat.guid)}`, { v: state.avatars.chats[chat.guid] });
  return !chat.is_group && chat.participants?.length === 1 ? handlePicture(chat.participants[0]) : null;
}

// Whether a conversation is found by a name or address typed in the search box.
export function chatMatches(chat, text) {
  const needle = text.trim().toLocaleLowerCase();
  if (!needle) return false;
  const hay = [chat.display_name, chat.chat_identifier, ...(chat.participants || []).flatMap((h) => [h, state.names.get(h)?.name])];
  return hay.some((value) => value && value.toLocaleLowerCase().includes(needle));
}
