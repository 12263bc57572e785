// The workflow pages in Chromium against the real control program and local
// peers: a discovery of loopback addresses adopted from the page, channels
// tested against a webhook receiver and the SMTP sink of the e-mail sender
// tests, an escalation policy, a maintenance window, report downloads in
// every format (the PDF's first page drawn by pdftoppm), and user
// administration.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startSmtpSink, until } from './fixtures.mjs';
import { artifacts, missingPrerequisites, seedSession, startStack } from './harness.mjs';

const skip = missingPrerequisites() || false;
const PASSWORD = 'correct horse';
// The browser's zone: local times in the forms differ from UTC.
const ZONE = 'America/New_York';

// Records every request made to it and answers 200.
async function startReceiver() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, requests, close: () => new Promise((r) => server.close(r)) };
}

// A datetime-local text of `ms` in ZONE.
function zoneLocal(ms) {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat('en-CA', { timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
      .formatToParts(new Date(ms))
      .map((p) => [p.type, p.value]),
  );
  return `${parts.year}-${parts.month}-${parts.day}T${parts.hour}:${parts.minute}`;
}

describe('workflow pages in the browser', { skip, timeout: 600_000 }, () => {
  let stack;
  let token;
  let page;
  let receiver;
  let sink;

  const api = async (method, path, body, status) => {
    const r = await stack.call(method, `/api/v2${path}`, { token, body });
    if (status) assert.equal(r.status, status, `${method} ${path}: ${JSON.stringify(r.body)}`);
    return r;
  };

  before(async () => {
    receiver = await startReceiver();
    sink = await startSmtpSink();
    stack = await startStack('workflows', { BRINDLECOT_DISCOVERY_ALLOW_LOCAL: 'true' });
    const reg = await stack.call('POST', '/api/v2/auth/register', {
      body: { tenant_id: 'default', username: 'ada', email: 'ada@example.com', password: PASSWORD, 'cf-turnstile-response': '' },
    });
    assert.equal(reg.status, 201, JSON.stringify(reg.body));
    // Signed in through the page: the report downloads need its cookie.
    page = await stack.newPage({ timezoneId: ZONE });
    await page.goto('/login');
    await page.getByLabel('Username').fill('ada');
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL('**/dashboard');
    token = await page.evaluate(() => localStorage.getItem('brindlecot_token'));
  });

  after(async () => {
    await stack?.stop();
    await receiver?.close();
    sink?.stop();
  });

  it('scans loopback addresses and adopts one found device with monitors', { skip: process.getuid?.() !== 0 && 'the echo needs raw sockets (root)' }, async () => {
    // The page fills the field with the server's subnet guess when that
    // arrives and the field is still empty; typing only after it has
    // arrived keeps the guess from landing in the middle of the text.
    const suggestion = page.waitForResponse((r) => r.url().endsWith('/api/v2/discovery/suggest-subnet'));
    await page.goto('/discovery');
    const { cidr } = await (await suggestion).json().catch(() => ({}));
    if (cidr) await page.getByText(`Guessed ${cidr}`).waitFor();
    await page.getByLabel('Network (CIDR)').fill('127.77.0.0/30');
    await page.getByRole('button', { name: 'Start Scan' }).click();
    await page.getByText('Scanning 127.77.0.0/30…').waitFor();
    await page.getByRole('heading', { name: 'Found 2 devices' }).waitFor({ timeout: 120_000 });
    await page.getByLabel('Select 127.77.0.2').check();
    await stack.shot(page, 'discovery-found');
    await page.getByRole('button', { name: 'Adopt Selected (1)' }).click();
    await page.getByText('Created 1 device', { exact: true }).waitFor();
    await page.getByRole('heading', { name: 'Found 2 devices' }).waitFor();

    const devices = (await api('GET', '/devices', undefined, 200)).body;
    const adopted = devices.find((d) => d.address === '127.77.0.2');
    assert.ok(adopted, JSON.stringify(devices));
    const sensors = (await api('GET', `/devices/${adopted.id}/sensors`, undefined, 200)).body;
    assert.ok(sensors.some((s) => s.sensor_type === 'ping'), JSON.stringify(sensors));
    assert.ok(!devices.some((d) => d.address === '127.77.0.1'));
    assert.deepEqual(page.errors, []);
  });

  it('adds a webhook and an e-mail channel, tests both, and shows only masked secrets', async () => {
    const secretPath = '/hook/t0ps3cr3t';
    await page.goto('/notifications');
    await page.getByText('No notification channels configured. Add one to get started.').waitFor();

    const add = async (name, type, fill) => {
      await page.getByRole('button', { name: 'Add Channel' }).click();
      const dialog = page.getByRole('dialog', { name: 'Add Notification Channel' });
      await dialog.getByLabel('Name', { exact: true }).fill(name);
      await dialog.getByLabel('Channel Type').selectOption(type);
      await fill(dialog);
      await dialog.getByRole('button', { name: 'Add Channel' }).click();
      await dialog.waitFor({ state: 'detached' });
    };
    await add('Receiver', 'webhook', (d) => d.getByLabel('URL').fill(`http://127.0.0.1:${receiver.port}${secretPath}`));
    await add('Ops mail', 'email', async (d) => {
      await d.getByLabel('Mail provider').selectOption('smtp');
      await d.getByLabel('SMTP host').fill('127.0.0.1');
      await d.getByLabel('Port').fill(sink.port);
      await d.getByLabel('From').fill('brindlecot@example.com');
      await d.getByLabel('To').fill('ops@example.com');
    });

    const hook = page.locator('li.channel-card', { hasText: 'Webhook' });
    await hook.getByText(`POST http://127.0.0.1:${receiver.port}/********`).waitFor();
    const mail = page.locator('li.channel-card', { hasText: 'Email' });
    await mail.getByText(`brindlecot@example.com → ops@example.com via 127.0.0.1:${sink.port}`).waitFor();
    assert.ok(!(await page.content()).includes('t0ps3cr3t'), 'the webhook address shows masked');
    await stack.shot(page, 'notifications-channels');

    await hook.getByRole('button', { name: 'Test' }).click();
    await page.getByText('Test notification sent!').waitFor();
    await page.getByRole('button', { name: 'Dismiss notice' }).click();
    assert.equal(receiver.requests.length, 1);
    assert.equal(receiver.requests[0].url, secretPath);
    await mail.getByRole('button', { name: 'Test' }).click();
    await page.getByText('Test notification sent!').waitFor();
    const mails = sink.mails();
    assert.equal(mails.length, 1);
    assert.deepEqual(mails[0].to, ['ops@example.com']);

    // Gating saved from the dialog keeps the stored (masked) address.
    await hook.getByRole('button', { name: 'Edit gating & scope' }).click();
    const dialog = page.getByRole('dialog', { name: /Edit Gating & Scope/ });
    await dialog.getByLabel('Minimum severity').selectOption('error');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await hook.getByText('errors+ · All sites').waitFor();
    await hook.getByRole('button', { name: 'Test' }).click();
    await page.getByText('Test notification sent!').waitFor();
    assert.equal(receiver.requests.at(-1).url, secretPath);
    assert.deepEqual(page.errors, []);
  });

  it('builds an escalation policy and makes it the default', async () => {
    const channel = (await api('POST', '/notifications', { channel_type: 'webhook', config: { url: `http://127.0.0.1:${receiver.port}/esc` }, enabled: true }, 201)).body.id;
    await page.goto('/escalations');
    await page.getByText('No escalation policies yet').waitFor();
    await page.getByRole('button', { name: 'New Policy' }).click();
    const dialog = page.getByRole('dialog', { name: 'New Escalation Policy' });
    await dialog.getByLabel('Name').fill('Night shift');
    await dialog.getByRole('button', { name: 'Add Step' }).click();
    const steps = dialog.locator('li.step');
    for (let i = 0; i < 2; i++) await steps.nth(i).locator(`input[type=checkbox]`).first().check();
    await dialog.getByLabel('Repeat last step until acknowledged').check();
    await stack.shot(page, 'escalation-editor');
    await dialog.getByRole('button', { name: 'Save Policy' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('2 steps · escalates over 30 min').waitFor();
    await page.getByLabel('Tenant default').selectOption({ label: 'Night shift' });
    await page.getByText('Default escalation policy updated.').waitFor();

    const [policy] = (await api('GET', '/escalation-policies', undefined, 200)).body;
    assert.deepEqual(
      { name: policy.name, steps: policy.steps, repeat_last: policy.repeat_last },
      { name: 'Night shift', steps: [{ after_minutes: 15, channel_ids: [channel] }, { after_minutes: 30, channel_ids: [channel] }], repeat_last: true },
    );
    assert.equal((await api('GET', '/escalation-default', undefined, 200)).body.policy_id, policy.id);
    await stack.shot(page, 'escalations');
    assert.deepEqual(page.errors, []);

    // An operator edits the policy without the admin-only channel list: the
    // step offers the channel it names, and no call is refused.
    await api('POST', '/users', { username: 'opal', email: 'opal@example.com', password: PASSWORD, role: 'operator' }, 201);
    const login = await stack.call('POST', '/api/v2/auth/login', { body: { tenant_id: 'default', username: 'opal', password: PASSWORD } });
    assert.equal(login.status, 200, JSON.stringify(login.body));
    const operator = await stack.newPage();
    await seedSession(operator, { access: login.body.access_token, refresh: login.body.refresh_token });
    const refused = [];
    operator.on('response', (r) => r.status() >= 400 && refused.push(`${r.status()} ${r.url()}`));
    await operator.goto('/escalations');
    await operator.getByRole('button', { name: 'Edit' }).click();
    const edit = operator.getByRole('dialog', { name: 'Edit Policy — Night shift' });
    await edit.getByLabel(`Channel ${channel.slice(0, 8)}`).first().waitFor();
    await edit.getByRole('button', { name: 'Add Step' }).click();
    await edit.locator('li.step').nth(2).getByRole('checkbox').check();
    await edit.getByRole('button', { name: 'Save Policy' }).click();
    await operator.getByText('3 steps · escalates over 45 min').waitFor();
    await stack.shot(operator, 'escalations-operator');
    assert.deepEqual(refused, []);
    assert.deepEqual(operator.errors, []);
    await operator.context().close();
  });

  it('schedules a maintenance window in the browser zone and shows it in force', async () => {
    const device = (await api('POST', '/devices', { name: 'db-1', address: '10.20.0.1' }, 201)).body.id;
    // Whole minutes: the form takes no seconds.
    const start = Math.floor(Date.now() / 60_000) * 60_000 - 60_000;
    const end = start + 2 * 3600_000;
    await page.goto('/maintenance');
    await page.getByText('No maintenance windows scheduled.').waitFor();
    await page.getByRole('button', { name: 'Create Window' }).click();
    await page.getByLabel('Name').fill('DB upgrade');
    await page.getByLabel('Device (optional)').selectOption({ label: 'db-1' });
    await page.getByLabel('Starts At').fill(zoneLocal(start));
    await page.getByLabel('Ends At').fill(zoneLocal(start));
    await page.getByRole('button', { name: 'Create', exact: true }).click();
    await page.getByText('End time must be after start time.').waitFor();
    await page.getByLabel('Ends At').fill(zoneLocal(end));
    await page.getByRole('button', { name: 'Create', exact: true }).click();
    const card = page.locator('li.window-card', { hasText: 'DB upgrade' });
    await card.getByText('ACTIVE').waitFor();
    await card.getByText('Device: db-1').waitFor();
    await stack.shot(page, 'maintenance');

    const [w] = (await api('GET', '/maintenance', undefined, 200)).body;
    assert.equal(w.device_id, device);
    assert.equal(Date.parse(w.starts_at), start);
    assert.equal(Date.parse(w.ends_at), end);
    assert.deepEqual(page.errors, []);
  });

  it('downloads the SLA report in each format with the sign-in cookie', async (t) => {
    const edge = (await api('POST', '/devices', { name: 'edge-9', address: '10.20.0.9' }, 201)).body.id;
    await api('POST', `/devices/${edge}/sensors`, { name: 'edge ping', sensor_type: 'ping', interval: '60s', config: {} }, 201);
    const context = page.context();
    // The download opens in a tab of its own, which the browser closes once
    // it sees an attachment; the answers to its request are kept here.
    const answers = [];
    const onResponse = (r) => new URL(r.url()).pathname === '/api/v2/reports/sla' && answers.push(r);
    context.on('response', onResponse);
    await page.goto('/reports');
    await page.getByRole('option', { name: 'edge-9' }).waitFor({ state: 'attached' });
    const sla = page.locator('section.panel', { hasText: 'SLA Report' });
    const from = Math.floor(Date.now() / 60_000) * 60_000 - 7 * 86400_000;
    const to = from + 7 * 86400_000;
    await sla.getByLabel('Device').selectOption({ label: 'edge-9' });
    await sla.getByLabel('From').fill(zoneLocal(from));
    await sla.getByLabel('To').fill(zoneLocal(to));

    const files = {};
    for (const [i, format] of ['pdf', 'csv', 'html'].entries()) {
      await sla.getByRole('button', { name: format.toUpperCase(), exact: true }).click();
      const answer = await until(() => answers[i], t.signal);
      const url = new URL(answer.url());
      assert.equal(answer.status(), 200, `${format}: ${answer.status()}`);
      assert.match(answer.headers()['content-disposition'], new RegExp(`^attachment; filename="sla-.*\\.${format}"$`));
      assert.equal(url.searchParams.get('format'), format);
      assert.equal(Date.parse(url.searchParams.get('from')), from);
      assert.equal(Date.parse(url.searchParams.get('to')), to);
      // The same link fetched with the context's cookies gives the file.
      const again = await context.request.get(url.toString());
      assert.equal(again.status(), 200);
      files[format] = join(artifacts, `workflows-sla.${format}`);
      writeFileSync(files[format], await again.body());
    }
    context.off('response', onResponse);
    assert.match(readFileSync(files.pdf, 'latin1'), /^%PDF-/);
    assert.match(readFileSync(files.csv, 'utf8'), /^edge ping,/m);
    assert.match(readFileSync(files.html, 'utf8'), /<html/i);
    // The first page, drawn: a picture for the reviewer and proof that the
    // file is a PDF a reader opens.
    const png = join(artifacts, 'workflows-sla-page1');
    execFileSync('pdftoppm', ['-png', '-r', '60', '-f', '1', '-l', '1', '-singlefile', files.pdf, png]);
    assert.ok(statSync(`${png}.png`).size > 1000);

    const history = await page.evaluate(() => JSON.parse(localStorage.getItem('brindlecot_report_history')));
    assert.equal(history.length, 3);
    assert.equal(await page.getByRole('row', { name: /edge-9/ }).count(), 3);
    await stack.shot(page, 'reports');
    assert.deepEqual(page.errors, []);
  });

  it('adds a user and changes the role', async () => {
    await page.goto('/users');
    await page.getByRole('cell', { name: 'ada', exact: true }).waitFor();
    await page.getByRole('button', { name: 'Add User' }).click();
    await page.getByLabel('Username').fill('jdoe');
    await page.getByLabel('Email').fill('jdoe@example.com');
    await page.getByLabel('Password').fill('s3cret-pass');
    await page.getByLabel('Role', { exact: true }).selectOption('operator');
    await page.getByRole('button', { name: 'Create', exact: true }).click();
    const row = page.getByRole('row', { name: /jdoe/ });
    await row.getByText('operator', { exact: true }).waitFor();
    await row.getByLabel('Role of jdoe').selectOption('viewer');
    await row.getByText('viewer', { exact: true }).waitFor();
    await stack.shot(page, 'users');

    const users = (await api('GET', '/users', undefined, 200)).body.users;
    assert.equal(users.find((u) => u.username === 'jdoe').role, 'viewer');
    // The new user signs in with the password given on the page.
    const login = await stack.call('POST', '/api/v2/auth/login', { body: { tenant_id: 'default', username: 'jdoe', password: 's3cret-pass' } });
    assert.equal(login.status, 200, JSON.stringify(login.body));
    assert.deepEqual(page.errors, []);
  });
});
