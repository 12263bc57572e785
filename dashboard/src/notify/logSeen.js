// The last visit of the notification log, kept in this browser's storage:
// the frame's badge counts the failed deliveries sent after it. Storage
// that refuses (private modes, quotas) reads as no visit and keeps no mark.
export const NOTIFLOG_SEEN_KEY = 'brindlecot_notiflog_seen';

// The stored time of the last visit, or ''.
export function logSeenAt() {
  try {
    return window.localStorage.getItem(NOTIFLOG_SEEN_KEY) || '';
  } catch {
    return '';
  }
}

export function markLogSeen() {
  try {
    window.localStorage.setItem(NOTIFLOG_SEEN_KEY, new Date().toISOString());
  } catch {
    // The badge keeps counting.
  }
}
