// Maintenance windows: scheduled spans in which no alert opens, for all
// devices, one device or one sensor.
import { useState } from 'react';
import { devicesApi, maintenanceApi } from '../api/endpoints.js';
import { failureText } from '../api/client.js';
import Labeled from '../components/Labeled.jsx';
import LoadState from '../components/LoadState.jsx';
import { FormError, SubmitButton } from '../components/FormParts.jsx';
import { useAction } from '../components/useAction.js';
import DeviceSelect from '../devices/DeviceSelect.jsx';
import { listOf, useLoad } from '../components/useLoad.js';
import { localTimeText, localToRFC3339 } from '../reports/time.js';
import './admin.css';

const EMPTY = { name: '', device_id: '', sensor_id: '', starts_at: '', ends_at: '' };

// The body of a new window from the form, or the text of what is missing.
export function windowBody(form) {
  if (!form.name.trim() || !form.starts_at || !form.ends_at) return { error: 'Name, start, and end are required.' };
  const starts = localToRFC3339(form.starts_at);
  const ends = localToRFC3339(form.ends_at);
  if (!starts || !ends || Date.parse(ends) <= Date.parse(starts)) return { error: 'End time must be after start time.' };
  const body = { name: form.name.trim(), starts_at: starts, ends_at: ends };
  if (form.device_id) body.device_id = form.device_id;
  if (form.sensor_id.trim()) body.sensor_id = form.sensor_id.trim();
  return { body };
}

export function isActive(w, now = Date.now()) {
  const s = Date.parse(w.starts_at);
  const e = Date.parse(w.ends_at);
  return s <= now && now <= e;
}

const loadWindows = () =>
  Promise.all([maintenanceApi.list(), devicesApi.list()]).then(([w, d]) => ({ windows: listOf(w), devices: listOf(d) }));

function WindowForm({ devices, onCreated }) {
  const [form, setForm] = useState(EMPTY);
  const { busy, error, setError, run } = useAction();
  const set = (key) => (e) => setForm((f) => ({ ...f, [key]: e.target.value }));

  async function submit(e) {
    e.preventDefault();
    const { body, error: problem } = windowBody(form);
    if (problem) return setError(problem);
    if (!(await run(() => maintenanceApi.create(body)))) return;
    setForm(EMPTY);
    onCreated();
  }

  return (
    <form className="panel form-stack" onSubmit={submit} noValidate>
      <h2>New Maintenance Window</h2>
      <Labeled label="Name">
        <input value={form.name} onChange={set('name')} placeholder="Database Maintenance" />
      </Labeled>
      <div className="field-row">
        <Labeled label="Device (optional)">
          <DeviceSelect
            devices={devices}
            value={form.device_id}
            onChange={(id) => setForm((f) => ({ ...f, device_id: id }))}
            noneLabel="— All devices —"
          />
        </Labeled>
        <Labeled label="Sensor ID (optional)">
          <input value={form.sensor_id} onChange={set('sensor_id')} placeholder="sensor UUID" />
        </Labeled>
      </div>
      <div className="field-row">
        <Labeled label="Starts At">
          <input type="datetime-local" value={form.starts_at} onChange={set('starts_at')} />
        </Labeled>
        <Labeled label="Ends At">
          <input type="datetime-local" value={form.ends_at} onChange={set('ends_at')} />
        </Labeled>
      </div>
      <FormError text={error} />
      <div className="row-actions">
        <SubmitButton busy={busy} label="Create" busyLabel="Creating..." wide={false} />
      </div>
    </form>
  );
}

export default function MaintenancePage() {
  const { data, error: loadError, reload: load } = useLoad(loadWindows);
  const [formOpen, setFormOpen] = useState(false);
  const windows = data?.windows ?? null;
  const devices = data?.devices ?? [];

  async function remove(w) {
    if (!window.confirm(`Delete maintenance window "${w.name}"?`)) return;
    try {
      await maintenanceApi.delete(w.id);
    } catch (err) {
      window.alert(failureText(err));
      return;
    }
    load();
  }

  const deviceName = (id) => devices.find((d) => d.id === id)?.name || id;
  const now = Date.now();

  return (
    <section className="maintenance-page">
      <div className="page-head">
        <h1>Maintenance Windows</h1>
        <button type="button" className="button button-primary" onClick={() => setFormOpen((v) => !v)}>
          Create Window
        </button>
      </div>
      {formOpen && (
        <WindowForm
          devices={devices}
          onCreated={() => {
            setFormOpen(false);
            load();
          }}
        />
      )}
      <LoadState error={loadError} items={windows} emptyText="No maintenance windows scheduled.">
        {() => (
          <ul className="window-list">
            {windows.map((w) => {
              const active = isActive(w, now);
              return (
                <li key={w.id} className={`panel window-card${active ? ' window-active' : ''}`} data-window={w.id}>
                  <div>
                    <strong>{w.name}</strong> {active && <span className="pill tone-ok">ACTIVE</span>}
                    <div className="muted">
                      {localTimeText(w.starts_at)} → {localTimeText(w.ends_at)}
                    </div>
                    {w.device_id && <div className="muted">Device: {deviceName(w.device_id)}</div>}
                  </div>
                  <button type="button" className="button button-small button-danger" onClick={() => remove(w)}>
                    Delete
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </LoadState>
    </section>
  );
}
