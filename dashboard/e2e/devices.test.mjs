// The inventory pages against the real control program: a few hundred
// devices in groups, a device and its sensors added through the browser,
// the agent's check list of what the dialog wrote, moves between groups and
// live values on the device page.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { missingPrerequisites, seedSession, startStack } from './harness.mjs';

const skip = missingPrerequisites() || false;

// What each hand-configured sensor is given in the dialog and what the
// agent's plugin must then find in its check list: flat parameters, or for
// the record plugins the whole record.
const HAND_SENSORS = [
  {
    plugin: /^SNMP/,
    name: 'sysName',
    fields: [['Community', 'private'], ['OID', '1.3.6.1.2.1.1.5.0']],
    params: { community: 'private', oid: '1.3.6.1.2.1.1.5.0' },
  },
  {
    plugin: /^HTTP \/ HTTPS/,
    name: 'health page',
    fields: [['URL', 'http://127.0.0.1:9/health'], ['Expected Status', '204'], ['Content Match (optional)', 'ok']],
    params: { url: 'http://127.0.0.1:9/health', expected_status: '204', content_match: 'ok' },
  },
  { plugin: /^TCP Port/, name: 'ssh port', fields: [['Port', '22']], params: { port: '22' } },
  {
    plugin: /^DNS Record/,
    name: 'mx record',
    fields: [['Record Type', 'MX'], ['Expected Value (optional)', 'mail.example.test']],
    params: { record_type: 'MX', expected_value: 'mail.example.test' },
  },
  {
    plugin: /^SSH Command/,
    name: 'open files',
    fields: [['Username', 'monitor'], ['Password (or leave blank for key)', 'pa55'], ['Command', 'cat /proc/sys/fs/file-nr']],
    params: { username: 'monitor', password: 'pa55', script: 'cat /proc/sys/fs/file-nr', command: 'script' },
  },
  {
    plugin: /^WinRM/,
    name: 'spooler',
    fields: [['Username', 'Administrator'], ['Password', 'w1n'], ['Query Type', 'service'], ['Target (optional)', 'Spooler']],
    params: { username: 'Administrator', password: 'w1n', command: 'service', target: 'Spooler' },
  },
  {
    plugin: /^Exec Script/,
    name: 'disk script',
    fields: [['Command', '/opt/checks/disk.sh'], ['Timeout (seconds, optional)', '20']],
    record: { command: '/opt/checks/disk.sh', timeout_seconds: 20 },
  },
  {
    plugin: /^HTTP JSON/,
    name: 'queue depth',
    fields: [['URL', 'http://127.0.0.1:9/stats'], ['Channel name 1', 'depth'], ['JSONPath 1', '$.queue.depth'], ['Unit 1', 'jobs']],
    record: { url: 'http://127.0.0.1:9/stats', method: 'GET', channels: [{ name: 'depth', path: '$.queue.depth', unit: 'jobs' }] },
  },
  {
    plugin: /^Prometheus Scrape/,
    name: 'node load',
    fields: [['Metrics URL', 'http://127.0.0.1:9/metrics'], ['Channel name 1', 'load'], ['Prometheus metric name 1', 'node_load1']],
    record: { url: 'http://127.0.0.1:9/metrics', metrics: [{ name: 'load', prom_name: 'node_load1' }] },
  },
];

