import { describe, expect, it } from 'vitest';
import { parseThreshold } from './RuleEditor.jsx';
import {
  BUNDLES,
  PARAM_FIELDS,
  PLUGIN_CHOICES,
  RECORD_PLUGINS,
  bundleByKey,
  bundlePlan,
  chipOrder,
  chipText,
  handRequest,
  substituteAddress,
} from './catalog.js';

const allTicked = (b) => b.sensors.map(() => true);
const creds = { username: '', password: '', keyPath: '', community: 'public' };
const planOf = (key, address = '10.0.0.5', c = creds) => {
  const b = bundleByKey(key);
  return bundlePlan(b, allTicked(b), address, c);
};
const byName = (plan, name) => plan.find((p) => p.request.name === name).request;

// The parameters that the agent's check plugins read, by sensor type. A key
// the dialog writes outside this list would be stored and never used.
const AGENT_READS = {
  ping: ['count', 'timeout_ms'],
  snmp: ['community', 'oid', 'version', 'port', 'retries', 'timeout_ms', 'username', 'auth_proto', 'auth_pass', 'priv_proto', 'priv_pass', 'security_level', 'walk_oid', 'delta'],
  http: ['url', 'method', 'expected_status', 'content_match', 'basic_auth_user', 'basic_auth_pass', 'request_body', 'timeout_ms', 'follow_redirects', 'verify_tls'],
  tcp: ['port', 'send_string', 'expected_banner', 'timeout_ms'],
  ssl: ['port', 'timeout_ms'],
  dns: ['record_type', 'expected_value', 'resolver', 'timeout_ms'],
  ssh: ['username', 'password', 'key_path', 'command', 'script', 'path', 'port', 'timeout_ms'],
  winrm: ['username', 'password', 'command', 'target', 'port', 'use_https', 'timeout_ms'],
};
const SSH_COMMANDS = ['load', 'memory', 'memory_bytes', 'disk', 'disk_free', 'uptime', 'script', 'custom_script'];
const WINRM_COMMANDS = ['cpu', 'memory', 'disk', 'service', 'process', 'eventlog', 'perfcounter', 'uptime', 'custom_wql', 'custom_script'];

describe('bundles', () => {
  it('write the parameters of each sensor with the address and shared credentials', () => {
    const web = planOf('web');
    expect(byName(web, 'HTTP').config).toEqual({ params: { url: 'http://10.0.0.5', method: 'GET', expected_status: '200' } });
    expect(byName(web, 'SSL Certificate').sensor_type).toBe('ssl');
    expect(web.map((p) => p.request.interval)).toEqual(['60s', '60s', '900s']);

    const windows = planOf('windows', 'w1', { ...creds, username: '', password: '' });
    for (const p of windows) {
      expect(p.request.config.params.username).toBe('');
      expect(p.request.config.params).not.toHaveProperty('password');
    }
    expect(byName(windows, 'Disk C: used').config.params).toEqual({ command: 'disk', target: 'C:', username: '' });
    expect(windows[0].rules).toEqual([
      { condition: 'gt', threshold: 90, severity: 'warning' },
      { condition: 'gt', threshold: 95, severity: 'error' },
    ]);

    const linux = planOf('linux', 'l1', { ...creds, username: 'root', password: 's3cret' });
    expect(byName(linux, 'CPU load (1m avg)').config.params).toEqual({ command: 'load', username: 'root', password: 's3cret' });
    expect(byName(linux, 'Root disk used').config.params).toMatchObject({ command: 'disk', path: '/' });
    expect(byName(linux, 'Ping').config.params).toEqual({});

    const network = planOf('network', 'n1', { ...creds, community: 'private' });
    expect(byName(network, 'SNMP uptime').config.params).toEqual({ oid: '1.3.6.1.2.1.1.3.0', version: '2c', community: 'private' });

    expect(byName(planOf('database'), 'PostgreSQL port').config.params).toEqual({ port: '5432' });
  });

  it('create only the ticked sensors, in bundle order', () => {
    const b = bundleByKey('windows');
    const plan = bundlePlan(b, [false, true, false, true, false], 'w1', creds);
    expect(plan.map((p) => p.request.name)).toEqual(['Memory used', 'Uptime']);
    expect(bundlePlan(b, [], 'w1', creds)).toEqual([]);
  });

  it('substitute only the first "{address}" and only in texts', () => {
    expect(substituteAddress({ a: '{address}/{address}', n: 5, b: 'x' }, '10.0.0.5')).toEqual({ a: '10.0.0.5/{address}', n: 5, b: 'x' });
    // A replacement text is taken literally.
    expect(substituteAddress({ a: 'http://{address}' }, '$&')).toEqual({ a: 'http://$&' });
  });

  it('write only sensor types and keys that the agent plugins read', () => {
    for (const b of BUNDLES) {
      for (const { request } of bundlePlan(b, allTicked(b), 'h', { username: 'u', password: 'p', keyPath: '/k', community: 'c' })) {
        const reads = AGENT_READS[request.sensor_type];
        expect(reads, request.sensor_type).toBeDefined();
        for (const key of Object.keys(request.config.params)) expect(reads, `${b.key} ${request.name} ${key}`).toContain(key);
        if (request.sensor_type === 'ssh') expect(SSH_COMMANDS).toContain(request.config.params.command);
        if (request.sensor_type === 'winrm') expect(WINRM_COMMANDS).toContain(request.config.params.command);
      }
    }
    for (const choice of PLUGIN_CHOICES) {
      if (RECORD_PLUGINS.includes(choice.type)) continue;
      const reads = AGENT_READS[choice.type];
      expect(reads, choice.type).toBeDefined();
      for (const f of PARAM_FIELDS[choice.key]) expect(reads, `${choice.key} ${f.key}`).toContain(f.key);
    }
  });
});

