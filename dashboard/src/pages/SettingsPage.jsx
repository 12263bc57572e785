// The signed-in account, sign-out, the keys of remote sensor nodes ("probe
// keys") and a note on API access.
import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { sensorKeysApi } from '../api/endpoints.js';
import { errorText } from '../api/client.js';
import { FormError } from '../components/FormParts.jsx';
import { useAction } from '../components/useAction.js';
import { shownRole } from '../roles.js';
import { signOut } from '../signout.js';
import { useAppStore } from '../store.js';
import './admin.css';

function ProbeKeys() {
  const [keys, setKeys] = useState([]);
  const [name, setName] = useState('');
  const { busy, error, setError, run } = useAction();
  const [created, setCreated] = useState('');

  const load = useCallback(async () => {
    try {
      const list = await sensorKeysApi.list();
      setKeys(Array.isArray(list) ? list : []);
    } catch {
      // The list stays as it was.
    }
  }, []);

  useEffect(() => {
    load();
  }, [load]);

  async function create(e) {
    e.preventDefault();
    setCreated('');
    if (!name.trim()) return setError('Give the probe a name.');
    const made = await run(async () => {
      const answer = await sensorKeysApi.create(name.trim());
      setCreated(answer?.key || '');
    }, (err) => errorText(err, 'Only admins can create probe keys.'));
    if (!made) return;
    setName('');
    load();
  }

  async function revoke(id) {
    try {
      await sensorKeysApi.remove(id);
    } catch {
      // Ignored; the reload shows what stands.
    }
    load();
  }

  return (
    <section className="panel">
      <h2>Probe keys</h2>
      <p className="muted">
        A probe key is the <code>CONTROL_API_KEY</code> a remote sensor node uses to sync its checks and deliver metrics over
        HTTPS (distributed mode). Create one, copy it into the probe’s environment — it is shown only once.
      </p>
      <form className="inline-form" onSubmit={create} noValidate>
        <input className="input" aria-label="Probe name" value={name} onChange={(e) => setName(e.target.value)} placeholder="Probe name (e.g. site-a)" />
        <button type="submit" className="button button-primary" disabled={busy}>
          {busy ? 'Creating…' : 'Create probe key'}
        </button>
      </form>
      <FormError text={error} />
      {created && (
        <div className="notice notice-ok" role="status">
          Copy this now — it will not be shown again: <code className="secret">{created}</code>
        </div>
      )}
      <ul className="key-list">
        {keys.map((k) => (
          <li key={k.id}>
            <span>
              {k.name}
              {k.sensor_id ? ' (sensor-scoped)' : ''}
            </span>
            <button type="button" className="button button-small button-danger" onClick={() => revoke(k.id)}>
              Revoke
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export default function SettingsPage() {
  const navigate = useNavigate();
  const user = useAppStore((s) => s.currentUser);
  return (
    <section className="settings-page">
      <h1>Settings</h1>
      <section className="panel">
        <h2>Account</h2>
        <p className="muted">You are signed in. The access token is stored in an httpOnly cookie and in localStorage for API client use.</p>
        {user && (
          <dl className="detail-grid">
            <dt>Name</dt>
            <dd>{user.username}</dd>
            <dt>Email</dt>
            <dd>{user.email || '—'}</dd>
            <dt>Role</dt>
            <dd>{shownRole(user)}</dd>
            <dt>ID</dt>
            <dd>
              <code>{user.id}</code>
            </dd>
          </dl>
        )}
      </section>
      <section className="panel danger-zone">
        <h2>Danger Zone</h2>
        <p className="muted">
          This will call the logout endpoint (clearing the httpOnly cookie), remove your local token, and redirect to the
          login page.
        </p>
        <button type="button" className="button button-danger" onClick={() => signOut(navigate)}>
          Sign Out
        </button>
      </section>
      <ProbeKeys />
      <section className="panel">
        <h2>API Access</h2>
        <p className="muted">
          Old routes (<code>/api/*</code>) use the <code>X-Control-Secret</code> header. New routes (<code>/api/v2/*</code>) use
          JWT bearer tokens.
        </p>
      </section>
    </section>
  );
}
