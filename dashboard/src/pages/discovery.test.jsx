import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOKEN_KEY } from '../api/session.js';
import { WIZARD_KEY } from '../discovery/model.js';
import { endApp, renderAt, resetApp, serveRoutes, where } from '../test/app.jsx';
import { tokenAt } from '../test/fakes.js';

vi.mock('../live/feed.js', () => ({ createLiveFeed: () => ({ start() {}, stop() {} }) }));

const frame = {
  'GET /api/v2/config': [200, { captcha: { enabled: false, provider: 'turnstile' } }],
  'GET /api/v2/notification-log': [200, []],
  'GET /api/v2/devices': [200, []],
  'GET /api/v2/auth/me': [200, { id: 'u1', username: 'ada', role: 'admin' }],
};

const host = (ip, extra = {}) => ({ ip, hostname: '', device_type: 'router', services: ['ssh'], latency_ms: 3, sys_name: '', ...extra });
const sent = (server, method, path) => server.calls.filter((c) => c.method === method && c.path === path);

beforeEach(() => {
  resetApp();
  sessionStorage.clear();
  localStorage.setItem(TOKEN_KEY, tokenAt(Date.now(), { role: 'operator' }));
});
afterEach(() => {
  vi.useRealTimers();
  endApp();
});

describe('discovery page', () => {
  it('keeps a typed range over a late suggestion and sends "public" for an empty community', async () => {
    let answerSuggestion;
    const server = serveRoutes({
      ...frame,
      'GET /api/v2/discovery/suggest-subnet': () => new Promise((r) => (answerSuggestion = r)),
      'POST /api/v2/discovery/scan': [409, { error: 'a scan is already running for this tenant' }],
    });
    renderAt('/discovery');
    const range = await screen.findByLabelText('Network (CIDR)');
    fireEvent.change(range, { target: { value: '10.1.0.0/24' } });
    await waitFor(() => expect(answerSuggestion).toBeTypeOf('function'));
    await act(async () => answerSuggestion([200, { cidr: '192.168.7.0/24' }]));
    await screen.findByText('192.168.7.0/24');
    expect(range.value).toBe('10.1.0.0/24');
    fireEvent.change(screen.getByLabelText('SNMP Community'), { target: { value: '  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Start Scan' }));
    expect((await screen.findByRole('alert')).textContent).toBe('a scan is already running for this tenant');
    expect(sent(server, 'POST', '/api/v2/discovery/scan')[0].body).toEqual({ network: '10.1.0.0/24', community: 'public' });
  });

  it('polls the job until it ends, then adopts all or the selection', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const found = [host('10.1.0.1', { hostname: 'gw', sys_name: 'core-rtr1' }), host('10.1.0.2', { device_type: 'printer', services: [] }), host('10.1.0.3', { device_type: 'nas' })];
    let polls = 0;
    const server = serveRoutes({
      ...frame,
      'GET /api/v2/discovery/suggest-subnet': [200, { cidr: '10.1.0.0/24' }],
      'POST /api/v2/discovery/scan': [202, { job_id: 'j1', status: 'running' }],
      'GET /api/v2/discovery/jobs/j1': () => {
        polls += 1;
        return polls < 2 ? [200, { status: 'running' }] : [200, { status: 'complete', count: 3, devices: found }];
      },
      'POST /api/v2/discovery/adopt': (cfg) => {
        const n = JSON.parse(cfg.data).device_ips.length;
        return [200, { created: n, devices: [] }];
      },
    });
    renderAt('/discovery');
    await waitFor(() => expect(screen.getByLabelText('Network (CIDR)').value).toBe('10.1.0.0/24'));
    fireEvent.click(screen.getByRole('button', { name: 'Start Scan' }));
    await screen.findByText('Scanning 10.1.0.0/24…');
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.queryByText(/Found/)).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(await screen.findByRole('heading', { name: 'Found 3 devices' })).toBeTruthy();
    const row = screen.getByText('10.1.0.1').closest('tr');
    expect(within(row).getByText('core-rtr1')).toBeTruthy();
    expect(screen.getByText('10.1.0.2').closest('tr').textContent).toContain('—');
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(polls).toBe(2);

    fireEvent.click(screen.getByLabelText('Select 10.1.0.2'));
    fireEvent.click(screen.getByLabelText('Create monitors automatically', { exact: false }));
    fireEvent.click(screen.getByRole('button', { name: 'Adopt Selected (1)' }));
    expect(await screen.findByText('Created 1 device')).toBeTruthy();
    expect(sent(server, 'POST', '/api/v2/discovery/adopt')[0].body).toEqual({ job_id: 'j1', device_ips: ['10.1.0.2'], create_sensors: false });
    fireEvent.click(screen.getByRole('button', { name: 'Adopt All' }));
    await screen.findByText('Created 3 devices');
    expect(screen.getByRole('heading', { name: 'Found 3 devices' })).toBeTruthy();
  });
});

