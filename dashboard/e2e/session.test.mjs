// Signing in and out, token renewal, role-aware navigation and the
// forgotten-password mail in Chromium, against the control program's own
// identity routes and the SMTP sink.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startSmtpSink, until } from './fixtures.mjs';
import { missingPrerequisites, seedSession, startStack } from './harness.mjs';

const skip = missingPrerequisites() || false;
const PASSWORD = 'correct horse';

describe('sessions in the browser', { skip, timeout: 300_000 }, () => {
  let stack;
  let sink;
  let admin; // { id, access, refresh }

  before(async () => {
    sink = await startSmtpSink();
    // Self-registration stays open after the first (admin) account, so the
    // tests can make a viewer too. Reset mails go to the sink and link back
    // to this server.
    stack = await startStack('session', (base) => ({
      BRINDLECOT_INVITE_ONLY: 'false',
      BRINDLECOT_SMTP_HOST: '127.0.0.1',
      BRINDLECOT_SMTP_PORT: sink.port,
      BRINDLECOT_SMTP_FROM: 'noreply@brindlecot.test',
      BRINDLECOT_PUBLIC_URL: base,
    }));
    for (const username of ['ada', 'vic']) {
      const r = await stack.call('POST', '/api/v2/auth/register', {
        body: { tenant_id: 'default', username, email: `${username}@example.com`, password: PASSWORD, 'cf-turnstile-response': '' },
      });
      assert.equal(r.status, 201, JSON.stringify(r.body));
    }
    const login = await stack.call('POST', '/api/v2/auth/login', {
      body: { tenant_id: 'default', username: 'ada', password: PASSWORD },
    });
    assert.equal(login.status, 200, JSON.stringify(login.body));
    const me = await stack.call('GET', '/api/v2/auth/me', { token: login.body.access_token });
    assert.equal(me.body.role, 'admin');
    admin = { id: me.body.id, access: login.body.access_token, refresh: login.body.refresh_token };
  });

  after(async () => {
    await stack?.stop();
    sink?.stop();
  });

  // Calls of the page to the API, as "METHOD /path status".
  function recordCalls(page) {
    const calls = [];
    page.on('response', (res) => {
      const u = new URL(res.url());
      if (u.pathname.startsWith('/api/')) calls.push(`${res.request().method()} ${u.pathname} ${res.status()}`);
    });
    return calls;
  }

  const nav = (page) => page.getByRole('navigation', { name: 'Main' });

  async function navLabels(page) {
    return (await nav(page).getByRole('link').allInnerTexts()).map((t) => t.trim());
  }

  async function signInThroughPage(page, username, password = PASSWORD) {
    await page.goto('/login');
    await page.getByLabel('Username').fill(username);
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
  }

  function claims(token) {
    return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
  }

  it('signs in, shows the frame for the role, and signs out', async () => {
    const page = await stack.newPage();
    await signInThroughPage(page, 'ada');
    await page.waitForURL('**/dashboard');
    await nav(page).getByRole('link', { name: 'Users' }).waitFor();
    await page.getByRole('img', { name: 'Live' }).waitFor();
    assert.equal(await page.title(), 'Brindlecot - Dashboard');
    assert.ok(await page.getByText('ada', { exact: true }).isVisible());
    const stored = await page.evaluate(() => [localStorage.getItem('brindlecot_token'), localStorage.getItem('brindlecot_refresh_token')]);
    assert.equal(claims(stored[0]).typ, 'access');
    assert.equal(claims(stored[1]).typ, 'refresh');
    assert.ok((await page.context().cookies()).some((c) => c.name === 'brindlecot_token' && c.httpOnly));
    await stack.shot(page, 'dashboard-admin');

    await page.getByRole('button', { name: 'Logout' }).click();
    await page.waitForURL('**/login');
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem('brindlecot_token'), localStorage.getItem('brindlecot_refresh_token')]),
      [null, null],
    );
    assert.ok(!(await page.context().cookies()).some((c) => c.name === 'brindlecot_token' && c.value));
    await page.goto('/dashboard');
    await page.waitForURL('**/login');
    await stack.shot(page, 'signed-out');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows a wrong password on the sign-in page without a reload', async () => {
    const page = await stack.newPage();
    let loads = 0;
    page.on('load', () => (loads += 1));
    await signInThroughPage(page, 'ada', 'wrong password');
    await page.getByRole('alert').filter({ hasText: 'invalid credentials' }).waitFor();
    assert.equal(loads, 1);
    assert.equal(new URL(page.url()).pathname, '/login');
    await stack.shot(page, 'login-wrong-password');
    await page.context().close();
  });

  it('after a forced 401 renews the token once and repeats the call', async () => {
    const page = await stack.newPage();
    const calls = recordCalls(page);
    // A token the server refuses (bad signature) that the browser still
    // thinks good for hours.
    const now = Math.floor(Date.now() / 1000);
    const forged = `${admin.access.split('.')[0]}.${Buffer.from(
      JSON.stringify({ ...claims(admin.access), iat: now, exp: now + 36_000 }),
    ).toString('base64url')}.AAAA`;
    await seedSession(page, { access: forged, refresh: admin.refresh });
    await page.goto('/dashboard');
    await page.getByRole('img', { name: 'Live' }).waitFor();
    await waitUntil(() => calls.includes('GET /api/v2/devices 200'));
    assert.deepEqual(
      calls.filter((c) => c.includes('/devices') || c.includes('/refresh')),
      ['GET /api/v2/devices 401', 'POST /api/v2/auth/refresh 200', 'GET /api/v2/devices 200'],
    );
    const token = await page.evaluate(() => localStorage.getItem('brindlecot_token'));
    assert.notEqual(token, forged);
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    await stack.shot(page, 'forced-401-renewed');
    await page.context().close();
  });

  it('after a forced 401 whose renewal is refused, signs out to the sign-in page', async () => {
    const page = await stack.newPage();
    const calls = recordCalls(page);
    await seedSession(page, { access: 'not.a.token', refresh: 'not-a-refresh-token' });
    await page.goto('/dashboard');
    await page.waitForURL('**/login');
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    assert.ok(calls.includes('POST /api/v2/auth/refresh 401'), calls.join('\n'));
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem('brindlecot_token'), localStorage.getItem('brindlecot_refresh_token')]),
      [null, null],
    );
    await stack.shot(page, 'forced-401-signed-out');
    await page.context().close();
  });

  it('renews a short-lived token before it expires and keeps working after', async () => {
    const page = await stack.newPage();
    const calls = recordCalls(page);
    // An access token of 6 seconds: the browser renews it 1.5 s before its
    // expiry, with the refresh token of a real sign-in.
    const now = Math.floor(Date.now() / 1000);
    const short = stack.accessToken({ ...claims(admin.access), iat: now, exp: now + 6 });
    await seedSession(page, { access: short, refresh: admin.refresh });
    await page.goto('/dashboard');
    await page.getByRole('img', { name: 'Live' }).waitFor();
    const renewed = await page.waitForResponse((r) => r.url().endsWith('/api/v2/auth/refresh'), { timeout: 120_000 });
    assert.equal(renewed.status(), 200);
    const fresh = await page.evaluate(() => localStorage.getItem('brindlecot_token'));
    assert.notEqual(fresh, short);
    assert.ok(claims(fresh).exp > now + 6);

    // Past the first token's expiry the frame loads again with the new one.
    await waitUntil(() => Date.now() > (now + 7) * 1000);
    await page.reload();
    await page.getByRole('img', { name: 'Live' }).waitFor();
    await waitUntil(() => calls.filter((c) => c === 'GET /api/v2/devices 200').length === 2);
    assert.ok(!calls.some((c) => c.endsWith(' 401')), calls.join('\n'));
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    await page.context().close();
  });

  it('offers a viewer only the pages whose calls a viewer may make', async () => {
    const page = await stack.newPage();
    await signInThroughPage(page, 'vic');
    await page.waitForURL('**/dashboard');
    await nav(page).getByRole('link', { name: 'Dashboard' }).waitFor();
    assert.deepEqual(await navLabels(page), ['Dashboard', 'Devices', 'Maps', 'Alerts', 'Maintenance', 'Reports', 'Settings']);
    await stack.shot(page, 'dashboard-viewer');
    for (const path of ['/users', '/notifications', '/discovery']) {
      await page.goto(path);
      await page.waitForURL('**/dashboard');
    }
    await page.context().close();
  });

  it('creates an account through the registration page', async () => {
    const page = await stack.newPage();
    await page.goto('/register');
    await page.getByLabel('Username').fill('reg');
    await page.getByLabel('Email').fill('reg@example.com');
    await page.getByLabel('Password').fill('12345');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('alert').filter({ hasText: 'Password must be at least 6 characters.' }).waitFor();
    await stack.shot(page, 'register-refused');
    await page.getByLabel('Password').fill('123456');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.waitForURL('**/dashboard');
    await page.getByText('reg', { exact: true }).waitFor();
    await stack.shot(page, 'registered');
    await page.context().close();
  });

  it('mails a reset link from the forgotten-password page that sets a password which signs in', async (t) => {
    const r = await stack.call('POST', '/api/v2/auth/register', {
      body: { tenant_id: 'default', username: 'fay', email: 'fay@example.com', password: PASSWORD, 'cf-turnstile-response': '' },
    });
    assert.equal(r.status, 201, JSON.stringify(r.body));
    const page = await stack.newPage();
    const calls = recordCalls(page);
    await page.goto('/login');
    await page.getByRole('link', { name: 'Forgot password?' }).click();
    await page.waitForURL('**/forgot-password');
    await page.getByLabel('Email address').fill('fay@example.com');
    const asked = page.waitForRequest((req) => req.url().endsWith('/api/v2/auth/forgot-password'));
    await page.getByRole('button', { name: 'Send reset link' }).click();
    await page.getByText("If that email is registered, you'll receive a reset link shortly.").waitFor();
    // The page names the tenant as the sign-in pages do.
    assert.equal((await asked).postDataJSON().tenant_id, 'default');
    await stack.shot(page, 'forgot-password-sent');

    // The mail goes out after the answer.
    const [mail] = await until(() => {
      const mails = sink.mails().filter((m) => m.to.includes('fay@example.com'));
      return mails.length && mails;
    }, t.signal);
    const link = mail.data.match(/http:\/\/127\.0\.0\.1:\d+\/reset-password\/[0-9a-f]{64}/)?.[0];
    assert.ok(link?.startsWith(`${stack.base}/reset-password/`), mail.data);

    await page.goto(link);
    await page.getByLabel('New password', { exact: true }).fill('fresh password');
    await page.getByLabel('Confirm new password').fill('fresh password');
    await stack.shot(page, 'reset-password');
    await page.getByRole('button', { name: 'Set new password' }).click();
    await page.waitForURL('**/login');
    await page.getByText('Password updated — you can now sign in.').waitFor();
    await stack.shot(page, 'reset-done');

    await page.getByLabel('Username').fill('fay');
    await page.getByLabel('Password').fill('fresh password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL('**/dashboard');
    await page.getByText('fay', { exact: true }).waitFor();
    assert.ok(calls.includes('POST /api/v2/auth/reset-password 200'), calls.join('\n'));
    const old = await stack.call('POST', '/api/v2/auth/login', { body: { tenant_id: 'default', username: 'fay', password: PASSWORD } });
    assert.equal(old.status, 401);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

async function waitUntil(cond) {
  while (!cond()) await new Promise((r) => setTimeout(r, 50));
}
