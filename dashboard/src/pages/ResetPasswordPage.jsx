import { useState } from 'react';
import { Link, useNavigate, useParams } from 'react-router-dom';
import { clientMessage, errorText } from '../api/client.js';
import { authApi } from '../api/endpoints.js';
import AuthFrame from '../components/AuthFrame.jsx';
import { Field, FormError, SubmitButton } from '../components/FormParts.jsx';
import { useAction } from '../components/useAction.js';

// The first refusal of the form, in the order the checks are made.
function refusal(password, confirm, token) {
  if (!password || !confirm) return 'Both fields are required.';
  if (password.length < 8) return 'Password must be at least 8 characters.';
  if (password !== confirm) return 'Passwords do not match.';
  if (!token) return 'Invalid or missing reset token.';
  return '';
}

export default function ResetPasswordPage() {
  const { token } = useParams();
  const navigate = useNavigate();
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const { busy, error, setError, run } = useAction();

  function submit(e) {
    e.preventDefault();
    const why = refusal(password, confirm, token);
    if (why) return setError(why);
    return run(
      async () => {
        await authApi.resetPassword(token, password);
        navigate('/login', { state: { passwordReset: true } });
      },
      (err) => errorText(err, clientMessage(err) || 'Password reset failed. The link may have expired.'),
    );
  }

  return (
    <AuthFrame title="Set new password">
      <form onSubmit={submit} noValidate>
        <Field
          label="New password"
          name="password"
          type="password"
          autoComplete="new-password"
          placeholder="Min. 8 characters"
          value={password}
          onChange={setPassword}
        />
        <Field
          label="Confirm new password"
          name="confirm"
          type="password"
          autoComplete="new-password"
          placeholder="Repeat password"
          value={confirm}
          onChange={setConfirm}
        />
        <FormError text={error} />
        <SubmitButton busy={busy} label="Set new password" busyLabel="Saving..." />
      </form>
      <p className="auth-switch">
        <Link to="/login">← Back to login</Link>
      </p>
    </AuthFrame>
  );
}
