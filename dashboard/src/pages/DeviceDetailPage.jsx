// One device: its uptime, edit and delete, and its sensors. A sensor row
// unfolds into its history, live chart, dependency, alert rules and probe.
import { Fragment, useCallback, useEffect, useMemo, useState } from 'react';
import { Link, useNavigate, useParams } from 'react-router-dom';
import { ArrowLeft, Bell, ChevronDown, ChevronRight, Pencil, Plus, Trash2 } from 'lucide-react';
import { clientMessage, failureText } from '../api/client.js';
import { alertRulesApi, devicesApi, sensorsApi } from '../api/endpoints.js';
import { ConfirmAction } from '../components/Modal.jsx';
import SensorStatus from '../components/SensorStatus.jsx';
import DeviceForm from '../devices/DeviceForm.jsx';
import { saveDevice } from '../devices/save.js';
import SensorPanel from '../devices/SensorPanel.jsx';
import { badgeFigure, badgeTitle, deviceStatusTone, readsDown, sensorFigure, uptimeTone } from '../devices/uptime.js';
import AddSensorDialog from '../sensors/AddSensorDialog.jsx';
import ThresholdChips from '../sensors/ThresholdChips.jsx';
import { severityTone } from '../sensors/catalog.js';
import { useAppStore } from '../store.js';
import '../devices/devices.css';
import { FormError } from '../components/FormParts.jsx';

const SINCE_TITLE =
  'This device has a sensor younger than 30 days; the figure covers only the period since it began reporting.';

// Adds the last hour's "value" rows of a sensor to the live points, oldest
// first, leaving out points the store already holds.
export function addRecentPoints(sensorId, rows) {
  const { metrics, updateMetric } = useAppStore.getState();
  const have = new Set((metrics[sensorId] || []).map((p) => p.timestamp));
  (Array.isArray(rows) ? rows : [])
    .filter((r) => r?.channel === 'value' && !have.has(r.time))
    .sort((a, b) => Date.parse(a.time) - Date.parse(b.time))
    .forEach((r) => updateMetric({ sensorID: sensorId, value: r.value, status: 'ok', timestamp: r.time }));
}

function UptimeBadge({ uptime, failure }) {
  const figure = (label, v, since) => (
    <div className={`uptime-figure tone-${uptimeTone(v)}`}>
      <span className="uptime-label">{label}</span>
      <strong>{badgeFigure(v)}</strong>
      {since && (
        <small title={SINCE_TITLE}>
          since {new Date(since).toLocaleDateString(undefined, { month: 'short', day: 'numeric' })}
        </small>
      )}
    </div>
  );
  const title = uptime ? badgeTitle(uptime) : failure ? `Uptime unavailable: ${failure}` : undefined;
  return (
    <div className="uptime-badge" title={title}>
      {figure('Uptime 24h', uptime?.uptime_24h)}
      {figure('Uptime 30d', uptime?.uptime_30d, uptime?.uptime_30d_since)}
    </div>
  );
}

function SensorUptimeCell({ entry }) {
  if (!entry) return '—';
  if (entry.uptime_24h === null || entry.uptime_24h === undefined) {
    return (
      <span className="muted" title={entry.paused ? 'Sensor is paused' : 'No samples recorded yet'}>
        no data
      </span>
    );
  }
  return sensorFigure(entry.uptime_24h);
}

function LastAlertCell({ entry, navigate }) {
  if (!entry?.last_alert_id) return '—';
  const at = entry.last_alert_at ? new Date(entry.last_alert_at) : null;
  return (
    <button
      type="button"
      className="link-button"
      title={at ? at.toLocaleString() : 'View alert'}
      onClick={(e) => {
        e.stopPropagation();
        navigate(`/alerts?alert=${encodeURIComponent(entry.last_alert_id)}`);
      }}
    >
      <Bell size={14} aria-hidden="true" className={`tone-${severityTone(entry.last_alert_severity)}`} />
      {at ? at.toLocaleDateString() : 'View'}
    </button>
  );
}

