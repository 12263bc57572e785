// The one action of a form or step: `busy` while it runs, `error` the text
// of its failure afterwards (`describe` turns the failure into that text;
// by default the server's error, else the client's message). `run` resolves
// to whether the work succeeded.
import { useCallback, useState } from 'react';
import { failureText } from '../api/client.js';

/**
 * @returns {{
 *   busy: boolean,
 *   error: string,
 *   setError: (text: string) => void,
 *   run: (work: () => Promise<unknown>, describe?: (err: unknown) => string) => Promise<boolean>,
 * }}
 */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = useCallback(async (work, describe = failureText) => {
    setBusy(true);
    setError('');
    try {
      await work();
      return true;
    } catch (err) {
      setError(describe(err));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
