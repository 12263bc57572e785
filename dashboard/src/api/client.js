// The HTTP client through which every page calls the REST API under
// "/api/v2".
//
// Before each call the session renews a token that is about to expire, and
// the call carries "Authorization: Bearer <token>". A 401 answer (from any
// call but the password sign-in, whose 401 means wrong credentials) renews
// the token once and repeats the call once (calls refused with a token that
// another call has renewed meanwhile are only repeated); when the renewal is refused, or
// the repeated call is refused again, the session ends (tokens dropped, full
// load of /login). The failed call still fails to its caller.
import axios from 'axios';
import { ensureFresh, expireSession, getToken, refreshSession } from './session.js';

export const http = axios.create({
  baseURL: '/api/v2',
  headers: { 'Content-Type': 'application/json' },
});

http.interceptors.request.use(async (config) => {
  if (!config.bcPublic) await ensureFresh();
  const token = getToken();
  if (token) config.headers.Authorization = `Bearer ${token}`;
  config.bcToken = token;
  return config;
});

http.interceptors.response.use(undefined, async (error) => {
  const config = error?.config;
  if (error?.response?.status !== 401 || !config || config.bcSignIn) throw error;
  if (!config.bcRetried) {
    config.bcRetried = true;
    // Calls sent together with one refused token come back one by one: a
    // call refused after another already renewed that token is repeated
    // with the new one rather than renewing it again.
    const current = getToken();
    if (current && current !== config.bcToken) return http.request(config);
    const outcome = await refreshSession();
    if (outcome === 'ok') return http.request(config);
    // The server could not be reached for the renewal: keep the session,
    // the next call tries again.
    if (outcome === 'unavailable') throw error;
  }
  expireSession();
  throw error;
});

// The text a page shows for a failed call: the answer's "error" member, else
// the page's fallback (which may be the client's own message).
export function errorText(err, fallback) {
  const body = err?.response?.data;
  if (body && typeof body === 'object' && typeof body.error === 'string' && body.error) return body.error;
  return fallback;
}

// The client's own message for a failed call (it names the status code, not
// the body).
export function clientMessage(err) {
  return err?.message || '';
}

// What a page shows for a failed call: the server's own error text when the
// answer has one, else the client's message.
export function failureText(err) {
  return errorText(err, clientMessage(err));
}