describe('setup wizard', () => {
  function serve(extra = {}) {
    return serveRoutes({
      ...frame,
      'GET /api/v2/discovery/suggest-subnet': [200, { cidr: '' }],
      'POST /api/v2/groups': [201, { id: 'g1' }],
      ...extra,
    });
  }

  it('names the site, adds one device with a ping monitor and its rule, and keeps the progress', async () => {
    const server = serve({
      'POST /api/v2/devices': [201, { id: 'd1' }],
      'POST /api/v2/devices/d1/sensors': [201, { id: 's1' }],
      'POST /api/v2/alert-rules': [201, { id: 'r1' }],
    });
    renderAt('/setup');
    const name = await screen.findByLabelText('Site name');
    expect(screen.getByRole('button', { name: 'Create site' }).disabled).toBe(true);
    fireEvent.change(name, { target: { value: 'Client A' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create site' }));
    await screen.findByRole('heading', { name: 'Find devices' });
    expect(sent(server, 'POST', '/api/v2/groups')[0].body).toEqual({ name: 'Client A', parent_id: null });
    fireEvent.click(screen.getByRole('tab', { name: 'Add one device' }));
    fireEvent.change(screen.getByLabelText('Device name'), { target: { value: 'nas' } });
    fireEvent.change(screen.getByLabelText('Address'), { target: { value: '10.0.0.9' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add this device' }));
    await screen.findByText('Your device is being watched.');
    expect(screen.getByText('1 device and 1 monitor created, with a default alert rule.')).toBeTruthy();
    expect(sent(server, 'POST', '/api/v2/devices')[0].body).toEqual({ name: 'nas', address: '10.0.0.9', group_id: 'g1' });
    expect(sent(server, 'POST', '/api/v2/devices/d1/sensors')[0].body).toEqual({ name: 'Ping', sensor_type: 'ping', interval: '60s', config: {} });
    expect(sent(server, 'POST', '/api/v2/alert-rules')[0].body).toEqual({ sensor_id: 's1', condition: 'gt', threshold: 1000, severity: 'warning' });
    expect(JSON.parse(sessionStorage.getItem(WIZARD_KEY))).toMatchObject({ step: 3, siteName: 'Client A', siteGroupId: 'g1', findMode: 'manual', adopt: { devices: 1, monitors: 1 } });
  });

  it('shows each step its own text for a conflict', async () => {
    serve({ 'POST /api/v2/groups': [409, { error: 'duplicate' }] });
    renderAt('/setup');
    fireEvent.change(await screen.findByLabelText('Site name'), { target: { value: 'Client A' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create site' }));
    expect((await screen.findByRole('alert')).textContent).toBe('A site with that name already exists.');
  });

  it('adopts the scanned devices into the site and counts every sensor as a monitor', async () => {
    const server = serve({
      'GET /api/v2/discovery/suggest-subnet': [200, { cidr: '10.2.0.0/28' }],
      'POST /api/v2/discovery/scan': [202, { job_id: 'j9', status: 'running' }],
      'GET /api/v2/discovery/jobs/j9': [200, { status: 'complete', count: 2, devices: [host('10.2.0.1'), host('10.2.0.2')] }],
      'POST /api/v2/discovery/adopt': [200, { created: 2, devices: [{ sensor_ids: ['a', 'b'] }, { sensor_ids: ['c'] }] }],
    });
    sessionStorage.setItem(WIZARD_KEY, JSON.stringify({ step: 2, siteName: 'Client A', siteGroupId: 'g1', findMode: 'scan' }));
    renderAt('/setup');
    await waitFor(() => expect(screen.getByLabelText('Network range (CIDR)').value).toBe('10.2.0.0/28'));
    fireEvent.click(screen.getByRole('button', { name: 'Scan network' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Adopt & monitor (2)' }));
    await screen.findByRole('heading', { name: 'Get notified' });
    expect(sent(server, 'POST', '/api/v2/discovery/adopt')[0].body).toEqual({ job_id: 'j9', device_ips: ['10.2.0.1', '10.2.0.2'], create_sensors: true, group_id: 'g1' });
    expect(JSON.parse(sessionStorage.getItem(WIZARD_KEY)).adopt).toEqual({ devices: 2, monitors: 3 });
  });

  it('reopens step 4 after a reload and reports gated, failed and delivered test results', async () => {
    const server = serve({
      'POST /api/v2/notifications': [201, { id: 'c1' }],
      'POST /api/v2/test-alert': [
        200,
        {
          results: [
            { channel: 'webhook', delivered: true, gated: false },
            { channel: 'email', delivered: false, gated: true },
            { channel: 'slack', delivered: false, gated: false, error: 'slack webhook returned 500' },
            { channel: 'discord', delivered: false, gated: false },
          ],
        },
      ],
    });
    sessionStorage.setItem(WIZARD_KEY, JSON.stringify({ step: 4, siteName: 'Client A', siteGroupId: 'g1', findMode: 'scan', adopt: { devices: 2, monitors: 3 } }));
    renderAt('/setup');
    await screen.findByRole('heading', { name: 'Get notified' });
    expect(screen.getByRole('button', { name: 'Skip' })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Channel name'), { target: { value: 'hooks' } });
    fireEvent.change(screen.getByLabelText('Channel type'), { target: { value: 'webhook' } });
    fireEvent.change(screen.getByLabelText('URL'), { target: { value: 'http://127.0.0.1:9/in' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add channel' }));
    await screen.findByText('Channel added. You can send a test alert next.');
    expect(sent(server, 'POST', '/api/v2/notifications')[0].body).toEqual({ name: 'hooks', channel_type: 'webhook', config: { url: 'http://127.0.0.1:9/in' }, enabled: true });
    fireEvent.click(screen.getByRole('button', { name: 'Next: prove it' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Send test alert' }));
    await screen.findByText(/Suppressed by your gating/);
    const texts = [...document.querySelectorAll('.test-results li')].map((li) => li.textContent);
    expect(texts).toEqual(['webhook: Delivered', 'email: Suppressed by your gating', 'slack: Failed: slack webhook returned 500', 'discord: Failed: unknown']);
    expect(screen.getByText('Site: Client A')).toBeTruthy();
    expect(screen.getByText('Monitors: 2 device(s), 3 monitor(s)')).toBeTruthy();
    expect(screen.getByText('Notifications: a channel is configured')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    await waitFor(() => expect(where()).toBe('/dashboard'));
    expect(sessionStorage.getItem(WIZARD_KEY)).toBeNull();
  });

  it('is not offered to viewers', async () => {
    localStorage.setItem(TOKEN_KEY, tokenAt(Date.now(), { role: 'viewer' }));
    serve();
    renderAt('/setup');
    await waitFor(() => expect(where()).toBe('/dashboard'));
    await screen.findByRole('heading', { name: 'Dashboard' });
    expect(screen.queryByRole('link', { name: 'Set up monitoring' })).toBeNull();
    expect(screen.queryByRole('link', { name: 'Setup' })).toBeNull();
  });
});
