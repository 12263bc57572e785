import { useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { authApi } from '../api/endpoints.js';
import { clientMessage, errorText } from '../api/client.js';
import { clearTokens, storeSignIn } from '../api/session.js';
import AuthFrame from '../components/AuthFrame.jsx';
import Turnstile, { CAPTCHA_MISSING } from '../components/Turnstile.jsx';
import { useAppStore } from '../store.js';

export default function RegisterPage() {
  const navigate = useNavigate();
  const setCurrentUser = useAppStore((s) => s.setCurrentUser);
  const [username, setUsername] = useState('');
  const [email, setEmail] = useState('');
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
    if (!username.trim() || !email.trim() || !password) {
      setError('All fields are required.');
      return;
    }
    if (password.length < 6) {
      setError('Password must be at least 6 characters.');
      return;
    }
    if (!captcha) {
      setError(CAPTCHA_MISSING);
      freshChallenge();
      return;
    }
    setBusy(true);
    try {
      storeSignIn(await authApi.register(username.trim(), email.trim(), password, captcha));
      setCurrentUser(await authApi.me());
      navigate('/dashboard', { replace: true });
    } catch (err) {
      setError(errorText(err, clientMessage(err) || 'Registration failed'));
      clearTokens();
      freshChallenge();
      setBusy(false);
    }
  }

  return (
    <AuthFrame title="Create account">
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
          <span>Email</span>
          <input
            name="email"
            type="email"
            autoComplete="email"
            placeholder="jdoe@example.com"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label className="field">
          <span>Password</span>
          <input
            name="password"
            type="password"
            autoComplete="new-password"
            placeholder="Min. 6 characters"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <Turnstile onToken={setCaptcha} resetKey={resetKey} />
        {error && (
          <p className="notice notice-error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" className="button button-primary wide" disabled={busy}>
          {busy ? 'Creating account...' : 'Create account'}
        </button>
      </form>
      <p className="auth-switch">
        Already have an account? <Link to="/login">Sign in</Link>
      </p>
    </AuthFrame>
  );
}
