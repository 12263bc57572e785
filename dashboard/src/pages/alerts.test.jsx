import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOKEN_KEY } from '../api/session.js';
import { ageText, filterAlerts, headline, sourceText } from '../alerts/model.js';
import { useAppStore } from '../store.js';
import { endApp, query, renderAt, resetApp, serveRoutes } from '../test/app.jsx';
import { tokenAt } from '../test/fakes.js';

vi.mock('../live/feed.js', () => ({ createLiveFeed: () => ({ start() {}, stop() {} }) }));

const NOW = Date.parse('2026-12-16T12:00:00Z');
const hoursAgo = (h) => new Date(NOW - h * 3600_000).toISOString();

const alert = (id, status, severity, extra = {}) => ({
  id,
  status,
  severity,
  message: `${severity} on ${id}`,
  device_id: 'dev-1',
  device_name: 'core-router',
  sensor_name: 'ping',
  triggered_at: hoursAgo(1),
  escalation_level: 0,
  ...extra,
});

const frame = {
  'GET /api/v2/config': [200, { captcha: { enabled: false, provider: 'turnstile' } }],
  'GET /api/v2/notification-log': [200, []],
};

beforeEach(() => {
  resetApp();
  localStorage.setItem(TOKEN_KEY, tokenAt(Date.now()));
});
afterEach(endApp);

describe('alert model', () => {
  it('names the source from the device and sensor', () => {
    const cases = [
      [{ device_name: 'core', sensor_name: 'ping' }, 'core / ping'],
      [{ device_id: '0123456789abcdef' }, '01234567…'],
      [{ device_id: '0123456789abcdef', sensor_name: 'http' }, '01234567… / http'],
      [{ sensor_name: 'http' }, 'http'],
      [{}, '—'],
    ];
    for (const [a, text] of cases) expect(sourceText(a)).toBe(text);
  });

  it('writes ages in whole seconds, minutes, hours and days', () => {
    const cases = [
      [59, '59s ago'],
      [60, '1m ago'],
      [3599, '59m ago'],
      [3600, '1h ago'],
      [86399, '23h ago'],
      [86400 * 3 + 5, '3d ago'],
    ];
    for (const [s, text] of cases) expect(ageText(new Date(NOW - s * 1000).toISOString(), NOW), String(s)).toBe(text);
  });

  it('heads the monitor by the worst open alert', () => {
    const cases = [
      [[], 'All systems go'],
      [[{ severity: 'info' }], 'All systems go'],
      [[{ severity: 'info' }, { severity: 'warning' }], 'Degraded'],
      [[{ severity: 'warning' }, { severity: 'critical' }], 'Attention'],
      [[{ severity: 'error' }], 'Attention'],
    ];
    for (const [open, label] of cases) expect(headline(open).label).toBe(label);
  });

  it('filters by range and by the group of the alert device', () => {
    const list = [
      alert('a1', 'active', 'warning', { triggered_at: hoursAgo(25) }),
      alert('a2', 'active', 'warning', { triggered_at: hoursAgo(23), device_id: 'dev-2' }),
      alert('a3', 'active', 'warning', { device_id: undefined }),
    ];
    const groups = new Map([
      ['dev-1', 'g1'],
      ['dev-2', 'g2'],
    ]);
    const ids = (f) => filterAlerts(list, f, groups, NOW).map((a) => a.id);
    expect(ids({ range: '24h' })).toEqual(['a2', 'a3']);
    expect(ids({ range: '7d' })).toEqual(['a1', 'a2', 'a3']);
    expect(ids({ group: 'g1' })).toEqual(['a1']);
    expect(ids({ group: 'g3' })).toEqual([]);
  });
});

