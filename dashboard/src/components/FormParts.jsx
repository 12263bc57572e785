// Pieces of the small forms: a labelled text field, the error line and the
// submit button with its busy text.
export function Field({ label, onChange, ...input }) {
  return (
    <label className="field">
      <span>{label}</span>
      <input {...input} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

export function FormError({ text }) {
  if (!text) return null;
  return (
    <p className="notice notice-error" role="alert">
      {text}
    </p>
  );
}

export function SubmitButton({ busy, label, busyLabel, wide = true }) {
  return (
    <button type="submit" className={wide ? 'button button-primary wide' : 'button button-primary'} disabled={busy}>
      {busy ? busyLabel : label}
    </button>
  );
}
