// The frame of the setup wizard's steps: the progress list and the row of
// buttons under a step.
import { Check } from 'lucide-react';

const STEPS = ['Name your site', 'Find devices', 'Adopt & monitor', 'Get notified', 'Prove it'];

export function Progress({ step }) {
  return (
    <ol className="wizard-progress">
      {STEPS.map((label, i) => {
        const n = i + 1;
        const state = n < step ? 'done' : n === step ? 'current' : 'todo';
        return (
          <li key={label} className={`wizard-step wizard-${state}`} aria-current={n === step ? 'step' : undefined}>
            <span className="wizard-mark">{n < step ? <Check size={14} aria-label="done" /> : n}</span>
            {label}
          </li>
        );
      })}
    </ol>
  );
}

export function Nav({ onBack, forward, disabled, onForward, extra }) {
  return (
    <div className="wizard-nav">
      {onBack && (
        <button type="button" className="button" onClick={onBack}>
          Back
        </button>
      )}
      {extra}
      {forward && (
        <button type={onForward ? 'button' : 'submit'} className="button button-primary" disabled={disabled} onClick={onForward}>
          {forward}
        </button>
      )}
    </div>
  );
}
