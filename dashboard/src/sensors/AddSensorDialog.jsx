// The add-sensor dialog: a ready-made bundle of sensors for a kind of device
// (created all or nothing, each with its default rules), or one sensor
// configured by hand in three steps.
//
// Props: deviceId, address (the check target, substituted into bundle
// parameters), onSaved() once sensors exist (the caller reloads), onClose()
// when nothing was created.
import { useRef, useState } from 'react';
import { X } from 'lucide-react';
import { failureText } from '../api/client.js';
import { alertRulesApi, sensorsApi } from '../api/endpoints.js';
import Labeled from '../components/Labeled.jsx';
import Modal from '../components/Modal.jsx';
import {
  BUNDLES,
  DEFAULT_INTERVAL,
  INTERVALS,
  PARAM_FIELDS,
  PLUGIN_CHOICES,
  bundleByKey,
  bundlePlan,
  handRequest,
  pluginChoice,
} from './catalog.js';
import RuleEditor from './RuleEditor.jsx';
import { FormError } from '../components/FormParts.jsx';
import { useAction } from '../components/useAction.js';

export const DUPLICATE_TEXT = 'A sensor like that already exists on this device.';
export const ROLLED_BACK = ' — no sensors were created (rolled back). Please try again.';
const NONE_TICKED = 'Select at least one sensor to create.';
const STEP_TITLES = ['Choose Plugin', 'Configure', 'Name & Schedule'];

function dialogFailure(err) {
  return err?.response?.status === 409 ? DUPLICATE_TEXT : failureText(err);
}

const initialRecord = () => ({
  command: '',
  timeout: '',
  workingDirectory: '',
  url: '',
  method: 'GET',
  channels: [{ name: '', path: '', unit: '' }],
  metrics: [{ name: '', promName: '' }],
});

function TextField({ label, help, value, onChange, ...input }) {
  return (
    <Labeled label={label} help={help}>
      <input value={value} onChange={(e) => onChange(e.target.value)} {...input} />
    </Labeled>
  );
}

// A list of rows of text cells (HTTP JSON channels, Prometheus metrics).
function RowList({ rows, cells, onChange, addLabel, blank, removeLabel }) {
  const set = (i, key, v) => onChange(rows.map((r, j) => (j === i ? { ...r, [key]: v } : r)));
  return (
    <div className="row-list">
      {rows.map((r, i) => (
        <div key={i} className="row-list-row">
          {cells.map((c) => (
            <input
              key={c.key}
              aria-label={`${c.label} ${i + 1}`}
              placeholder={c.placeholder ?? c.label}
              value={r[c.key]}
              onChange={(e) => set(i, c.key, e.target.value)}
            />
          ))}
          {rows.length > 1 && (
            <button
              type="button"
              className="icon-button"
              aria-label={`${removeLabel} ${i + 1}`}
              onClick={() => onChange(rows.filter((_, j) => j !== i))}
            >
              <X size={16} aria-hidden="true" />
            </button>
          )}
        </div>
      ))}
      <button type="button" className="button" onClick={() => onChange([...rows, { ...blank }])}>
        {addLabel}
      </button>
    </div>
  );
}

