// Every call to the agent: the same origin the page came from, the token from local storage.
const TOKEN_KEY = 'quorvel.token';

export class APIError extends Error {
  constructor(status, code, detail, retryAfter) {
    super(detail || code || `request failed (${status})`);
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter;
  }
}

export const token = {
  get: () => localStorage.getItem(TOKEN_KEY),
  set: (value) => localStorage.setItem(TOKEN_KEY, value),
  // The browser's cookie goes with the token, taken back with the token it was given for.
  forget: () => {
    const current = localStorage.getItem(TOKEN_KEY);
    localStorage.removeItem(TOKEN_KEY);
    if (current) call('cookie', { method: 'DELETE', tokenOverride: current }).catch(() => {});
  },
};

// What the browser loads by itself (pictures, files, players, the event stream) cannot send a header: a
// cookie that the agent sets for the token, which no script can read, stands in for it, so that the token
// never goes into an address. Asked for before anything of the kind is shown.
export const allowMedia = () => call('cookie', { method: 'POST' });

// Called when the agent refuses the token (wrong or rotated); the app returns to pairing.
let onUnauthorized = () => {};
export function whenUnauthorized(handler) { onUnauthorized = handler; }

export async function call(path, { method = 'GET', query, json, body, headers = {}, tokenOverride } = {}) {
  const url = new URL(`/api/v1/${path}`, location.origin);
  for (const [name, value] of Object.entries(query || {}))
    if (value !== undefined && value !== null && value !== '') url.searchParams.set(name, String(value));
  const bearer = tokenOverride ?? token.get();
  const init = { method, headers: { ...headers, Authorization: `Bearer ${bearer}` }, cache: 'no-store' };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (body !== undefined) {
    init.body = body;
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch {
    throw new APIError(0, 'offline', 'The agent cannot be reached. Is it running, and is this device on the same network?');
  }
  const text = await response.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = null; }
  if (!response.ok) {
    const error = new APIError(response.status, data?.error, data?.detail, data?.retry_after);
    if (response.status === 401 && tokenOverride === undefined) onUnauthorized(error);
    throw error;
  }
  return data;
}

// An API address that the browser itself loads (pictures, players, downloads), authorized by the cookie
// of allowMedia.
export function mediaURL(path, query = {}) {
  const url = new URL(`/api/v1/${path}`, location.origin);
  for (const [name, value] of Object.entries(query)) url.searchParams.set(name, String(value));
  return url.pathname + url.search;
}

// A 404 means the agent does not offer the endpoint (yet): the caller carries on without it.
export async function optional(path, fallback) {
  try {
    return await call(path);
  } catch (error) {
    if (error.status === 404 || error.status === 0 || error.status >= 500) return fallback;
    throw error;
  }
}

export function describe(error) {
  if (!(error instanceof APIError)) return 'Something went wrong in this page. Reload it and try again.';
  if (error.status === 429) {
    const wait = error.retryAfter ? ` Try again in ${waitText(error.retryAfter)}.` : '';
    return `Sending limit reached: ${error.message}${wait}`;
  }
  if (error.code === 'full_disk_access_required')
    return 'The agent may not read Messages yet: grant it Full Disk Access on the Mac.';
  if (error.code === 'automation_permission_required')
    return 'The agent may not control Messages yet: allow Automation of Messages on the Mac.';
  if (error.code === 'forbidden') return `Sending is turned off on the Mac. ${error.message}`;
  return error.message;
}

function waitText(seconds) {
  if (seconds < 90) return `${seconds} seconds`;
  if (seconds < 5400) return `${Math.round(seconds / 60)} minutes`;
  return `${Math.round(seconds / 3600)} hours`;
}
