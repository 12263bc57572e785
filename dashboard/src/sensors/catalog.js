// The fixed tables behind the add-sensor dialog and the threshold chips, and
// the pure steps that turn what the user chose into create requests.
//
// Every sensor type and parameter key written here is one that the sensor
// agent's check plugin of that type reads: the agent looks a plugin up by the
// exact type name and hands it the flat `params` object (or, for the record
// plugins, the whole configuration document). A key the plugin does not read
// would be stored and silently ignored, so none is written.

// Plugins that read their whole stored configuration document; every other
// plugin reads `config.params`.
export const RECORD_PLUGINS = Object.freeze(['exec', 'httpjson', 'promscrape', 'pushsensor']);

// Choices of the hand-configured flow, in the order shown.
export const PLUGIN_CHOICES = Object.freeze([
  { key: 'ICMP', label: 'ICMP / Ping', description: 'Basic ping reachability', type: 'ping' },
  { key: 'SNMP', label: 'SNMP', description: 'Poll an OID via SNMP', type: 'snmp' },
  { key: 'HTTP', label: 'HTTP / HTTPS', description: 'HTTP status + content check', type: 'http' },
  { key: 'TCP', label: 'TCP Port', description: 'Check TCP port is open', type: 'tcp' },
  { key: 'SSL', label: 'SSL Certificate', description: 'Monitor cert expiry', type: 'ssl' },
  { key: 'DNS', label: 'DNS Record', description: 'Resolve and validate DNS', type: 'dns' },
  { key: 'SSH', label: 'SSH Command', description: 'Run a command over SSH', type: 'ssh' },
  { key: 'WinRM', label: 'WinRM', description: 'Windows Remote Management', type: 'winrm' },
  { key: 'EXEC', label: 'Exec Script', description: 'Run a local script, parse JSON output', type: 'exec' },
  { key: 'HTTPJSON', label: 'HTTP JSON', description: 'Fetch JSON API, extract via JSONPath', type: 'httpjson' },
  { key: 'PROMSCRAPE', label: 'Prometheus Scrape', description: 'Scrape a /metrics endpoint', type: 'promscrape' },
  { key: 'PUSHSENSOR', label: 'Push Sensor', description: 'External system POSTs metrics in', type: 'pushsensor' },
]);

export const pluginChoice = (key) => PLUGIN_CHOICES.find((p) => p.key === key) || null;

export const INTERVALS = Object.freeze([
  { value: '30s', label: '30 seconds' },
  { value: '60s', label: '1 minute' },
  { value: '300s', label: '5 minutes' },
  { value: '900s', label: '15 minutes' },
  { value: '1800s', label: '30 minutes' },
]);
export const DEFAULT_INTERVAL = '60s';

export const CONDITIONS = Object.freeze([
  { value: 'gt', label: 'is above', symbol: '>' },
  { value: 'gte', label: 'is at or above', symbol: '≥' },
  { value: 'lt', label: 'is below', symbol: '<' },
  { value: 'lte', label: 'is at or below', symbol: '≤' },
  { value: 'eq', label: 'equals', symbol: '=' },
]);

// In this order; the chips sort by it.
export const SEVERITIES = Object.freeze([
  { value: 'warning', label: 'Warning', chip: 'warn', tone: 'warn' },
  { value: 'error', label: 'Error', chip: 'err', tone: 'danger' },
  { value: 'critical', label: 'Critical', chip: 'crit', tone: 'critical' },
  { value: 'info', label: 'Info', chip: 'info', tone: 'info' },
]);

const METRICS = {
  ping: { label: 'latency', unit: 'ms' },
  tcp: { label: 'connect time', unit: 'ms' },
  http: { label: 'response time', unit: 'ms' },
  https: { label: 'response time', unit: 'ms' },
  ssl: { label: 'days until expiry', unit: 'days' },
  dns: { label: 'resolve time', unit: 'ms' },
};

