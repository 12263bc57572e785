// Data a page loads on entry and again on `reload`: `data` is null until
// the first load succeeds, `error` the HTTP client's message of the last
// failed load ('' after a good one). `loader` must keep its identity across
// renders (a module-level function, or one from useCallback).
import { useCallback, useEffect, useState } from 'react';
import { clientMessage } from '../api/client.js';

/** @type {(v: unknown) => any[]} */
export const listOf = (v) => (Array.isArray(v) ? v : []);

/**
 * @template T
 * @param {() => Promise<T>} loader
 * @returns {{ data: T | null, error: string, reload: () => Promise<void>, setData: (value: T | null) => void }}
 */
export function useLoad(loader) {
  const [data, setData] = useState(null);
  const [error, setError] = useState('');
  const reload = useCallback(async () => {
    try {
      const value = await loader();
      setData(value);
      setError('');
    } catch (err) {
      setError(clientMessage(err));
    }
  }, [loader]);
  useEffect(() => {
    reload();
  }, [reload]);
  return { data, error, reload, setData };
}
