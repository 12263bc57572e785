// Notification channels as the pages show and write them: the channel
// types with their configuration fields, the e-mail presets, and the
// one-line summaries of a channel, its gating and its site scope.
//
// Secrets come from the server already masked; a masked value sent back
// keeps the stored one, so the forms pass configurations through untouched.

export const CHANNEL_TYPES = Object.freeze([
  { value: 'email', label: 'Email' },
  { value: 'slack', label: 'Slack' },
  { value: 'pagerduty', label: 'PagerDuty' },
  { value: 'teams', label: 'Microsoft Teams' },
  { value: 'discord', label: 'Discord' },
  { value: 'opsgenie', label: 'Opsgenie' },
  { value: 'webhook', label: 'Webhook' },
]);

export const SEVERITIES = Object.freeze(['info', 'warning', 'error', 'critical']);

// The fields of each type but e-mail, whose form is the presets form.
// A field with `options` is a choice whose first option is the default.
export const CHANNEL_FIELDS = Object.freeze({
  slack: [{ key: 'webhook_url', label: 'Webhook URL' }],
  pagerduty: [{ key: 'routing_key', label: 'Routing Key' }],
  teams: [
    { key: 'webhook_url', label: 'Webhook URL' },
    { key: 'brindlecot_url', label: 'Brindlecot Link', help: 'The address the card’s button opens.' },
  ],
  discord: [{ key: 'webhook_url', label: 'Webhook URL' }],
  opsgenie: [
    { key: 'api_key', label: 'API Key' },
    {
      key: 'region',
      label: 'Region',
      options: [
        { value: 'us', label: 'US (api.opsgenie.com)' },
        { value: 'eu', label: 'EU (api.eu.opsgenie.com)' },
      ],
    },
    { key: 'team', label: 'Team (optional)' },
  ],
  webhook: [
    { key: 'url', label: 'URL' },
    {
      key: 'method',
      label: 'Method',
      options: [
        { value: 'POST', label: 'POST' },
        { value: 'GET', label: 'GET' },
      ],
    },
  ],
});

export const APP_PASSWORD_PAGE = 'https://myaccount.google.com/apppasswords';

export const EMAIL_PRESETS = Object.freeze([
  { key: 'gmail', label: 'Gmail / Google Workspace', host: 'smtp.gmail.com', port: '587' },
  { key: 'm365', label: 'Microsoft 365 / Outlook', host: 'smtp.office365.com', port: '587' },
  { key: 'smtp', label: 'Other SMTP server', host: '', port: '587' },
]);

// The configuration with the preset's host and port, when it names neither.
export function withPresetDefaults(config, preset = EMAIL_PRESETS[0]) {
  if (config.smtp_host || config.smtp_port) return config;
  return { ...config, smtp_host: preset.host, smtp_port: preset.port };
}

// The initial configuration of a new channel of `type`.
export function initialConfig(type) {
  if (type === 'email') return withPresetDefaults({});
  const config = {};
  for (const f of CHANNEL_FIELDS[type] || []) if (f.options) config[f.key] = f.options[0].value;
  return config;
}

export const typeLabel = (type) => CHANNEL_TYPES.find((t) => t.value === type)?.label || type;

// How a text names a channel: channels carry no stored name yet, so
// without one the type and destination stand in.
export function channelLabel(channel) {
  if (channel?.name) return `${channel.name} (${typeLabel(channel.channel_type)})`;
  return `${typeLabel(channel?.channel_type)} · ${summaryLine(channel)}`;
}

const cut = (text, n) => `${String(text).slice(0, n)}…`;

// The summary line of a channel's destination.
export function summaryLine(channel) {
  const c = channel?.config || {};
  switch (channel?.channel_type) {
    case 'email':
      return `${c.smtp_from || ''} → ${c.smtp_to || ''} via ${c.smtp_host || ''}:${c.smtp_port || ''}`;
    case 'slack':
    case 'teams':
    case 'discord':
      return c.webhook_url ? cut(c.webhook_url, 50) : '—…';
    case 'pagerduty':
      return `Routing key: ${cut(c.routing_key || '', 12)}`;
    case 'opsgenie':
      return `Opsgenie ${(c.region || 'us').toUpperCase()} · ${c.team || 'default team'}`;
    case 'webhook':
      return `${c.method || 'POST'} ${c.url || '—'}`;
    default:
      return '—';
  }
}

