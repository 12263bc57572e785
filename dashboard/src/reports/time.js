// Times as the forms take them: the local date and time of a
// datetime-local field, sent as RFC 3339 UTC.

// The RFC 3339 UTC text of a local date-time text; '' when it does not read.
export function localToRFC3339(local) {
  if (!local) return '';
  const t = new Date(local);
  return Number.isNaN(t.getTime()) ? '' : t.toISOString();
}

// A stored time in the browser's local form; '—' without one.
export function localTimeText(text) {
  if (!text) return '—';
  const t = new Date(text);
  return Number.isNaN(t.getTime()) ? String(text) : t.toLocaleString();
}
