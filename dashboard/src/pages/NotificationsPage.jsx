// The tenant's notification channels with their gating and site scope, and
// this browser's Web Push subscription with its preferences.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router-dom';
import { groupsApi, notificationsApi, pushApi } from '../api/endpoints.js';
import { clientMessage, failureText } from '../api/client.js';
import Labeled from '../components/Labeled.jsx';
import LoadState from '../components/LoadState.jsx';
import Modal, { ConfirmAction, DialogActions } from '../components/Modal.jsx';
import { FormError } from '../components/FormParts.jsx';
import { useNotice } from '../components/Notice.jsx';
import { useAction } from '../components/useAction.js';
import SearchableSelect from '../components/SearchableSelect.jsx';
import {
  CHANNEL_TYPES,
  DEFAULT_ZONE,
  SEVERITIES,
  base64UrlToBytes,
  bytesToBase64Url,
  deviceLabel,
  gatedConfig,
  gatingSummary,
  initialConfig,
  scopeSummary,
  summaryLine,
  typeLabel,
  zoneOptions,
} from '../notify/channels.js';
import { ChannelFields, SiteScope } from '../notify/ChannelForms.jsx';
import './admin.css';

// Channels have no stored name yet: the type stands in where a text must
// name the channel.
const channelTitle = (c) => c.name || typeLabel(c.channel_type);

function AddChannelDialog({ groups, onClose, onSaved }) {
  const [name, setName] = useState('');
  const [type, setType] = useState('email');
  const [config, setConfig] = useState(() => initialConfig('email'));
  const [scope, setScope] = useState([]);
  const { busy, error, setError, run } = useAction();

  const chooseType = (t) => {
    setType(t);
    setConfig(initialConfig(t));
  };

  async function submit(e) {
    e.preventDefault();
    if (!name.trim()) return setError('Name is required.');
    const body = { name: name.trim(), channel_type: type, config, enabled: true, group_ids: scope };
    if (await run(() => notificationsApi.create(body))) onSaved();
  }

  return (
    <Modal title="Add Notification Channel" onClose={onClose} wide>
      <form onSubmit={submit} className="form-stack" noValidate>
        <Labeled label="Name">
          <input value={name} onChange={(e) => setName(e.target.value)} placeholder="My Slack Channel" />
        </Labeled>
        <Labeled label="Channel Type">
          <select value={type} onChange={(e) => chooseType(e.target.value)}>
            {CHANNEL_TYPES.map((t) => (
              <option key={t.value} value={t.value}>
                {t.label}
              </option>
            ))}
          </select>
        </Labeled>
        <ChannelFields key={type} type={type} config={config} onChange={setConfig} />
        <SiteScope groups={groups} selected={scope} onChange={setScope} />
        <FormError text={error} />
        <DialogActions onCancel={onClose} busy={busy} label="Add Channel" busyLabel="Saving..." />
      </form>
    </Modal>
  );
}

