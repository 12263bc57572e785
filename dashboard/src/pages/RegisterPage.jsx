import { useState } from 'react';
import { Link } from 'react-router-dom';
import { authApi } from '../api/endpoints.js';
import AuthFrame from '../components/AuthFrame.jsx';
import { Field, FormError, SubmitButton } from '../components/FormParts.jsx';
import Turnstile from '../components/Turnstile.jsx';
import { useSignIn } from './useSignIn.js';

export default function RegisterPage() {
  const [username, setUsername] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const s = useSignIn('Registration failed');

  function submit(e) {
    e.preventDefault();
    s.setError('');
    if (!username.trim() || !email.trim() || !password) return s.setError('All fields are required.');
    if (password.length < 6) return s.setError('Password must be at least 6 characters.');
    if (!s.haveCaptcha()) return undefined;
    return s.signIn((captcha) => authApi.register(username.trim(), email.trim(), password, captcha));
  }

  return (
    <AuthFrame title="Create account">
      <form onSubmit={submit} noValidate>
        <Field label="Username" name="username" autoComplete="username" placeholder="jdoe" value={username} onChange={setUsername} />
        <Field label="Email" name="email" type="email" autoComplete="email" placeholder="jdoe@example.com" value={email} onChange={setEmail} />
        <Field
          label="Password"
          name="password"
          type="password"
          autoComplete="new-password"
          placeholder="Min. 6 characters"
          value={password}
          onChange={setPassword}
        />
        <Turnstile onToken={s.setCaptcha} resetKey={s.resetKey} />
        <FormError text={s.error} />
        <SubmitButton busy={s.busy} label="Create account" busyLabel="Creating account..." />
      </form>
      <p className="auth-switch">
        Already have an account? <Link to="/login">Sign in</Link>
      </p>
    </AuthFrame>
  );
}
