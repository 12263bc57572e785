// The threshold chips of a sensor: one chip per enabled rule, in severity
// order, e.g. "warn >90"; "up/down only" when no rule is enabled.
import { chipOrder, chipText, severityTone } from './catalog.js';

export default function ThresholdChips({ rules, sensorType }) {
  const shown = chipOrder(rules);
  if (shown.length === 0) return <span className="chip chip-none">up/down only</span>;
  return (
    <span className="chips">
      {shown.map((r, i) => (
        <span key={r.id ?? i} className={`chip chip-${severityTone(r.severity)}`}>
          {chipText(r, sensorType)}
        </span>
      ))}
    </span>
  );
}
