import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOKEN_KEY } from '../api/session.js';
import { HISTORY_KEY, clampTopN, readHistory, recordHistory } from '../reports/history.js';
import { endApp, renderAt, resetApp, serveRoutes } from '../test/app.jsx';
import { tokenAt } from '../test/fakes.js';

vi.mock('../live/feed.js', () => ({ createLiveFeed: () => ({ start() {}, stop() {} }) }));

const ADA = { id: 'u1', username: 'ada', email: 'ada@example.com', role: 'admin' };
const frame = {
  'GET /api/v2/config': [200, { captcha: { enabled: false, provider: 'turnstile' } }],
  'GET /api/v2/notification-log': [200, []],
  'GET /api/v2/devices': [200, [{ id: 'd1', name: 'core' }]],
  'GET /api/v2/auth/me': [200, ADA],
};
const sent = (server, method, path) => server.calls.filter((c) => c.method === method && c.path === path);
const signIn = (role = 'admin') => localStorage.setItem(TOKEN_KEY, tokenAt(Date.now(), { role }));

beforeEach(() => {
  resetApp();
  signIn();
});
afterEach(endApp);

describe('maintenance page', () => {
  function serve(extra = {}) {
    return serveRoutes({
      ...frame,
      'GET /api/v2/maintenance': [200, []],
      'POST /api/v2/maintenance': [201, { id: 'm1' }],
      ...extra,
    });
  }

  it('refuses an end not after the start and sends the times in UTC with only the given targets', async () => {
    const server = serve();
    renderAt('/maintenance');
    await screen.findByText('No maintenance windows scheduled.');
    fireEvent.click(screen.getByRole('button', { name: 'Create Window' }));
    const create = () => fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    create();
    expect((await screen.findByRole('alert')).textContent).toBe('Name, start, and end are required.');
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'DB upgrade' } });
    fireEvent.change(screen.getByLabelText('Starts At'), { target: { value: '2026-12-20T10:00' } });
    fireEvent.change(screen.getByLabelText('Ends At'), { target: { value: '2026-12-20T10:00' } });
    create();
    await screen.findByText('End time must be after start time.');
    fireEvent.change(screen.getByLabelText('Ends At'), { target: { value: '2026-12-20T12:30' } });
    fireEvent.change(screen.getByLabelText('Device (optional)'), { target: { value: 'd1' } });
    create();
    await waitFor(() => expect(sent(server, 'POST', '/api/v2/maintenance')).toHaveLength(1));
    expect(sent(server, 'POST', '/api/v2/maintenance')[0].body).toEqual({
      name: 'DB upgrade',
      device_id: 'd1',
      starts_at: new Date('2026-12-20T10:00').toISOString(),
      ends_at: new Date('2026-12-20T12:30').toISOString(),
    });
  });

  it('marks the window in force and names its device', async () => {
    const now = Date.now();
    serve({
      'GET /api/v2/maintenance': [
        200,
        [
          { id: 'm1', name: 'now', device_id: 'd1', starts_at: new Date(now - 60_000).toISOString(), ends_at: new Date(now + 3600_000).toISOString() },
          { id: 'm2', name: 'later', device_id: 'gone', starts_at: new Date(now + 3600_000).toISOString(), ends_at: new Date(now + 7200_000).toISOString() },
        ],
      ],
    });
    renderAt('/maintenance');
    const active = (await screen.findByText('now')).closest('li');
    expect(within(active).getByText('ACTIVE')).toBeTruthy();
    expect(within(active).getByText('Device: core')).toBeTruthy();
    const later = screen.getByText('later').closest('li');
    expect(within(later).queryByText('ACTIVE')).toBeNull();
    expect(within(later).getByText('Device: gone')).toBeTruthy();
  });
});

