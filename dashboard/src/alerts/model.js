// What the alert pages make of the alert list: sources, ages, filters and
// the monitor's headline.

export const SEVERITIES = ['warning', 'error', 'critical', 'info'];
export const STATUSES = ['active', 'acknowledged', 'resolved'];

// Colour tones of the shared palette.
export const SEVERITY_TONE = { info: 'info', warning: 'warn', error: 'danger', critical: 'critical' };
export const STATUS_TONE = { active: 'danger', acknowledged: 'warn', resolved: 'ok' };

export const RANGES = [
  { value: 'all', label: 'All time', ms: 0 },
  { value: '24h', label: 'Last 24h', ms: 24 * 3600_000 },
  { value: '7d', label: 'Last 7 days', ms: 7 * 24 * 3600_000 },
  { value: '30d', label: 'Last 30 days', ms: 30 * 24 * 3600_000 },
];

// Where an alert comes from: the device name (else the start of its id) and
// the sensor name.
export function sourceText(alert) {
  let device = alert?.device_name || '';
  if (!device && alert?.device_id) device = `${String(alert.device_id).slice(0, 8)}…`;
  const parts = [device, alert?.sensor_name || ''].filter(Boolean);
  return parts.length ? parts.join(' / ') : '—';
}

// "59s ago", "12m ago", "3h ago", "2d ago"; counts are cut to whole numbers.
export function ageText(iso, nowMs = Date.now()) {
  const at = Date.parse(iso ?? '');
  if (Number.isNaN(at)) return '';
  const s = Math.max(0, Math.floor((nowMs - at) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function localTime(iso) {
  const at = Date.parse(iso ?? '');
  return Number.isNaN(at) ? '' : new Date(at).toLocaleString();
}

export const isOpen = (a) => a?.status === 'active' || a?.status === 'acknowledged';

// The monitor's headline from the open alerts.
export function headline(open) {
  if (open.some((a) => a.severity === 'error' || a.severity === 'critical')) return { label: 'Attention', tone: 'danger' };
  if (open.some((a) => a.severity === 'warning')) return { label: 'Degraded', tone: 'warn' };
  return { label: 'All systems go', tone: 'ok' };
}

// The filters of the alerts page as read from its address; "all" and empty
// mean no filter.
export function readFilters(params) {
  const get = (k) => {
    const v = params.get(k) || '';
    return v === 'all' ? '' : v;
  };
  return { status: get('status'), sev: get('sev'), group: get('group'), range: get('range'), q: params.get('q') || '' };
}

// Alerts passing status, severity, group and range (the text filter is the
// table's). `groupOf` maps a device id to its group id.
export function filterAlerts(alerts, { status, sev, group, range }, groupOf, nowMs = Date.now()) {
  const span = RANGES.find((r) => r.value === range)?.ms || 0;
  return alerts.filter((a) => {
    if (status && a.status !== status) return false;
    if (sev && a.severity !== sev) return false;
    if (group && (!a.device_id || groupOf.get(a.device_id) !== group)) return false;
    if (span) {
      const at = Date.parse(a.triggered_at ?? '');
      if (Number.isNaN(at) || nowMs - at > span) return false;
    }
    return true;
  });
}