describe('hand-configured requests', () => {
  const request = (choiceKey, extra = {}) =>
    handRequest({ choiceKey, typed: {}, record: {}, name: ' Probe ', interval: '300s', probe: '', ...extra });

  it('write the typed fields of a params plugin and nothing untouched', () => {
    const cases = [
      ['SNMP', { oid: '1.3.6.1.2.1.1.5.0' }, { params: { oid: '1.3.6.1.2.1.1.5.0' } }],
      ['SNMP', { oid: '1', version: '' }, { params: { oid: '1' } }],
      ['HTTP', { url: 'http://x', expected_status: '204' }, { params: { url: 'http://x', expected_status: '204' } }],
      ['SSH', { username: 'mon', script: 'nproc' }, { params: { username: 'mon', script: 'nproc', command: 'script' } }],
      ['SSH', { username: 'mon' }, { params: { username: 'mon' } }],
      ['WinRM', { command: 'service', target: 'Spooler' }, { params: { command: 'service', target: 'Spooler' } }],
      ['ICMP', {}, { params: {} }],
    ];
    for (const [key, typed, config] of cases) expect(request(key, { typed }).config, key).toEqual(config);
    expect(request('SNMP')).toEqual({ name: 'Probe', sensor_type: 'snmp', interval: '300s', config: { params: {} } });
  });

  it('write the records of the record plugins, dropping incomplete rows', () => {
    const cases = [
      ['EXEC', { command: '/opt/c.sh', timeout: ' 12 ', workingDirectory: '' }, { command: '/opt/c.sh', timeout_seconds: 12 }],
      ['EXEC', { command: 'x', timeout: 'soon', workingDirectory: '/tmp' }, { command: 'x', working_directory: '/tmp' }],
      ['HTTPJSON', { url: 'http://a', method: 'GET', channels: [{ name: 'lat', path: '', unit: '' }] }, { url: 'http://a', method: 'GET', channels: [] }],
      [
        'HTTPJSON',
        { url: 'http://a', method: 'POST', timeout: '3', channels: [{ name: 'lat', path: '$.l', unit: 'ms' }, { name: 'n', path: '$.n', unit: '' }] },
        { url: 'http://a', method: 'POST', timeout_seconds: 3, channels: [{ name: 'lat', path: '$.l', unit: 'ms' }, { name: 'n', path: '$.n' }] },
      ],
      ['PROMSCRAPE', { url: 'http://m', metrics: [{ name: 'load', promName: 'node_load1' }, { name: 'x', promName: ' ' }] }, { url: 'http://m', metrics: [{ name: 'load', prom_name: 'node_load1' }] }],
      ['PUSHSENSOR', {}, {}],
    ];
    for (const [key, record, config] of cases) expect(request(key, { record }).config, key).toEqual(config);
  });

  it('names the probe only when one is given', () => {
    expect(request('ICMP', { probe: ' 6f1c0a52-8d57-4bb0-9c2a-7f1e2d3c4b5a ' }).sensor_node_id).toBe('6f1c0a52-8d57-4bb0-9c2a-7f1e2d3c4b5a');
    expect(request('ICMP', { probe: '  ' })).not.toHaveProperty('sensor_node_id');
  });
});

describe('threshold chips', () => {
  const texts = (rules, type) => chipOrder(rules).map((r) => chipText(r, type));

  it('show enabled rules by severity, then threshold, with the unit of the type', () => {
    const winrm = [
      { severity: 'error', condition: 'gt', threshold: 95 },
      { severity: 'warning', condition: 'gt', threshold: 90 },
      { severity: 'warning', condition: 'lt', threshold: 5, enabled: false },
    ];
    expect(texts(winrm, 'winrm')).toEqual(['warn >90', 'err >95']);
    const ping = [
      { severity: 'page', condition: 'gt', threshold: 1 },
      { severity: 'info', condition: 'eq', threshold: 0 },
      { severity: 'critical', condition: 'gt', threshold: 1000 },
      { severity: 'critical', condition: 'gte', threshold: 500 },
      { severity: 'warning', condition: 'lte', threshold: 10 },
    ];
    expect(texts(ping, 'ping')).toEqual(['warn ≤10ms', 'crit ≥500ms', 'crit >1000ms', 'info =0ms', 'page >1ms']);
    expect(texts([{ severity: 'warning', condition: 'lt', threshold: 14 }], 'ssl')).toEqual(['warn <14days']);
    expect(texts([], 'ping')).toEqual([]);
  });
});

describe('threshold text', () => {
  it('reads empty as 0 and keeps the previous value for a non-number', () => {
    const cases = [
      ['', 7, 0],
      ['  ', 7, 0],
      ['12.5', 7, 12.5],
      ['-3', 7, -3],
      ['abc', 7, 7],
      ['1e3', 7, 1000],
    ];
    for (const [text, prev, want] of cases) expect(parseThreshold(text, prev), text).toBe(want);
  });
});
