// The farm's status page in Debian's Chromium: the real farm program over
// stand-in control servers (Node HTTP servers on loopback), one screenshot
// kept in the artefact folder.
//
// Environment: BC_FARM_BINARY (the built farm program), BC_DASHBOARD_DIR
// (the dashboard folder, whose npm packages bring playwright-core and whose
// browser harness has the Chromium settings), BC_E2E_ARTIFACTS.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, openSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';
import { skipOrFail } from '../../../dashboard/e2e/peers.mjs';

const missing = ['BC_FARM_BINARY', 'BC_DASHBOARD_DIR'].filter((v) => !process.env[v]);
const skip = skipOrFail(missing.length ? `not set: ${missing.join(', ')}` : '');
const artifacts = process.env.BC_E2E_ARTIFACTS || join(process.cwd(), 'e2e-artifacts');
const TENANT = '1f3a0000-0000-4000-8000-0000000000aa';

// A stand-in control server: answers from `routes` (path -> [status, body]).
function fakeControl(routes) {
  const srv = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const [status, body] = routes[path] || [404, { error: 'not found' }];
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}
const urlOf = (srv) => `http://127.0.0.1:${srv.address().port}`;

describe('farm status page in the browser', { skip }, () => {
  let chromium, CHROMIUM, CHROMIUM_ARGS, freePort;
  let browser, farm, base, config;
  const servers = [];
  // The failing servers' devices route; flipped to answer [] later.
  const failing = { '/health': [200, { status: 'ok' }], '/api/devices': [500, { error: 'boom' }], '/api/alerts': [200, []] };

  before(async () => {
    const dash = process.env.BC_DASHBOARD_DIR;
    ({ chromium } = createRequire(join(dash, 'package.json'))('playwright-core'));
    ({ CHROMIUM, CHROMIUM_ARGS, freePort } = await import(pathToFileURL(join(dash, 'e2e', 'harness.mjs')).href));
    mkdirSync(artifacts, { recursive: true });

    const a = await fakeControl({
      '/health': [200, { status: 'ok' }],
      '/api/devices': [200, [
        { id: 'd1', name: '<b>core</b> router', address: '10.0.0.1', status: 'up', device_type: 'router' },
        { id: 'd2', name: 'no-status', address: '10.0.0.2' },
      ]],
      '/api/alerts': [200, [
        { id: 'a1', severity: 'critical', message: '<img src=x onerror="window.pwned=1">CPU high', status: 'active', triggered_at: '2026-01-02T10:00:00Z' },
        { id: 'a2', message: 'no severity', status: 'active', triggered_at: '2026-01-01T10:00:00Z' },
      ]],
    });
    const b = await fakeControl(failing);
    const c = await fakeControl(failing);
    servers.push(a, b, c);

    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    config = join(tmpdir(), `farm-page-${process.pid}.json`);
    writeFileSync(config, JSON.stringify({
      nodes: [
        { id: 'ctl-a', name: 'Control A', url: urlOf(a) },
        { id: 'ctl-b', name: 'Control B', url: urlOf(b) },
        { id: 'ctl-c', name: 'Control C', url: urlOf(c) },
        { id: 'ctl-gone', name: 'Gone', url: 'http://127.0.0.1:9' },
      ],
    }));
    const log = openSync(join(artifacts, 'farm-page-farm.log'), 'w');
    farm = spawn(process.env.BC_FARM_BINARY, ['-config', config, '-addr', `127.0.0.1:${port}`],
      { env: { PATH: process.env.PATH }, stdio: ['ignore', log, log] });
    for (let i = 0; ; i++) {
      try {
        if ((await fetch(`${base}/farm/health`)).ok) break;
      } catch {
        // Not listening yet.
      }
      if (farm.exitCode !== null || i > 600) throw new Error('the farm did not start');
      await new Promise((r) => setTimeout(r, 100));
    }
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    if (farm && farm.exitCode === null) farm.kill('SIGKILL');
    for (const s of servers) s.close();
    if (config) rmSync(config, { force: true });
  });

  async function newPage() {
    const context = await browser.newContext({ baseURL: base, viewport: { width: 1280, height: 900 } });
    await context.route('**/*', (route) =>
      new URL(route.request().url()).origin === base ? route.continue() : route.abort('blockedbyclient'));
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (err) => page.errors.push(err.message));
    return page;
  }
  const rows = (page, id) => page.locator(`#${id} tr`);

  it('shows nodes, merged devices and alerts, with every answer text escaped', async () => {
    const page = await newPage();
    await page.goto(`/?tenant_id=${TENANT}`);
    await page.locator('#nodes tr', { hasText: 'Control A' }).waitFor();
    await page.locator('#devices tr', { hasText: 'no-status' }).waitFor();
    assert.equal(await page.title(), 'Brindlecot Farm');

    // Nodes: three healthy, one offline with a red dot; URLs are links.
    assert.equal(await rows(page, 'nodes').count(), 4);
    const gone = page.locator('#nodes tr', { hasText: 'Gone' });
    assert.match(await gone.innerText(), /Offline/);
    assert.equal(await gone.locator('.dot.red').count(), 1);
    assert.equal(await page.locator('#nodes tr', { hasText: 'Control A' }).locator('.dot.green').count(), 1);
    assert.equal(await page.locator('#nodes a').first().getAttribute('target'), '_blank');
    assert.match(await page.locator('#updated').innerText(), /^Updated /);

    // Devices: markup in a name stays text; no status gives "unknown".
    const router = page.locator('#devices tr', { hasText: 'core' });
    assert.match(await router.innerText(), /<b>core<\/b> router/);
    assert.equal(await page.locator('#devices b').count(), 0);
    assert.equal(await router.locator('td').nth(4).innerText(), 'ctl-a');
    assert.equal(await page.locator('#devices tr', { hasText: 'no-status' }).locator('.badge.unknown').innerText(), 'UNKNOWN');

    // Two servers failed: two banners.
    const banners = page.locator('#errors .banner');
    assert.equal(await banners.count(), 2);
    assert.match(await banners.first().innerText(), /^ctl-[bc]: HTTP 500 from http:\/\/127\.0\.0\.1:\d+\/api\/devices$/);

    // Alerts newest first, the message shown literally.
    assert.equal(await rows(page, 'alerts').count(), 2);
    const first = rows(page, 'alerts').first();
    assert.equal(await first.locator('.badge.critical').count(), 1);
    assert.match(await first.innerText(), /<img src=x onerror="window\.pwned=1">CPU high/);
    assert.equal(await page.locator('#alerts img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await rows(page, 'alerts').nth(1).locator('.badge.info').count(), 1);

    await page.screenshot({ path: join(artifacts, 'farm-status-page.png'), fullPage: true });

    // The failing servers recover: Refresh clears the banners.
    failing['/api/devices'] = [200, []];
    await page.getByRole('button', { name: 'Refresh' }).click();
    await banners.first().waitFor({ state: 'detached' });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('draws a node never checked grey and links only web addresses', async () => {
    const page = await newPage();
    await page.route('**/api/farm/nodes', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ nodes: [
        { node: { id: 'new', name: 'New', url: 'javascript:alert(1)' }, healthy: false, latency_ms: 0, last_check: '0001-01-01T00:00:00Z', error: 'not yet checked' },
      ] }),
    }));
    await page.goto('/');
    const row = page.locator('#nodes tr', { hasText: 'New' });
    await row.waitFor();
    assert.equal(await row.locator('.dot.grey').count(), 1);
    assert.equal(await row.locator('a').count(), 0);
    assert.equal(await row.locator('td').nth(5).innerText(), '\u2014');
    // Without a tenant the lists stay empty and the reason is shown.
    assert.match(await page.locator('#errors').innerText(), /tenant not named/);
    assert.match(await rows(page, 'alerts').first().innerText(), /No active alerts/);
    await page.context().close();
  });

  it('answers 404 for asset paths and the page for any other', async () => {
    const ico = await fetch(`${base}/favicon.ico`);
    assert.equal(ico.status, 404);
    assert.equal((await ico.text()).trim(), '404 page not found');
    const other = await fetch(`${base}/some/page`);
    assert.equal(other.status, 200);
    assert.match(await other.text(), /<title>Brindlecot Farm<\/title>/);
  });
});