function GatingDialog({ channel, groups, onClose, onSaved }) {
  const c = channel.config || {};
  const [minSeverity, setMinSeverity] = useState(c.min_severity || '');
  const [start, setStart] = useState(c.quiet_hours_start || '');
  const [end, setEnd] = useState(c.quiet_hours_end || '');
  const [zone, setZone] = useState(c.quiet_tz || DEFAULT_ZONE);
  const [scope, setScope] = useState(Array.isArray(channel.group_ids) ? channel.group_ids : []);
  const { busy, error, setError, run } = useAction();
  const [zones] = useState(() => zoneOptions());

  async function submit(e) {
    e.preventDefault();
    const config = gatedConfig(c, { minSeverity, start, end, zone });
    if (!config) return setError('Set both quiet-hours fields, or leave both empty.');
    if (await run(() => notificationsApi.update(channel.id, { config, group_ids: scope }))) onSaved();
  }

  return (
    <Modal title={`Edit Gating & Scope — ${channelTitle(channel)}`} onClose={onClose} wide>
      <form onSubmit={submit} className="form-stack" noValidate>
        <Labeled
          label="Minimum severity"
          help="Only alerts at or above this severity are sent to this channel. Resolution notices always send."
        >
          <select value={minSeverity} onChange={(e) => setMinSeverity(e.target.value)}>
            <option value="">Any severity</option>
            {SEVERITIES.map((s) => (
              <option key={s} value={s}>
                {s[0].toUpperCase() + s.slice(1)}
              </option>
            ))}
          </select>
        </Labeled>
        <fieldset className="quiet-hours">
          <legend>Quiet hours</legend>
          <div className="field-row">
            <Labeled label="Start">
              <input type="time" value={start} onChange={(e) => setStart(e.target.value)} />
            </Labeled>
            <Labeled label="End">
              <input type="time" value={end} onChange={(e) => setEnd(e.target.value)} />
            </Labeled>
          </div>
          {start && end && start === end && (
            <p className="notice notice-warn" role="status">
              Start and end are the same — this sets <strong>no</strong> quiet window (never quiet). Use different times to
              silence a window.
            </p>
          )}
          <p className="field-help">
            During these hours no new alerts are sent to this channel; they are held until the window ends. Resolution
            notices still send, the minimum severity always applies, and escalation-step pages override quiet hours.
          </p>
        </fieldset>
        <div className="field">
          <span>Time zone</span>
          <SearchableSelect options={zones} value={zone} onChange={setZone} placeholder="Search time zones…" ariaLabel="Time zone" />
        </div>
        <SiteScope groups={groups} selected={scope} onChange={setScope} />
        <FormError text={error} />
        <DialogActions onCancel={onClose} busy={busy} label="Save" busyLabel="Saving..." />
      </form>
    </Modal>
  );
}

function ChannelRow({ channel, groups, onToggle, onEdit, onTest, onDelete }) {
  return (
    <li className="channel-card" data-channel={channel.id}>
      <div className="channel-head">
        <span className="channel-name">{channel.name || ''}</span>
        <span className="chip">{typeLabel(channel.channel_type)}</span>
        <span className={`pill tone-${channel.enabled ? 'ok' : 'grey'}`}>{channel.enabled ? 'Enabled' : 'Disabled'}</span>
      </div>
      <div className="channel-summary">{summaryLine(channel)}</div>
      <div className="muted">
        {gatingSummary(channel.config)} · {scopeSummary(channel.group_ids, groups)}
      </div>
      <div className="row-actions">
        <button type="button" className="button button-small" onClick={onToggle}>
          {channel.enabled ? 'Disable' : 'Enable'}
        </button>
        <button type="button" className="button button-small" onClick={onEdit}>
          Edit gating & scope
        </button>
        <button type="button" className="button button-small" onClick={onTest}>
          Test
        </button>
        <button type="button" className="button button-small button-danger" onClick={onDelete}>
          Delete
        </button>
      </div>
    </li>
  );
}

export function pushSupported() {
  return typeof navigator !== 'undefined' && 'serviceWorker' in navigator && typeof window.PushManager !== 'undefined' && typeof window.Notification !== 'undefined';
}

const notificationsBlocked = () => typeof window.Notification !== 'undefined' && window.Notification.permission === 'denied';

async function ownSubscription() {
  try {
    const reg = await navigator.serviceWorker.ready;
    return await reg.pushManager.getSubscription();
  } catch {
    return null;
  }
}

