// The devices page with a large inventory in headless Chromium against the
// real control program on loopback: time from the start of the navigation
// until the first page of the table is on screen (heading with the count and
// all rows of the first page rendered, then a frame), over several loads,
// with the part of it spent after the device list and the tree arrived; and
// the time a search takes to narrow the table.
//
//   node bench/devices-page.mjs [DEVICES] [RUNS]     (default 10000 and 7)
import { randomUUID } from 'node:crypto';
import { missingPrerequisites, seedSession, startStack } from '../e2e/harness.mjs';

const total = Number(process.argv[2] || 10000);
const runs = Number(process.argv[3] || 7);
const skip = missingPrerequisites();
if (skip) {
  console.error(`devices-page: ${skip}`);
  process.exit(2);
}

const stack = await startStack('bench-devices');
try {
  const now = Math.floor(Date.now() / 1000);
  const access = stack.accessToken({ user_id: randomUUID(), tenant_id: stack.tenantId, role: 'admin', typ: 'access', sub: 'bench', iat: now, exp: now + 7200 });
  const post = async (path, body) => {
    const res = await stack.call('POST', `/api/v2${path}`, { token: access, body });
    if (res.status >= 300) throw new Error(`${path}: ${res.status} ${JSON.stringify(res.body)}`);
    return res.body;
  };

  const sites = [];
  for (let i = 0; i < 20; i++) {
    const site = await post('/groups', { name: `Site ${i}`, parent_id: null });
    sites.push(site.id, (await post('/groups', { name: `Site ${i} floor`, parent_id: site.id })).id);
  }
  const types = ['router', 'switch', 'server', 'firewall', 'ap', 'other'];
  const seeded = Date.now();
  let next = 0;
  const worker = async () => {
    while (next < total) {
      const i = next++;
      await post('/devices', {
        name: `device-${String(i).padStart(5, '0')}`,
        address: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
        device_type: types[i % types.length],
        group_id: i % 10 === 0 ? null : sites[i % sites.length],
      });
    }
  };
  await Promise.all(Array.from({ length: 32 }, worker));
  console.log(`seeded ${total} devices in ${sites.length} groups in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);

  const firstPage = [];
  const afterAnswers = [];
  const search = [];
  for (let i = 0; i < runs; i++) {
    const page = await stack.newPage();
    await seedSession(page, { access });
    await page.addInitScript((count) => {
      const done = () => requestAnimationFrame(() => setTimeout(() => (window.__shownAt = performance.now()), 0));
      const ready = () =>
        [...document.querySelectorAll('h2')].some((h) => h.textContent === `All devices · ${count}`) &&
        document.querySelectorAll('.devices-main tbody tr').length === 15;
      new MutationObserver((_, obs) => {
        if (ready()) {
          obs.disconnect();
          done();
        }
      }).observe(document, { childList: true, subtree: true, characterData: true });
    }, total);
    await page.goto('/devices');
    await page.waitForFunction(() => window.__shownAt !== undefined, null, { timeout: 120_000 });
    const [shownAt, answeredAt] = await page.evaluate(() => [
      window.__shownAt,
      Math.max(
        ...performance
          .getEntriesByType('resource')
          .filter((e) => /\/api\/v2\/(devices|tree)$/.test(e.name))
          .map((e) => e.responseEnd),
      ),
    ]);
    firstPage.push(shownAt);
    afterAnswers.push(shownAt - answeredAt);

    // A search that leaves ten rows: typed at once, timed to the narrowed table.
    const took = await page.evaluate(async () => {
      const input = document.querySelector('input[type=search]');
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const start = performance.now();
      setter.call(input, 'device-0999');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((resolve) => {
        const check = () =>
          [...document.querySelectorAll('h2')].some((h) => h.textContent === 'All devices · 10') ? resolve() : requestAnimationFrame(check);
        check();
      });
      return performance.now() - start;
    });
    search.push(took);
    await page.context().close();
  }

  const report = (label, times) => {
    times.sort((a, b) => a - b);
    const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
    console.log(
      `${label} over ${times.length} loads: median ${pick(0.5).toFixed(0)} ms, p90 ${pick(0.9).toFixed(0)} ms, ` +
        `min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms`,
    );
  };
  report(`devices page, first page of ${total} devices`, firstPage);
  report('  of which after the last answer (device list and tree)', afterAnswers);
  report('search narrowing the table', search);
} finally {
  await stack.stop();
}
