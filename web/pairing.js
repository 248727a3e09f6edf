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
