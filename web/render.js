// Building the page from data. Every text from the agent becomes a text node (never markup), and a
// link is made only for http and https addresses.
import { mediaURL } from './api.js';
import { mediaPlayer } from './player.js';

export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function safeURL(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}

export function externalLink(url, ...children) {
  return el('a', { href: url.href, target: '_blank', rel: 'noopener noreferrer' }, ...children);
}

// Case and accents aside, as a search matches. Only a folding that keeps one character for each keeps
// places in the folded text places in the text; otherwise case alone is folded.
function fold(text) {
  const plain = text.normalize('NFD').replace(/\p{M}/gu, '');
  const folded = (plain.length === text.length ? plain : text).toLocaleLowerCase();
  return folded.length === text.length ? folded : text;
}

// Every place in `text` where `query` is found, as [start, end] pairs.
function matches(text, query) {
  const needle = fold((query || '').trim());
  if (!needle) return [];
  const hay = fold(text);
  const found = [];
  for (let at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + needle.length)) found.push([at, at + needle.length]);
  return found;
}

// Text with what a search found marked.
export function markedText(text, query) {
  if (!query) return [text];
  const parts = [];
  let last = 0;
  for (const [start, end] of matches(text, query)) {
    parts.push(text.slice(last, start), el('mark', { text: text.slice(start, end) }));
    last = end;
  }
  parts.push(text.slice(last));
  return parts.filter((part) => part !== '');
}

// Text with its web addresses as links (and what a search found marked); anything else stays text.
export function linkedText(text, query = '') {
  const parts = [];
  const pattern = /\bhttps?:\/\/[^\s<>"']+/gi;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    const address = match[0].replace(/[.,;:!?)\]]+$/, '');
    const url = safeURL(address);
    if (!url) continue;
    parts.push(...markedText(text.slice(last, match.index), query));
    parts.push(externalLink(url, ...markedText(address, query)));
    last = match.index + address.length;
  }
  parts.push(...markedText(text.slice(last), query));
  return parts;
}

// The picture sits in the page from the start (a picture kept out of the page until it loads is never
// loaded when marked lazy); the initial shows until it has loaded and stays when it cannot be. Only a
// letter is an initial: a number ("+1 555 0100") gets the outline of a person instead of its "1".
export function avatar(name, pictureURL) {
  const initial = [...(name || '')].find((c) => /\p{L}/u.test(c));
  const node = el('span', { class: 'avatar', 'aria-hidden': 'true' },
    initial ? el('span', { text: initial.toLocaleUpperCase() }) : personOutline());
  if (pictureURL) {
    const img = el('img', { src: pictureURL, alt: '', decoding: 'async' });
    img.addEventListener('load', () => node.classList.add('pictured'), { once: true });
    img.addEventListener('error', () => img.remove(), { once: true });
    node.append(img);
  }
  return node;
}

// A head and shoulders, drawn by the style sheet.
function personOutline() {
  return el('span', { class: 'person' });
}

// Tapbacks as Messages stores them: 2000–2005 add one, 3000–3005 take it away again.
const REACTIONS = { 0: '❤️', 1: '👍', 2: '👎', 3: '😂', 4: '‼️', 5: '❓' };
export function reactionOf(message) {
  const type = message.associated_message_type;
  if (!message.associated_message_guid || type === undefined) return null;
  if (type < 2000 || type > 3005 || (type > 2005 && type < 3000)) return null;
  const target = message.associated_message_guid.replace(/^(p:\d+\/|bp:)/, '');
  return { target, emoji: REACTIONS[type % 1000], add: type < 3000, key: `${message.handle || 'me'}:${message.is_from_me}` };
}

export function attachmentName(attachment) {
  return attachment.filename ? attachment.filename.split('/').pop() : 'attachment';
}

export function isPicture(attachment) {
  return (attachment.mime_type || '').startsWith('image/') && !attachment.is_sticker;
}

// Text as Messages stores it around attachments: U+FFFC stands where each one was.
export function visibleText(text) {
  const shown = (text || '').replace(/\uFFFC/g, '');
  return shown.trim() ? shown : '';
}

