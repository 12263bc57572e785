// First load of the sign-in page in headless Chromium against the real
// control program on loopback: the script and style it fetches (raw and
// gzipped) and its time to interactive over several cold loads.
//
// Time to interactive of one load: from the start of the navigation until
// the sign-in form is on the page and the main thread has come back to run a
// task (a frame and a zero-delay task after the form appeared).
//
//   node bench/first-load.mjs [RUNS]     (default 15)
import { gzipSync } from 'node:zlib';
import { missingPrerequisites, startStack } from '../e2e/harness.mjs';

const runs = Number(process.argv[2] || 15);
const skip = missingPrerequisites();
if (skip) {
  console.error(`first-load: ${skip}`);
  process.exit(2);
}

const stack = await startStack('bench');
try {
  const sizes = new Map();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const page = await stack.newPage();
    await page.addInitScript(() => {
      const done = () =>
        requestAnimationFrame(() =>
          setTimeout(() => {
            window.__interactiveAt = performance.now();
          }, 0),
        );
      const ready = () => document.querySelector('button[type=submit]:not([disabled])');
      new MutationObserver((_, obs) => {
        if (ready()) {
          obs.disconnect();
          done();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    if (i === 0) {
      page.on('response', async (res) => {
        const type = res.request().resourceType();
        if (type !== 'script' && type !== 'stylesheet') return;
        const body = await res.body();
        sizes.set(new URL(res.url()).pathname, { raw: body.length, gz: gzipSync(body, { level: 9 }).length });
      });
    }
    await page.goto('/login');
    await page.waitForFunction(() => window.__interactiveAt !== undefined);
    times.push(await page.evaluate(() => window.__interactiveAt));
    await page.context().close();
  }

  let raw = 0;
  let gz = 0;
  console.log('first load of /login: script and style');
  for (const [path, s] of [...sizes].sort()) {
    raw += s.raw;
    gz += s.gz;
    console.log(`  ${path.padEnd(44)} ${(s.raw / 1024).toFixed(1).padStart(7)} KB  gzip ${(s.gz / 1024).toFixed(1).padStart(6)} KB`);
  }
  console.log(`  ${'total'.padEnd(44)} ${(raw / 1024).toFixed(1).padStart(7)} KB  gzip ${(gz / 1024).toFixed(1).padStart(6)} KB`);
  times.sort((a, b) => a - b);
  const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(
    `time to interactive of /login over ${runs} cold loads: median ${pick(0.5).toFixed(0)} ms, ` +
      `p90 ${pick(0.9).toFixed(0)} ms, min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms`,
  );
} finally {
  await stack.stop();
}
