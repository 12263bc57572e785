// The alerts, monitor, dashboard and maps pages in the browser against the
// real control program: its alert engine opens the alert and its live feed
// announces it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { adminToken, makeUser, startTileServer } from './fixtures.mjs';
import { missingPrerequisites, seedSession, startStack } from './harness.mjs';

const skip = missingPrerequisites() || false;
const MARKUP = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

// Where an element ends up once the grid's move transition is over.
async function settledBox(locator) {
  let last = await locator.boundingBox();
  for (;;) {
    await locator.page().waitForTimeout(100);
    const box = await locator.boundingBox();
    if (box.x === last.x && box.y === last.y) return box;
    last = box;
  }
}

describe('alerts, dashboard and maps pages', { skip, timeout: 600_000 }, () => {
  let stack;
  let tiles;
  let token;

  before(async () => {
    tiles = await startTileServer();
    stack = await startStack('pages', { BRINDLECOT_ALERT_POLL_SECS: '1', BRINDLECOT_MAP_TILE_URL: tiles.template });
    // A real user: acknowledging records who did it.
    token = adminToken(stack, makeUser(stack, 'ada'));
  });
  after(async () => {
    await stack?.stop();
    await tiles?.close();
  });

  async function api(method, path, body, status) {
    const r = await stack.call(method, path, { token, body });
    assert.equal(r.status, status, `${method} ${path}: ${JSON.stringify(r.body)}`);
    return r.body;
  }

  // A page of a fresh context, signed in.
  async function signedInPage() {
    const page = await stack.newPage();
    await seedSession(page, { access: token });
    return page;
  }

  it('shows a new alert on the alerts and monitor pages without a reload, and acknowledges and resolves it there', async () => {
    const device = await api('POST', '/api/v2/devices', { name: 'core', address: '10.9.0.1' }, 201);
    const sensor = await api('POST', `/api/v2/devices/${device.id}/sensors`, { name: 'ping', sensor_type: 'ping', interval: '60s', config: {} }, 201);
    const page = await signedInPage();
    await page.goto('/alerts');
    await page.getByText('No alerts match this view.').waitFor();

    const monitor = await page.context().newPage();
    monitor.errors = [];
    monitor.on('pageerror', (err) => monitor.errors.push(err.message));
    await monitor.clock.install();
    await monitor.goto('/monitor');
    await monitor.getByText('Nothing firing right now.').waitFor();
    assert.equal(await monitor.getByTestId('monitor-state').textContent(), 'All systems go');

    // The engine opens the alert from a failing sample and announces it.
    const down = await stack.call('POST', '/api/metrics', {
      body: [{ sensor_id: sensor.id, channel: 'value', value: 0, status: 'down', time: new Date().toISOString() }],
      headers: { 'X-Control-Secret': stack.secrets.CONTROL_SECRET, 'X-Tenant-ID': stack.tenantId },
    });
    assert.equal(down.status, 202, JSON.stringify(down.body));
    const row = page.getByRole('row', { name: /core \/ ping/ });
    await row.waitFor({ timeout: 120_000 });
    assert.match(await row.textContent(), /active/);
    await stack.shot(page, 'alerts-new');

    // The monitor finds it on its next refresh.
    await monitor.clock.fastForward(15_000);
    await monitor.getByRole('link', { name: /is down/ }).waitFor();
    assert.equal(await monitor.getByTestId('monitor-state').textContent(), 'Attention');
    await stack.shot(monitor, 'monitor-firing');

    await row.getByRole('button', { name: 'Acknowledge' }).click();
    await page.getByRole('row', { name: /core \/ ping.*acknowledged/ }).waitFor();
    await page.getByRole('tab', { name: /Acknowledged/ }).click();
    assert.equal(new URL(page.url()).search, '?status=acknowledged');
    await page.getByText('core / ping is down').click();
    const panel = page.getByRole('dialog', { name: 'Alert Detail' });
    await panel.waitFor();
    await stack.shot(page, 'alerts-detail');
    await panel.getByRole('button', { name: 'Resolve' }).click();
    await panel.waitFor({ state: 'detached' });
    await page.getByText('No alerts match this view.').waitFor();
    assert.equal(new URL(page.url()).search, '?status=acknowledged');

    await monitor.clock.fastForward(15_000);
    await monitor.getByText('Nothing firing right now.').waitFor();
    assert.equal(await monitor.getByTestId('monitor-state').textContent(), 'All systems go');
    assert.deepEqual([...page.errors, ...monitor.errors], []);
    await page.context().close();
  });

  it('adds, moves and removes widgets and keeps the arrangement across reloads', async () => {
    const page = await signedInPage();
    await page.goto('/dashboard');
    await page.getByRole('heading', { name: 'Status Summary' }).waitFor();
    await page.getByRole('button', { name: 'Widgets' }).click();
    await page.getByRole('button', { name: 'Gauge', pressed: false }).click();
    const gauge = page.locator('[data-widget="gauge"]');
    await gauge.waitFor();

    // Drag the gauge by its title bar to the right-hand side.
    const handle = gauge.locator('.widget-title');
    await handle.scrollIntoViewIfNeeded();
    const from = await handle.boundingBox();
    await page.mouse.move(from.x + 20, from.y + 10);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + 20 + i * 60, from.y + 10 - i * 5);
    await page.mouse.up();
    const stored = async () => JSON.parse(await page.evaluate(() => localStorage.getItem('brindlecot_dashboard_layout')));
    await page.waitForFunction(() => {
      const l = JSON.parse(localStorage.getItem('brindlecot_dashboard_layout') || '[]');
      return l.some((e) => e.i === 'gauge' && e.x > 0);
    });
    const moved = (await stored()).find((e) => e.i === 'gauge');
    const before = await settledBox(gauge);
    await stack.shot(page, 'dashboard-moved');

    await page.getByRole('button', { name: 'Remove Sensor Chart widget' }).click();
    await page.reload();
    await gauge.waitFor();
    assert.equal(await page.locator('[data-widget="chart"]').count(), 0);
    // (Removing the chart may let the grid move the gauge up; its column stays.)
    assert.equal((await stored()).find((e) => e.i === 'gauge').x, moved.x);
    const after = await settledBox(gauge);
    assert.ok(Math.abs(after.x - before.x) < 2, `gauge kept its column: ${before.x} then ${after.x}`);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('brindlecot_dashboard_widgets'))), ['status', 'alerts', 'devices', 'gauge']);
    await stack.shot(page, 'dashboard-reloaded');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('draws the devices as a graph and the sites on a map of loopback tiles, names as text', async () => {
    const ids = [];
    for (const [name, address] of [
      [MARKUP, '10.0.1.1'],
      ['edge-2', '10.0.1.2'],
      ['edge-3', '10.0.1.3'],
      ['far', '10.0.2.1'],
    ]) {
      ids.push((await api('POST', '/api/v2/devices', { name, address }, 201)).id);
    }
    const site = await api('POST', '/api/v2/groups', { name: `Lisbon ${MARKUP}`, latitude: 38.72, longitude: -9.14 }, 201);
    await api('POST', '/api/v2/groups', { name: 'Nowhere', latitude: 1.5 }, 201);
    await api('POST', '/api/v2/groups/assign', { group_id: site.id, device_ids: ids.slice(0, 2) }, 200);

    const page = await signedInPage();
    await page.context().route(`${tiles.origin}/**`, (route) => route.continue());
    const outside = [];
    page.on('request', (r) => {
      const o = new URL(r.url()).origin;
      // (The web-font style sheet of the index page is blocked by the harness.)
      if (![stack.base, tiles.origin, 'https://fonts.googleapis.com'].includes(o) && !r.url().startsWith('data:')) outside.push(r.url());
    });
    await page.goto('/maps');
    const graph = page.getByTestId('topology');
    await graph.getByText(MARKUP, { exact: true }).waitFor();
    assert.ok((await graph.locator('.react-flow__node').count()) >= 4);
    await graph.getByText('inferred from subnet (10.0.1.0/24)').waitFor();
    await stack.shot(page, 'maps-topology');

    await page.getByRole('tab', { name: 'Geo' }).click();
    const pin = page.locator('path.leaflet-interactive');
    await pin.first().waitFor();
    assert.equal(await pin.count(), 1, 'the group without a longitude has no pin');
    await page.waitForFunction(() => [...document.querySelectorAll('img.leaflet-tile')].some((i) => i.complete && i.naturalWidth > 0));
    assert.ok(tiles.requests.length > 0, 'tiles came from the loopback server');
    await pin.first().click();
    const popup = page.locator('.leaflet-popup-content');
    await popup.waitFor();
    assert.equal(await popup.locator('.pin-name').textContent(), `Lisbon ${MARKUP}`);
    assert.equal(await popup.locator('img, b').count(), 0, 'the name is text, not markup');
    assert.match(await popup.textContent(), /Status: \w+ · 2 devices/);
    assert.equal(await popup.getByRole('link', { name: 'View devices →' }).getAttribute('href'), `/devices?group=${site.id}`);
    await stack.shot(page, 'maps-geo');

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(outside, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
