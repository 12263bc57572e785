// The result of a page action: a notice that closes itself after 4.5
// seconds or on "Dismiss notice". `useNotice` gives the notice to render and
// the function that shows one, `show(kind, text)` with kind 'ok' or 'error'.
import { useCallback, useEffect, useState } from 'react';
import { X } from 'lucide-react';

export const NOTICE_MS = 4500;

/**
 * @returns {[import('react').ReactNode, (kind: 'ok' | 'error', text: string) => void]}
 */
export function useNotice() {
  const [notice, setNotice] = useState(null);
  useEffect(() => {
    if (!notice) return undefined;
    const t = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(t);
  }, [notice]);
  const show = useCallback((kind, text) => setNotice({ kind, text }), []);
  const element = notice ? (
    <div className={`notice notice-${notice.kind === 'error' ? 'error' : 'ok'} notice-closable`} role={notice.kind === 'error' ? 'alert' : 'status'}>
      <span>{notice.text}</span>
      <button type="button" className="icon-button" aria-label="Dismiss notice" onClick={() => setNotice(null)}>
        <X size={16} aria-hidden="true" />
      </button>
    </div>
  ) : null;
  return [element, show];
}
