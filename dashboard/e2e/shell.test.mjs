// The served dashboard in Chromium: the sign-in guard, the service worker and
// the web manifest.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { missingPrerequisites, startStack } from './harness.mjs';

const skip = missingPrerequisites() || false;

describe('dashboard shell in the browser', { skip }, () => {
  let stack;
  before(async () => {
    stack = await startStack('shell');
  });
  after(async () => {
    await stack?.stop();
  });

  it('sends a signed-out browser from any signed-in page to the sign-in page', async () => {
    const page = await stack.newPage();
    for (const path of ['/dashboard', '/monitor', '/devices/1234', '/']) {
      await page.goto(path);
      await page.getByRole('heading', { name: 'Sign in' }).waitFor();
      assert.equal(new URL(page.url()).pathname, '/login', path);
      assert.equal(await page.title(), 'Brindlecot - Sign in');
    }
    await stack.shot(page, 'login');
    await page.goto('/no/such/page');
    await page.getByText('Page not found').waitFor();
    await stack.shot(page, 'not-found');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('registers the service worker for the whole site and serves a valid manifest', async () => {
    const page = await stack.newPage();
    await page.goto('/login');
    const reg = await page.evaluate(async () => {
      const r = await navigator.serviceWorker.ready;
      return { scope: r.scope, script: r.active?.scriptURL };
    });
    assert.equal(reg.scope, `${stack.base}/`);
    assert.equal(reg.script, `${stack.base}/sw.js`);

    // Chromium's own reading of the manifest linked from the page.
    const cdp = await page.context().newCDPSession(page);
    const got = await cdp.send('Page.getAppManifest');
    assert.equal(got.url, `${stack.base}/manifest.webmanifest`);
    assert.deepEqual(got.errors, []);
    const m = JSON.parse(got.data);
    assert.deepEqual(
      { name: m.name, short_name: m.short_name, start_url: m.start_url, scope: m.scope, display: m.display },
      { name: 'Brindlecot', short_name: 'Brindlecot', start_url: '/', scope: '/', display: 'standalone' },
    );
    // Each icon is served, a PNG of the size the manifest names.
    for (const icon of m.icons) {
      const res = await page.request.get(icon.src);
      assert.equal(res.status(), 200, icon.src);
      assert.equal(res.headers()['content-type'], 'image/png', icon.src);
      const png = await res.body();
      const [w, h] = [png.readUInt32BE(16), png.readUInt32BE(20)];
      assert.equal(`${w}x${h}`, icon.sizes, icon.src);
    }
    await page.context().close();
  });
});
