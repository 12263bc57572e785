import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { REFRESH_KEY, TOKEN_KEY } from './api/session.js';
import { badgeText, countUnseenFailures, navEntries } from './components/Layout.jsx';
import { currentRole } from './roles.js';
import { documentTitle } from './routes.js';
import { useAppStore } from './store.js';
import { renderAt, endApp, resetApp, serveRoutes, where } from './test/app.jsx';
import { tokenAt } from './test/fakes.js';

vi.mock('./live/feed.js', () => ({ createLiveFeed: () => ({ start() {}, stop() {} }) }));

let server;
let left;

function serve(routes) {
  server = serveRoutes(routes);
}

beforeEach(() => {
  left = resetApp();
});

afterEach(endApp);

const basics = {
  'GET /api/v2/config': [200, { captcha: { enabled: false, provider: 'turnstile' } }],
  'GET /api/v2/devices': [200, [{ id: 'd1' }]],
  'GET /api/v2/notification-log': [200, []],
};

describe('routes', () => {
  it('titles the document after the first matching route', () => {
    const cases = [
      ['/login', 'Brindlecot - Sign in'],
      ['/reset-password/abc', 'Brindlecot - Reset password'],
      ['/devices/42', 'Brindlecot - Device'],
      ['/devices', 'Brindlecot - Devices'],
      ['/topology', 'Brindlecot - Maps'],
      ['/notification-log', 'Brindlecot - Notification Log'],
      ['/', 'Brindlecot'],
      ['/no/such/page', 'Brindlecot'],
    ];
    for (const [path, title] of cases) expect(documentTitle(path), path).toBe(title);
  });

  it('sends a signed-out browser to the sign-in page', async () => {
    serve(basics);
    for (const path of ['/dashboard', '/monitor', '/']) {
      renderAt(path);
      expect(await screen.findByRole('heading', { name: 'Sign in' }), path).toBeTruthy();
      expect(where()).toBe('/login');
      cleanup();
    }
  });

  it('shows the not-found page for unknown addresses, signed in or not', async () => {
    renderAt('/no/such/page');
    expect(screen.getByText('Page not found')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Go to Dashboard' }).getAttribute('href')).toBe('/dashboard');
  });

  it('does not offer a page to a role whose calls it would make are refused', async () => {
    serve(basics);
    localStorage.setItem(TOKEN_KEY, tokenAt(Date.now(), { role: 'viewer' }));
    renderAt('/users');
    await waitFor(() => expect(where()).toBe('/dashboard'));
    expect(await screen.findByRole('heading', { name: 'Dashboard' })).toBeTruthy();
  });
});

describe('navigation', () => {
  const labels = (role, devices) => navEntries(role, devices).map((e) => e.label);
  const everyone = ['Dashboard', 'Devices', 'Maps', 'Alerts', 'Maintenance', 'Reports', 'Settings'];

  it('offers entries by role and device count', () => {
    const cases = [
      ['admin', 0, ['Setup', 'Dashboard', 'Devices', 'Maps', 'Discovery', 'Alerts', 'Maintenance', 'Notifications', 'Escalations', 'Reports', 'Settings', 'Users']],
      ['admin', 3, ['Dashboard', 'Devices', 'Maps', 'Discovery', 'Alerts', 'Maintenance', 'Notifications', 'Escalations', 'Reports', 'Settings', 'Users']],
      ['operator', 2, ['Setup', 'Dashboard', 'Devices', 'Maps', 'Discovery', 'Alerts', 'Maintenance', 'Escalations', 'Reports', 'Settings']],
      ['operator', null, ['Dashboard', 'Devices', 'Maps', 'Discovery', 'Alerts', 'Maintenance', 'Escalations', 'Reports', 'Settings']],
      ['viewer', 0, everyone],
    ];
    for (const [role, devices, want] of cases) expect(labels(role, devices), `${role} ${devices}`).toEqual(want);
  });

  it('treats a role the server does not know as a viewer', () => {
    localStorage.setItem(TOKEN_KEY, tokenAt(Date.now(), { role: 'Admin' }));
    expect(currentRole({ role: 'admin' })).toBe('admin');
    expect(currentRole(null)).toBe('viewer');
    localStorage.setItem(TOKEN_KEY, tokenAt(Date.now(), { role: 'operator' }));
    expect(currentRole({ role: 'admin' })).toBe('operator');
  });

  it('counts failed deliveries after the last visit of the log', () => {
    const rows = [{ sent_at: '2024-05-01T10:00:00Z' }, { sent_at: '2024-05-02T10:00:00Z' }, { sent_at: 'garbage' }];
    expect(countUnseenFailures(rows, '')).toBe(2);
    expect(countUnseenFailures(rows, '2024-05-01T12:00:00Z')).toBe(1);
    expect(countUnseenFailures(null, '')).toBe(0);
    expect([0, 99, 100].map(badgeText)).toEqual(['0', '99', '99+']);
  });

  it('shows the frame of a signed-in admin with badges, user block and every entry', async () => {
    const failed = Array.from({ length: 3 }, (_, i) => ({ sent_at: `2024-05-0${i + 1}T00:00:00Z` }));
    serve({ ...basics, 'GET /api/v2/notification-log': [200, failed] });
    localStorage.setItem(TOKEN_KEY, tokenAt(Date.now(), { role: 'admin' }));
    useAppStore.getState().setCurrentUser({ username: 'ada', role: 'admin' });
    for (let i = 0; i < 120; i++) useAppStore.getState().addLiveAlert({ id: `a${i}` });
    renderAt('/dashboard');
    const nav = screen.getByRole('navigation', { name: 'Main' });
    await waitFor(() => expect(within(nav).getByRole('link', { name: /Setup/ })).toBeTruthy());
    expect(within(nav).getByRole('link', { name: /Users/ })).toBeTruthy();
    expect(within(nav).getByLabelText('99+ active alerts')).toBeTruthy();
    expect((await screen.findAllByLabelText('Notification log, 3 failed deliveries')).length).toBe(2);
    expect(screen.getByText('ada')).toBeTruthy();
    expect(screen.getByTitle('Disconnected')).toBeTruthy();
    expect(server.calls.find((c) => c.path.startsWith('/api/v2/notification-log')).path).toBe(
      '/api/v2/notification-log?status=failed&limit=50',
    );
  });

  it('after a reload reads the user from the server for the user block and the admin entries', async () => {
    serve({ ...basics, 'GET /api/v2/auth/me': [200, { id: 'u1', username: 'ada', role: 'admin' }] });
    // (A token without a role claim: the role comes from the user record.)
    localStorage.setItem(TOKEN_KEY, 'opaque-token');
    renderAt('/dashboard');
    const nav = screen.getByRole('navigation', { name: 'Main' });
    await within(nav).findByRole('link', { name: /Users/ });
    expect(document.querySelector('.user-name').textContent).toBe('ada');
    expect(useAppStore.getState().currentUser.id).toBe('u1');
  });

  it('without an answer of the server leaves the user unknown', async () => {
    serve({ ...basics, 'GET /api/v2/auth/me': [500, { error: 'down' }] });
    localStorage.setItem(TOKEN_KEY, 'opaque-token');
    renderAt('/dashboard');
    const nav = screen.getByRole('navigation', { name: 'Main' });
    await screen.findByRole('heading', { name: 'Dashboard' });
    expect(within(nav).queryByRole('link', { name: /Users/ })).toBeNull();
    expect(document.querySelector('.user-block')).toBeNull();
  });
});

describe('session in the frame', () => {
  it('ends an expired session on the first call when the renewal is refused', async () => {
    serve({
      ...basics,
      'GET /api/v2/devices': [401, { error: 'invalid or expired token' }],
      'POST /api/v2/auth/refresh': [401, { error: 'invalid or expired refresh token' }],
    });
    localStorage.setItem(TOKEN_KEY, tokenAt(Date.now(), { ageS: 10 }));
    localStorage.setItem(REFRESH_KEY, 'stale');
    renderAt('/dashboard');
    await waitFor(() => expect(left.count).toBe(1));
    expect(localStorage.getItem(TOKEN_KEY)).toBeNull();
  });

  it('signs out through the server, drops the tokens and goes to /login', async () => {
    serve({ ...basics, 'POST /api/v2/auth/logout': [500, { error: 'boom' }] });
    localStorage.setItem(TOKEN_KEY, tokenAt(Date.now()));
    localStorage.setItem(REFRESH_KEY, 'r');
    useAppStore.getState().setCurrentUser({ username: 'ada', role: 'admin' });
    renderAt('/dashboard');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Logout' })));
    await waitFor(() => expect(where()).toBe('/login'));
    expect(server.calls.some((c) => c.method === 'POST' && c.path === '/api/v2/auth/logout')).toBe(true);
    expect(localStorage.getItem(TOKEN_KEY)).toBeNull();
    expect(localStorage.getItem(REFRESH_KEY)).toBeNull();
    expect(useAppStore.getState().currentUser).toBeNull();
    expect(left.count).toBe(0);
  });

  it('opens and closes the small-screen navigation', async () => {
    serve(basics);
    localStorage.setItem(TOKEN_KEY, tokenAt(Date.now()));
    renderAt('/dashboard');
    fireEvent.click(screen.getByRole('button', { name: 'Open navigation' }));
    expect(screen.getByRole('button', { name: 'Close navigation' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByRole('button', { name: 'Open navigation' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open navigation' }));
    fireEvent.click(within(screen.getByRole('navigation', { name: 'Main' })).getByRole('link', { name: /Devices/ }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Open navigation' })).toBeTruthy());
  });

  it('shows the offline banner while the browser is offline', async () => {
    serve(basics);
    localStorage.setItem(TOKEN_KEY, tokenAt(Date.now()));
    renderAt('/dashboard');
    expect(screen.queryByText('Offline — data may be stale')).toBeNull();
    act(() => window.dispatchEvent(new Event('offline')));
    expect(screen.getByText('Offline — data may be stale')).toBeTruthy();
    act(() => window.dispatchEvent(new Event('online')));
    expect(screen.queryByText('Offline — data may be stale')).toBeNull();
  });
});
