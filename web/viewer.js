// A picture full size, in a modal dialog: Escape or the close button closes it, the arrow keys go to
// the conversation's previous and next picture.
import { mediaURL } from './api.js';
import { $ } from './state.js';
import { attachmentName } from './render.js';

let shown = { list: [], at: 0 };

function draw() {
  const attachment = shown.list[shown.at];
  if (!attachment) return;
  const name = attachmentName(attachment);
  const img = $('viewer-image');
  img.alt = name;
  img.src = mediaURL(`attachments/${attachment.id}`, { format: 'jpeg', max_dimension: 2048 });
  $('viewer-title').textContent = name;
  $('viewer-count').textContent = shown.list.length > 1 ? `${shown.at + 1} of ${shown.list.length}` : '';
  $('viewer-download').href = mediaURL(`attachments/${attachment.id}`);
  $('viewer-download').setAttribute('download', name);
  $('viewer-previous').disabled = shown.at === 0;
  $('viewer-next').disabled = shown.at >= shown.list.length - 1;
}

export function openViewer(list, attachment) {
  shown = { list, at: Math.max(0, list.findIndex((a) => a.id === attachment.id)) };
  draw();
  const dialog = $('viewer');
  if (!dialog.open) dialog.showModal();
  $('viewer-close').focus();
}

function step(by) {
  const to = shown.at + by;
  if (to < 0 || to >= shown.list.length) return;
  shown.at = to;
  draw();
}

export function wireViewer() {
  const dialog = $('viewer');
  $('viewer-close').addEventListener('click', () => dialog.close());
  $('viewer-previous').addEventListener('click', () => step(-1));
  $('viewer-next').addEventListener('click', () => step(1));
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowLeft') { event.preventDefault(); step(-1); }
    if (event.key === 'ArrowRight') { event.preventDefault(); step(1); }
  });
  // A click on the backdrop, outside the picture's panel, closes it too.
  dialog.addEventListener('click', (event) => { if (event.target === dialog) dialog.close(); });
  dialog.addEventListener('close', () => { $('viewer-image').removeAttribute('src'); });
}
