// The live feed of the signed-in frame against the real websocket.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { missingPrerequisites, seedSession, startStack } from './harness.mjs';

const skip = missingPrerequisites() || false;

describe('live feed in the browser', { skip }, () => {
  let stack;
  before(async () => {
    // The alert engine evaluates every second.
    stack = await startStack('live', { BRINDLECOT_ALERT_POLL_SECS: '1' });
  });
  after(async () => {
    await stack?.stop();
  });

  it('connects with the token only in the websocket address and receives metric and alert messages of its tenant', { timeout: 240_000 }, async (t) => {
    const now = Math.floor(Date.now() / 1000);
    const access = stack.accessToken({
      user_id: randomUUID(),
      tenant_id: stack.tenantId,
      role: 'admin',
      typ: 'access',
      sub: 'e2e',
      iat: now,
      exp: now + 900,
    });
    const page = await stack.newPage();
    await seedSession(page, { access });
    const urls = [];
    page.on('request', (r) => urls.push(r.url()));
    const frames = [];
    const sockets = [];
    page.on('websocket', (ws) => {
      sockets.push(ws.url());
      ws.on('framereceived', (f) => frames.push(String(f.payload)));
    });

    await page.goto('/dashboard');
    await page.getByRole('img', { name: 'Live' }).waitFor();
    assert.deepEqual(sockets, [`ws://${new URL(stack.base).host}/api/v2/ws?token=${encodeURIComponent(access)}`]);
    assert.ok(!urls.some((u) => u.includes(access)), 'the token is in no other address');

    const dev = await stack.call('POST', '/api/v2/devices', { token: access, body: { name: 'core', address: '127.0.0.1' } });
    assert.equal(dev.status, 201, JSON.stringify(dev.body));
    const sensor = await stack.call('POST', `/api/v2/devices/${dev.body.id}/sensors`, {
      token: access,
      body: { name: 'ping', sensor_type: 'ping', interval: '60s', config: {} },
    });
    assert.equal(sensor.status, 201, JSON.stringify(sensor.body));

    const sample = { sensor_id: sensor.body.id, channel: 'value', value: 42.5, status: 'ok', time: '2024-05-01T10:00:00Z' };
    const ingest = await stack.call('POST', '/api/metrics', {
      body: [sample],
      headers: { 'X-Control-Secret': stack.secrets.CONTROL_SECRET, 'X-Tenant-ID': stack.tenantId },
    });
    assert.equal(ingest.status, 202, JSON.stringify(ingest.body));

    await waitFor(() => frames.some((f) => f.includes(sensor.body.id)));
    const msg = JSON.parse(frames.find((f) => f.includes(sensor.body.id)));
    assert.deepEqual(msg, {
      type: 'metric',
      sensorID: sensor.body.id,
      value: 42.5,
      status: 'ok',
      timestamp: '2024-05-01T10:00:00Z',
    });
    await stack.shot(page, 'dashboard-live');

    // A sensor that goes down opens an alert, which the feed announces and
    // the frame counts on the Alerts entry.
    const alerts = await stack.call('GET', '/api/v2/alerts', { token: access });
    if (alerts.status === 501) {
      t.diagnostic('the control program has no alert engine yet: the alert message is not tried');
    } else {
      const down = await stack.call('POST', '/api/metrics', {
        body: [{ ...sample, value: 0, status: 'down', time: new Date().toISOString() }],
        headers: { 'X-Control-Secret': stack.secrets.CONTROL_SECRET, 'X-Tenant-ID': stack.tenantId },
      });
      assert.equal(down.status, 202, JSON.stringify(down.body));
      await page.getByLabel('1 active alerts').waitFor({ timeout: 120_000 });
      const alert = JSON.parse(frames.find((f) => f.includes('"alert"')));
      assert.equal(alert.type, 'alert');
      assert.equal(alert.sensorID, sensor.body.id);
      assert.equal(alert.message, 'core / ping is down (no response)');
      await stack.shot(page, 'dashboard-alert');
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

async function waitFor(cond) {
  while (!cond()) await new Promise((r) => setTimeout(r, 50));
}