describe('reports page', () => {
  it('clamps Top N', () => {
    const cases = [
      ['0', 10],
      ['', 10],
      ['abc', 10],
      ['250', 100],
      ['-4', 1],
      ['7', 7],
    ];
    for (const [text, n] of cases) expect(clampTopN(text), text).toBe(n);
  });

  it('keeps the five newest downloads and reads a broken history as empty', () => {
    localStorage.setItem(HISTORY_KEY, '{broken');
    expect(readHistory()).toEqual([]);
    for (let i = 1; i <= 6; i++) recordHistory({ deviceName: `d${i}` });
    expect(readHistory().map((h) => h.deviceName)).toEqual(['d6', 'd5', 'd4', 'd3', 'd2']);
  });

  it('opens downloads with UTC times, records them, and previews the top-N table', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const alert = vi.spyOn(window, 'alert').mockReturnValue(undefined);
    const server = serveRoutes({
      ...frame,
      'GET /api/v2/reports/topn/preview': [200, { value_column: 'Downtime %', rows: [{ rank: 1, sensor_name: 'ping', device_name: 'core', value_string: '12.50%' }] }],
    });
    renderAt('/reports');
    await screen.findByRole('option', { name: 'core' });
    const [sla, topn] = screen.getAllByRole('heading', { level: 2 }).map((h) => h.closest('section'));
    // A click with the input incomplete says what is missing on the form
    // itself and opens nothing; the message goes once a download runs.
    fireEvent.click(within(sla).getByRole('button', { name: 'CSV' }));
    expect(within(sla).getByRole('alert').textContent).toBe('Select a device and date range.');
    fireEvent.change(within(sla).getByLabelText('Device'), { target: { value: 'd1' } });
    fireEvent.click(within(sla).getByRole('button', { name: 'PDF' }));
    expect(within(sla).getByRole('alert').textContent).toBe('Select a device and date range.');
    fireEvent.change(within(sla).getByLabelText('From'), { target: { value: '2026-12-01T00:00' } });
    fireEvent.change(within(sla).getByLabelText('To'), { target: { value: '2026-12-02T00:00' } });
    fireEvent.click(within(sla).getByRole('button', { name: 'CSV' }));
    expect(within(sla).queryByRole('alert')).toBeNull();
    const from = encodeURIComponent(new Date('2026-12-01T00:00').toISOString());
    const to = encodeURIComponent(new Date('2026-12-02T00:00').toISOString());
    expect(open).toHaveBeenCalledTimes(1);
    expect(open.mock.calls[0][0]).toBe(`/api/v2/reports/sla?device_id=d1&from=${from}&to=${to}&format=csv`);
    expect(readHistory()[0]).toMatchObject({ deviceName: 'core', from: '2026-12-01T00:00', to: '2026-12-02T00:00' });
    expect(screen.queryByText('No reports generated yet.')).toBeNull();

    fireEvent.click(within(topn).getByRole('button', { name: 'HTML' }));
    expect(within(topn).getByRole('alert').textContent).toBe('Select a date range.');
    expect(open).toHaveBeenCalledTimes(1);
    expect(alert).not.toHaveBeenCalled();
    fireEvent.change(within(topn).getByLabelText('Top N'), { target: { value: '250' } });
    fireEvent.change(within(topn).getByLabelText('From'), { target: { value: '2026-12-01T00:00' } });
    fireEvent.change(within(topn).getByLabelText('To'), { target: { value: '2026-12-02T00:00' } });
    fireEvent.click(within(topn).getByRole('button', { name: 'Preview' }));
    await within(topn).findByText('12.50%');
    expect(within(topn).getByRole('columnheader', { name: 'Downtime %' })).toBeTruthy();
    expect(sent(server, 'GET', `/api/v2/reports/topn/preview?metric=downtime&n=100&from=${from}&to=${to}`)).toHaveLength(1);
    expect(within(topn).queryByRole('alert')).toBeNull();
  });

  async function previewSLA(answer) {
    serveRoutes({ ...frame, 'GET /api/v2/reports/sla/preview': [200, answer] });
    renderAt('/reports');
    await screen.findByRole('option', { name: 'core' });
    const sla = screen.getByRole('heading', { name: 'SLA Report' }).closest('section');
    fireEvent.change(within(sla).getByLabelText('Device'), { target: { value: 'd1' } });
    fireEvent.change(within(sla).getByLabelText('From'), { target: { value: '2026-12-01T00:00' } });
    fireEvent.change(within(sla).getByLabelText('To'), { target: { value: '2026-12-02T00:00' } });
    fireEvent.click(within(sla).getByRole('button', { name: 'Preview' }));
    return within(await within(sla).findByTestId('sla-preview'));
  }

  it('shows the SLA preview members and its sensors as a table', async () => {
    const preview = await previewSLA({
      device_id: 'd1',
      from: '2026-12-01T00:00:00Z',
      sensors: [
        { sensor_id: 's1', name: 'ping', availability_pct: 99.5, downtime_seconds: 432 },
        { sensor_id: 's2', name: 'http', availability_pct: 100, downtime_seconds: 0 },
        { sensor_id: 's3', name: 'dns', availability_pct: 33.33333333333333, downtime_seconds: 57600 },
      ],
      to: '2026-12-02T00:00:00Z',
    });
    expect(preview.getByText('device_id').nextSibling.textContent).toBe('d1');
    expect(preview.getByText('from').nextSibling.textContent).toBe('2026-12-01T00:00:00Z');
    expect(preview.getByText('to').nextSibling.textContent).toBe('2026-12-02T00:00:00Z');
    const cells = (row) => within(row).getAllByRole('cell').map((c) => c.textContent);
    const [head, ...rows] = preview.getAllByRole('row');
    expect(within(head).getAllByRole('columnheader').map((c) => c.textContent)).toEqual(['Sensor', 'Availability', 'Downtime (s)']);
    expect(rows.map(cells)).toEqual([
      ['ping', '99.50%', '432'],
      ['http', '100.00%', '0'],
      ['dns', '33.33%', '57600'],
    ]);
    expect(preview.queryByText(/availability_pct/)).toBeNull();
  });

  it('says so when the SLA preview has no sensors', async () => {
    const preview = await previewSLA({ device_id: 'd1', from: '2026-12-01T00:00:00Z', sensors: [], to: '2026-12-02T00:00:00Z' });
    expect(preview.getByText('No sensors')).toBeTruthy();
    expect(preview.queryByRole('table')).toBeNull();
    expect(preview.queryByText('[]')).toBeNull();
  });
});

