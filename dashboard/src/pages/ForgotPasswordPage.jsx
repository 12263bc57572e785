import { useState } from 'react';
import { Link } from 'react-router-dom';
import { authApi } from '../api/endpoints.js';
import { clientMessage, errorText } from '../api/client.js';
import AuthFrame from '../components/AuthFrame.jsx';
import Turnstile from '../components/Turnstile.jsx';

export default function ForgotPasswordPage() {
  const [email, setEmail] = useState('');
  const [captcha, setCaptcha] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);

  async function submit(e) {
    e.preventDefault();
    setError('');
    if (!email.trim()) {
      setError('Email address is required.');
      return;
    }
    setBusy(true);
    try {
      // The sign-in pages always use the tenant "default".
      await authApi.forgotPassword(email.trim(), captcha);
      setSent(true);
    } catch (err) {
      setError(errorText(err, clientMessage(err) || 'Something went wrong. Please try again.'));
    } finally {
      setBusy(false);
    }
  }

  return (
    <AuthFrame title="Reset your password">
      {sent ? (
        <p className="notice notice-ok" role="status">
          If that email is registered, you'll receive a reset link shortly.
        </p>
      ) : (
        <form onSubmit={submit} noValidate>
          <p className="muted">Enter your email address and we'll send you a link to reset your password.</p>
          <label className="field">
            <span>Email address</span>
            <input
              name="email"
              type="email"
              autoComplete="email"
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
          </label>
          <Turnstile onToken={setCaptcha} />
          {error && (
            <p className="notice notice-error" role="alert">
              {error}
            </p>
          )}
          <button type="submit" className="button button-primary wide" disabled={busy}>
            {busy ? 'Sending...' : 'Send reset link'}
          </button>
        </form>
      )}
      <p className="auth-switch">
        <Link to="/login">← Back to login</Link>
      </p>
    </AuthFrame>
  );
}