describe('alerts page', () => {
  const list = [
    alert('a1', 'active', 'critical'),
    alert('a2', 'acknowledged', 'critical'),
    alert('a3', 'active', 'warning'),
    alert('a4', 'active', 'info', { device_name: undefined, device_id: '0123456789abcdef', escalation_level: 2 }),
  ];

  function serve(extra = {}) {
    return serveRoutes({
      ...frame,
      'GET /api/v2/alerts': [200, list],
      'GET /api/v2/devices': [200, [{ id: 'dev-1', name: 'core-router', group_id: 'g1' }]],
      'GET /api/v2/groups': [200, [{ id: 'g1', name: 'Lisbon' }]],
      ...extra,
    });
  }

  const rowTexts = () =>
    screen
      .getAllByRole('row')
      .slice(1)
      .map((r) => within(r).getAllByRole('cell')[1].textContent);

  it('takes its filters from the address and drops "All" from it', async () => {
    serve();
    renderAt('/alerts?status=active&sev=critical');
    await screen.findByText('critical on a1');
    expect(rowTexts()).toEqual(['critical on a1']);
    expect(screen.getByRole('tab', { name: /Active/ }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('tab', { name: /All/ }).textContent).toBe('All 4');
    expect(screen.getByRole('tab', { name: /Resolved/ }).textContent).toBe('Resolved 0');

    fireEvent.click(screen.getByRole('tab', { name: /All/ }));
    await waitFor(() => expect(query()).toBe('?sev=critical'));
    expect(rowTexts()).toEqual(['critical on a1', 'critical on a2']);

    fireEvent.change(screen.getByRole('combobox', { name: 'Severity' }), { target: { value: 'all' } });
    await waitFor(() => expect(query()).toBe(''));
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search alerts' }), { target: { value: '01234567' } });
    await waitFor(() => expect(rowTexts()).toEqual(['info on a4']));
    expect(query()).toBe('?q=01234567');
  });

  it('opens the detail panel from the address once the alert has loaded, and closes it on Escape', async () => {
    serve();
    renderAt('/alerts?alert=a4');
    const panel = await screen.findByRole('dialog', { name: 'Alert Detail' });
    expect(within(panel).getByText('Escalated to step 2')).toBeTruthy();
    expect(within(panel).getByText('01234567… / ping')).toBeTruthy();
    expect(within(panel).queryByText('Acked by')).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(query()).toBe('');

    fireEvent.click(screen.getByText('warning on a3'));
    expect(await screen.findByRole('dialog', { name: 'Alert Detail' })).toBeTruthy();
    expect(query()).toBe('?alert=a3');
  });

  it('acknowledges as the signed-in user, reloads and closes the panel; a refusal stays on screen', async () => {
    useAppStore.getState().setCurrentUser({ id: 'user-7', username: 'ann', role: 'admin' });
    let refuse = true;
    const server = serve({
      'POST /api/v2/alerts/a1/acknowledge': () => [204, ''],
      'POST /api/v2/alerts/a1/resolve': () => (refuse ? [500, { error: 'alert resolve: invalid state' }] : [204, '']),
    });
    renderAt('/alerts?alert=a1');
    const panel = await screen.findByRole('dialog', { name: 'Alert Detail' });

    fireEvent.click(within(panel).getByRole('button', { name: 'Resolve' }));
    expect((await screen.findByRole('alert')).textContent).toBe('alert resolve: invalid state');
    expect(screen.getByRole('dialog', { name: 'Alert Detail' })).toBeTruthy();

    const loads = server.calls.filter((c) => c.path === '/api/v2/alerts').length;
    fireEvent.click(within(panel).getByRole('button', { name: 'Acknowledge' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(server.calls.find((c) => c.method === 'POST' && c.path.endsWith('/acknowledge')).body).toEqual({ user_id: 'user-7' });
    await waitFor(() => expect(server.calls.filter((c) => c.path === '/api/v2/alerts').length).toBe(loads + 1));
  });

  it('shows a failed alert load in place of the table and ignores failed device and group loads', async () => {
    serveRoutes({ ...frame, 'GET /api/v2/alerts': [500, { error: 'db down' }] });
    renderAt('/alerts');
    expect((await screen.findByText(/^Error:/)).textContent).toBe('Error: Request failed with status code 500');
    expect(screen.queryByRole('table')).toBeNull();
    expect(screen.queryByRole('combobox', { name: 'Group' })).toBeNull();
  });

  it('reloads when the live feed announces an alert', async () => {
    const server = serve();
    renderAt('/alerts');
    await screen.findByText('critical on a1');
    const loads = () => server.calls.filter((c) => c.path === '/api/v2/alerts').length;
    const before = loads();
    act(() => useAppStore.getState().addLiveAlert({ id: 'new-1', severity: 'error', message: 'x' }));
    await waitFor(() => expect(loads()).toBe(before + 1));
  });
});

describe('monitor page', () => {
  it('treats failed calls as empty answers', async () => {
    serveRoutes({});
    renderAt('/monitor');
    expect(await screen.findByText('No devices yet.')).toBeTruthy();
    expect(screen.getByText('Nothing firing right now.')).toBeTruthy();
    expect(screen.getByTestId('monitor-state').textContent).toBe('All systems go');
  });

  it('shows open alerts, device ages and the headline, and refreshes every 15 seconds', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, now: NOW });
    let alerts = [alert('r1', 'resolved', 'critical')];
    const server = serveRoutes({
      'GET /api/v2/alerts': () => [200, alerts],
      'GET /api/v2/status': [200, { tenant_id: 't1', overall_status: 'up' }],
      'GET /api/v2/devices': [
        200,
        [
          { id: 'd1', name: 'edge', status: 'up', last_seen: new Date(NOW - 59_000).toISOString() },
          { id: 'd2', name: 'core', status: 'down', last_seen: new Date(NOW - 3600_000).toISOString() },
          { id: 'd3', name: 'spare', status: 'paused' },
        ],
      ],
    });
    renderAt('/monitor');
    expect(await screen.findByText('seen 59s ago')).toBeTruthy();
    expect(screen.getByText('seen 1h ago')).toBeTruthy();
    expect(screen.getByText('never seen')).toBeTruthy();
    expect(screen.getByRole('link', { name: /core/ }).getAttribute('href')).toBe('/devices/d2');
    // A resolved critical alert alone is nothing to worry about.
    expect(screen.getByTestId('monitor-state').textContent).toBe('All systems go');

    alerts = [alert('a1', 'active', 'warning', { message: '' }), alert('a2', 'acknowledged', 'info')];
    const loads = server.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    await waitFor(() => expect(screen.getByTestId('monitor-state').textContent).toBe('Degraded'));
    expect(server.calls.length).toBe(loads + 3);
    expect(screen.getByLabelText('2 open alerts')).toBeTruthy();
    const first = screen.getAllByRole('link', { name: /WARNING/ })[0];
    expect(first.getAttribute('href')).toBe('/alerts');
    expect(first.textContent).toBe('WARNINGWARNING · 1h ago');
    vi.useRealTimers();
  });
});
