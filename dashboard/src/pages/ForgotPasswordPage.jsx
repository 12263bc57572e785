import { useState } from 'react';
import { Link } from 'react-router-dom';
import { clientMessage, errorText } from '../api/client.js';
import { authApi } from '../api/endpoints.js';
import AuthFrame from '../components/AuthFrame.jsx';
import { Field, FormError, SubmitButton } from '../components/FormParts.jsx';
import Turnstile from '../components/Turnstile.jsx';
import { useAction } from '../components/useAction.js';

export default function ForgotPasswordPage() {
  const [email, setEmail] = useState('');
  const [captcha, setCaptcha] = useState('');
  const { busy, error, setError, run } = useAction();
  const [sent, setSent] = useState(false);

  function submit(e) {
    e.preventDefault();
    if (!email.trim()) return setError('Email address is required.');
    return run(
      async () => {
        // The sign-in pages always use the tenant "default".
        await authApi.forgotPassword(email.trim(), captcha);
        setSent(true);
      },
      (err) => errorText(err, clientMessage(err) || 'Something went wrong. Please try again.'),
    );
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
          <Field label="Email address" name="email" type="email" autoComplete="email" value={email} onChange={setEmail} />
          <Turnstile onToken={setCaptcha} />
          <FormError text={error} />
          <SubmitButton busy={busy} label="Send reset link" busyLabel="Sending..." />
        </form>
      )}
      <p className="auth-switch">
        <Link to="/login">← Back to login</Link>
      </p>
    </AuthFrame>
  );
}