// The metric label and unit of a sensor type, for rule editors and chips.
export function metricFor(type) {
  return METRICS[type] || { label: 'value', unit: '' };
}

export const WINRM_COMMANDS = Object.freeze([
  { value: 'cpu', label: 'CPU load (%)' },
  { value: 'memory', label: 'Memory used (%)' },
  { value: 'disk', label: 'Disk used (%) — target = drive, e.g. C:' },
  { value: 'service', label: 'Service state — target = service name' },
  { value: 'process', label: 'Process count — target = process name' },
  { value: 'eventlog', label: 'Event log errors — target = log name, e.g. System' },
  { value: 'perfcounter', label: 'Perf counter — target = counter path' },
  { value: 'uptime', label: 'Uptime (since last boot)' },
  { value: 'custom_wql', label: 'Custom WQL — target = WQL query' },
  { value: 'custom_script', label: 'Custom PowerShell — target = script' },
]);

const rule = (condition, threshold, severity) => ({ condition, threshold, severity });

// Ready-made sensor sets per kind of device. `shared` names the credentials
// asked once for the whole bundle. The certificate check takes the server
// name and its day limits from the target itself, so the web bundle's
// certificate sensor carries no parameters.
export const BUNDLES = Object.freeze([
  {
    key: 'web',
    label: 'Web server',
    description: 'Ping + HTTP + SSL certificate',
    sensors: [
      { name: 'Ping', plugin: 'ICMP', interval: '60s', params: {}, rules: [] },
      {
        name: 'HTTP',
        plugin: 'HTTP',
        interval: '60s',
        params: { url: 'http://{address}', method: 'GET', expected_status: '200' },
        rules: [],
      },
      { name: 'SSL Certificate', plugin: 'SSL', interval: '900s', params: {}, rules: [] },
    ],
  },
  {
    key: 'windows',
    label: 'Windows server',
    description: 'WinRM CPU, memory, disk, uptime, event log',
    shared: 'winrm',
    sensors: [
      { name: 'CPU load', plugin: 'WinRM', interval: '60s', params: { command: 'cpu' }, rules: [rule('gt', 90, 'warning'), rule('gt', 95, 'error')] },
      { name: 'Memory used', plugin: 'WinRM', interval: '60s', params: { command: 'memory' }, rules: [rule('gt', 90, 'warning')] },
      { name: 'Disk C: used', plugin: 'WinRM', interval: '300s', params: { command: 'disk', target: 'C:' }, rules: [rule('gt', 90, 'warning')] },
      { name: 'Uptime', plugin: 'WinRM', interval: '300s', params: { command: 'uptime' }, rules: [] },
      {
        name: 'System event-log errors',
        plugin: 'WinRM',
        interval: '300s',
        params: { command: 'eventlog', target: 'System' },
        rules: [rule('gt', 0, 'warning')],
      },
    ],
  },
  {
    key: 'linux',
    label: 'Linux server',
    description: 'Ping + SSH CPU load + disk usage',
    shared: 'ssh',
    sensors: [
      { name: 'Ping', plugin: 'ICMP', interval: '60s', params: {}, rules: [] },
      { name: 'CPU load (1m avg)', plugin: 'SSH', interval: '60s', params: { command: 'load' }, rules: [rule('gt', 4, 'warning')] },
      { name: 'Root disk used', plugin: 'SSH', interval: '300s', params: { command: 'disk', path: '/' }, rules: [rule('gt', 90, 'warning')] },
    ],
  },
  {
    key: 'network',
    label: 'Network gear',
    description: 'Ping + SNMP uptime + interface traffic',
    shared: 'snmp',
    sensors: [
      { name: 'Ping', plugin: 'ICMP', interval: '60s', params: {}, rules: [] },
      { name: 'SNMP uptime', plugin: 'SNMP', interval: '300s', params: { oid: '1.3.6.1.2.1.1.3.0', version: '2c' }, rules: [] },
      {
        name: 'Interface in-octets',
        plugin: 'SNMP',
        interval: '300s',
        params: { oid: '1.3.6.1.2.1.2.2.1.10.1', version: '2c' },
        rules: [],
      },
    ],
  },
  {
    key: 'database',
    label: 'Database',
    description: 'Ping + TCP port (PostgreSQL 5432)',
    sensors: [
      { name: 'Ping', plugin: 'ICMP', interval: '60s', params: {}, rules: [] },
      { name: 'PostgreSQL port', plugin: 'TCP', interval: '60s', params: { port: '5432' }, rules: [] },
    ],
  },
  { key: 'custom', label: 'Custom', description: 'Pick a single sensor plugin and configure it manually', sensors: [] },
]);

