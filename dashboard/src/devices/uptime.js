// Texts and colours of uptime figures and status histories.

// The device badge's figure: no decimals at or above 99.95, else two.
export function badgeFigure(v) {
  if (v === null || v === undefined) return '—';
  return `${v >= 99.95 ? v.toFixed(0) : v.toFixed(2)}%`;
}

// A sensor's figure in the table: no decimals at or above 99.95, else one.
export function sensorFigure(v) {
  return `${v >= 99.95 ? v.toFixed(0) : v.toFixed(1)}%`;
}

export function uptimeTone(v) {
  if (v === null || v === undefined) return 'grey';
  if (v >= 99.5) return 'ok';
  if (v >= 95) return 'warn';
  return 'danger';
}

export function badgeTitle(u) {
  const total = u?.sensors_total ?? 0;
  return `Averaged over ${u?.sensors_counted ?? 0} of ${total} sensor${total === 1 ? '' : 's'} (paused / never-polled sensors excluded)`;
}

// The share of "up" among the buckets that have data: "97.9% up", or
// "no data" when every bucket is "nodata".
export function historySummary(buckets) {
  const counted = (buckets || []).filter((b) => b.status !== 'nodata');
  if (counted.length === 0) return 'no data';
  const up = counted.filter((b) => b.status === 'up').length;
  return `${((up / counted.length) * 100).toFixed(1)}% up`;
}

// The colour of a device status as the detail page writes it.
export function deviceStatusTone(s) {
  if (s === 'up' || s === 'ok') return 'ok';
  if (s === 'down' || s === 'error') return 'danger';
  if (s === 'warning') return 'warn';
  return 'grey';
}

// Whether the status badge reads a status as down.
export const readsDown = (s) => ['crit', 'critical', 'error', 'down'].includes(String(s ?? '').trim().toLowerCase());
