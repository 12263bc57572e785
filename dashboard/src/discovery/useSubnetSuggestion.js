// The server's guess of the range to scan, asked while `active`: the
// guessed range ('' until one arrives; a failed or empty answer leaves it
// so), also put into the range field through `setNetwork` unless the user
// already typed one.
import { useEffect, useState } from 'react';
import { discoveryApi } from '../api/endpoints.js';

export function useSubnetSuggestion(active, setNetwork) {
  const [guess, setGuess] = useState('');
  useEffect(() => {
    if (!active) return undefined;
    let live = true;
    discoveryApi.suggestSubnet().then(
      (s) => {
        if (!live || !s?.cidr) return;
        setGuess(s.cidr);
        setNetwork((typed) => typed || s.cidr);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [active, setNetwork]);
  return guess;
}
