import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOKEN_KEY } from '../api/session.js';
import { useAppStore } from '../store.js';
import { endApp, renderAt, resetApp, serveRoutes, where } from '../test/app.jsx';
import { tokenAt } from '../test/fakes.js';
// Loaded with the test file, not inside the first test: the lazy route
// would otherwise transform the page and its charts within a test's wait.
import './DeviceDetailPage.jsx';

vi.mock('../live/feed.js', () => ({ createLiveFeed: () => ({ start() {}, stop() {} }) }));

const device = { id: 'd1', name: 'web-1', address: '10.0.0.5', device_type: 'server', status: 'down', last_seen: '2026-12-16T10:00:00Z' };
const sensors = [
  { id: 's1', name: 'Ping', sensor_type: 'ping', status: 'ok', message: '', is_paused: false },
  { id: 's2', name: 'HTTP', sensor_type: 'http', status: 'down', message: 'timeout', is_paused: true },
  { id: 's3', name: 'Disk', sensor_type: 'winrm', status: 'ok', message: '', is_paused: false },
];
const tenant = (gwStatus) => [
  { id: 's1', name: 'Ping', device_name: 'web-1', dependency_sensor_id: 'g1', sensor_node_id: null },
  { id: 's2', name: 'HTTP', device_name: 'web-1', dependency_sensor_id: null },
  { id: 's3', name: 'Disk', device_name: 'web-1', dependency_sensor_id: null },
  { id: 'g1', name: 'Uplink', device_name: 'gateway', status: gwStatus },
];
const uptime = (u24, u30) => ({
  uptime_24h: u24,
  uptime_30d: u30,
  uptime_30d_since: null,
  sensors_counted: 2,
  sensors_total: 3,
  sensors: [
    { sensor_id: 's1', paused: false, uptime_24h: 99.96, last_alert_id: 'a9', last_alert_severity: 'critical', last_alert_at: '2026-12-15T08:00:00Z' },
    { sensor_id: 's2', paused: true, uptime_24h: null },
  ],
});
const rules = [
  { id: 'r1', sensor_id: 's3', condition: 'gt', threshold: 95, severity: 'error', enabled: true },
  { id: 'r2', sensor_id: 's3', condition: 'gt', threshold: 90, severity: 'warning', enabled: true },
];

let server;
function serve({ gw = 'crit', up = uptime(99.96, 99.94), extra = {} } = {}) {
  server = serveRoutes({
    'GET /api/v2/config': [200, { captcha: { enabled: false } }],
    'GET /api/v2/notification-log': [200, []],
    'GET /api/v2/devices': [200, [device]],
    'GET /api/v2/devices/d1': [200, device],
    'GET /api/v2/devices/d1/sensors': [200, sensors],
    'GET /api/v2/devices/d1/uptime': [200, up],
    'GET /api/v2/sensors': [200, tenant(gw)],
    'GET /api/v2/alert-rules': [200, rules],
    'GET /api/v2/metrics/s1': [200, [
      { channel: 'value', value: 3, time: '2026-12-16T10:01:00Z' },
      { channel: 'loss_percent', value: 0, time: '2026-12-16T10:01:00Z' },
      { channel: 'value', value: 2, time: '2026-12-16T10:00:00Z' },
    ]],
    'GET /api/v2/metrics/s2': [200, []],
    'GET /api/v2/metrics/s3': [200, []],
    'GET /api/v2/sensors/s1/history': [200, { buckets: [{ start: '2026-12-16T09:00:00Z', status: 'nodata' }, { start: '2026-12-16T10:00:00Z', status: 'nodata' }] }],
    'GET /api/v2/sensors/s3/history': [200, { buckets: [{ start: 't1', status: 'up' }, { start: 't2', status: 'down' }, { start: 't3', status: 'up' }, { start: 't4', status: 'nodata' }] }],
    ...extra,
  });
}

beforeEach(() => {
  resetApp();
  localStorage.setItem(TOKEN_KEY, tokenAt(Date.now()));
});
afterEach(endApp);

const row = (name) => screen.getByRole('cell', { name }).closest('tr');

