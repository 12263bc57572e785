import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { devicesApi } from '../api/endpoints.js';
import { TOKEN_KEY } from '../api/session.js';
import { endApp, renderAt, resetApp, serveRoutes } from '../test/app.jsx';
import { tokenAt } from '../test/fakes.js';
// Loaded with the test file, not inside the first test: the lazy route
// would otherwise transform the page and its charts within a test's wait.
import './DevicesPage.jsx';

vi.mock('../live/feed.js', () => ({ createLiveFeed: () => ({ start() {}, stop() {} }) }));

const tree = [
  { id: 'a', parent_id: null, name: 'Client A', location: 'Denver DC', latitude: 39.7, longitude: -104.9, device_count: 1, status: 'up', children: [
    { id: 'a1', parent_id: 'a', name: 'Office', device_count: 1, status: 'down', children: [] },
  ] },
  { id: 'b', parent_id: null, name: 'Client B', device_count: 1, status: 'up', children: [] },
];
const devices = [
  { id: 'd1', name: 'core-sw', address: '10.0.0.1', device_type: 'switch', group_id: 'a', status: 'up' },
  { id: 'd2', name: 'printer', address: '10.0.1.9', group_id: 'a1', status: 'down' },
  { id: 'd3', name: 'edge', address: '192.0.2.1', group_id: 'b', status: 'up' },
  { id: 'd4', name: 'spare', address: '10.9.9.9', group_id: null, status: 'unknown' },
];

let server;
function serve(extra = {}, list = devices) {
  server = serveRoutes({
    'GET /api/v2/config': [200, { captcha: { enabled: false } }],
    'GET /api/v2/notification-log': [200, []],
    'GET /api/v2/devices': [200, list],
    'GET /api/v2/tree': [200, tree],
    ...extra,
  });
}

beforeEach(() => {
  resetApp();
  localStorage.setItem(TOKEN_KEY, tokenAt(Date.now()));
});
afterEach(endApp);

const calls = (method) => server.calls.filter((c) => c.method === method).map((c) => [c.path, c.body]);
const table = () => screen.getByRole('table');
const rowNames = () => within(table()).queryAllByRole('link').map((a) => a.textContent);
const dialog = () => screen.getByRole('dialog');

describe('devices page', () => {
  it('opens on the group of its address with the whole subtree', async () => {
    serve();
    renderAt('/devices?group=a');
    expect(await screen.findByRole('heading', { name: 'Client A · 2' })).toBeTruthy();
    expect(rowNames()).toEqual(['core-sw', 'printer']);
    // The root shows the worst device status.
    const root = screen.getByRole('button', { name: /All devices/ });
    expect(within(root).getByRole('img').getAttribute('aria-label')).toBe('down');
    fireEvent.click(root);
    expect(await screen.findByRole('heading', { name: 'All devices · 4' })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'down' } });
    expect(rowNames()).toEqual(['printer']);
  });

  it('shows why the list did not load', async () => {
    serve({ 'GET /api/v2/devices': [500, { error: 'boom' }] });
    renderAt('/devices');
    expect((await screen.findByText(/^Error:/)).textContent).toBe('Error: Request failed with status code 500');
  });

  it('invites to the setup with no devices at all', async () => {
    serve({}, []);
    renderAt('/devices');
    const link = await screen.findByRole('link', { name: 'guided setup' });
    expect(link.getAttribute('href')).toBe('/setup');
  });

  it('moves an edited device only when its group changed', async () => {
    for (const [group, moves] of [
      ['b', [['/api/v2/groups/assign', { group_id: 'b', device_ids: ['d1'] }]]],
      ['a', []],
      ['', [['/api/v2/groups/assign', { group_id: null, device_ids: ['d1'] }]]],
    ]) {
      serve({ 'PUT /api/v2/devices/d1': [200, {}], 'POST /api/v2/groups/assign': [200, {}] });
      const view = renderAt('/devices');
      fireEvent.click(await screen.findByRole('button', { name: 'Edit core-sw' }));
      fireEvent.change(within(dialog()).getByLabelText('Group / site'), { target: { value: group } });
      fireEvent.click(within(dialog()).getByRole('button', { name: 'Save Changes' }));
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      expect(calls('PUT')).toEqual([['/api/v2/devices/d1', { name: 'core-sw', address: '10.0.0.1', device_type: 'switch' }]]);
      expect(calls('POST'), group).toEqual(moves);
      view.unmount();
    }
  });

  it('clears a group location when label and coordinates are emptied', async () => {
    serve({ 'PUT /api/v2/groups/a': [200, {}] });
    renderAt('/devices?group=a');
    fireEvent.click(await screen.findByRole('button', { name: 'Rename' }));
    const form = within(dialog());
    fireEvent.change(form.getByLabelText('Latitude'), { target: { value: 'north' } });
    fireEvent.click(form.getByRole('button', { name: 'Save' }));
    expect(form.getByRole('alert').textContent).toBe('Latitude and longitude must be numbers (decimal degrees).');
    for (const label of ['Location label (optional)', 'Latitude', 'Longitude']) fireEvent.change(form.getByLabelText(label), { target: { value: '' } });
    fireEvent.click(form.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(calls('PUT').length).toBe(1));
    expect(calls('PUT')[0]).toEqual(['/api/v2/groups/a', { name: 'Client A', location: '', latitude: null, longitude: null, clear_location: true }]);
  });

  it('does not offer a group, or one below it, as its own new parent', async () => {
    serve();
    renderAt('/devices?group=a');
    fireEvent.click(await screen.findByRole('button', { name: 'Move' }));
    const options = within(dialog()).getAllByRole('option').map((o) => o.textContent.trim());
    expect(options).toEqual(['Root / ungrouped', 'Client B']);
  });

  it('stops a bulk delete at the first failure and keeps what is left selected', async () => {
    serve({
      'DELETE /api/v2/devices/d1': [200, {}],
      'DELETE /api/v2/devices/d2': [409, { error: 'device is referenced' }],
    });
    renderAt('/devices?group=a');
    fireEvent.click(await screen.findByRole('checkbox', { name: 'Select all devices in this view' }));
    expect(screen.getByText('2 selected')).toBeTruthy();
    fireEvent.click(within(screen.getByRole('region', { name: 'Selection' })).getByRole('button', { name: 'Delete' }));
    expect(within(dialog()).getByText('Delete 2 selected device(s)? This cannot be undone.')).toBeTruthy();
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Delete' }));
    expect((await within(dialog()).findByRole('alert')).textContent).toBe('device is referenced');
    expect(calls('DELETE').map(([p]) => p)).toEqual(['/api/v2/devices/d1', '/api/v2/devices/d2']);
    await waitFor(() => expect(screen.getByText('1 selected')).toBeTruthy());
  });
});

describe('device list requests', () => {
  it('share one answer while a request is under way, and ask again after it', async () => {
    serve();
    const [a, b] = await Promise.all([devicesApi.list(), devicesApi.list()]);
    expect(a).toBe(b);
    expect(calls('GET').filter(([p]) => p === '/api/v2/devices').length).toBe(1);
    await devicesApi.list();
    expect(calls('GET').filter(([p]) => p === '/api/v2/devices').length).toBe(2);
  });
});