export const bundleByKey = (key) => BUNDLES.find((b) => b.key === key) || null;

// Replaces the first "{address}" in each text parameter.
export function substituteAddress(params, address) {
  const out = {};
  for (const [k, v] of Object.entries(params)) {
    out[k] = typeof v === 'string' ? v.replace('{address}', () => address ?? '') : v;
  }
  return out;
}

// The `config` member of a create request: the record itself for the record
// plugins, `{ params }` for the others.
export function sensorConfig(type, paramsOrRecord) {
  if (RECORD_PLUGINS.includes(type)) return { ...paramsOrRecord };
  return { params: { ...paramsOrRecord } };
}

// The create requests (with their default rules) of the ticked sensors of a
// bundle, in bundle order. `creds`: { username, password, keyPath, community }.
export function bundlePlan(bundle, ticked, address, creds) {
  const plan = [];
  bundle.sensors.forEach((s, i) => {
    if (!ticked[i]) return;
    const type = pluginChoice(s.plugin).type;
    const params = substituteAddress(s.params, address);
    if (type === 'winrm' || type === 'ssh') {
      params.username = creds.username ?? '';
      if (creds.password) params.password = creds.password;
      if (type === 'ssh' && creds.keyPath?.trim()) params.key_path = creds.keyPath.trim();
    }
    if (type === 'snmp') params.community = creds.community ?? '';
    plan.push({
      request: { name: s.name, sensor_type: type, interval: s.interval, config: sensorConfig(type, params) },
      rules: s.rules.map((r) => ({ ...r })),
    });
  });
  return plan;
}

// The configuration fields of each hand-configured plugin: the key each one
// writes and the default it shows. A shown default is written only once the
// user has edited the field.
export const PARAM_FIELDS = Object.freeze({
  ICMP: [],
  SNMP: [
    { key: 'community', label: 'Community', placeholder: 'public', help: 'SNMP read community string.' },
    { key: 'oid', label: 'OID', help: 'Object identifier to poll. Example: 1.3.6.1.2.1.1.3.0 (sysUpTime).' },
    { key: 'version', label: 'Version', shown: '2c', help: 'SNMP version: 1, 2c or 3.' },
  ],
  HTTP: [
    { key: 'url', label: 'URL', placeholder: 'https://example.com/health' },
    { key: 'method', label: 'Method', shown: 'GET' },
    { key: 'expected_status', label: 'Expected Status', shown: '200' },
    { key: 'content_match', label: 'Content Match (optional)' },
  ],
  TCP: [{ key: 'port', label: 'Port', placeholder: '443' }],
  SSL: [],
  DNS: [
    { key: 'record_type', label: 'Record Type', shown: 'A', placeholder: 'A/AAAA/MX/CNAME/TXT' },
    { key: 'expected_value', label: 'Expected Value (optional)' },
  ],
  SSH: [
    { key: 'username', label: 'Username' },
    { key: 'password', label: 'Password (or leave blank for key)', type: 'password' },
    {
      key: 'key_path',
      label: 'Key path (optional)',
      placeholder: '/home/monitor/.ssh/id_ed25519',
      help: 'Private key file on the probe host, used for key-based sign-in.',
    },
    {
      key: 'script',
      label: 'Command',
      help: "Must print a single number on stdout. Example: cat /proc/loadavg | awk '{print $1}'",
    },
  ],
  WinRM: [
    { key: 'username', label: 'Username' },
    { key: 'password', label: 'Password', type: 'password' },
    { key: 'command', label: 'Query Type', shown: 'cpu', options: WINRM_COMMANDS },
    { key: 'target', label: 'Target (optional)' },
  ],
  PUSHSENSOR: [],
});

