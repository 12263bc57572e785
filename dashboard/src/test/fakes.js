// Test support: tokens with chosen claims, and a fake server behind axios.
import axios, { AxiosError } from 'axios';
import { http } from '../api/client.js';

function b64url(obj) {
  return Buffer.from(JSON.stringify(obj)).toString('base64url');
}

export function makeToken(claims) {
  return `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(claims)}.c2ln`;
}

// A token of `lifetimeS` seconds issued `ageS` seconds before `nowMs`.
export function tokenAt(nowMs, { lifetimeS = 900, ageS = 0, role = 'admin', typ = 'access' } = {}) {
  const iat = Math.floor(nowMs / 1000) - ageS;
  return makeToken({ user_id: 'u1', tenant_id: 't1', role, typ, sub: 'u1', iat, exp: iat + lifetimeS });
}

// Routes every axios request (the API client's and the session's refresh) to
// `handler(path, config)`, which answers [status, body] or throws to mimic a
// network failure. `calls` records method, path and Authorization header.
export function fakeServer(handler) {
  const calls = [];
  const adapter = async (config) => {
    const path = (config.baseURL && !config.url.startsWith('/api/') ? config.baseURL : '') + config.url;
    const auth = config.headers?.Authorization || config.headers?.get?.('Authorization') || '';
    calls.push({ method: config.method.toUpperCase(), path, auth, body: config.data ? JSON.parse(config.data) : undefined });
    const [status, data] = await handler(path, config);
    const response = { data, status, statusText: String(status), headers: {}, config, request: {} };
    if (status >= 200 && status < 300) return response;
    throw new AxiosError(
      `Request failed with status code ${status}`,
      status >= 500 ? AxiosError.ERR_BAD_RESPONSE : AxiosError.ERR_BAD_REQUEST,
      config,
      {},
      response,
    );
  };
  const saved = [http.defaults.adapter, axios.defaults.adapter];
  http.defaults.adapter = adapter;
  axios.defaults.adapter = adapter;
  return {
    calls,
    restore() {
      [http.defaults.adapter, axios.defaults.adapter] = saved;
    },
  };
}

export function networkError() {
  throw new AxiosError('Network Error', AxiosError.ERR_NETWORK);
}
