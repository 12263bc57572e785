// Editing of threshold rules: the number field shared by both rule editors,
// and the rule list of the add-sensor dialog's last step.
import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { CONDITIONS, SEVERITIES, metricFor } from './catalog.js';

// The threshold a typed text stands for: empty is 0, a number is itself, any
// other text keeps the previous value.
export function parseThreshold(text, previous) {
  const t = String(text ?? '').trim();
  if (t === '') return 0;
  const n = Number(t);
  return Number.isFinite(n) ? n : previous;
}

// A number field that shows what is typed and reports the threshold it
// stands for; on leaving it shows the threshold again.
export function ThresholdInput({ value, onChange, onCommit, ...rest }) {
  const [text, setText] = useState(String(value));
  // A value changed from outside replaces the text; one that the text
  // already stands for ("1." for 1, "-" on the way to a negative) does not.
  useEffect(() => {
    setText((t) => (parseThreshold(t, value) === value ? t : String(value)));
  }, [value]);
  return (
    <input
      type="text"
      inputMode="decimal"
      className="threshold-input"
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange?.(parseThreshold(e.target.value, value));
      }}
      onBlur={(e) => {
        const v = parseThreshold(e.target.value, value);
        setText(String(v));
        onCommit?.(v);
      }}
      onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
      {...rest}
    />
  );
}

export function ConditionSelect({ value, onChange, ...rest }) {
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)} {...rest}>
      {CONDITIONS.map((c) => (
        <option key={c.value} value={c.value}>
          {c.label}
        </option>
      ))}
    </select>
  );
}

export function SeveritySelect({ value, onChange, ...rest }) {
  const known = SEVERITIES.some((s) => s.value === value);
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)} {...rest}>
      {!known && <option value={value}>{value || '—'}</option>}
      {SEVERITIES.map((s) => (
        <option key={s.value} value={s.value}>
          {s.label}
        </option>
      ))}
    </select>
  );
}

export const NEW_RULE = Object.freeze({ condition: 'gt', threshold: 0, severity: 'warning' });

export function EqualsNote({ metric }) {
  return (
    <p className="field-help rule-note">
      Exact-equals rarely fires on a measured value like {metric} (e.g. 100.4 ≠ 100). Consider &quot;is above&quot;
      or &quot;is below&quot; instead.
    </p>
  );
}

// The thresholds of a sensor that is not created yet.
export default function RuleEditor({ sensorType, rules, onChange }) {
  const { label, unit } = metricFor(sensorType);
  const set = (i, patch) => onChange(rules.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <div className="rule-editor">
      {rules.length === 0 ? (
        <p className="muted">No thresholds yet — this sensor will alert only on up/down. Add one to alert on {label}.</p>
      ) : (
        rules.map((r, i) => (
          <div key={i} className="rule-block">
            <div className="rule-row">
              <span>Alert when</span>
              <span className="rule-metric">{label}</span>
              <ConditionSelect value={r.condition} onChange={(v) => set(i, { condition: v })} aria-label={`Condition ${i + 1}`} />
              <ThresholdInput value={r.threshold} onChange={(v) => set(i, { threshold: v })} aria-label={`Threshold ${i + 1}`} />
              <span className="rule-unit">{unit}</span>
              <span aria-hidden="true">→</span>
              <SeveritySelect value={r.severity} onChange={(v) => set(i, { severity: v })} aria-label={`Severity ${i + 1}`} />
              <button
                type="button"
                className="icon-button"
                aria-label={`Remove threshold ${i + 1}`}
                onClick={() => onChange(rules.filter((_, j) => j !== i))}
              >
                <X size={16} aria-hidden="true" />
              </button>
            </div>
            {r.condition === 'eq' && <EqualsNote metric={label} />}
          </div>
        ))
      )}
      <button type="button" className="button" onClick={() => onChange([...rules, { ...NEW_RULE }])}>
        Add threshold
      </button>
    </div>
  );
}
