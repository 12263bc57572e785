// What the sign-in and registration pages share: the captcha token with its
// reset, the error and busy state, and the end of a sign-in (keep the
// tokens, load the user, open the dashboard) or of a failed try (show why,
// drop the tokens, ask for a fresh challenge, since a captcha token is good
// for one try).
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { clientMessage, errorText } from '../api/client.js';
import { authApi } from '../api/endpoints.js';
import { clearTokens, storeSignIn } from '../api/session.js';
import { CAPTCHA_MISSING } from '../components/Turnstile.jsx';
import { useAction } from '../components/useAction.js';
import { useAppStore } from '../store.js';

export function useSignIn(lastFallback) {
  const navigate = useNavigate();
  const setCurrentUser = useAppStore((s) => s.setCurrentUser);
  const [captcha, setCaptcha] = useState('');
  const [resetKey, setResetKey] = useState(0);
  const { busy, error, setError, run } = useAction();

  const freshChallenge = () => {
    setCaptcha('');
    setResetKey((k) => k + 1);
  };

  // False (with the message shown) when the captcha has not been passed.
  function haveCaptcha() {
    if (captcha) return true;
    setError(CAPTCHA_MISSING);
    freshChallenge();
    return false;
  }

  // `call(captcha)` signs in and resolves to the server's token answer.
  async function signIn(call) {
    const ok = await run(
      async () => {
        storeSignIn(await call(captcha));
        setCurrentUser(await authApi.me());
        navigate('/dashboard', { replace: true });
      },
      (err) => errorText(err, clientMessage(err) || lastFallback),
    );
    if (ok) return;
    clearTokens();
    freshChallenge();
  }

  return { setCaptcha, resetKey, error, setError, busy, haveCaptcha, signIn };
}
