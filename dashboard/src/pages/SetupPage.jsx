// The first-site wizard: name a site, find devices (scan or one by hand),
// adopt them with monitors, add a notification channel, send a test alert.
// Progress lives in the tab's session storage, so a reload resumes the
// step; a scan's found devices are not kept.
import { useEffect, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { Check } from 'lucide-react';
import { alertRulesApi, alertsApi, devicesApi, discoveryApi, groupsApi, notificationsApi, sensorsApi } from '../api/endpoints.js';
import { clientMessage } from '../api/client.js';
import Labeled from '../components/Labeled.jsx';
import { FormError } from '../components/FormParts.jsx';
import { useAction } from '../components/useAction.js';
import { DeviceTypeSelect } from '../devices/DeviceSelect.jsx';
import { deviceBody } from '../devices/save.js';
import FoundTable from '../discovery/FoundTable.jsx';
import { WIZARD_POLL_MS, clearWizard, loadWizard, monitorCount, saveWizard } from '../discovery/model.js';
import { useSubnetSuggestion } from '../discovery/useSubnetSuggestion.js';
import { ChannelFields } from '../notify/ChannelForms.jsx';
import { initialConfig } from '../notify/channels.js';
import './admin.css';

const STEPS = ['Name your site', 'Find devices', 'Adopt & monitor', 'Get notified', 'Prove it'];

const WIZARD_CHANNELS = [
  { value: 'email', label: 'Email' },
  { value: 'slack', label: 'Slack' },
  { value: 'discord', label: 'Discord' },
  { value: 'webhook', label: 'Webhook' },
];
const WIZARD_FIELDS = {
  slack: [{ key: 'webhook_url', label: 'Webhook URL', help: 'Create an incoming webhook in Slack and paste it here.' }],
  discord: [{ key: 'webhook_url', label: 'Webhook URL', help: 'Create an incoming webhook in Discord and paste it here.' }],
  webhook: [{ key: 'url', label: 'URL', help: 'We POST a JSON alert payload to this URL.' }],
};

// The wizard's forms show only the fields above, so only e-mail starts
// with values (its preset's host and port).
const wizardConfig = (type) => (type === 'email' ? initialConfig('email') : {});

// The text of a failed call: the step's own for a 409, else the client's.
const failure = (err, conflict) => (err?.response?.status === 409 ? conflict : clientMessage(err));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function Progress({ step }) {
  return (
    <ol className="wizard-progress">
      {STEPS.map((label, i) => {
        const n = i + 1;
        const state = n < step ? 'done' : n === step ? 'current' : 'todo';
        return (
          <li key={label} className={`wizard-step wizard-${state}`} aria-current={n === step ? 'step' : undefined}>
            <span className="wizard-mark">{n < step ? <Check size={14} aria-label="done" /> : n}</span>
            {label}
          </li>
        );
      })}
    </ol>
  );
}

function Nav({ onBack, forward, disabled, onForward, extra }) {
  return (
    <div className="wizard-nav">
      {onBack && (
        <button type="button" className="button" onClick={onBack}>
          Back
        </button>
      )}
      {extra}
      {forward && (
        <button type={onForward ? 'button' : 'submit'} className="button button-primary" disabled={disabled} onClick={onForward}>
          {forward}
        </button>
      )}
    </div>
  );
}

export default function SetupPage() {
  const navigate = useNavigate();
  const [w, setW] = useState(loadWizard);
  const { busy, error, setError, run: runAction } = useAction();
  // Step 2.
  const [network, setNetwork] = useState('');
  const [community, setCommunity] = useState('public');
  const [device, setDevice] = useState({ name: '', address: '', type: '' });
  // Step 3 (not kept across reloads).
  const [job, setJob] = useState(null);
  const [selected, setSelected] = useState([]);
  const [createSensors, setCreateSensors] = useState(true);
  // Step 4.
  const [channelName, setChannelName] = useState('');
  const [channelType, setChannelType] = useState('email');
  const [channelConfig, setChannelConfig] = useState(() => wizardConfig('email'));
  // Step 5.
  const [results, setResults] = useState(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const update = (patch) =>
    setW((old) => {
      const next = { ...old, ...patch };
      saveWizard(next);
      return next;
    });
  const go = (step, patch = {}) => {
    setError('');
    update({ ...patch, step });
  };

  const guess = useSubnetSuggestion(w.step === 2, setNetwork);

  // Runs `work` as the step's busy action; its failure shows as `conflict`
  // for a 409, else the client's message.
  const run = (work, conflict) => runAction(work, (err) => err?.wizardText || failure(err, conflict));

  function createSite(e) {
    e.preventDefault();
    const name = w.siteName.trim();
    if (!name) return setError('Give your site a name.');
    // Back on step 1 with the site already made: nothing new to create.
    if (w.siteGroupId && w.createdName === name) return go(2);
    run(async () => {
      const g = await groupsApi.create({ name, parent_id: null });
      go(2, { siteGroupId: g.id, createdName: name });
    }, 'A site with that name already exists.');
  }

  function scan(e) {
    e.preventDefault();
    const range = network.trim();
    if (!range) return setError('Enter a network range to scan.');
    run(async () => {
      const { job_id: id } = await discoveryApi.scan(range, community.trim() || 'public');
      let j;
      for (;;) {
        j = await discoveryApi.job(id);
        if (j?.status !== 'running' || !mounted.current) break;
        await sleep(WIZARD_POLL_MS);
      }
      if (j?.status === 'error') throw Object.assign(new Error('scan failed'), { wizardText: j.error || 'Scan failed.' });
      setJob(j);
      setSelected((Array.isArray(j?.devices) ? j.devices : []).map((d) => d.ip));
      go(3, { scanJobId: id, findMode: 'scan', adopt: null });
    }, 'A scan is already running — wait for it to finish.');
  }

  function addDevice(e) {
    e.preventDefault();
    if (!device.name.trim() || !device.address.trim()) return setError('Name and address are required.');
    run(async () => {
      const values = { name: device.name.trim(), address: device.address.trim(), device_type: device.type };
      const created = await devicesApi.create(deviceBody(values, { group_id: w.siteGroupId }));
      const sensor = await sensorsApi.create(created.id, { name: 'Ping', sensor_type: 'ping', interval: '60s', config: {} });
      await alertRulesApi.create({ sensor_id: sensor.id, condition: 'gt', threshold: 1000, severity: 'warning' });
      go(3, { findMode: 'manual', adopt: { devices: 1, monitors: 1 } });
    }, 'That address already exists.');
  }

  function adopt(e) {
    e.preventDefault();
    if (selected.length === 0) return setError('Select at least one device to adopt.');
    run(async () => {
      const body = { job_id: w.scanJobId, device_ips: selected, create_sensors: createSensors };
      if (w.siteGroupId) body.group_id = w.siteGroupId;
      const answer = await discoveryApi.adopt(body);
      go(4, { adopt: { devices: answer?.created ?? 0, monitors: monitorCount(answer) } });
    }, 'One or more of those devices already exist.');
  }

  function addChannel(e) {
    e.preventDefault();
    if (!channelName.trim()) return setError('Give this channel a name.');
    run(async () => {
      await notificationsApi.create({ name: channelName.trim(), channel_type: channelType, config: channelConfig, enabled: true });
      update({ channelAdded: true });
    }, 'A channel with that name already exists.');
  }

  function sendTest() {
    setResults(null);
    run(async () => {
      const r = await alertsApi.sendTest('warning');
      setResults(Array.isArray(r?.results) ? r.results : []);
    });
  }

  function leave() {
    clearWizard();
    navigate('/dashboard');
  }

  const found = Array.isArray(job?.devices) ? job.devices : [];

  return (
    <section className="setup-page">
      <div className="page-head">
        <div>
          <h1>Set up monitoring</h1>
          <p className="muted">Go from nothing to a monitored site with alerts routed to your inbox — in about 15 minutes.</p>
        </div>
        <Link
          to="/dashboard"
          onClick={(e) => {
            e.preventDefault();
            leave();
          }}
        >
          Skip for now
        </Link>
      </div>
      <Progress step={w.step} />

      {w.step === 1 && (
        <form className="panel form-stack" onSubmit={createSite} noValidate>
          <h2>Name your first site</h2>
          <p className="muted">Sites (groups) are how MSPs organize monitoring — one per client or location. You can add more later.</p>
          <Labeled label="Site name">
            <input value={w.siteName} onChange={(e) => update({ siteName: e.target.value })} placeholder="Client A — Main Office" />
          </Labeled>
          <FormError text={error} />
          <Nav forward="Create site" disabled={busy || !w.siteName.trim()} />
        </form>
      )}

      {w.step === 2 && (
        <div className="panel form-stack">
          <h2>Find devices</h2>
          <p className="muted">Scan your network to fingerprint everything at once, or add a single device by hand.</p>
          <div className="tabs" role="tablist">
            {[
              ['scan', 'Scan a network'],
              ['manual', 'Add one device'],
            ].map(([mode, label]) => (
              <button
                key={mode}
                type="button"
                role="tab"
                aria-selected={w.findMode === mode}
                className={`tab${w.findMode === mode ? ' tab-active' : ''}`}
                onClick={() => {
                  setError('');
                  update({ findMode: mode });
                }}
              >
                {label}
              </button>
            ))}
          </div>
          {w.findMode === 'scan' ? (
            <form className="form-stack" onSubmit={scan} noValidate>
              <Labeled
                label="Network range (CIDR)"
                help="The block of addresses to sweep — for example 192.168.1.0/24 covers 192.168.1.1–254."
              >
                <input value={network} onChange={(e) => setNetwork(e.target.value)} placeholder="192.168.1.0/24" />
              </Labeled>
              {guess && (
                <p className="muted">
                  We guessed <code>{guess}</code> from this server’s own network interface — change it if your devices live
                  elsewhere.
                </p>
              )}
              <Labeled label="SNMP community" help="The read community string for SNMP-capable gear. Usually “public”.">
                <input value={community} onChange={(e) => setCommunity(e.target.value)} />
              </Labeled>
              {busy && <p className="muted" role="status">Scanning {network.trim()}…</p>}
              <FormError text={error} />
              <Nav onBack={() => go(1)} forward={busy ? 'Scanning…' : 'Scan network'} disabled={busy || !network.trim()} />
            </form>
          ) : (
            <form className="form-stack" onSubmit={addDevice} noValidate>
              <Labeled label="Device name">
                <input value={device.name} onChange={(e) => setDevice((d) => ({ ...d, name: e.target.value }))} />
              </Labeled>
              <Labeled label="Address" help="Hostname or IP address.">
                <input value={device.address} onChange={(e) => setDevice((d) => ({ ...d, address: e.target.value }))} />
              </Labeled>
              <Labeled label="Type">
                <DeviceTypeSelect value={device.type} onChange={(type) => setDevice((d) => ({ ...d, type }))} noneLabel="—" />
              </Labeled>
              <p className="muted">We’ll add a Ping monitor with a default alert rule so it’s watched from the moment it’s added.</p>
              <FormError text={error} />
              <Nav onBack={() => go(1)} forward="Add this device" disabled={busy || !device.name.trim() || !device.address.trim()} />
            </form>
          )}
        </div>
      )}

      {w.step === 3 &&
        (w.findMode === 'manual' && w.adopt ? (
          <div className="panel form-stack">
            <h2>Adopt & monitor</h2>
            <p>Your device is being watched.</p>
            <p>
              {w.adopt.devices} device and {w.adopt.monitors} monitor created, with a default alert rule.
            </p>
            <Nav onBack={() => go(2)} forward="Next: get notified" onForward={() => go(4)} />
          </div>
        ) : (
          <form className="panel form-stack" onSubmit={adopt} noValidate>
            <h2>Adopt & monitor</h2>
            <p className="muted">
              Adopting a device turns it into a live monitor. We auto-create the right sensors from what each device answered —
              Ping always, HTTP/SSL if it serves web, SNMP if it replied.
            </p>
            {found.length === 0 ? (
              <p>The scan found no devices. Go back and try a different range, or add one by hand.</p>
            ) : (
              <>
                <label className="check">
                  <input type="checkbox" checked={createSensors} onChange={(e) => setCreateSensors(e.target.checked)} />
                  <span>
                    <strong>Create monitors automatically</strong> — recommended. Each adopted device gets sensors and default
                    alert rules so nothing is left un-monitored.
                  </span>
                </label>
                <FoundTable devices={found} selected={selected} onChange={setSelected} columns={['ip', 'type', 'services']} headers={{ type: 'Type' }} />
              </>
            )}
            <FormError text={error} />
            <Nav onBack={() => go(2)} forward={found.length ? `Adopt & monitor (${selected.length})` : null} disabled={busy} />
          </form>
        ))}

      {w.step === 4 && (
        <form className="panel form-stack" onSubmit={addChannel} noValidate>
          <h2>Get notified</h2>
          <p className="muted">Route alerts where you already look. Brindlecot uses YOUR mail server for email — we never send on your behalf.</p>
          <Labeled label="Channel name">
            <input value={channelName} onChange={(e) => setChannelName(e.target.value)} placeholder="Ops inbox" />
          </Labeled>
          <Labeled label="Channel type">
            <select
              value={channelType}
              onChange={(e) => {
                setChannelType(e.target.value);
                setChannelConfig(wizardConfig(e.target.value));
              }}
            >
              {WIZARD_CHANNELS.map((t) => (
                <option key={t.value} value={t.value}>
                  {t.label}
                </option>
              ))}
            </select>
          </Labeled>
          <ChannelFields key={channelType} type={channelType} config={channelConfig} onChange={setChannelConfig} fields={WIZARD_FIELDS[channelType]} />
          {w.channelAdded && (
            <p className="notice notice-ok" role="status">
              Channel added. You can send a test alert next.
            </p>
          )}
          <FormError text={error} />
          <Nav
            onBack={() => go(3)}
            forward={busy ? 'Adding…' : 'Add channel'}
            disabled={busy || !channelName.trim()}
            extra={
              <button type="button" className="button" onClick={() => go(5)}>
                {w.channelAdded ? 'Next: prove it' : 'Skip'}
              </button>
            }
          />
        </form>
      )}

      {w.step === 5 && (
        <div className="panel form-stack">
          <h2>Prove it</h2>
          <p className="muted">
            Fire a real alert through the real engine and channels — so you see it arrive before you rely on it. It
            auto-resolves.
          </p>
          {!w.channelAdded && (
            <p className="muted">No channel yet — add one in the previous step to see a delivery, or finish and set it up later.</p>
          )}
          <div className="row-actions">
            <button type="button" className="button button-primary" disabled={busy} onClick={sendTest}>
              {busy ? 'Sending…' : 'Send test alert'}
            </button>
          </div>
          {results &&
            (results.length === 0 ? (
              <p className="muted">No enabled channels to deliver to. Add one to route alerts.</p>
            ) : (
              <ul className="test-results">
                {results.map((r, i) => (
                  <li key={i}>
                    <strong>{r.channel}</strong>:{' '}
                    {r.delivered ? 'Delivered' : r.gated ? 'Suppressed by your gating' : `Failed: ${r.error || 'unknown'}`}
                  </li>
                ))}
              </ul>
            ))}
          <FormError text={error} />
          <div className="recap">
            <h3>What you set up</h3>
            <ul>
              <li>Site: {w.siteName || '—'}</li>
              <li>Monitors: {w.adopt ? `${w.adopt.devices} device(s), ${w.adopt.monitors} monitor(s)` : 'none yet'}</li>
              <li>Notifications: {w.channelAdded ? 'a channel is configured' : 'none yet'}</li>
            </ul>
          </div>
          <Nav onBack={() => go(4)} forward="Finish" onForward={leave} />
        </div>
      )}
    </section>
  );
}
