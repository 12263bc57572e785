// The recent SLA downloads of this browser, newest first, at most five.
export const HISTORY_KEY = 'brindlecot_report_history';
export const HISTORY_MAX = 5;

export function readHistory() {
  try {
    const list = JSON.parse(window.localStorage.getItem(HISTORY_KEY) || '[]');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

// Adds an entry in front and stores the list; the stored list.
export function recordHistory(entry) {
  const list = [entry, ...readHistory()].slice(0, HISTORY_MAX);
  try {
    window.localStorage.setItem(HISTORY_KEY, JSON.stringify(list));
  } catch {
    // Storage refused: the list lasts this page.
  }
  return list;
}

// Top N as typed: empty, zero or unreadable gives 10, else 1..100.
export function clampTopN(text) {
  const n = Math.floor(Number(text));
  if (!Number.isFinite(n) || n === 0 || String(text).trim() === '') return 10;
  return Math.min(100, Math.max(1, n));
}
