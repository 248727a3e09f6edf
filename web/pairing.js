// What the user pastes: the agent's pairing string ("quorlink://" and URL-safe Base64 of a JSON
// object with host, port, token, name and fingerprint) or the bare token.
const PREFIX = 'quorlink://';

export class PairingError extends Error {}

function decodeBase64URL(text) {
  if (!/^[A-Za-z0-9_-]*={0,2}$/.test(text)) throw new PairingError('The pairing string holds characters that are not Base64.');
  const standard = text.replace(/=+$/, '').replace(/-/g, '+').replace(/_/g, '/');
  const padded = standard + '='.repeat((4 - (standard.length % 4)) % 4);
  let binary;
  try { binary = atob(padded); } catch { throw new PairingError('The pairing string is not valid Base64.'); }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new PairingError('The pairing string does not hold text.');
  }
}

// Returns { token, name, host, port }; throws PairingError with a sentence for the user.
export function parsePairing(input) {
  const text = input.trim();
  if (!text) throw new PairingError('Paste the pairing string or the token first.');
  if (text.toLowerCase().startsWith(PREFIX)) {
    const json = decodeBase64URL(text.slice(PREFIX.length));
    let payload;
    try { payload = JSON.parse(json); } catch { throw new PairingError('The pairing string does not decode: it may have been cut short when copied.'); }
    if (!payload || typeof payload !== 'object' || typeof payload.token !== 'string' || !payload.token)
      throw new PairingError('The pairing string holds no token.');
    return {
      token: payload.token,
      name: typeof payload.name === 'string' ? payload.name : '',
      host: typeof payload.host === 'string' ? payload.host : '',
      port: Number.isInteger(payload.port) ? payload.port : 0,
    };
  }
  if (/^[A-Za-z0-9._~+/=-]{8,512}$/.test(text)) return { token: text, name: '', host: '', port: 0 };
  throw new PairingError('This is neither a pairing string (it starts with "quorlink://") nor a token.');
}

// ---- the short code the Mac shows ------------------------------------------------------------

// Said where the browser's certificate warning is still fresh in mind.
export const CERTIFICATE_SENTENCE = 'Your browser warned that this connection is not private because the Mac made its own certificate instead of buying one, which is expected here as long as the fingerprint below is the one in Quorvel\'s Settings on the Mac, under Encryption.';
export const CODE_HELP = 'On the Mac, choose Pair a Browser in the Quorvel menu or in Settings, then type the six digits it shows.';

// The six digits as typed, without the space or dashes people group them with; null when they are not six digits.
export function typedCode(input) {
  const digits = input.replace(/[\s-]/g, '');
  return /^[0-9]{6}$/.test(digits) ? digits : null;
}

function element(tag, attributes = {}, text = '') {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
  if (text) made.textContent = text;
  return made;
}

// Adds the code field, the certificate sentence and the fingerprint to the pairing section, before its
// pairing-string form. `accept(token, note)` finishes pairing with the token the code was answered with,
// as it does for a pasted one.
export function mountCodePairing(section, accept) {
  const heading = section.querySelector('h1');
  const trust = element('div', { class: 'pairing-trust' });
  trust.append(element('p', {}, CERTIFICATE_SENTENCE));
  const fingerprint = element('p', { class: 'pairing-fingerprint', hidden: '' });
  fingerprint.append(element('span', {}, 'Fingerprint '), element('code', { id: 'pairing-fingerprint' }));
  trust.append(fingerprint);

  const form = element('form', { id: 'pairing-code-form', class: 'pairing-code' });
  form.append(element('h2', {}, 'Enter the code the Mac shows'), element('p', { id: 'pairing-code-help' }, CODE_HELP));
  const label = element('label', { for: 'pairing-code' }, 'Code');
  const row = element('div', { class: 'pairing-code-row' });
  const input = element('input', { id: 'pairing-code', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: '7',
    spellcheck: 'false', 'aria-describedby': 'pairing-code-help pairing-code-message' });
  row.append(input, element('button', { type: 'submit' }, 'Pair'));
  const note = element('p', { id: 'pairing-code-message', class: 'message', role: 'status' });
  form.append(label, row, note);

  const other = element('h2', { class: 'pairing-other' }, 'Or paste the pairing string');
  heading.after(trust, form, other);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    note.classList.remove('error');
    const code = typedCode(input.value);
    if (!code) {
      note.textContent = 'The code is the six digits the Mac shows.';
      note.classList.add('error');
      return;
    }
    note.textContent = 'Checking with the Mac…';
    let answer;
    try {
      const response = await fetch('/api/v1/pairing/code', { method: 'POST', cache: 'no-store',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) });
      answer = await response.json().catch(() => null);
      if (!response.ok) throw new Error(answer?.detail || `The Mac did not take the code (${response.status}).`);
    } catch (error) {
      note.textContent = error instanceof TypeError ? 'The Mac cannot be reached. Is Quorvel running there?' : error.message;
      note.classList.add('error');
      input.select();
      return;
    }
    input.value = '';
    await accept(answer.token, note);
  });

  fetch('/api/v1/pairing', { cache: 'no-store' }).then((r) => (r.ok ? r.json() : null)).then((info) => {
    if (typeof info?.fingerprint !== 'string' || !info.fingerprint) return;
    section.querySelector('#pairing-fingerprint').textContent = info.fingerprint;
    fingerprint.hidden = false;
  }).catch(() => {});
  return input;
}