// The flat parameters of a hand-configured params plugin from what the user
// typed (`typed` holds only edited fields). A field emptied again counts as
// untouched. The SSH command line runs as the plugin's "script" command.
export function handParams(choiceKey, typed) {
  const params = {};
  for (const f of PARAM_FIELDS[choiceKey] || []) {
    const v = typed[f.key];
    if (typeof v === 'string' && v !== '') params[f.key] = v;
  }
  if (choiceKey === 'SSH' && params.script !== undefined) params.command = 'script';
  return params;
}

function seconds(text) {
  const t = String(text ?? '').trim();
  if (!t) return undefined;
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}

// The record of a hand-configured record plugin from its form state.
export function handRecord(choiceKey, form) {
  switch (choiceKey) {
    case 'EXEC': {
      const r = { command: form.command ?? '' };
      const t = seconds(form.timeout);
      if (t !== undefined) r.timeout_seconds = t;
      if (form.workingDirectory?.trim()) r.working_directory = form.workingDirectory.trim();
      return r;
    }
    case 'HTTPJSON': {
      const r = { url: form.url ?? '', method: form.method || 'GET' };
      const t = seconds(form.timeout);
      if (t !== undefined) r.timeout_seconds = t;
      r.channels = (form.channels || [])
        .filter((c) => c.name?.trim() && c.path?.trim())
        .map((c) => {
          const ch = { name: c.name.trim(), path: c.path.trim() };
          if (c.unit?.trim()) ch.unit = c.unit.trim();
          return ch;
        });
      return r;
    }
    case 'PROMSCRAPE': {
      const r = { url: form.url ?? '' };
      const t = seconds(form.timeout);
      if (t !== undefined) r.timeout_seconds = t;
      r.metrics = (form.metrics || [])
        .filter((m) => m.name?.trim() && m.promName?.trim())
        .map((m) => ({ name: m.name.trim(), prom_name: m.promName.trim() }));
      return r;
    }
    case 'PUSHSENSOR':
      return {};
    default:
      return null;
  }
}

// The create request of the hand-configured flow.
export function handRequest({ choiceKey, typed, record, name, interval, probe }) {
  const type = pluginChoice(choiceKey).type;
  const body = RECORD_PLUGINS.includes(type) ? handRecord(choiceKey, record) : handParams(choiceKey, typed);
  const request = { name: name.trim(), sensor_type: type, interval, config: sensorConfig(type, body) };
  if (probe?.trim()) request.sensor_node_id = probe.trim();
  return request;
}

const severityRank = (s) => {
  const i = SEVERITIES.findIndex((x) => x.value === s);
  return i < 0 ? SEVERITIES.length : i;
};

// The enabled rules in chip order: by severity (warning, error, critical,
// info, anything else), then by threshold ascending.
export function chipOrder(rules) {
  return (rules || [])
    .filter((r) => r && r.enabled !== false)
    .sort((a, b) => severityRank(a.severity) - severityRank(b.severity) || Number(a.threshold) - Number(b.threshold));
}

// The text of one chip, e.g. "warn >90" or "crit >1000ms".
export function chipText(r, type) {
  const sev = SEVERITIES.find((s) => s.value === r.severity);
  const cond = CONDITIONS.find((c) => c.value === r.condition);
  return `${sev ? sev.chip : r.severity} ${cond ? cond.symbol : r.condition}${r.threshold}${metricFor(type).unit}`;
}

export const severityTone = (s) => SEVERITIES.find((x) => x.value === s)?.tone || 'grey';
