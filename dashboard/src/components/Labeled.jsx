// A form control with its label and optional help: the label names the
// control alone (its help and, for a choice, its options stay out of the
// name) and the help describes it.
import { cloneElement, useId } from 'react';

/**
 * @param {object} props
 * @param {import('react').ReactNode} props.label
 * @param {import('react').ReactNode} [props.help]
 * @param {import('react').ReactElement} props.children the one control; it gets the id and the help's id
 * @param {string} [props.className] of the wrapper (default "field")
 */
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
