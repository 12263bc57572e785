import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { authApi, devicesApi, groupsApi, notificationLogQuery } from './endpoints.js';
import {
  REFRESH_KEY,
  TOKEN_KEY,
  cancelRefresh,
  getToken,
  hooks,
  refreshSession,
  renewalTime,
  scheduleRefresh,
  storeSignIn,
} from './session.js';
import { fakeServer, makeToken, networkError, tokenAt } from '../test/fakes.js';

let server;
let left;

beforeEach(() => {
  localStorage.clear();
  left = 0;
  hooks.leave = () => {
    left += 1;
  };
});

afterEach(() => {
  server?.restore();
  server = null;
  cancelRefresh();
  vi.useRealTimers();
});

function signIn(access, refresh = 'refresh-1') {
  localStorage.setItem(TOKEN_KEY, access);
  if (refresh) localStorage.setItem(REFRESH_KEY, refresh);
}

describe('token claims', () => {
  it('renews a quarter of the lifetime before expiry, at most a minute before', () => {
    const cases = [
      { life: 900, lead: 60 },
      { life: 8, lead: 2 },
      { life: 2, lead: 1 },
    ];
    for (const { life, lead } of cases) {
      const t = makeToken({ iat: 1000, exp: 1000 + life });
      expect(renewalTime(t)).toBe((1000 + life - lead) * 1000);
    }
    expect(renewalTime('not-a-token')).toBeNull();
    expect(renewalTime(makeToken({ role: 'admin' }))).toBeNull();
  });
});

describe('API client', () => {
  it('sends the stored token as a bearer header', async () => {
    const token = tokenAt(Date.now());
    signIn(token);
    server = fakeServer(() => [200, []]);
    await devicesApi.list();
    expect(server.calls).toEqual([{ method: 'GET', path: '/api/v2/devices', auth: `Bearer ${token}`, body: undefined }]);
  });

  it('on a 401 renews the token once and repeats the call with the new token', async () => {
    const old = tokenAt(Date.now());
    const fresh = tokenAt(Date.now() + 1000);
    signIn(old);
    server = fakeServer((path, cfg) => {
      if (path === '/api/v2/auth/refresh') return [200, { access_token: fresh, expires_in: 900 }];
      return cfg.headers.Authorization === `Bearer ${fresh}` ? [200, [{ id: 'd1' }]] : [401, { error: 'invalid or expired token' }];
    });
    await expect(devicesApi.list()).resolves.toEqual([{ id: 'd1' }]);
    expect(server.calls.map((c) => c.path)).toEqual(['/api/v2/devices', '/api/v2/auth/refresh', '/api/v2/devices']);
    expect(server.calls[1].body).toEqual({ refresh_token: 'refresh-1' });
    expect(getToken()).toBe(fresh);
    expect(left).toBe(0);
  });

  it('renews once when calls refused with one token come back after the renewal', async () => {
    const old = tokenAt(Date.now());
    const fresh = tokenAt(Date.now() + 1000);
    signIn(old);
    let releaseLate;
    const late = new Promise((resolve) => (releaseLate = resolve));
    let refused = 0;
    server = fakeServer(async (path, cfg) => {
      if (path === '/api/v2/auth/refresh') return [200, { access_token: fresh, expires_in: 900 }];
      if (cfg.headers.Authorization === `Bearer ${fresh}`) return [200, []];
      // The second refused call answers only once the first has renewed.
      if ((refused += 1) === 2) await late;
      return [401, { error: 'invalid or expired token' }];
    });
    const first = devicesApi.list();
    const second = groupsApi.list();
    await first;
    releaseLate();
    await second;
    expect(server.calls.filter((c) => c.path === '/api/v2/auth/refresh')).toHaveLength(1);
    expect(server.calls.filter((c) => c.auth === `Bearer ${fresh}`)).toHaveLength(2);
    expect(left).toBe(0);
  });

  it('signs out when the renewal is refused or the repeated call is refused again', async () => {
    const cases = [
      { name: 'refresh refused', refresh: [401, { error: 'invalid or expired refresh token' }], calls: 2 },
      { name: 'account deactivated', refresh: [401, { error: 'account deactivated' }], calls: 2 },
      { name: 'still 401 after renewal', refresh: [200, { access_token: 'x.y.z' }], calls: 3 },
    ];
    for (const c of cases) {
      localStorage.clear();
      left = 0;
      signIn(tokenAt(Date.now()));
      server?.restore();
      server = fakeServer((path) => (path === '/api/v2/auth/refresh' ? c.refresh : [401, { error: 'invalid or expired token' }]));
      await expect(devicesApi.list(), c.name).rejects.toMatchObject({ response: { status: 401 } });
      expect(server.calls.length, c.name).toBe(c.calls);
      expect(left, c.name).toBe(1);
      expect(localStorage.getItem(TOKEN_KEY), c.name).toBeNull();
      expect(localStorage.getItem(REFRESH_KEY), c.name).toBeNull();
    }
  });

  it('keeps the session when the renewal cannot reach the server', async () => {
    const token = tokenAt(Date.now());
    signIn(token);
    server = fakeServer((path) => (path === '/api/v2/auth/refresh' ? networkError() : [401, {}]));
    await expect(devicesApi.list()).rejects.toMatchObject({ response: { status: 401 } });
    expect(left).toBe(0);
    expect(getToken()).toBe(token);
  });

  it('signs out at once on a 401 when there is no refresh token', async () => {
    signIn(tokenAt(Date.now()), null);
    server = fakeServer(() => [401, { error: 'invalid or expired token' }]);
    await expect(devicesApi.list()).rejects.toBeTruthy();
    expect(server.calls).toHaveLength(1);
    expect(left).toBe(1);
  });

  it('lets a wrong password fail on the login page without signing out', async () => {
    server = fakeServer(() => [401, { error: 'invalid credentials' }]);
    await expect(authApi.login('jdoe', 'bad', 'captcha-disabled')).rejects.toMatchObject({
      response: { data: { error: 'invalid credentials' } },
    });
    expect(server.calls).toEqual([
      {
        method: 'POST',
        path: '/api/v2/auth/login',
        auth: '',
        body: { tenant_id: 'default', username: 'jdoe', password: 'bad', 'cf-turnstile-response': 'captcha-disabled' },
      },
    ]);
    expect(left).toBe(0);
  });

  it('renews a token that is about to expire before the call goes out', async () => {
    const due = tokenAt(Date.now(), { lifetimeS: 900, ageS: 870 });
    const fresh = tokenAt(Date.now());
    signIn(due);
    server = fakeServer((path) => (path === '/api/v2/auth/refresh' ? [200, { access_token: fresh }] : [200, []]));
    // Several calls at once share one renewal.
    await Promise.all([devicesApi.list(), devicesApi.get('d1')]);
    expect(server.calls.map((c) => [c.path, c.auth])).toEqual([
      ['/api/v2/auth/refresh', ''],
      ['/api/v2/devices', `Bearer ${fresh}`],
      ['/api/v2/devices/d1', `Bearer ${fresh}`],
    ]);
  });

  it('sends the calls of the signed-out pages without renewing anything', async () => {
    signIn(tokenAt(Date.now(), { lifetimeS: 900, ageS: 2000 }));
    server = fakeServer(() => [204, '']);
    await authApi.logout();
    expect(server.calls.map((c) => c.path)).toEqual(['/api/v2/auth/logout']);
  });
});

