import { useState } from 'react';
import { Link, useNavigate, useParams } from 'react-router-dom';
import { authApi } from '../api/endpoints.js';
import { clientMessage, errorText } from '../api/client.js';
import AuthFrame from '../components/AuthFrame.jsx';

export default function ResetPasswordPage() {
  const { token } = useParams();
  const navigate = useNavigate();
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  async function submit(e) {
    e.preventDefault();
    setError('');
    if (!password || !confirm) return setError('Both fields are required.');
    if (password.length < 8) return setError('Password must be at least 8 characters.');
    if (password !== confirm) return setError('Passwords do not match.');
    if (!token) return setError('Invalid or missing reset token.');
    setBusy(true);
    try {
      await authApi.resetPassword(token, password);
      navigate('/login', { state: { passwordReset: true } });
    } catch (err) {
      setError(errorText(err, clientMessage(err) || 'Password reset failed. The link may have expired.'));
      setBusy(false);
    }
  }

  return (
    <AuthFrame title="Set new password">
      <form onSubmit={submit} noValidate>
        <label className="field">
          <span>New password</span>
          <input
            name="password"
            type="password"
            autoComplete="new-password"
            placeholder="Min. 8 characters"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <label className="field">
          <span>Confirm new password</span>
          <input
            name="confirm"
            type="password"
            autoComplete="new-password"
            placeholder="Repeat password"
            value={confirm}
            onChange={(e) => setConfirm(e.target.value)}
          />
        </label>
        {error && (
          <p className="notice notice-error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" className="button button-primary wide" disabled={busy}>
          {busy ? 'Saving...' : 'Set new password'}
        </button>
      </form>
      <p className="auth-switch">
        <Link to="/login">← Back to login</Link>
      </p>
    </AuthFrame>
  );
}
