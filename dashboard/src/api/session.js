// The signed-in session: the token pair in local storage, the claims of the
// access token, and its renewal.
//
// The access token lives 15 minutes. The session renews it with the refresh
// token shortly before it expires (a timer, and a check before every API
// call), so a user stays signed in for as long as the refresh token is good.
// The session ends only when the server refuses the refresh: then both tokens
// are dropped and the browser loads the sign-in page. A refresh that cannot
// reach the server keeps the tokens; the next call tries again.
import axios from 'axios';

export const TOKEN_KEY = 'brindlecot_token';
export const REFRESH_KEY = 'brindlecot_refresh_token';

// Renew this long before expiry: a quarter of the token's lifetime, at most a
// minute, at least a second.
const MAX_LEAD_MS = 60_000;
// Retry of a renewal that could not reach the server.
const RETRY_MS = 15_000;

function read(key) {
  try {
    return window.localStorage.getItem(key) || '';
  } catch {
    return '';
  }
}

function write(key, value) {
  try {
    if (value) window.localStorage.setItem(key, value);
    else window.localStorage.removeItem(key);
  } catch {
    // Storage refused (private mode, quota): the session lasts this page.
  }
}

export function getToken() {
  return read(TOKEN_KEY);
}

export function getRefreshToken() {
  return read(REFRESH_KEY);
}

// Stores the answer of a sign-in: the access token and, when the answer has
// one, the refresh token. An answer without a refresh token (registration)
// drops an older one, which belongs to another sign-in.
export function storeSignIn(answer) {
  write(TOKEN_KEY, answer?.access_token || '');
  write(REFRESH_KEY, answer?.refresh_token || '');
  scheduleRefresh();
}

export function clearTokens() {
  write(TOKEN_KEY, '');
  write(REFRESH_KEY, '');
  cancelRefresh();
}

function base64UrlDecode(part) {
  let s = part.replace(/-/g, '+').replace(/_/g, '/');
  while (s.length % 4) s += '=';
  const bin = atob(s);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

// The payload of a token, or null when it cannot be read. The signature is
// the server's business; the claims only steer the browser (renewal time,
// which pages to offer).
export function decodeClaims(token) {
  if (!token) return null;
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const claims = JSON.parse(base64UrlDecode(parts[1]));
    return claims && typeof claims === 'object' ? claims : null;
  } catch {
    return null;
  }
}

// The role of the stored access token ("" when there is none).
export function tokenRole() {
  const claims = decodeClaims(getToken());
  return typeof claims?.role === 'string' ? claims.role : '';
}

// When (milliseconds since the epoch) the stored access token should be
// renewed; null when it carries no expiry.
export function renewalTime(token = getToken()) {
  const claims = decodeClaims(token);
  if (!claims || typeof claims.exp !== 'number') return null;
  const expMs = claims.exp * 1000;
  const lifeMs = typeof claims.iat === 'number' ? expMs - claims.iat * 1000 : 900_000;
  const lead = Math.max(1000, Math.min(MAX_LEAD_MS, lifeMs / 4));
  return expMs - lead;
}

let inflight = null;

// The raw refresh call, outside the API client's interceptors.
const postRefresh = (refreshToken) =>
  axios.post('/api/v2/auth/refresh', { refresh_token: refreshToken }, { timeout: 20_000 });

// Renews the access token; resolves to "ok", "refused" (the server said no,
// or there is no refresh token) or "unavailable" (no answer, or a server
// error). Concurrent callers share one request.
export function refreshSession() {
  if (inflight) return inflight;
  const refreshToken = getRefreshToken();
  if (!refreshToken) return Promise.resolve('refused');
  inflight = postRefresh(refreshToken)
    .then(
      (res) => {
        const token = res?.data?.access_token;
        if (!token) return 'unavailable';
        // Another sign-in may have replaced the pair meanwhile.
        if (getRefreshToken() !== refreshToken) return 'ok';
        write(TOKEN_KEY, token);
        scheduleRefresh();
        return 'ok';
      },
      (err) => {
        const status = err?.response?.status;
        return status && status < 500 ? 'refused' : 'unavailable';
      },
    )
    .finally(() => {
      inflight = null;
    });
  return inflight;
}

// Ends the session after a refused renewal or a 401: drops the tokens and
// loads the sign-in page, which also drops everything held in memory.
// (`hooks.leave` is replaced by tests, where no page load can happen.)
export const hooks = { leave: () => window.location.assign('/login') };

export function expireSession() {
  clearTokens();
  hooks.leave();
}

// Renews the token first when it is due; ends the session when the server
// refuses. Called before every API call and before the live feed connects.
export async function ensureFresh(now = Date.now()) {
  const at = renewalTime();
  if (at === null || now < at || !getRefreshToken()) return;
  const outcome = await refreshSession();
  if (outcome === 'refused') expireSession();
}

let timer = null;

export function cancelRefresh() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

// (Re)arms the renewal timer for the stored token pair.
export function scheduleRefresh(now = Date.now()) {
  cancelRefresh();
  const at = renewalTime();
  if (at === null || !getRefreshToken()) return;
  timer = setTimeout(async () => {
    timer = null;
    // Another tab may have renewed the shared token meanwhile.
    if (Date.now() < (renewalTime() ?? 0)) return scheduleRefresh();
    const outcome = await refreshSession();
    if (outcome === 'refused') expireSession();
    else if (outcome === 'unavailable') {
      timer = setTimeout(() => scheduleRefresh(), RETRY_MS);
    }
  }, Math.max(0, at - now));
}
