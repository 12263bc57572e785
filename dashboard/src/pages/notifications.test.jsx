import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOKEN_KEY } from '../api/session.js';
import { NOTIFLOG_SEEN_KEY } from '../notify/logSeen.js';
import { endApp, renderAt, resetApp, serveRoutes } from '../test/app.jsx';
import { tokenAt } from '../test/fakes.js';

vi.mock('../live/feed.js', () => ({ createLiveFeed: () => ({ start() {}, stop() {} }) }));

const frame = {
  'GET /api/v2/config': [200, { captcha: { enabled: false, provider: 'turnstile' } }],
  'GET /api/v2/notification-log': [200, []],
  'GET /api/v2/devices': [200, []],
  'GET /api/v2/auth/me': [200, { id: 'u1', username: 'ada', role: 'admin' }],
  'GET /api/v2/push/subscriptions': [200, []],
};

const signIn = (role = 'admin') => localStorage.setItem(TOKEN_KEY, tokenAt(Date.now(), { role }));
const sent = (server, method, path) => server.calls.filter((c) => c.method === method && c.path === path);
const field = (scope, label) => within(scope).getByLabelText(label);

beforeEach(() => {
  resetApp();
  signIn();
});
afterEach(endApp);

describe('notifications page', () => {
  const groups = [
    { id: 'g1', name: 'Lisbon' },
    { id: 'g2', name: 'Porto' },
    { id: 'g3', name: 'Faro' },
  ];
  const slack = {
    id: 'c1',
    channel_type: 'slack',
    config: { webhook_url: 'https://hooks.slack.com/services/T0', min_severity: 'error', quiet_hours_start: '22:00', quiet_hours_end: '06:00', token: '********' },
    enabled: true,
    group_ids: ['g1', 'g2', 'g3'],
  };

  function serve(extra = {}) {
    return serveRoutes({
      ...frame,
      'GET /api/v2/notifications': [200, [slack]],
      'GET /api/v2/groups': [200, groups],
      'POST /api/v2/notifications': [201, { id: 'c2' }],
      'PUT /api/v2/notifications/c1': [204, null],
      ...extra,
    });
  }

  it('lists a channel with its summary, gating and scope, and toggles it', async () => {
    const server = serve();
    renderAt('/notifications');
    const card = (await screen.findByText('https://hooks.slack.com/services/T0…')).closest('li');
    expect(within(card).getByText('errors+, quiet 22:00–06:00 ET · 3 site(s)')).toBeTruthy();
    fireEvent.click(within(card).getByRole('button', { name: 'Disable' }));
    await within(card).findByText('Disabled');
    expect(sent(server, 'PUT', '/api/v2/notifications/c1')[0].body).toEqual({ enabled: false });
  });

  it('creates an e-mail channel on the first preset when the preset is not touched', async () => {
    const server = serve({ 'GET /api/v2/notifications': [200, []] });
    renderAt('/notifications');
    await screen.findByText('No notification channels configured. Add one to get started.');
    fireEvent.click(screen.getByRole('button', { name: 'Add Channel' }));
    const dialog = await screen.findByRole('dialog', { name: 'Add Notification Channel' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add Channel' }));
    expect(await within(dialog).findByText('Name is required.')).toBeTruthy();
    fireEvent.change(field(dialog, 'Name'), { target: { value: 'Ops mail' } });
    fireEvent.change(field(dialog, 'To'), { target: { value: 'ops@example.com' } });
    fireEvent.click(within(dialog).getByLabelText('Porto'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add Channel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(sent(server, 'POST', '/api/v2/notifications')[0].body).toEqual({
      name: 'Ops mail',
      channel_type: 'email',
      config: { smtp_host: 'smtp.gmail.com', smtp_port: '587', smtp_to: 'ops@example.com' },
      enabled: true,
      group_ids: ['g2'],
    });
  });

  it('changes host and port with the preset and offers each type its own fields', async () => {
    serve();
    renderAt('/notifications');
    await screen.findByText('https://hooks.slack.com/services/T0…');
    fireEvent.click(screen.getByRole('button', { name: 'Add Channel' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(field(dialog, 'Mail provider'), { target: { value: 'smtp' } });
    expect(field(dialog, 'SMTP host').value).toBe('');
    expect(field(dialog, 'Port').value).toBe('587');
    expect(within(dialog).getAllByText('Optional — blank for an unauthenticated relay.')).toHaveLength(2);
    fireEvent.change(field(dialog, 'Channel Type'), { target: { value: 'opsgenie' } });
    expect(field(dialog, 'Region').value).toBe('us');
    expect(field(dialog, 'Team (optional)')).toBeTruthy();
    expect(within(dialog).queryByLabelText('SMTP host')).toBeNull();
  });

  it('saves gating without a minimum severity and keeps the other keys as stored', async () => {
    const server = serve();
    renderAt('/notifications');
    fireEvent.click(await screen.findByRole('button', { name: 'Edit gating & scope' }));
    const dialog = await screen.findByRole('dialog', { name: /Edit Gating & Scope/ });
    fireEvent.change(field(dialog, 'Minimum severity'), { target: { value: '' } });
    fireEvent.change(field(dialog, 'End'), { target: { value: '22:00' } });
    expect(within(dialog).getByText(/quiet window \(never quiet\)/)).toBeTruthy();
    fireEvent.change(field(dialog, 'End'), { target: { value: '' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(await within(dialog).findByText('Set both quiet-hours fields, or leave both empty.')).toBeTruthy();
    fireEvent.change(field(dialog, 'Start'), { target: { value: '' } });
    fireEvent.click(within(dialog).getByLabelText('Faro'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(sent(server, 'PUT', '/api/v2/notifications/c1')).toHaveLength(1));
    expect(sent(server, 'PUT', '/api/v2/notifications/c1')[0].body).toEqual({
      config: { webhook_url: 'https://hooks.slack.com/services/T0', token: '********' },
      group_ids: ['g1', 'g2'],
    });
  });

  it('shows action results as a notice that closes itself', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    serve({ 'POST /api/v2/notifications/c1/test': [500, { error: 'slack webhook returned 500' }] });
    renderAt('/notifications');
    fireEvent.click(await screen.findByRole('button', { name: 'Test' }));
    expect((await screen.findByRole('alert')).textContent).toBe('slack webhook returned 500');
    await act(() => vi.advanceTimersByTimeAsync(4600));
    expect(screen.queryByText('slack webhook returned 500')).toBeNull();
    vi.useRealTimers();
  });
});

describe('escalations page', () => {
  const policy = { id: 'p1', name: 'Infra', steps: [{ after_minutes: 10, channel_ids: ['c1'] }], repeat_last: true };

  function serve(extra = {}) {
    return serveRoutes({
      ...frame,
      'GET /api/v2/escalation-policies': [200, [policy]],
      'GET /api/v2/escalation-default': [200, { policy_id: null }],
      'GET /api/v2/groups': [200, [{ id: 'g1', name: 'Lisbon', escalation_policy_id: 'p1' }]],
      'GET /api/v2/notifications': [200, [{ id: 'c1', name: 'pager', channel_type: 'pagerduty' }, { id: 'c2', channel_type: 'slack' }]],
      'POST /api/v2/escalation-policies': [201, { id: 'p2' }],
      'PUT /api/v2/escalation-default': [204, null],
      ...extra,
    });
  }

  it('builds a policy step by step and refuses a step without channels', async () => {
    const server = serve();
    renderAt('/escalations');
    expect(await screen.findByText('1 step · escalates over 10 min')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'New Policy' }));
    const dialog = await screen.findByRole('dialog', { name: 'New Escalation Policy' });
    fireEvent.change(field(dialog, 'Name'), { target: { value: 'Night' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add Step' }));
    const minutes = () => within(dialog).getAllByRole('spinbutton').map((i) => i.value);
    expect(minutes()).toEqual(['15', '30']);
    const steps = within(dialog).getAllByRole('listitem');
    fireEvent.click(within(steps[0]).getByLabelText(/pager/));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save Policy' }));
    expect(await within(dialog).findByText('Each step needs at least one channel.')).toBeTruthy();
    expect(sent(server, 'POST', '/api/v2/escalation-policies')).toHaveLength(0);

    fireEvent.click(within(steps[1]).getByLabelText(/Slack/));
    fireEvent.click(within(steps[1]).getByRole('button', { name: 'Move up' }));
    fireEvent.click(within(dialog).getByLabelText('Repeat last step until acknowledged'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save Policy' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(sent(server, 'POST', '/api/v2/escalation-policies')[0].body).toEqual({
      name: 'Night',
      steps: [
        { after_minutes: 30, channel_ids: ['c2'] },
        { after_minutes: 15, channel_ids: ['c1'] },
      ],
      repeat_last: true,
    });
  });

  it('restores the default choice when the server refuses it', async () => {
    serve({ 'PUT /api/v2/escalation-default': [500, { error: 'policy not found' }] });
    renderAt('/escalations');
    const choice = await screen.findByLabelText('Tenant default');
    expect(screen.getByLabelText('Lisbon').value).toBe('p1');
    fireEvent.change(choice, { target: { value: 'p1' } });
    expect((await screen.findByRole('alert')).textContent).toBe('policy not found');
    expect(choice.value).toBe('');
  });

  it('never asks an operator for the channel list and offers the channels the policy names', async () => {
    signIn('operator');
    const server = serve();
    renderAt('/escalations');
    fireEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    const dialog = await screen.findByRole('dialog', { name: 'Edit Policy — Infra' });
    expect(within(dialog).getByLabelText(/Channel c1/).checked).toBe(true);
    expect(sent(server, 'GET', '/api/v2/notifications')).toHaveLength(0);
  });
});

describe('notification log page', () => {
  it('marks failures as seen and filters by channel, status and period', async () => {
    const rows = [
      { id: 'n1', sent_at: '2026-12-16T10:00:00Z', alert_message: 'core down', channel_type: 'email', destination: 'ops@x', status: 'failed', error_message: 'dial tcp: refused' },
      { id: 'n2', sent_at: '2026-12-16T10:01:00Z', channel_type: 'webpush', status: 'suppressed', error_message: 'quiet hours' },
    ];
    const server = serveRoutes({ ...frame, 'GET /api/v2/notification-log': [200, rows] });
    const before = Date.now();
    renderAt('/notification-log');
    await screen.findByText('dial tcp: refused');
    expect(Date.parse(localStorage.getItem(NOTIFLOG_SEEN_KEY))).toBeGreaterThanOrEqual(before - 1000);
    expect(screen.getByText('core down').closest('tr').className).toBe('log-failed');

    const logCalls = () => server.calls.filter((c) => c.path.startsWith('/api/v2/notification-log?') && c.path.includes('limit=200'));
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'failed' } });
    fireEvent.change(screen.getByLabelText('Period'), { target: { value: '24h' } });
    await waitFor(() => expect(logCalls().at(-1).path).toMatch(/since=/));
    const q = new URLSearchParams(logCalls().at(-1).path.split('?')[1]);
    expect([...q.keys()]).toEqual(['status', 'since', 'limit']);
    expect(q.get('status')).toBe('failed');
    expect(Math.abs(Date.parse(q.get('since')) - (Date.now() - 24 * 3600_000))).toBeLessThan(60_000);
  });
});