function ParamFields({ choiceKey, typed, setTyped }) {
  const fields = PARAM_FIELDS[choiceKey] || [];
  return fields.map((f) => {
    const value = typed[f.key] ?? f.shown ?? '';
    const set = (v) => setTyped({ ...typed, [f.key]: v });
    if (f.options) {
      return (
        <Labeled key={f.key} label={f.label} help={f.help}>
          <select value={value} onChange={(e) => set(e.target.value)}>
            {f.options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </Labeled>
      );
    }
    return (
      <TextField
        key={f.key}
        label={f.label}
        help={f.help}
        placeholder={f.placeholder}
        type={f.type || 'text'}
        autoComplete={f.type === 'password' ? 'new-password' : 'off'}
        value={value}
        onChange={set}
      />
    );
  });
}

function ConfigureStep({ choiceKey, typed, setTyped, record, setRecord }) {
  const rec = (patch) => setRecord({ ...record, ...patch });
  switch (choiceKey) {
    case 'ICMP':
      return <p className="muted">ICMP ping requires no additional configuration.</p>;
    case 'SSL':
      return (
        <p className="muted">
          The certificate that the device&apos;s address presents on port 443 is checked, with that address as the
          server name: a warning below 30 days left, critical below 7.
        </p>
      );
    case 'PUSHSENSOR':
      return (
        <p className="muted">
          No configuration: on create, a unique ingest URL and token are shown once. The external system posts its
          metrics there.
        </p>
      );
    case 'EXEC':
      return (
        <>
          <TextField
            label="Command"
            placeholder="/opt/checks/disk.sh"
            help='Runs on the probe host and must print a JSON object whose "channels" list holds name and value pairs.'
            value={record.command}
            onChange={(v) => rec({ command: v })}
          />
          <TextField label="Timeout (seconds, optional)" inputMode="numeric" value={record.timeout} onChange={(v) => rec({ timeout: v })} />
          <TextField label="Working directory (optional)" value={record.workingDirectory} onChange={(v) => rec({ workingDirectory: v })} />
        </>
      );
    case 'HTTPJSON':
      return (
        <>
          <TextField label="URL" placeholder="https://api.example.com/status" value={record.url} onChange={(v) => rec({ url: v })} />
          <TextField label="Method" value={record.method} onChange={(v) => rec({ method: v })} />
          <TextField label="Timeout (seconds, optional)" inputMode="numeric" value={record.timeout} onChange={(v) => rec({ timeout: v })} />
          <fieldset className="field">
            <legend>Channels</legend>
            <small className="field-help">Each metric to extract: a name and a JSONPath. Example path: $.data.latency_ms</small>
            <RowList
              rows={record.channels}
              cells={[
                { key: 'name', label: 'Channel name' },
                { key: 'path', label: 'JSONPath', placeholder: '$.data.latency_ms' },
                { key: 'unit', label: 'Unit' },
              ]}
              blank={{ name: '', path: '', unit: '' }}
              addLabel="Add channel"
              removeLabel="Remove channel"
              onChange={(rows) => rec({ channels: rows })}
            />
          </fieldset>
        </>
      );
    case 'PROMSCRAPE':
      return (
        <>
          <TextField
            label="Metrics URL"
            placeholder="http://10.0.0.5:9100/metrics"
            help="A Prometheus /metrics endpoint."
            value={record.url}
            onChange={(v) => rec({ url: v })}
          />
          <TextField label="Timeout (seconds, optional)" inputMode="numeric" value={record.timeout} onChange={(v) => rec({ timeout: v })} />
          <fieldset className="field">
            <legend>Metrics</legend>
            <RowList
              rows={record.metrics}
              cells={[
                { key: 'name', label: 'Channel name' },
                { key: 'promName', label: 'Prometheus metric name', placeholder: 'node_load1' },
              ]}
              blank={{ name: '', promName: '' }}
              addLabel="Add metric"
              removeLabel="Remove metric"
              onChange={(rows) => rec({ metrics: rows })}
            />
          </fieldset>
        </>
      );
    default:
      return <ParamFields choiceKey={choiceKey} typed={typed} setTyped={setTyped} />;
  }
}

export default function AddSensorDialog({ deviceId, address, onSaved, onClose }) {
  const [step, setStep] = useState('type'); // "type", "bundle" or "custom"
  const [sub, setSub] = useState(1);
  const [bundleKey, setBundleKey] = useState('');
  const [ticked, setTicked] = useState([]);
  const [creds, setCreds] = useState({ username: '', password: '', keyPath: '', community: 'public' });
  const [choiceKey, setChoiceKey] = useState('');
  const [typed, setTyped] = useState({});
  const [record, setRecord] = useState(initialRecord);
  const [name, setName] = useState('');
  const [interval, setCheckInterval] = useState(DEFAULT_INTERVAL);
  const [thresholds, setThresholds] = useState([]);
  const [probe, setProbe] = useState('');
  const { busy, error, setError, run } = useAction();
  const [push, setPush] = useState(null);
  // Set once a sensor exists that this dialog made and kept: closing then
  // still lets the caller reload.
  const kept = useRef(false);

  const close = () => (kept.current ? onSaved() : onClose());
  const bundle = bundleByKey(bundleKey);
  const choice = pluginChoice(choiceKey);

  function chooseBundle(b) {
    setError('');
    if (b.key === 'custom') {
      setStep('custom');
      setSub(1);
      return;
    }
    setBundleKey(b.key);
    setTicked(b.sensors.map(() => true));
    setStep('bundle');
  }

  async function createBundle() {
    const plan = bundlePlan(bundle, ticked, address, creds);
    if (plan.length === 0) {
      setError(NONE_TICKED);
      return;
    }
    const created = [];
    const ok = await run(
      async () => {
        try {
          for (const item of plan) {
            const res = await sensorsApi.create(deviceId, item.request);
            created.push(res.id);
            for (const r of item.rules) await alertRulesApi.create({ sensor_id: res.id, ...r });
          }
        } catch (err) {
          await Promise.allSettled(created.map((id) => sensorsApi.delete(id)));
          throw err;
        }
      },
      (err) => dialogFailure(err) + (created.length ? ROLLED_BACK : ''),
    );
    if (ok) onSaved();
  }

  async function createOne() {
    if (!name.trim()) {
      setError('Name is required.');
      return;
    }
    let res;
    const ok = await run(async () => {
      res = await sensorsApi.create(deviceId, handRequest({ choiceKey, typed, record, name, interval, probe }));
      kept.current = true;
      for (const r of thresholds) {
        await alertRulesApi.create({ sensor_id: res.id, condition: r.condition, threshold: r.threshold, severity: r.severity });
      }
      if (probe.trim()) await sensorsApi.setNode(res.id, probe.trim());
    }, dialogFailure);
    if (!ok) return;
    // A push sensor's token is shown once, before the caller reloads.
    if (res.push_ingest_token) setPush(res);
    else onSaved();
  }

  if (push) {
    return (
      <Modal title="Push sensor created — save this token now" onClose={close}>
        <p className="field-label">POST to:</p>
        <code className="secret">{push.push_url}</code>
        <p className="field-label">Ingest token (shown once):</p>
        <code className="secret">{push.push_ingest_token}</code>
        <div className="modal-actions">
          <button type="button" className="button button-primary" onClick={onSaved}>
            Done
          </button>
        </div>
      </Modal>
    );
  }

  if (step === 'type') {
    return (
      <Modal title="Add Sensor" onClose={close} wide>
        <p>What is this device?</p>
        <div className="card-grid">
          {BUNDLES.map((b) => (
            <button key={b.key} type="button" className="choice-card" onClick={() => chooseBundle(b)}>
              <strong>{b.label}</strong>
              <span className="muted">{b.description}</span>
            </button>
          ))}
        </div>
      </Modal>
    );
  }

  if (step === 'bundle') {
    const count = ticked.filter(Boolean).length;
    const remote = bundle.shared === 'winrm' || bundle.shared === 'ssh';
    const setCred = (k) => (v) => setCreds({ ...creds, [k]: v });
    return (
      <Modal title={`${bundle.label} — confirm sensors`} onClose={close} wide>
        <p>
          These sensors will be created on {address || 'this device'}, pre-named with intervals and default rules.
        </p>
        {remote && (
          <>
            <TextField
              label="Username"
              placeholder={bundle.shared === 'winrm' ? 'Administrator' : 'root'}
              help="Applied to every remote check in this bundle."
              autoComplete="off"
              value={creds.username}
              onChange={setCred('username')}
            />
            <TextField
              label="Password"
              type="password"
              autoComplete="new-password"
              help="Leave blank to use key-based auth (SSH)."
              value={creds.password}
              onChange={setCred('password')}
            />
            {bundle.shared === 'ssh' && (
              <TextField
                label="Key path (optional)"
                placeholder="/home/monitor/.ssh/id_ed25519"
                help="Private key file on the probe host, used for key-based sign-in."
                value={creds.keyPath}
                onChange={setCred('keyPath')}
              />
            )}
          </>
        )}
        {bundle.shared === 'snmp' && (
          <TextField label="SNMP community" autoComplete="off" value={creds.community} onChange={setCred('community')} />
        )}
        <ul className="tick-list">
          {bundle.sensors.map((s, i) => (
            <li key={s.name}>
              <label>
                <input
                  type="checkbox"
                  checked={!!ticked[i]}
                  onChange={(e) => setTicked(ticked.map((t, j) => (j === i ? e.target.checked : t)))}
                />
                <span>{s.name}</span>
                <span className="muted"> {pluginChoice(s.plugin).type}</span>
                {s.rules.length > 0 && (
                  <span className="muted">
                    {' '}
                    · {s.rules.length} rule{s.rules.length > 1 ? 's' : ''}
                  </span>
                )}
              </label>
            </li>
          ))}
        </ul>
        <FormError text={error || (count === 0 ? NONE_TICKED : '')} />
        <div className="modal-actions">
          <button type="button" className="button" onClick={() => setStep('type')} disabled={busy}>
            Back
          </button>
          <button type="button" className="button button-primary" onClick={createBundle} disabled={busy || count === 0}>
            {busy ? 'Creating…' : `Create ${count} sensors`}
          </button>
        </div>
      </Modal>
    );
  }

  // The hand-configured flow.
  return (
    <Modal title={STEP_TITLES[sub - 1]} onClose={close} wide>
      <p className="step-header">Step {sub} of 3</p>
      {sub === 1 && (
        <div className="card-grid" role="radiogroup" aria-label="Plugin">
          {PLUGIN_CHOICES.map((p) => (
            <button
              key={p.key}
              type="button"
              role="radio"
              aria-checked={choiceKey === p.key}
              className={`choice-card${choiceKey === p.key ? ' chosen' : ''}`}
              onClick={() => setChoiceKey(p.key)}
            >
              <strong>{p.label}</strong>
              <span className="muted">{p.description}</span>
            </button>
          ))}
        </div>
      )}
      {sub === 2 && (
        <div className="form-stack">
          <ConfigureStep choiceKey={choiceKey} typed={typed} setTyped={setTyped} record={record} setRecord={setRecord} />
        </div>
      )}
      {sub === 3 && (
        <div className="form-stack">
          <TextField label="Sensor Name" required value={name} onChange={setName} />
          <Labeled label="Check Interval">
            <select value={interval} onChange={(e) => setCheckInterval(e.target.value)}>
              {INTERVALS.map((i) => (
                <option key={i.value} value={i.value}>
                  {i.label}
                </option>
              ))}
            </select>
          </Labeled>
          <fieldset className="field">
            <legend>Alert thresholds</legend>
            <RuleEditor sensorType={choice?.type} rules={thresholds} onChange={setThresholds} />
          </fieldset>
          <TextField
            label="Run check from (optional)"
            placeholder="Default — all probes"
            help="Leave blank to run the check from every probe; a probe id pins it to that one probe."
            value={probe}
            onChange={setProbe}
          />
        </div>
      )}
      <FormError text={error} />
      <div className="modal-actions">
        <button
          type="button"
          className="button"
          disabled={busy}
          onClick={() => {
            setError('');
            if (sub === 1) setStep('type');
            else setSub(sub - 1);
          }}
        >
          Back
        </button>
        {sub < 3 ? (
          <button type="button" className="button button-primary" disabled={!choiceKey} onClick={() => setSub(sub + 1)}>
            Next
          </button>
        ) : (
          <button type="button" className="button button-primary" disabled={busy} onClick={createOne}>
            {busy ? 'Creating…' : 'Create Sensor'}
          </button>
        )}
      </div>
    </Modal>
  );
}