function PushRow({ sub, onChanged, onError }) {
  const [fields, setFields] = useState({
    quiet_hours_start: sub.quiet_hours_start || '',
    quiet_hours_end: sub.quiet_hours_end || '',
    quiet_tz: sub.quiet_tz || 'UTC',
  });
  async function send(body) {
    try {
      await pushApi.preferences(sub.id, body);
      onChanged();
    } catch (err) {
      onError(failureText(err));
    }
  }
  async function unsubscribe() {
    try {
      if (pushSupported()) {
        const own = await ownSubscription();
        if (own && own.endpoint === sub.endpoint) await own.unsubscribe();
      }
      await pushApi.unsubscribe(sub.endpoint);
      onChanged();
    } catch (err) {
      onError(failureText(err));
    }
  }
  const blur = (key) => () => {
    if ((sub[key] || (key === 'quiet_tz' ? 'UTC' : '')) !== fields[key]) send({ [key]: fields[key] });
  };
  const edit = (key) => (e) => setFields((f) => ({ ...f, [key]: e.target.value }));
  const seen = sub.last_seen_at ? new Date(sub.last_seen_at).toLocaleString() : '—';
  return (
    <li className="push-row">
      <div>
        <strong>{deviceLabel(sub.user_agent)}</strong> <span className="muted">last seen {seen}</span>
      </div>
      <div className="field-row">
        <Labeled label="Min severity">
          <select value={sub.min_severity || 'warn'} onChange={(e) => send({ min_severity: e.target.value })}>
            {['info', 'warn', 'error'].map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </Labeled>
        <Labeled label="Quiet start">
          <input type="time" value={fields.quiet_hours_start} onChange={edit('quiet_hours_start')} onBlur={blur('quiet_hours_start')} />
        </Labeled>
        <Labeled label="Quiet end">
          <input type="time" value={fields.quiet_hours_end} onChange={edit('quiet_hours_end')} onBlur={blur('quiet_hours_end')} />
        </Labeled>
        <Labeled label="Timezone">
          <input value={fields.quiet_tz} onChange={edit('quiet_tz')} onBlur={blur('quiet_tz')} />
        </Labeled>
        <button type="button" className="button button-small" onClick={unsubscribe}>
          Unsubscribe
        </button>
      </div>
    </li>
  );
}

function WebPushSection() {
  const supported = pushSupported();
  const [blocked, setBlocked] = useState(() => supported && notificationsBlocked());
  const [subs, setSubs] = useState([]);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const list = await pushApi.subscriptions();
      if (live.current) setSubs(Array.isArray(list) ? list : []);
    } catch (err) {
      if (live.current) setMessage(failureText(err));
    }
  }, []);

  useEffect(() => {
    live.current = true;
    load();
    return () => {
      live.current = false;
    };
  }, [load]);

  async function enable() {
    setBusy(true);
    setMessage('');
    try {
      const permission = await window.Notification.requestPermission();
      if (permission !== 'granted') {
        setBlocked(permission === 'denied');
        throw new Error('Notification permission was not granted.');
      }
      const reg = await navigator.serviceWorker.ready;
      const key = await pushApi.vapidPublicKey();
      const sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: base64UrlToBytes(key) });
      const p256dh = sub.getKey('p256dh');
      const auth = sub.getKey('auth');
      if (!p256dh || !auth) throw new Error('Browser did not provide push keys.');
      await pushApi.subscribe({
        endpoint: sub.endpoint,
        keys: { p256dh: bytesToBase64Url(p256dh), auth: bytesToBase64Url(auth) },
        userAgent: navigator.userAgent,
      });
      setMessage('Notifications enabled on this device.');
      await load();
    } catch (err) {
      setMessage(failureText(err));
    } finally {
      setBusy(false);
    }
  }

  async function test() {
    setBusy(true);
    setMessage('');
    try {
      const r = await pushApi.test();
      setMessage(`Test fired: ${r?.sent ?? 0}/${r?.total ?? 0} delivered.`);
    } catch (err) {
      setMessage(failureText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="panel">
      <h2>Web Push</h2>
      <p className="muted">
        Alerts show up as system notifications on this device, even when the tab is closed. Web Push is per-person (each
        browser subscribes itself) — it is not routed by site like the channels below.
      </p>
      {!supported && <p className="notice notice-warn">This browser does not support Web Push. Chrome, Firefox, Edge, and iOS 16.4+ Safari all work.</p>}
      {supported && blocked && (
        <p className="notice notice-warn">Notifications are blocked for this site. Allow them in your browser settings, then reload.</p>
      )}
      <div className="row-actions">
        <button type="button" className="button button-primary" disabled={busy || !supported || blocked} onClick={enable}>
          Enable on this device
        </button>
        <button type="button" className="button" disabled={busy || subs.length === 0} onClick={test}>
          Send test
        </button>
      </div>
      {message && (
        <p className="push-message" role="status">
          {message}
        </p>
      )}
      {subs.length > 0 ? (
        <ul className="push-list">
          {subs.map((s) => (
            <PushRow key={s.id} sub={s} onChanged={load} onError={setMessage} />
          ))}
        </ul>
      ) : (
        supported && !blocked && <p className="muted">Not subscribed on this device.</p>
      )}
    </section>
  );
}

export default function NotificationsPage() {
  const [channels, setChannels] = useState(null);
  const [loadError, setLoadError] = useState('');
  const [groups, setGroups] = useState([]);
  const [dialog, setDialog] = useState(null);
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const [c, g] = await Promise.allSettled([notificationsApi.list(), groupsApi.list()]);
    setGroups(g.status === 'fulfilled' && Array.isArray(g.value) ? g.value : []);
    if (c.status === 'fulfilled') {
      setChannels(Array.isArray(c.value) ? c.value : []);
      setLoadError('');
    } else {
      setLoadError(clientMessage(c.reason));
    }
  }, []);

  useEffect(() => {
    load();
  }, [load]);

  async function toggle(channel) {
    try {
      await notificationsApi.update(channel.id, { enabled: !channel.enabled });
      setChannels((list) => list.map((c) => (c.id === channel.id ? { ...c, enabled: !channel.enabled } : c)));
    } catch (err) {
      showNotice('error', failureText(err));
    }
  }

  async function test(channel) {
    try {
      await notificationsApi.test(channel.id);
      showNotice('ok', 'Test notification sent!');
    } catch (err) {
      showNotice('error', failureText(err));
    }
  }

  const close = () => setDialog(null);
  const saved = () => {
    setDialog(null);
    load();
  };

  return (
    <section className="notifications-page">
      <div className="page-head">
        <h1>Notifications</h1>
        <div className="row-actions">
          <Link to="/escalations">Manage escalation policies →</Link>
          <button type="button" className="button button-primary" onClick={() => setDialog({ kind: 'add' })}>
            Add Channel
          </button>
        </div>
      </div>
      {notice}
      <WebPushSection />
      <section className="panel">
        <h2>Channels</h2>
        <LoadState error={loadError} items={channels} emptyText="No notification channels configured. Add one to get started.">
          {() => (
            <ul className="channel-list">
              {channels.map((c) => (
                <ChannelRow
                  key={c.id}
                  channel={c}
                  groups={groups}
                  onToggle={() => toggle(c)}
                  onEdit={() => setDialog({ kind: 'gating', channel: c })}
                  onTest={() => test(c)}
                  onDelete={() => setDialog({ kind: 'delete', channel: c })}
                />
              ))}
            </ul>
          )}
        </LoadState>
      </section>
      {dialog?.kind === 'add' && <AddChannelDialog groups={groups} onClose={close} onSaved={saved} />}
      {dialog?.kind === 'gating' && <GatingDialog channel={dialog.channel} groups={groups} onClose={close} onSaved={saved} />}
      {dialog?.kind === 'delete' && (
        <ConfirmAction
          title="Delete Channel"
          text={`Delete channel "${channelTitle(dialog.channel)}"? This cannot be undone.`}
          confirmLabel="Delete"
          action={async () => {
            try {
              await notificationsApi.delete(dialog.channel.id);
            } catch (err) {
              showNotice('error', failureText(err));
            }
          }}
          onDone={saved}
          onClose={close}
        />
      )}
    </section>
  );
}
