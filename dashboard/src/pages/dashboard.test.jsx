import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOKEN_KEY } from '../api/session.js';
import {
  HERO_DISMISSED_KEY,
  LAYOUT_KEY,
  WIDGETS_KEY,
  effectiveLayout,
  gaugeText,
  loadLayout,
  loadWidgets,
  networkCount,
} from '../dashboard/arrangement.js';
import { useAppStore } from '../store.js';
import { endApp, renderAt, resetApp, serveRoutes, where } from '../test/app.jsx';
import { tokenAt } from '../test/fakes.js';

vi.mock('../live/feed.js', () => ({ createLiveFeed: () => ({ start() {}, stop() {} }) }));

beforeEach(() => {
  resetApp();
  localStorage.setItem(TOKEN_KEY, tokenAt(Date.now()));
});
afterEach(endApp);

const stored = (key) => JSON.parse(localStorage.getItem(key));

describe('stored arrangement', () => {
  it('cleans the stored widget list and writes the cleaned list back', () => {
    const cases = [
      // stored text, widgets shown, value left in storage
      [null, ['status', 'alerts', 'chart', 'devices'], null],
      ['{"a":1}', ['status', 'alerts', 'chart', 'devices'], null],
      ['not json', ['status', 'alerts', 'chart', 'devices'], null],
      ['["gauge","nope","gauge","topn"]', ['gauge', 'topn'], '["gauge","topn"]'],
      ['["nope"]', ['status', 'alerts', 'chart', 'devices'], '["nope"]'],
      ['["topn","status"]', ['topn', 'status'], '["topn","status"]'],
    ];
    for (const [text, widgets, left] of cases) {
      localStorage.clear();
      if (text !== null) localStorage.setItem(WIDGETS_KEY, text);
      expect(loadWidgets(), text).toEqual(widgets);
      expect(localStorage.getItem(WIDGETS_KEY), text).toBe(left);
    }
  });

  it('keeps well-formed layout entries and places widgets without one below them', () => {
    localStorage.setItem(LAYOUT_KEY, JSON.stringify([{ i: 'status', x: 0, y: 0, w: 12, h: 3 }, { i: 'chart', x: '6' }, { x: 1, y: 1, w: 1, h: 1 }]));
    const layout = loadLayout();
    expect(stored(LAYOUT_KEY)).toEqual([{ i: 'status', x: 0, y: 0, w: 12, h: 3 }]);
    expect(effectiveLayout(['status', 'gauge', 'topn'], layout)).toEqual([
      { i: 'status', x: 0, y: 0, w: 12, h: 3 },
      { i: 'gauge', x: 0, y: 3, w: 4, h: 4 },
      { i: 'topn', x: 0, y: 7, w: 6, h: 5 },
    ]);

    // An empty stored list stays empty: everything stacks from row 0.
    localStorage.setItem(LAYOUT_KEY, '[]');
    expect(effectiveLayout(['alerts', 'chart'], loadLayout())).toEqual([
      { i: 'alerts', x: 0, y: 0, w: 6, h: 5 },
      { i: 'chart', x: 0, y: 5, w: 6, h: 5 },
    ]);
  });

  it('counts networks and prints gauge values', () => {
    expect(networkCount([{ address: '10.0.1.5' }, { address: '10.0.1.6' }, { address: '10.0.2.1' }])).toBe(2);
    expect([12, 12.345, null, undefined, 0].map(gaugeText)).toEqual(['12', '12.3', '—', '—', '0']);
  });
});