const SHORT_ZONES = {
  'America/New_York': 'ET',
  'America/Chicago': 'CT',
  'America/Denver': 'MT',
  'America/Los_Angeles': 'PT',
  UTC: 'UTC',
};

export const DEFAULT_ZONE = 'America/New_York';

export function zoneShortName(zone) {
  return SHORT_ZONES[zone] || zone;
}

// Quiet hours count when both ends are set and differ.
export function hasQuietHours(start, end) {
  return !!start && !!end && start !== end;
}

export function gatingSummary(config) {
  const c = config || {};
  const quiet = hasQuietHours(c.quiet_hours_start, c.quiet_hours_end);
  if (!c.min_severity && !quiet) return 'all severities, no quiet hours';
  const parts = [c.min_severity ? `${c.min_severity}s+` : 'all severities'];
  if (quiet) {
    parts.push(`quiet ${c.quiet_hours_start}–${c.quiet_hours_end} ${zoneShortName(c.quiet_tz || DEFAULT_ZONE)}`);
  }
  return parts.join(', ');
}

export function scopeSummary(groupIds, groups) {
  const ids = Array.isArray(groupIds) ? groupIds : [];
  if (ids.length === 0) return 'All sites';
  if (ids.length > 2) return `${ids.length} site(s)`;
  const names = new Map((groups || []).map((g) => [g.id, g.name]));
  return ids.map((id) => names.get(id) ?? id).join(', ');
}

// The configuration to store from the gating dialog's choices, starting
// from the stored one; null when only one quiet-hours end is set.
export function gatedConfig(stored, { minSeverity, start, end, zone }) {
  if (!!start !== !!end) return null;
  const config = { ...(stored || {}) };
  if (minSeverity) config.min_severity = minSeverity;
  else delete config.min_severity;
  if (start && end) {
    config.quiet_hours_start = start;
    config.quiet_hours_end = end;
    config.quiet_tz = zone || DEFAULT_ZONE;
  } else {
    delete config.quiet_hours_start;
    delete config.quiet_hours_end;
    delete config.quiet_tz;
  }
  return config;
}

export const FALLBACK_ZONES = Object.freeze([
  'America/New_York',
  'America/Chicago',
  'America/Denver',
  'America/Los_Angeles',
  'UTC',
  'Europe/London',
  'Europe/Berlin',
  'Asia/Kolkata',
  'Asia/Tokyo',
  'Australia/Sydney',
]);

// The browser's time zones (the short list when it cannot name them), each
// with its short name in brackets where it has one.
export function zoneOptions(list = supportedZones()) {
  return list.map((z) => ({ value: z, label: SHORT_ZONES[z] ? `${z} (${SHORT_ZONES[z]})` : z }));
}

function supportedZones() {
  try {
    const zones = Intl.supportedValuesOf?.('timeZone');
    if (Array.isArray(zones) && zones.length) return zones.includes('UTC') ? zones : [...zones, 'UTC'];
  } catch {
    // Fall through to the short list.
  }
  return [...FALLBACK_ZONES];
}

// The device a push subscription was made on, from its user agent.
export function deviceLabel(userAgent) {
  const ua = String(userAgent || '');
  if (!ua) return 'Unknown device';
  const tests = [
    [/iphone|ipad|ipod/i, 'iOS Safari'],
    [/android/i, 'Android'],
    [/edg\//i, 'Edge (desktop)'],
    [/chrome\//i, 'Chrome'],
    [/firefox\//i, 'Firefox'],
    [/safari\//i, 'Safari'],
  ];
  for (const [re, label] of tests) if (re.test(ua)) return label;
  return ua.slice(0, 40);
}

// base64url texts of the push keys, both ways.
export function base64UrlToBytes(text) {
  let s = String(text).replace(/-/g, '+').replace(/_/g, '/');
  while (s.length % 4) s += '=';
  return Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
}

export function bytesToBase64Url(buffer) {
  const bytes = new Uint8Array(buffer);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