describe('users page', () => {
  const users = [ADA, { id: 'u2', username: 'bob', role_id: 'operator' }, { id: 'u3', username: 'cy' }];

  it('shows roles, changes one at once and leaves the own row alone', async () => {
    const server = serveRoutes({ ...frame, 'GET /api/v2/users': [200, { users }], 'PUT /api/v2/users/u3': [200, { ok: true }] });
    renderAt('/users');
    const row = (name) => screen.getByRole('cell', { name }).closest('tr');
    await screen.findByRole('cell', { name: 'cy' });
    expect(within(row('ada')).getAllByText('—')).toHaveLength(2);
    expect(within(row('bob')).getByText('operator')).toBeTruthy();
    expect(within(row('cy')).getByText('—')).toBeTruthy();
    fireEvent.change(within(row('cy')).getByLabelText('Role of cy'), { target: { value: 'admin' } });
    await waitFor(() => expect(within(row('cy')).getAllByText('admin').length).toBeGreaterThan(0));
    expect(sent(server, 'PUT', '/api/v2/users/u3')[0].body).toEqual({ role_id: 'admin' });
  });

  it('creates a user with the role as role_id after checking every field', async () => {
    const server = serveRoutes({ ...frame, 'GET /api/v2/users': [200, { users: [ADA] }], 'POST /api/v2/users': [201, { user: { id: 'u9' } }] });
    renderAt('/users');
    fireEvent.click(await screen.findByRole('button', { name: 'Add User' }));
    fireEvent.change(screen.getByLabelText('Username'), { target: { value: ' jdoe ' } });
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'j@x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    expect((await screen.findByRole('alert')).textContent).toBe('All fields are required.');
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await waitFor(() => expect(screen.queryByRole('heading', { name: 'Create User' })).toBeNull());
    expect(sent(server, 'POST', '/api/v2/users')[0].body).toEqual({ username: 'jdoe', email: 'j@x', password: 'pw', role_id: 'viewer' });
  });
});

describe('settings page', () => {
  it('shows the server refusal of a probe key, or the admin note without one', async () => {
    signIn('viewer');
    let refusal = [403, { error: 'insufficient permissions' }];
    serveRoutes({
      ...frame,
      'GET /api/v2/auth/me': [200, { ...ADA, role: 'viewer' }],
      'GET /api/v2/sensor-keys': [200, [{ id: 'k1', name: 'site-a', sensor_id: 's1' }]],
      'POST /api/v2/sensor-keys': () => refusal,
    });
    renderAt('/settings');
    expect(await screen.findByText('site-a (sensor-scoped)')).toBeTruthy();
    const create = () => fireEvent.click(screen.getByRole('button', { name: 'Create probe key' }));
    create();
    expect((await screen.findByRole('alert')).textContent).toBe('Give the probe a name.');
    fireEvent.change(screen.getByLabelText('Probe name'), { target: { value: 'site-b' } });
    create();
    await screen.findByText('insufficient permissions');
    refusal = [403, 'Forbidden'];
    create();
    await screen.findByText('Only admins can create probe keys.');
  });

  it('shows a new key once', async () => {
    serveRoutes({ ...frame, 'GET /api/v2/sensor-keys': [200, []], 'POST /api/v2/sensor-keys': [201, { id: 'k2', key: 'bck_secret', name: 'site-b' }] });
    renderAt('/settings');
    fireEvent.change(await screen.findByLabelText('Probe name'), { target: { value: 'site-b' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create probe key' }));
    const key = await screen.findByText('bck_secret');
    expect(key.closest('.notice').textContent).toBe('Copy this now — it will not be shown again: bck_secret');
  });
});