describe('dashboard page', () => {
  const frame = {
    'GET /api/v2/config': [200, { captcha: { enabled: false, provider: 'turnstile' } }],
    'GET /api/v2/notification-log': [200, []],
  };
  const devices = [
    { id: 'd1', name: 'edge', address: '10.0.1.5', status: 'up', group_id: 'g2' },
    { id: 'd2', name: 'core', address: '10.0.2.1', status: 'down', group_id: 'g1' },
  ];

  function serve(extra = {}) {
    return serveRoutes({
      ...frame,
      'GET /api/v2/devices': [200, devices],
      'GET /api/v2/alerts': [200, []],
      'GET /api/v2/tree': [200, []],
      'GET /api/v2/sensors': [200, []],
      'GET /api/v2/alert-rules': [200, []],
      ...extra,
    });
  }

  it('offers the setup wizard until skipped, and remembers the skip', async () => {
    serve({ 'GET /api/v2/devices': [200, []] });
    renderAt('/dashboard');
    expect(await screen.findByText('Let’s get your first site monitored')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Set up monitoring' }).getAttribute('href')).toBe('/setup');
    expect(screen.queryByRole('button', { name: 'Widgets' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Skip, I know what I’m doing' }));
    expect(await screen.findByRole('button', { name: 'Widgets' })).toBeTruthy();
    expect(localStorage.getItem(HERO_DISMISSED_KEY)).toBe('1');
    expect(screen.getByText('No devices configured.')).toBeTruthy();
  });

  it('fills the live feed with at most 50 active alerts, the last taken first', async () => {
    const alerts = Array.from({ length: 60 }, (_, n) => ({
      id: `a${n}`,
      status: n === 0 ? 'acknowledged' : 'active',
      severity: 'warning',
      message: n === 1 ? '' : `alert ${n}`,
      triggered_at: '2026-12-16T10:00:00Z',
    }));
    useAppStore.getState().addLiveAlert({ id: 'stale', severity: 'info', message: 'from before' });
    serve({ 'GET /api/v2/alerts': [200, alerts] });
    renderAt('/dashboard');
    await screen.findByText('alert 50');
    const live = useAppStore.getState().liveAlerts;
    expect(live).toHaveLength(50);
    expect(live[0].id).toBe('a50');
    expect(live[49]).toMatchObject({ id: 'a1', message: 'Alert' });
    expect(screen.getByText('Total Devices').nextSibling.textContent).toBe('2');
    expect(screen.getByText('Active Alerts').nextSibling.textContent).toBe('59');
    expect(screen.getByText('Networks').nextSibling.textContent).toBe('2');
    // The feed widget shows the first 20.
    const feed = document.querySelector('[data-widget="alerts"]');
    expect(within(feed).getAllByRole('listitem')).toHaveLength(20);
  });

  it('adds, removes and resets widgets and keeps the choice in storage', async () => {
    serve({
      'GET /api/v2/tree': [
        200,
        [
          { id: 'g1', name: 'Lisbon', status: 'down', device_count: 1, children: [{ id: 'g2', name: 'Rack', children: [] }] },
          { id: 'g3', name: 'Porto', status: 'up', device_count: 0, children: [] },
        ],
      ],
      'GET /api/v2/alerts': [200, [{ id: 'x', status: 'active', severity: 'error', device_id: 'd1' }]],
    });
    renderAt('/dashboard');
    fireEvent.click(await screen.findByRole('button', { name: 'Widgets' }));
    fireEvent.click(screen.getByRole('button', { name: 'Per-Site Health', pressed: false }));
    expect(stored(WIDGETS_KEY)).toEqual(['status', 'alerts', 'chart', 'devices', 'sites']);
    const sites = document.querySelector('[data-widget="sites"]');
    const lisbon = within(sites).getByRole('button', { name: /Lisbon/ });
    // The alert's device sits in a group below the site.
    expect(lisbon.textContent).toContain('1 device');
    expect(lisbon.textContent).toContain('1 alert');
    expect(within(sites).getByRole('button', { name: /Porto/ }).textContent).toContain('0 alerts');

    fireEvent.click(screen.getByRole('button', { name: 'Remove Sensor Chart widget' }));
    expect(stored(WIDGETS_KEY)).toEqual(['status', 'alerts', 'devices', 'sites']);
    expect(screen.getByRole('button', { name: 'Sensor Chart', pressed: false })).toBeTruthy();

    fireEvent.click(lisbon);
    await waitFor(() => expect(where()).toBe('/devices'));
  });

  it('resets to the default widgets and drops the stored arrangement', async () => {
    localStorage.setItem(WIDGETS_KEY, '["gauge"]');
    localStorage.setItem(LAYOUT_KEY, '[{"i":"gauge","x":3,"y":0,"w":4,"h":4}]');
    serve({
      'GET /api/v2/sensors': [200, [{ id: 's1', name: 'ping', sensor_type: 'ping', device_name: 'edge' }]],
      'GET /api/v2/sensors/s1/status': [200, { sensor_id: 's1', status: 'ok', latest_value: 12.345 }],
      'GET /api/v2/alert-rules': [200, [{ id: 'r', sensor_id: 's1', severity: 'critical', condition: 'gte', threshold: 900, enabled: true }]],
    });
    renderAt('/dashboard');
    await waitFor(() => expect(screen.getByTestId('gauge-value').textContent).toBe('12.3'));
    expect(screen.getByText('crit ≥900ms')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    expect(await screen.findByText('Status Summary')).toBeTruthy();
    expect(screen.queryByTestId('gauge-value')).toBeNull();
    expect(localStorage.getItem(WIDGETS_KEY)).toBeNull();
  });

  it('shows a failed device or alert load in place of the page', async () => {
    serve({ 'GET /api/v2/alerts': [503, { error: 'x' }] });
    renderAt('/dashboard');
    expect((await screen.findByRole('alert')).textContent).toBe('Error: Request failed with status code 503');
  });
});