// What a message holds, in the words of a list preview: its text, else "Photo", "2 Photos", "Video",
// "Voice message", "Sticker", or the file's name.
export function previewText(message) {
  const text = visibleText(message.text);
  if (text) return text;
  const attachments = message.attachments || [];
  if (!attachments.length) return '';
  const types = attachments.map((a) => a.mime_type || '');
  if (message.is_audio_message) return 'Voice message';
  if (attachments.every((a) => a.is_sticker)) return 'Sticker';
  if (attachments.every(isPicture)) return attachments.length > 1 ? `${attachments.length} Photos` : 'Photo';
  if (types.every((t) => t.startsWith('video/'))) return attachments.length > 1 ? `${attachments.length} Videos` : 'Video';
  if (attachments.length > 1) return `${attachments.length} attachments`;
  return attachmentName(attachments[0]);
}

// What a file is, in a word or two, from its type and name.
function fileKind(attachment) {
  const type = attachment.mime_type || '';
  const extension = /\.([a-z0-9]{1,5})$/i.exec(attachmentName(attachment))?.[1]?.toUpperCase();
  if (type === 'application/pdf') return 'PDF';
  if (type.startsWith('audio/')) return extension ? `${extension} audio` : 'Audio';
  if (type.startsWith('video/')) return extension ? `${extension} video` : 'Video';
  if (type.startsWith('image/')) return extension ? `${extension} image` : 'Image';
  return extension || 'File';
}

// A file as a card: its kind, name and size, leading to its download.
export function fileCard(attachment) {
  const name = attachmentName(attachment);
  const kind = fileKind(attachment);
  const details = [kind, attachment.total_bytes ? formatBytes(attachment.total_bytes) : ''].filter(Boolean).join(' · ');
  return el('a', { class: 'file-card', href: mediaURL(`attachments/${attachment.id}`), download: name, title: `Download ${name}` },
    el('span', { class: 'file-icon', 'aria-hidden': 'true', text: (/^[A-Z0-9]+/.exec(kind)?.[0] || 'FILE').slice(0, 4) }),
    el('span', { class: 'file-text' },
      el('span', { class: 'file-name', dir: 'auto', text: name }),
      el('span', { class: 'file-details', text: details })));
}

// A picture opens full size through `open(attachment)`; a video or sound gets the player of player.js.
export function attachmentNode(attachment, open) {
  const name = attachmentName(attachment);
  const path = `attachments/${attachment.id}`;
  if (isPicture(attachment)) {
    const button = el('button', { type: 'button', class: 'picture-button', 'aria-label': `Open ${name} full size` },
      el('img', { class: 'picture', src: mediaURL(path, { format: 'jpeg', max_dimension: 1024 }), alt: name, decoding: 'async' }));
    button.addEventListener('click', () => open(attachment));
    return button;
  }
  if (attachment.is_sticker) {
    return el('img', { class: 'picture sticker', src: mediaURL(path, { format: 'jpeg', max_dimension: 256 }), alt: `Sticker ${name}` });
  }
  return mediaPlayer(attachment, name, fileCard(attachment)) ?? fileCard(attachment);
}

export function formatBytes(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(0)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function linkPreview(preview, message) {
  const url = safeURL(preview.url || '');
  if (!url) return null;
  const image = preview.image_attachment_id
    ? message.attachments.find((a) => a.id === preview.image_attachment_id) : null;
  const link = externalLink(url,
    image ? el('img', { class: 'picture', src: mediaURL(`attachments/${image.id}`, { format: 'jpeg', max_dimension: 600 }), alt: '' }) : null,
    el('span', { class: 'preview-title', text: (preview.title || '').trim() || url.hostname }),
    preview.summary ? el('span', { class: 'preview-summary', text: preview.summary }) : null,
    el('span', { class: 'preview-host', text: url.hostname }));
  link.className = 'preview';
  return link;
}

// Whether a message's text is only the address its link preview shows (Messages keeps both).
export function isOnlyPreviewAddress(text, preview) {
  const bare = (address) => (address || '').trim().replace(/\/+$/, '').toLowerCase();
  const shown = bare(text);
  return Boolean(shown) && [preview.url, preview.original_url].some((address) => address && bare(address) === shown);
}