describe('device detail page', () => {
  it('shows uptime figures, thresholds and the per-sensor cells', async () => {
    serve();
    renderAt('/devices/d1');
    expect(await screen.findByRole('heading', { name: 'web-1' })).toBeTruthy();
    expect(screen.getByText('DOWN')).toBeTruthy();
    expect(screen.getByText('Type: server')).toBeTruthy();
    const badge = screen.getByTitle('Averaged over 2 of 3 sensors (paused / never-polled sensors excluded)');
    expect(within(badge).getByText('100%')).toBeTruthy();
    expect(within(badge).getByText('99.94%')).toBeTruthy();
    await waitFor(() => expect(within(row('Disk')).getByText('warn >90')).toBeTruthy());
    expect(within(row('Disk')).getByText('err >95')).toBeTruthy();
    expect(within(row('Ping')).getByText('up/down only')).toBeTruthy();
    expect(within(row('Ping')).getByText('100%')).toBeTruthy();
    expect(within(row('HTTP')).getByText('no data').title).toBe('Sensor is paused');
    expect(within(row('HTTP')).getByText('Paused')).toBeTruthy();
    expect(within(row('Disk')).getAllByText('—').length).toBe(2);
    fireEvent.click(within(row('Ping')).getByRole('button', { name: /2026|View/ }));
    await waitFor(() => expect(where()).toBe('/alerts'));
  });

  it('marks a sensor suppressed only while its dependency reads as down', async () => {
    for (const [gw, shown] of [['crit', true], ['down', true], ['warn', false], ['ok', false]]) {
      serve({ gw });
      const view = renderAt('/devices/d1');
      await screen.findByRole('heading', { name: 'web-1' });
      await waitFor(() => expect(screen.getAllByText('up/down only').length).toBe(2));
      const chip = within(row('Ping')).queryByText(/suppressed by Uplink/);
      expect(!!chip, gw).toBe(shown);
      if (chip) expect(chip.title).toBe('Alerts suppressed while gateway / Uplink is down');
      view.unmount();
    }
  });

  it('unfolds a sensor into its history, live points and rules', async () => {
    serve({ extra: { 'PUT /api/v2/alert-rules/r2': [200, {}] } });
    renderAt('/devices/d1');
    fireEvent.click(await screen.findByRole('cell', { name: 'Ping' }));
    expect(await screen.findByText('Status history · no data')).toBeTruthy();
    expect(screen.getByText(/No alert rules\. This sensor alerts on up\/down only\. Add a threshold to alert on latency/)).toBeTruthy();
    // The last hour's "value" rows join the live points, oldest first.
    await waitFor(() => expect(useAppStore.getState().metrics.s1?.map((p) => p.value)).toEqual([2, 3]));
    expect(useAppStore.getState().metrics.s1[0]).toEqual({ sensorID: 's1', value: 2, status: 'ok', timestamp: '2026-12-16T10:00:00Z' });

    fireEvent.keyDown(row('Disk'), { key: 'Enter' });
    expect(await screen.findByText('Status history · 66.7% up')).toBeTruthy();
    expect(screen.queryByText('Status history · no data')).toBeNull();
    fireEvent.change(screen.getByLabelText('Severity 2'), { target: { value: 'critical' } });
    await waitFor(() => expect(server.calls.some((c) => c.method === 'PUT')).toBe(true));
    expect(server.calls.filter((c) => c.method === 'PUT').map((c) => [c.path, c.body])).toEqual([['/api/v2/alert-rules/r2', { severity: 'critical' }]]);
    expect(within(row('Disk')).getByText('crit >90')).toBeTruthy();
  });

  it('keeps at most fifty live points per sensor across reloads', async () => {
    const many = Array.from({ length: 40 }, (_, i) => ({ channel: 'value', value: i, time: new Date(Date.UTC(2026, 11, 16, 10, i)).toISOString() }));
    useAppStore.getState().updateMetric({ sensorID: 's1', value: -1, status: 'ok', timestamp: '2026-12-16T09:00:00Z' });
    serve({ extra: { 'GET /api/v2/metrics/s1': [200, many] } });
    renderAt('/devices/d1');
    await waitFor(() => expect(useAppStore.getState().metrics.s1.length).toBe(41));
    fireEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    serve({ extra: { 'PUT /api/v2/devices/d1': [200, {}], 'GET /api/v2/metrics/s1': [200, [...many, { channel: 'value', value: 99, time: '2026-12-16T11:30:00Z' }]] } });
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Save Changes' }));
    await waitFor(() => expect(useAppStore.getState().metrics.s1.at(-1).value).toBe(99));
    expect(useAppStore.getState().metrics.s1.length).toBe(42);
  });

  it('says when the device is missing or did not load', async () => {
    const cases = [
      [[404, { error: 'device not found' }], 'Device not found.'],
      [[500, { error: 'boom' }], 'Error: Request failed with status code 500'],
    ];
    for (const [answer, text] of cases) {
      serve({ extra: { 'GET /api/v2/devices/d1': answer } });
      const view = renderAt('/devices/d1');
      expect(await screen.findByText(text)).toBeTruthy();
      view.unmount();
    }
  });
});