export default function DeviceDetailPage() {
  const { id } = useParams();
  const navigate = useNavigate();
  const [device, setDevice] = useState(null);
  const [sensors, setSensors] = useState([]);
  const [state, setState] = useState({ loading: true, error: '', missing: false });
  const [tenantSensors, setTenantSensors] = useState([]);
  const [uptime, setUptime] = useState(null);
  const [uptimeError, setUptimeError] = useState('');
  const [rules, setRules] = useState(null);
  const [rulesError, setRulesError] = useState('');
  const [open, setOpen] = useState(null);
  const [dialog, setDialog] = useState(null);

  const loadTenant = useCallback(
    () =>
      sensorsApi.list().then(
        (l) => Array.isArray(l) && setTenantSensors(l),
        () => {},
      ),
    [],
  );
  const loadRules = useCallback(
    () =>
      alertRulesApi.list().then(
        (l) => {
          setRules(Array.isArray(l) ? l : []);
          setRulesError('');
        },
        (err) => setRulesError(failureText(err)),
      ),
    [],
  );

  const load = useCallback(async () => {
    loadTenant();
    devicesApi.uptime(id).then(
      (u) => {
        setUptime(u);
        setUptimeError('');
      },
      (err) => setUptimeError(failureText(err)),
    );
    loadRules();
    let list;
    try {
      const [d, s] = await Promise.all([devicesApi.get(id), sensorsApi.listOfDevice(id)]);
      list = Array.isArray(s) ? s : [];
      setDevice(d || null);
      setSensors(list);
      setState({ loading: false, error: '', missing: !d });
    } catch (err) {
      if (err?.response?.status === 404) setState({ loading: false, error: '', missing: true });
      else setState({ loading: false, error: clientMessage(err), missing: false });
      return;
    }
    for (const s of list) {
      sensorsApi.metrics(s.id, 1).then(
        (rows) => addRecentPoints(s.id, rows),
        () => {},
      );
    }
  }, [id, loadTenant, loadRules]);

  useEffect(() => {
    setState({ loading: true, error: '', missing: false });
    setDevice(null);
    load();
  }, [load]);

  const tenantById = useMemo(() => new Map(tenantSensors.map((t) => [t.id, t])), [tenantSensors]);
  const uptimeBySensor = useMemo(() => new Map((uptime?.sensors || []).map((u) => [u.sensor_id, u])), [uptime]);
  const rulesBySensor = useMemo(() => {
    const m = new Map();
    for (const r of rules || []) {
      if (!m.has(r.sensor_id)) m.set(r.sensor_id, []);
      m.get(r.sensor_id).push(r);
    }
    return m;
  }, [rules]);

  if (state.loading && !device) {
    return (
      <div className="loading" role="status">
        Loading...
      </div>
    );
  }
  if (state.error && !device) {
    return (
      <FormError text={`Error: ${state.error}`} />
    );
  }
  if (state.missing || !device) return <p className="muted">Device not found.</p>;

  const toggle = (sid) => setOpen((o) => (o === sid ? null : sid));
  const setDependency = async (sid, dep) => {
    await sensorsApi.setDependency(sid, dep);
    await loadTenant();
  };
  const setNode = async (sid, node) => {
    await sensorsApi.setNode(sid, node);
    await loadTenant();
  };
  const close = () => setDialog(null);
  const reloadAfter = () => {
    setDialog(null);
    load();
  };

  return (
    <section className="device-detail">
      <Link to="/devices" className="back-link">
        <ArrowLeft size={16} aria-hidden="true" /> Back to Devices
      </Link>
      {state.error && <FormError text={`Error: ${state.error}`} />}
      <header className="device-head">
        <div>
          <h1>{device.name}</h1>
          <p className="muted">{device.address}</p>
          <p>
            <strong className={`device-status tone-${deviceStatusTone(device.status)}`}>
              {String(device.status ?? 'unknown').toUpperCase()}
            </strong>
            {device.last_seen && <span className="muted"> Last seen: {new Date(device.last_seen).toLocaleString()}</span>}
          </p>
          {device.device_type && <p className="muted">Type: {device.device_type}</p>}
        </div>
        <UptimeBadge uptime={uptime} failure={uptimeError} />
        <div className="device-actions">
          <button type="button" className="button" onClick={() => setDialog('edit')}>
            <Pencil size={16} aria-hidden="true" /> Edit
          </button>
          <button type="button" className="button button-danger" onClick={() => setDialog('delete')}>
            <Trash2 size={16} aria-hidden="true" /> Delete
          </button>
        </div>
      </header>

      <div className="section-head">
        <h2>Sensors</h2>
        <button type="button" className="button button-primary" onClick={() => setDialog('add')}>
          <Plus size={16} aria-hidden="true" /> Add Sensor
        </button>
      </div>
      <div className="data-table">
        <table className="sensor-table">
          <thead>
            <tr>
              <th scope="col">
                <span className="sr-only">Expand</span>
              </th>
              <th scope="col">Name</th>
              <th scope="col">Plugin</th>
              <th scope="col">Status</th>
              <th scope="col">Thresholds</th>
              <th scope="col">Uptime 24h</th>
              <th scope="col">Last alert</th>
              <th scope="col">Paused</th>
            </tr>
          </thead>
          <tbody>
            {sensors.length === 0 ? (
              <tr>
                <td colSpan={8} className="empty">
                  No sensors yet. Click &quot;Add Sensor&quot; to add one.
                </td>
              </tr>
            ) : (
              sensors.map((s) => {
                const record = tenantById.get(s.id);
                const dep = record?.dependency_sensor_id ? tenantById.get(record.dependency_sensor_id) : null;
                const entry = uptimeBySensor.get(s.id);
                const expanded = open === s.id;
                return (
                  <Fragment key={s.id}>
                    <tr
                      className="clickable"
                      tabIndex={0}
                      aria-expanded={expanded}
                      onClick={() => toggle(s.id)}
                      onKeyDown={(e) => {
                        if (e.target !== e.currentTarget) return;
                        if (e.key === 'Enter' || e.key === ' ') {
                          e.preventDefault();
                          toggle(s.id);
                        }
                      }}
                    >
                      <td>{expanded ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}</td>
                      <td>{s.name}</td>
                      <td>{s.sensor_type}</td>
                      <td>
                        <SensorStatus status={s.status} message={s.message} />
                        {dep && readsDown(dep.status) && (
                          <span className="chip chip-danger" title={`Alerts suppressed while ${dep.device_name} / ${dep.name} is down`}>
                            {' '}
                            suppressed by {dep.name}
                          </span>
                        )}
                      </td>
                      <td>{rules === null ? '—' : <ThresholdChips rules={rulesBySensor.get(s.id)} sensorType={s.sensor_type} />}</td>
                      <td>
                        <SensorUptimeCell entry={entry} />
                      </td>
                      <td>
                        <LastAlertCell entry={entry} navigate={navigate} />
                      </td>
                      <td>{s.is_paused ? 'Paused' : 'Active'}</td>
                    </tr>
                    {expanded && (
                      <tr className="unfolded">
                        <td colSpan={8}>
                          <SensorPanel
                            sensor={s}
                            record={record}
                            tenantSensors={tenantSensors}
                            rules={rules}
                            rulesError={rulesError}
                            setRules={setRules}
                            reloadRules={loadRules}
                            setDependency={setDependency}
                            setNode={setNode}
                          />
                        </td>
                      </tr>
                    )}
                  </Fragment>
                );
              })
            )}
          </tbody>
        </table>
      </div>

      {dialog === 'add' && <AddSensorDialog deviceId={device.id} address={device.address} onSaved={reloadAfter} onClose={close} />}
      {dialog === 'edit' && (
        <DeviceForm
          title="Edit Device"
          submitLabel="Save Changes"
          initial={device}
          onClose={close}
          onSubmit={async (v) => {
            await saveDevice(device, v);
            reloadAfter();
          }}
        />
      )}
      {dialog === 'delete' && (
        <ConfirmAction
          title="Delete device"
          text={`Delete device "${device.name}"? This cannot be undone.`}
          action={() => devicesApi.delete(device.id)}
          onDone={() => navigate('/devices', { replace: true })}
          onClose={close}
        />
      )}
    </section>
  );
}