describe('renewal timer', () => {
  it('renews before expiry while the page sits idle, and again after that', async () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    server = fakeServer(() => [200, { access_token: tokenAt(Date.now(), { lifetimeS: 8 }), expires_in: 8 }]);
    storeSignIn({ access_token: tokenAt(Date.now(), { lifetimeS: 8 }), refresh_token: 'r' });
    // 8 s tokens renew 2 s before expiry: at 6 s and at 12 s.
    await vi.advanceTimersByTimeAsync(5_900);
    expect(server.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(200);
    expect(server.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(server.calls).toHaveLength(2);
    expect(left).toBe(0);
  });

  it('ends the session when the timer renewal is refused', async () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    server = fakeServer(() => [401, { error: 'account deactivated' }]);
    signIn(tokenAt(Date.now(), { lifetimeS: 8 }), 'r');
    scheduleRefresh();
    await vi.advanceTimersByTimeAsync(6_100);
    expect(left).toBe(1);
    expect(getToken()).toBe('');
  });

  it('a failed renewal answers unavailable for server errors and refused for refusals', async () => {
    const cases = [
      [[500, { error: 'db down' }], 'unavailable'],
      [[400, { error: 'refresh_token is required' }], 'refused'],
      [[401, { error: 'not a refresh token' }], 'refused'],
    ];
    signIn(tokenAt(Date.now()), 'r');
    for (const [answer, outcome] of cases) {
      server?.restore();
      server = fakeServer(() => answer);
      expect(await refreshSession()).toBe(outcome);
    }
  });
});

describe('query texts', () => {
  it('puts the notification log filters in their order, each only when given', () => {
    const cases = [
      [{}, ''],
      [{ status: 'failed', limit: 50 }, '?status=failed&limit=50'],
      [{ limit: 200, since: '2024-01-01T00:00:00Z', channel: 'email' }, '?channel=email&since=2024-01-01T00%3A00%3A00Z&limit=200'],
    ];
    for (const [filters, want] of cases) expect(notificationLogQuery(filters)).toBe(want);
  });
});
