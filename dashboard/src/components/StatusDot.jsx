// A coloured dot for a device or group status, labelled with the status.
const TONES = { up: 'ok', down: 'danger', warning: 'warn', paused: 'grey', unknown: 'grey' };

/**
 * @param {object} props
 * @param {'up' | 'down' | 'warning' | 'paused' | 'unknown' | string} [props.status]
 */
export default function StatusDot({ status }) {
  const s = String(status ?? 'unknown');
  return <span className={`status-dot tone-${TONES[s] || 'grey'}`} role="img" aria-label={s} title={s} />;
}
