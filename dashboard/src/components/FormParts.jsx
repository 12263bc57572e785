// Pieces of the small forms: a labelled text field, the error line and the
// submit button with its busy text.

/**
 * Other props go to the <input>.
 *
 * @param {object} props
 * @param {string} props.label
 * @param {(value: string) => void} props.onChange
 */
export function Field({ label, onChange, ...input }) {
  return (
    <label className="field">
      <span>{label}</span>
      <input {...input} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

/**
 * @param {object} props
 * @param {string} [props.text] nothing is shown while empty
 */
export function FormError({ text }) {
  if (!text) return null;
  return (
    <p className="notice notice-error" role="alert">
      {text}
    </p>
  );
}

/**
 * @param {object} props
 * @param {boolean} props.busy disables the button and shows `busyLabel`
 * @param {string} props.label
 * @param {string} props.busyLabel
 * @param {boolean} [props.wide] full width (default)
 */
export function SubmitButton({ busy, label, busyLabel, wide = true }) {
  return (
    <button type="submit" className={wide ? 'button button-primary wide' : 'button button-primary'} disabled={busy}>
      {busy ? busyLabel : label}
    </button>
  );
}
