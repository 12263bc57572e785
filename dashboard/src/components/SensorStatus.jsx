// The status badge of a sensor: a kind (Up, Warning, Down, Failing, Unknown,
// Paused, No data yet) from the status and, where the status says nothing,
// from the words of the check's message.
const FAILING_WORDS = /error|fail|refus|timeout|unreach|invalid|denied|no route|cannot|unable|expired|not found/i;
const NO_DATA_REASON = 'No data yet — waiting for the first check';

/**
 * @param {string} [status]
 * @param {string} [message]
 * @returns {{ label: string, tone: 'ok' | 'warn' | 'danger' | 'grey', reason: string }}
 */
export function sensorStatusKind(status, message) {
  const s = String(status ?? '').trim().toLowerCase();
  const msg = String(message ?? '').trim();
  if (s === 'ok' || s === 'up') return { label: 'Up', tone: 'ok', reason: '' };
  if (s === 'paused') return { label: 'Paused', tone: 'grey', reason: '' };
  if (s === 'warn' || s === 'warning') return { label: 'Warning', tone: 'warn', reason: msg };
  if (['crit', 'critical', 'error', 'down'].includes(s)) return { label: 'Down', tone: 'danger', reason: msg || 'check failing' };
  if (!msg) return { label: 'No data yet', tone: 'grey', reason: NO_DATA_REASON };
  if (FAILING_WORDS.test(msg)) return { label: 'Failing', tone: 'danger', reason: msg };
  return { label: 'Unknown', tone: 'warn', reason: msg };
}

/**
 * @param {object} props
 * @param {string} [props.status]
 * @param {string} [props.message]
 * @param {boolean} [props.showReason] the reason after the label (default)
 */
export default function SensorStatus({ status, message, showReason = true }) {
  const k = sensorStatusKind(status, message);
  const title = k.reason ? `${k.label}: ${k.reason}` : k.label;
  return (
    <span className={`status-badge tone-${k.tone}`} title={title}>
      <span className="status-label">{k.label}</span>
      {showReason && k.reason && <span className="status-reason">— {k.reason}</span>}
    </span>
  );
}
