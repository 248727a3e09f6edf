// Names and pictures of handles. The agent matches handles with the address book by its own key, so a
// number stored "+1 555 0100" names the handle "+15550100" without the page comparing numbers itself.
import { optional, mediaURL } from './api.js';
import { state } from './state.js';

// Reads the names again; answers whether any name changed.
export async function loadNames() {
  const names = await optional('handle-names', { items: [] });
  const next = new Map();
  for (const item of names?.items || [])
    if (typeof item.handle === 'string') next.set(item.handle, { name: item.display_name || '', key: item.key || '' });
  const changed = [...next].some(([handle, n]) => (state.names.get(handle)?.name || '') !== n.name) ||
    [...state.names].some(([handle, n]) => n.name && !next.has(handle));
  // Handles known to have no name stay known, so that they are not asked about again.
  for (const [handle, n] of state.names) if (n.name || n.key) state.names.delete(handle);
  for (const [handle, n] of next) state.names.set(handle, n);
  return changed;
}

// The picture index, which the list does not wait for: `drawn` is told when it holds any picture that
// was not there before.
export async function loadPictures(drawn) {
  const avatars = await optional('avatars', { handles: {}, chats: {} }).catch(() => null);
  const before = JSON.stringify(state.avatars);
  state.avatars = avatars || { handles: {}, chats: {} };
  const any = Object.keys(state.avatars.handles || {}).length || Object.keys(state.avatars.chats || {}).length;
  if (any && JSON.stringify(state.avatars) !== before) drawn();
}

// A handle that arrived after the names were read: they are read again once, a moment later, and the
// page is drawn again only when that changed a name or a picture (thousands of rows are many to make).
let refresh = null;
export function knowHandle(handle, redraw) {
  if (!handle || state.names.has(handle) || refresh) return;
  refresh = setTimeout(async () => {
    let changed = false;
    await Promise.all([loadNames().then((c) => { changed ||= c; }).catch(() => {}), loadPictures(() => { changed = true; })]);
    if (!state.names.has(handle)) state.names.set(handle, { name: '', key: '' });
    refresh = null;
    if (changed) redraw();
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
