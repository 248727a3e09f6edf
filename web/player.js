// Voice messages and videos. The browser plays the original where it can; otherwise (a voice message in
// CAF or AMR, an HEVC clip on most systems) the agent's converted form: sound as Ogg Opus or M4A, video
// re-encoded, with the first frame as its poster. The original file is always offered beside the player.
import { mediaURL } from './api.js';
import { el } from './render.js';

const soundExtensions = ['caf', 'amr', 'm4a', 'mp3', 'wav', 'aac', 'ogg', 'opus'];
const videoExtensions = ['mov', 'mp4', 'm4v', '3gp', 'webm'];

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

// 'audio', 'video' or null, by the type the agent gave, else by the file's name.
export function mediaKind(attachment) {
  const type = attachment.mime_type || '';
  if (type.startsWith('audio/')) return 'audio';
  if (type.startsWith('video/')) return 'video';
  if (type) return null;
  const extension = extensionOf(attachment.filename || '');
  return soundExtensions.includes(extension) ? 'audio' : videoExtensions.includes(extension) ? 'video' : null;
}

export function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// The address to play: the original when the browser says it may play its type, else the converted form.
function sources(attachment, kind, probe) {
  const path = `attachments/${attachment.id}`;
  const original = mediaURL(path);
  const converted = mediaURL(path, { format: kind });
  const type = attachment.mime_type || '';
  return type && probe.canPlayType(type) !== '' ? [original, converted] : [converted];
}

// Plays the first address; when it fails, the next; when none is left, `failed`.
function playInTurn(player, addresses, failed) {
  let next = 0;
  const tryNext = () => {
    if (next >= addresses.length) return failed();
    player.src = addresses[next++];
  };
  player.addEventListener('error', tryNext);
  tryNext();
}

function originalLink(attachment, name) {
  return el('a', { class: 'media-original', href: mediaURL(`attachments/${attachment.id}`), download: name },
    'Original file');
}

// A sound's length when the player cannot tell it (a stream without one): the agent says it beside
// the converted form.
async function announcedDuration(address) {
  try {
    const response = await fetch(address, { method: 'HEAD' });
    const seconds = Number(response.headers.get('X-Content-Duration'));
    return Number.isFinite(seconds) && seconds > 0 ? seconds : null;
  } catch {
    return null;
  }
}

function voicePlayer(attachment, name, fileLink) {
  const audio = el('audio', { preload: 'metadata' });
  const button = el('button', { type: 'button', class: 'voice-play', 'aria-label': `Play ${name}` }, '▶');
  const progress = el('progress', { class: 'voice-progress', max: 1, value: 0, 'aria-hidden': 'true' });
  const time = el('span', { class: 'voice-time' }, '');
  const box = el('div', { class: 'voice', role: 'group', 'aria-label': `Voice message ${name}` },
    button, progress, time, audio, originalLink(attachment, name));
  let length = NaN;
  const show = () => {
    const total = Number.isFinite(audio.duration) ? audio.duration : length;
    time.textContent = audio.currentTime > 0 ? `${formatDuration(audio.currentTime)} / ${formatDuration(total)}`
      : formatDuration(total);
    progress.value = total > 0 ? Math.min(1, audio.currentTime / total) : 0;
  };
  audio.addEventListener('loadedmetadata', async () => {
    if (!Number.isFinite(audio.duration)) length = (await announcedDuration(audio.currentSrc)) ?? NaN;
    show();
  });
  audio.addEventListener('timeupdate', show);
  audio.addEventListener('play', () => { button.textContent = '❚❚'; button.setAttribute('aria-label', `Pause ${name}`); });
  const paused = () => { button.textContent = '▶'; button.setAttribute('aria-label', `Play ${name}`); };
  audio.addEventListener('pause', paused);
  audio.addEventListener('ended', paused);
  button.addEventListener('click', () => (audio.paused ? audio.play().catch(() => {}) : audio.pause()));
  playInTurn(audio, sources(attachment, 'audio', audio), () => box.replaceWith(fileLink));
  return box;
}

function videoPlayer(attachment, name, fileLink) {
  const poster = mediaURL(`attachments/${attachment.id}`, { format: 'poster', max_dimension: 720 });
  const video = el('video', { controls: true, preload: 'none', poster, 'aria-label': name, class: 'media-video' });
  const box = el('div', { class: 'media' }, video, originalLink(attachment, name));
  playInTurn(video, sources(attachment, 'video', video), () => box.replaceWith(fileLink));
  return box;
}

// A player for a sound or video attachment, or null for anything else. `fileLink` is what stands in its
// place when nothing can be played.
export function mediaPlayer(attachment, name, fileLink) {
  const kind = mediaKind(attachment);
  if (kind === 'audio') return voicePlayer(attachment, name, fileLink);
  if (kind === 'video') return videoPlayer(attachment, name, fileLink);
  return null;
}
