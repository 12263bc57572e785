// The tenant's users for administrators: add, change roles, deactivate.
import { useState } from 'react';
import { usersApi } from '../api/endpoints.js';
import { failureText } from '../api/client.js';
import Labeled from '../components/Labeled.jsx';
import LoadState from '../components/LoadState.jsx';
import { FormError, SubmitButton } from '../components/FormParts.jsx';
import { useAction } from '../components/useAction.js';
import { listOf, useLoad } from '../components/useLoad.js';
import { shownRole } from '../roles.js';
import { ALL_ROLES } from '../routes.js';
import { useAppStore } from '../store.js';
import './admin.css';

const ROLE_LABELS = { admin: 'Admin', operator: 'Operator', viewer: 'Viewer' };
const ROLE_TONE = { admin: 'violet', operator: 'blue', viewer: 'grey' };

const loadUsers = () => usersApi.list().then(listOf);

const EMPTY = { username: '', email: '', password: '', role: 'viewer' };

function CreateUserForm({ onCreated }) {
  const [form, setForm] = useState(EMPTY);
  const { busy, error, setError, run } = useAction();
  const set = (key) => (e) => setForm((f) => ({ ...f, [key]: e.target.value }));

  async function submit(e) {
    e.preventDefault();
    const username = form.username.trim();
    const email = form.email.trim();
    if (!username || !email || !form.password) return setError('All fields are required.');
    if (!(await run(() => usersApi.create({ username, email, password: form.password, role_id: form.role })))) return;
    setForm(EMPTY);
    onCreated();
  }

  return (
    <form className="panel form-stack" onSubmit={submit} noValidate>
      <h2>Create User</h2>
      <div className="field-row">
        <Labeled label="Username">
          <input value={form.username} onChange={set('username')} placeholder="jdoe" autoComplete="off" />
        </Labeled>
        <Labeled label="Email">
          <input type="email" value={form.email} onChange={set('email')} autoComplete="off" />
        </Labeled>
        <Labeled label="Password">
          <input type="password" value={form.password} onChange={set('password')} autoComplete="new-password" />
        </Labeled>
        <Labeled label="Role">
          <select value={form.role} onChange={set('role')}>
            {ALL_ROLES.map((r) => (
              <option key={r} value={r}>
                {ROLE_LABELS[r]}
              </option>
            ))}
          </select>
        </Labeled>
      </div>
      <FormError text={error} />
      <div className="row-actions">
        <SubmitButton busy={busy} label="Create" busyLabel="Creating..." wide={false} />
      </div>
    </form>
  );
}

export default function UsersPage() {
  const me = useAppStore((s) => s.currentUser);
  const { data: users, error: loadError, reload: load, setData: setUsers } = useLoad(loadUsers);
  const [formOpen, setFormOpen] = useState(false);

  if (me && shownRole(me) !== 'admin') {
    return (
      <section>
        <h1>Admin Only</h1>
        <p className="muted">You need admin role to manage users.</p>
      </section>
    );
  }

  async function changeRole(user, role) {
    try {
      await usersApi.update(user.id, { role_id: role });
      setUsers((list) => list.map((u) => (u.id === user.id ? { ...u, role } : u)));
    } catch (err) {
      window.alert(failureText(err));
    }
  }

  async function remove(user) {
    if (!window.confirm(`Delete user "${user.username}"?`)) return;
    try {
      await usersApi.delete(user.id);
    } catch (err) {
      window.alert(failureText(err));
      return;
    }
    load();
  }

  return (
    <section className="users-page">
      <div className="page-head">
        <h1>Users</h1>
        <button type="button" className="button button-primary" onClick={() => setFormOpen((v) => !v)}>
          Add User
        </button>
      </div>
      {formOpen && (
        <CreateUserForm
          onCreated={() => {
            setFormOpen(false);
            load();
          }}
        />
      )}
      <LoadState error={loadError} items={users} emptyText="No users found.">
        {() => (
          <table className="plain-table">
            <thead>
              <tr>
                <th>Name</th>
                <th>Email</th>
                <th>Role</th>
                <th>Change Role</th>
                <th>Actions</th>
              </tr>
            </thead>
            <tbody>
              {users.map((u) => {
                const self = me && me.id === u.id;
                const role = shownRole(u);
                return (
                  <tr key={u.id}>
                    <td>{u.username}</td>
                    <td>{u.email || '—'}</td>
                    <td>
                      <span className={`pill tone-${ROLE_TONE[role] || 'grey'}`}>{role}</span>
                    </td>
                    <td>
                      {self ? (
                        '—'
                      ) : (
                        <select aria-label={`Role of ${u.username}`} className="input" value={role} onChange={(e) => changeRole(u, e.target.value)}>
                          {ALL_ROLES.map((r) => (
                            <option key={r} value={r}>
                              {ROLE_LABELS[r]}
                            </option>
                          ))}
                        </select>
                      )}
                    </td>
                    <td>
                      {self ? (
                        '—'
                      ) : (
                        <button type="button" className="button button-small button-danger" onClick={() => remove(u)}>
                          Delete user
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </LoadState>
    </section>
  );
}
