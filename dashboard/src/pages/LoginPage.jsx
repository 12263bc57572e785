import { useState } from 'react';
import { Link, useLocation, useNavigate } from 'react-router-dom';
import { authApi } from '../api/endpoints.js';
import { clientMessage, errorText } from '../api/client.js';
import { clearTokens, storeSignIn } from '../api/session.js';
import AuthFrame from '../components/AuthFrame.jsx';
import Turnstile, { CAPTCHA_MISSING } from '../components/Turnstile.jsx';
import { useAppStore } from '../store.js';

export default function LoginPage() {
  const navigate = useNavigate();
  const location = useLocation();
  const setCurrentUser = useAppStore((s) => s.setCurrentUser);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [captcha, setCaptcha] = useState('');
  const [resetKey, setResetKey] = useState(0);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const freshChallenge = () => {
    setCaptcha('');
    setResetKey((k) => k + 1);
  };

  async function submit(e) {
    e.preventDefault();
    setError('');
    if (!username.trim() || !password) {
      setError('Username and password are required.');
      return;
    }
    if (!captcha) {
      setError(CAPTCHA_MISSING);
      freshChallenge();
      return;
    }
    setBusy(true);
    try {
      storeSignIn(await authApi.login(username.trim(), password, captcha));
      setCurrentUser(await authApi.me());
      navigate('/dashboard', { replace: true });
    } catch (err) {
      setError(errorText(err, clientMessage(err) || 'Login failed'));
      clearTokens();
      freshChallenge();
      setBusy(false);
    }
  }

  return (
    <AuthFrame title="Sign in">
      {location.state?.passwordReset && (
        <p className="notice notice-ok" role="status">
          Password updated — you can now sign in.
        </p>
      )}
      <form onSubmit={submit} noValidate>
        <label className="field">
          <span>Username</span>
          <input
            name="username"
            autoComplete="username"
            placeholder="jdoe"
            value={username}
            onChange={(e) => setUsername(e.target.value)}
          />
        </label>
        <label className="field">
          <span>Password</span>
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <p className="field-aside">
          <Link to="/forgot-password">Forgot password?</Link>
        </p>
        <Turnstile onToken={setCaptcha} resetKey={resetKey} />
        {error && (
          <p className="notice notice-error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" className="button button-primary wide" disabled={busy}>
          {busy ? 'Signing in...' : 'Sign in'}
        </button>
      </form>
      <p className="auth-switch">
        No account? <Link to="/register">Register</Link>
      </p>
    </AuthFrame>
  );
}
