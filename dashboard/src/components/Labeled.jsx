// A form control with its label and optional help: the label names the
// control alone (its help and, for a choice, its options stay out of the
// name) and the help describes it.
import { cloneElement, useId } from 'react';

export default function Labeled({ label, help, children, className = 'field' }) {
  const id = useId();
  const control = cloneElement(children, { id, 'aria-describedby': help ? `${id}-help` : undefined });
  return (
    <div className={className}>
      <label htmlFor={id}>{label}</label>
      {control}
      {help && (
        <small id={`${id}-help`} className="field-help">
          {help}
        </small>
      )}
    </div>
  );
}
