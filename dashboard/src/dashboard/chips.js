// Threshold chips of a sensor's enabled rules: "warn >90", "crit >1000ms",
// in severity order (warning, error, critical, info, then others), then by
// threshold.
const ORDER = ['warning', 'error', 'critical', 'info'];
const WORD = { warning: 'warn', error: 'err', critical: 'crit', info: 'info' };
const SYMBOL = { gt: '>', gte: '≥', lt: '<', lte: '≤', eq: '=' };
const UNIT = { ping: 'ms', tcp: 'ms', http: 'ms', https: 'ms', ssl: 'days', dns: 'ms' };
export const CHIP_TONE = { warning: 'warn', error: 'danger', critical: 'critical', info: 'info' };

const rank = (s) => {
  const i = ORDER.indexOf(s);
  return i < 0 ? ORDER.length : i;
};

export function thresholdChips(rules, sensorType) {
  return (rules || [])
    .filter((r) => r.enabled !== false)
    .sort((a, b) => rank(a.severity) - rank(b.severity) || Number(a.threshold) - Number(b.threshold))
    .map((r) => ({
      id: r.id,
      tone: CHIP_TONE[r.severity] || 'grey',
      text: `${WORD[r.severity] || r.severity} ${SYMBOL[r.condition] || r.condition}${r.threshold}${UNIT[sensorType] || ''}`,
    }));
}
