import { useState } from 'react';
import { Link, useLocation } from 'react-router-dom';
import { authApi } from '../api/endpoints.js';
import AuthFrame from '../components/AuthFrame.jsx';
import { Field, FormError, SubmitButton } from '../components/FormParts.jsx';
import Turnstile from '../components/Turnstile.jsx';
import { useSignIn } from './useSignIn.js';

export default function LoginPage() {
  const location = useLocation();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const s = useSignIn('Login failed');

  function submit(e) {
    e.preventDefault();
    s.setError('');
    if (!username.trim() || !password) return s.setError('Username and password are required.');
    if (!s.haveCaptcha()) return undefined;
    return s.signIn((captcha) => authApi.login(username.trim(), password, captcha));
  }

  return (
    <AuthFrame title="Sign in">
      {location.state?.passwordReset && (
        <p className="notice notice-ok" role="status">
          Password updated — you can now sign in.
        </p>
      )}
      <form onSubmit={submit} noValidate>
        <Field label="Username" name="username" autoComplete="username" placeholder="jdoe" value={username} onChange={setUsername} />
        <Field label="Password" name="password" type="password" autoComplete="current-password" value={password} onChange={setPassword} />
        <p className="field-aside">
          <Link to="/forgot-password">Forgot password?</Link>
        </p>
        <Turnstile onToken={s.setCaptcha} resetKey={s.resetKey} />
        <FormError text={s.error} />
        <SubmitButton busy={s.busy} label="Sign in" busyLabel="Signing in..." />
      </form>
      <p className="auth-switch">
        No account? <Link to="/register">Register</Link>
      </p>
    </AuthFrame>
  );
}
