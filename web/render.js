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

// Text with its web addresses as links; anything else stays text.
export function linkedText(text) {
  const parts = [];
  const pattern = /\bhttps?:\/\/[^\s<>"']+/gi;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    let address = match[0].replace(/[.,;:!?)\]]+$/, '');
    const url = safeURL(address);
    if (!url) continue;
    parts.push(text.slice(last, match.index));
    parts.push(externalLink(url, address));
    last = match.index + address.length;
  }
  parts.push(text.slice(last));
  return parts;
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const timeFormat = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' });
export function when(iso, short = false) {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  if (short && new Date().toDateString() === date.toDateString()) return timeFormat.format(date);
  return short ? date.toLocaleDateString() : dateFormat.format(date);
}

// The picture sits in the page from the start (a picture kept out of the page until it loads is never
// loaded when marked lazy); the initials show until it has loaded and stay when it cannot be.
export function avatar(name, pictureURL) {
  const initials = [...(name || '?').replace(/[\u202a-\u202e\u2066-\u2069\u200e\u200f]/g, '')].filter((c) => /\p{L}|\p{N}/u.test(c)).slice(0, 1).join('');
  const node = el('span', { class: 'avatar', 'aria-hidden': 'true' }, el('span', { text: initials.toUpperCase() || '?' }));
  if (pictureURL) {
    const img = el('img', { src: pictureURL, alt: '', decoding: 'async' });
    img.addEventListener('load', () => node.classList.add('pictured'), { once: true });
    img.addEventListener('error', () => img.remove(), { once: true });
    node.append(img);
  }
  return node;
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

function fileLink(attachment) {
  const name = attachmentName(attachment);
  const size = attachment.total_bytes ? ` (${formatBytes(attachment.total_bytes)})` : '';
  return el('a', { class: 'file', href: mediaURL(`attachments/${attachment.id}`), download: name }, `📎 ${name}${size}`);
}

// A picture opens full size through `open(attachment)`; a video or sound gets the player of player.js.
export function attachmentNode(attachment, open) {
  const type = attachment.mime_type || '';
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
  return mediaPlayer(attachment, name, fileLink(attachment)) ?? fileLink(attachment);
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
    el('span', { class: 'preview-title', text: preview.title || url.hostname }),
    preview.summary ? el('span', { class: 'preview-summary', text: preview.summary }) : null,
    el('span', { class: 'preview-host', text: url.hostname }));
  link.className = 'preview';
  return link;
}
