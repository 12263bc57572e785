// The dashboard page with its default widgets while 1,000 sensors report
// once a second, in headless Chromium against the real control program: the
// main thread's long tasks (over 50 ms) during a 30-second trace.
//
// Everything is real: the points go to the control server's HTTP ingest, 100
// every 100 ms, and reach the page as the websocket's "metric" messages; the
// bench counts the messages that arrived (the server drops what a client's
// full queue cannot take).
//
//   node bench/live-dashboard.mjs [SENSORS] [SECONDS]     (default 1000 30)
import { adminToken, hasAlertRoutes, stubAlertRoutes } from '../e2e/fixtures.mjs';
import { missingPrerequisites, seedSession, startStack } from '../e2e/harness.mjs';

const sensorCount = Number(process.argv[2] || 1000);
const seconds = Number(process.argv[3] || 30);
const skip = missingPrerequisites();
if (skip) {
  console.error(`live-dashboard: ${skip}`);
  process.exit(2);
}

const stack = await startStack('bench-live');
try {
  const token = adminToken(stack);
  const call = async (method, path, body) => {
    const r = await stack.call(method, path, { token, body });
    if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const sensors = [];
  const perDevice = 10;
  for (let d = 0; d * perDevice < sensorCount; d++) {
    const dev = await call('POST', '/api/v2/devices', { name: `host-${d}`, address: `10.${Math.floor(d / 250)}.${d % 250}.1` });
    const batch = [];
    for (let s = 0; s < perDevice && sensors.length + batch.length < sensorCount; s++) {
      batch.push(call('POST', `/api/v2/devices/${dev.id}/sensors`, { name: `check-${s}`, sensor_type: 'ping', interval: '60s', config: {} }));
    }
    for (const r of await Promise.all(batch)) sensors.push(r.id);
  }

  const page = await stack.newPage();
  if (!(await hasAlertRoutes(stack, token))) await stubAlertRoutes(page.context(), []);
  await seedSession(page, { access: token });
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, ms: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
  let received = 0;
  page.on('websocket', (ws) => ws.on('framereceived', () => (received += 1)));
  await page.goto('/dashboard');
  await page.getByRole('heading', { name: 'Device Status' }).waitFor();
  await page.getByRole('img', { name: 'Live' }).waitFor();
  await page.waitForTimeout(1000);
  const traceStart = await page.evaluate(() => performance.now());

  let sent = 0;
  const chunk = Math.ceil(sensorCount / 10);
  const started = Date.now();
  const posts = [];
  for (let tick = 0; tick < seconds * 10; tick++) {
    const second = Math.floor(tick / 10);
    const from = (tick % 10) * chunk;
    const time = new Date().toISOString();
    const rows = sensors.slice(from, from + chunk).map((id, n) => ({ sensor_id: id, channel: 'value', value: (second * 7 + n) % 100, status: 'ok', time }));
    sent += rows.length;
    posts.push(
      stack.call('POST', '/api/metrics', {
        body: rows,
        headers: { 'X-Control-Secret': stack.secrets.CONTROL_SECRET, 'X-Tenant-ID': stack.tenantId },
      }),
    );
    const next = started + (tick + 1) * 100;
    await new Promise((r) => setTimeout(r, Math.max(0, next - Date.now())));
  }
  const answers = await Promise.all(posts);
  const refused = answers.filter((a) => a.status !== 202).length;
  const feedSeconds = (Date.now() - started) / 1000;
  // The page works off what it has received, then answers.
  const probe = Date.now();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const settleMs = Date.now() - probe;

  const { tasks, stored } = await page.evaluate((t0) => {
    const tasks = window.__longTasks.filter((e) => e.start >= t0).map((e) => e.ms);
    return { tasks, stored: document.querySelectorAll('[data-widget]').length };
  }, traceStart);
  const sorted = [...tasks].sort((a, b) => a - b);
  const max = sorted.length ? sorted[sorted.length - 1] : 0;
  const total = tasks.reduce((a, b) => a + b, 0);
  console.log(`dashboard with ${stored} widgets, ${sensors.length} sensors at 1 Hz for ${seconds} s`);
  console.log(`  points posted: ${sent} in ${feedSeconds.toFixed(1)} s (${refused} posts refused); messages received: ${received}`);
  console.log(`  long tasks (>50 ms): ${tasks.length}, longest ${max.toFixed(0)} ms, ${total.toFixed(0)} ms in all`);
  console.log(`  answer after the last message: ${settleMs} ms`);
  console.log(`  goal: no long task over 200 ms: ${max <= 200 ? 'met' : 'NOT met'}`);
  if (page.errors.length) console.log(`  page errors: ${page.errors.join('; ')}`);
  await page.context().close();
} finally {
  await stack.stop();
}