describe('inventory pages in the browser', { skip }, () => {
  let stack;
  let access;
  let page;
  const groups = {};
  const api = async (method, path, body) => {
    const res = await stack.call(method, `/api/v2${path}`, { token: access, body });
    assert.ok(res.status < 300, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
    return res.body;
  };
  const machine = (method, path, body) =>
    stack.call(method, path, { body, headers: { 'X-Control-Secret': stack.secrets.CONTROL_SECRET, 'X-Tenant-ID': stack.tenantId } });
  const deviceByName = async (name) => (await api('GET', '/devices')).find((d) => d.name === name);

  before(async () => {
    stack = await startStack('devices');
    const now = Math.floor(Date.now() / 1000);
    access = stack.accessToken({ user_id: randomUUID(), tenant_id: stack.tenantId, role: 'admin', typ: 'access', sub: 'e2e', iat: now, exp: now + 3600 });

    // Three sites, one with two subgroups; 300 devices spread over them and
    // a few without a group.
    for (const name of ['North', 'South', 'West']) groups[name] = (await api('POST', '/groups', { name, parent_id: null })).id;
    for (const name of ['North Lab', 'North Office']) groups[name] = (await api('POST', '/groups', { name, parent_id: groups.North })).id;
    const homes = [groups.North, groups['North Lab'], groups['North Office'], groups.South, groups.West, null];
    const types = ['router', 'switch', 'server', 'firewall', 'ap'];
    const jobs = Array.from({ length: 300 }, (_, i) => () =>
      api('POST', '/devices', {
        name: `dev-${String(i).padStart(3, '0')}`,
        address: `10.${Math.floor(i / 250)}.${i % 250}.1`,
        device_type: types[i % types.length],
        group_id: homes[i % homes.length],
      }),
    );
    await inBatches(jobs, 16);
    // Sensors of several types with samples on a few devices.
    const some = (await api('GET', '/devices')).slice(0, 6);
    for (const [i, d] of some.entries()) {
      const s = await api('POST', `/devices/${d.id}/sensors`, {
        name: 'probe',
        sensor_type: ['ping', 'tcp', 'http'][i % 3],
        interval: '60s',
        config: { params: i % 3 === 1 ? { port: '443' } : {} },
      });
      const res = await machine('POST', '/api/metrics', [
        { sensor_id: s.id, channel: 'value', value: 10 + i, status: i === 0 ? 'down' : 'ok', time: new Date().toISOString() },
      ]);
      assert.equal(res.status, 202, JSON.stringify(res.body));
    }

    page = await stack.newPage();
    await seedSession(page, { access });
  });
  after(async () => {
    if (page) assert.deepEqual(page.errors, []);
    await page?.context().close();
    await stack?.stop();
  });

  it('lists the inventory by group and adds a device into the selected group', { timeout: 120_000 }, async () => {
    await page.goto('/devices');
    await page.getByRole('heading', { name: 'All devices · 300' }).waitFor();
    assert.equal(await page.locator('tbody tr').count(), 15);
    await stack.shot(page, 'devices');

    // North holds its own devices and those of both subgroups.
    await page.getByRole('button', { name: /North \(\d+\)$/ }).click();
    await page.getByRole('heading', { name: 'North · 150' }).waitFor();
    assert.match(page.url(), new RegExp(`group=${groups.North}`));

    await page.getByRole('button', { name: 'Add Device' }).click();
    const form = page.getByRole('dialog');
    await form.getByLabel('Name', { exact: true }).fill('e2e-web');
    await form.getByLabel('Address', { exact: true }).fill('127.0.0.1');
    await form.getByLabel('Type', { exact: true }).selectOption('server');
    assert.equal(await form.getByLabel('Group / site').inputValue(), groups.North);
    await form.getByRole('button', { name: 'Add Device' }).click();
    await page.getByRole('heading', { name: 'North · 151' }).waitFor();
    const made = await deviceByName('e2e-web');
    assert.equal(made.group_id, groups.North);
    assert.equal(made.device_type, 'server');

    // The same address again is refused inside the form.
    await page.getByRole('button', { name: 'Add Device' }).click();
    await form.getByLabel('Name', { exact: true }).fill('twin');
    await form.getByLabel('Address', { exact: true }).fill('127.0.0.1');
    await form.getByRole('button', { name: 'Add Device' }).click();
    await form.getByText('a device with this address already exists').waitFor();
    await page.keyboard.press('Escape');
    await form.waitFor({ state: 'detached' });
  });

  it('moves selected devices to another group', { timeout: 120_000 }, async () => {
    await page.getByRole('button', { name: /All devices$/ }).click();
    await page.getByLabel('Search devices').fill('dev-01');
    await page.getByRole('heading', { name: 'All devices · 10' }).waitFor();
    await page.getByLabel('Select all devices in this view').check();
    await page.getByText('10 selected').waitFor();
    await page.getByRole('region', { name: 'Selection' }).getByRole('button', { name: 'Move to group' }).click();
    const dialog = page.getByRole('dialog', { name: 'Move 10 devices' });
    await dialog.getByLabel('Destination').selectOption(groups['North Lab']);
    await stack.shot(page, 'devices-move');
    await dialog.getByRole('button', { name: 'Move' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByText('10 selected').count(), 0);
    const moved = (await api('GET', '/devices')).filter((d) => d.name.startsWith('dev-01'));
    assert.equal(moved.length, 10);
    assert.ok(moved.every((d) => d.group_id === groups['North Lab']), JSON.stringify(moved.map((d) => d.group_id)));

    // A group moves under another; its devices follow it in the tree.
    await page.getByLabel('Search devices').fill('');
    await page.getByRole('button', { name: /West \(\d+\)$/ }).click();
    await page.getByRole('button', { name: 'Move', exact: true }).click();
    const move = page.getByRole('dialog', { name: 'Move "West"' });
    await move.getByLabel('Destination').selectOption(groups.South);
    await move.getByRole('button', { name: 'Move' }).click();
    await move.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: /South \(\d+\)$/ }).click();
    const south = (await api('GET', '/devices')).filter((d) => d.group_id === groups.South || d.group_id === groups.West);
    await page.getByRole('heading', { name: `South · ${south.length}` }).waitFor();
  });

  it('adds a bundle with its default rules and one sensor of each plugin as the agent reads it', { timeout: 240_000 }, async () => {
    const bundle = {
      card: /^Windows server/,
      count: 5,
      fields: [['Username', 'svc-monitor'], ['Password', 'bundle-secret']],
      probe: 'Disk C: used',
      plugin: 'winrm',
      params: { command: 'disk', target: 'C:', username: 'svc-monitor', password: 'bundle-secret' },
    };
    const device = await deviceByName('e2e-web');
    await page.goto(`/devices/${device.id}`);
    await page.getByRole('heading', { name: 'e2e-web' }).waitFor();
    await page.getByText('No sensors yet. Click "Add Sensor" to add one.').waitFor();

    const dialog = page.getByRole('dialog');
    await page.getByRole('button', { name: 'Add Sensor' }).click();
    await page.getByText('What is this device?').waitFor();
    await stack.shot(page, 'add-sensor');
    await dialog.getByRole('button', { name: bundle.card }).click();
    for (const [label, value] of bundle.fields) await dialog.getByLabel(label, { exact: true }).fill(value);
    await stack.shot(page, 'add-sensor-bundle');
    await dialog.getByRole('button', { name: `Create ${bundle.count} sensors` }).click();
    await closes(dialog);
    await page.getByRole('cell', { name: bundle.probe, exact: true }).waitFor();
    const cpu = page.getByRole('row', { name: /CPU load/ });
    await cpu.getByText('warn >90').waitFor();
    await cpu.getByText('err >95').waitFor();

    for (const s of HAND_SENSORS) {
      await page.getByRole('button', { name: 'Add Sensor' }).click();
      await dialog.getByRole('button', { name: /^Custom/ }).click();
      await dialog.getByRole('radio', { name: s.plugin }).click();
      await dialog.getByRole('button', { name: 'Next' }).click();
      for (const [label, value] of s.fields) {
        const field = dialog.getByLabel(label, { exact: true });
        if (label === 'Query Type') await field.selectOption(value);
        else await field.fill(value);
      }
      if (s === HAND_SENSORS[0]) await stack.shot(page, 'add-sensor-configure');
      await dialog.getByRole('button', { name: 'Next' }).click();
      await dialog.getByLabel('Sensor Name').fill(s.name);
      if (s.name === 'ssh port') {
        await dialog.getByRole('button', { name: 'Add threshold' }).click();
        await dialog.getByLabel('Threshold 1', { exact: true }).fill('250');
        await dialog.getByLabel('Severity 1', { exact: true }).selectOption('critical');
      }
      await dialog.getByRole('button', { name: 'Create Sensor' }).click();
      await closes(dialog);
      await page.getByRole('cell', { name: s.name, exact: true }).waitFor();
    }
    await page.getByRole('row', { name: /ssh port/ }).getByText('crit >250ms').waitFor();
    await stack.shot(page, 'device-detail');

    // The agent's check list: every sensor of the device with exactly what
    // its plugin reads.
    const list = await machine('GET', `/api/sensors?sensor_node_id=${randomUUID()}`);
    assert.equal(list.status, 200, JSON.stringify(list.body));
    const sensors = await api('GET', `/devices/${device.id}/sensors`);
    const nameOf = new Map(sensors.map((s) => [s.id, s.name]));
    const checks = new Map(list.body.filter((c) => c.device_id === device.id).map((c) => [nameOf.get(c.sensor_id), c]));
    assert.equal(checks.size, bundle.count + HAND_SENSORS.length);
    const probe = checks.get(bundle.probe);
    assert.deepEqual(probe.params, bundle.params);
    assert.equal(probe.plugin_name, bundle.plugin);
    assert.equal(probe.interval_seconds, 300);
    for (const s of HAND_SENSORS) {
      const c = checks.get(s.name);
      assert.ok(c, s.name);
      assert.equal(c.target, '127.0.0.1', s.name);
      if (s.params) assert.deepEqual(c.params, s.params, s.name);
      else assert.deepEqual(JSON.parse(c.params.config_json), s.record, s.name);
    }
    const rules = (await api('GET', '/alert-rules')).filter((r) => nameOf.has(r.sensor_id));
    assert.deepEqual(
      rules.map((r) => `${nameOf.get(r.sensor_id)} ${r.condition} ${r.threshold} ${r.severity}`).sort(),
      [
        'CPU load gt 90 warning',
        'CPU load gt 95 error',
        'Disk C: used gt 90 warning',
        'Memory used gt 90 warning',
        'System event-log errors gt 0 warning',
        'ssh port gt 250 critical',
      ],
    );
  });

  it('shows live values arriving over the websocket', { timeout: 120_000 }, async () => {
    const device = await deviceByName('e2e-web');
    const sensor = (await api('GET', `/devices/${device.id}/sensors`)).find((s) => s.name === 'ssh port');
    await page.getByRole('cell', { name: 'ssh port', exact: true }).click();
    await page.getByText('No live metrics for this sensor yet.').waitFor();
    await page.getByText(/^Status history · /).waitFor();
    const start = Date.now();
    for (const [i, value] of [12, 18, 15].entries()) {
      const res = await machine('POST', '/api/metrics', [
        { sensor_id: sensor.id, channel: 'value', value, status: 'ok', time: new Date(start + i * 1000).toISOString() },
      ]);
      assert.equal(res.status, 202, JSON.stringify(res.body));
    }
    await page.getByText('No live metrics for this sensor yet.').waitFor({ state: 'detached' });
    await page.locator('.recharts-line-curve').waitFor();
    await page.locator('.live-chart[data-points="3"]').waitFor();
    await stack.shot(page, 'device-live');
  });
});

// Waits for a dialog to close; a failure it shows instead fails the test
// with its text.
async function closes(dialog) {
  const alert = dialog.getByRole('alert');
  await Promise.race([dialog.waitFor({ state: 'detached' }), alert.waitFor()]);
  if (await dialog.count()) assert.fail(`the dialog stayed open: ${await alert.textContent()}`);
}

async function inBatches(jobs, width) {
  for (let i = 0; i < jobs.length; i += width) await Promise.all(jobs.slice(i, i + width).map((j) => j()));
}
