// The dashboard's widgets. Each gets the page's loaded data; the chart, the
// gauge and the top-N list load their own data when their choice changes.
import { Suspense, lazy, memo, useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { reportsApi, sensorsApi } from '../api/endpoints.js';
import SearchableSelect from '../components/SearchableSelect.jsx';
import SensorStatus, { sensorStatusKind } from '../components/SensorStatus.jsx';
import StatusDot from '../components/StatusDot.jsx';
import { useAppStore } from '../store.js';
import { SEVERITY_TONE, localTime } from '../alerts/model.js';
import { GAUGE_SENSOR_KEY, TOPN_METRIC_KEY, gaugeText, networkCount, store, subtreeIds } from './arrangement.js';
import ThresholdChips from '../sensors/ThresholdChips.jsx';
import { chipOrder } from '../sensors/catalog.js';

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

function Tile({ label, value, tone }) {
  return (
    <div className="stat-tile">
      <span className="stat-label">{label}</span>
      <span className={`stat-value${tone ? ` tone-${tone}` : ''}`}>{value}</span>
    </div>
  );
}

export function StatusSummary({ devices, alerts }) {
  const active = alerts.filter((a) => a.status === 'active').length;
  const healthy = devices.filter((d) => d.status === 'up').length;
  return (
    <div className="stat-tiles">
      <Tile label="Total Devices" value={devices.length} />
      <Tile label="Active Alerts" value={active} tone={active > 0 ? 'danger' : ''} />
      <Tile label="Healthy Devices" value={healthy} tone="ok" />
      <Tile label="Networks" value={networkCount(devices)} />
    </div>
  );
}

export function LiveAlertFeed() {
  const liveAlerts = useAppStore((s) => s.liveAlerts);
  const shown = liveAlerts.slice(0, 20);
  if (shown.length === 0) return <p className="muted">No live alerts.</p>;
  return (
    <ul className="feed">
      {shown.map((a) => (
        <li key={a.id}>
          <span className={`pill tone-${SEVERITY_TONE[a.severity] || 'info'}`}>{a.severity}</span>
          <span className="feed-msg">{a.message}</span>
          <span className="muted feed-time">{localTime(a.timestamp)}</span>
        </li>
      ))}
    </ul>
  );
}

// The sensor chosen for a widget: the stored one while it exists, else the
// first of the tenant's sensors.
export function useChosenSensor(key, sensors) {
  const [chosen, setChosen] = useState(() => store.get(key) || '');
  const id = sensors.some((s) => s.id === chosen) ? chosen : sensors[0]?.id || '';
  const choose = (v) => {
    store.set(key, v);
    setChosen(v);
  };
  return [id, sensors.find((s) => s.id === id), choose];
}

export function SensorPicker({ sensors, value, onChange, label }) {
  const options = useMemo(
    () => sensors.map((s) => ({ value: s.id, label: s.device_name ? `${s.device_name} / ${s.name}` : s.name })),
    [sensors],
  );
  return <SearchableSelect options={options} value={value} onChange={onChange} placeholder="Pick a sensor" ariaLabel={label} />;
}

export function DeviceStatus({ devices }) {
  const navigate = useNavigate();
  if (devices.length === 0) return <p className="muted">No devices configured.</p>;
  return (
    <ul className="device-list">
      {devices.map((d) => (
        <li key={d.id}>
          <button type="button" className="device-row" onClick={() => navigate(`/devices/${d.id}`)}>
            <span className="device-name">{d.name}</span>
            <span className="muted">{d.address}</span>
            <SensorStatus status={d.status} showReason={false} />
          </button>
        </li>
      ))}
    </ul>
  );
}

export function SiteHealth({ tree, devices, alerts }) {
  const navigate = useNavigate();
  const sites = Array.isArray(tree) ? tree : [];
  if (sites.length === 0) return <p className="muted">No sites yet. Create a group on the Devices page to see per-site health here.</p>;
  const groupOf = new Map(devices.map((d) => [d.id, d.group_id]));
  const active = alerts.filter((a) => a.status === 'active' && a.device_id);
  return (
    <div className="site-tiles">
      {sites.map((node) => {
        const ids = subtreeIds(node);
        const n = active.filter((a) => ids.has(groupOf.get(a.device_id))).length;
        return (
          <button type="button" key={node.id} className="site-tile" onClick={() => navigate(`/devices?group=${encodeURIComponent(node.id)}`)}>
            <span className="site-name">
              <StatusDot status={node.status} />
              {node.name}
            </span>
            <span className="muted">{plural(Number(node.device_count) || 0, 'device')}</span>
            <span className={n > 0 ? 'tone-danger site-alerts' : 'muted'}>{plural(n, 'alert')}</span>
          </button>
        );
      })}
    </div>
  );
}

export function Gauge({ sensors, rules }) {
  const [id, sensor, choose] = useChosenSensor(GAUGE_SENSOR_KEY, sensors);
  const [status, setStatus] = useState({ latest_value: null, status: 'unknown' });
  useEffect(() => {
    let live = true;
    setStatus({ latest_value: null, status: 'unknown' });
    if (!id) return undefined;
    sensorsApi.status(id).then(
      (s) => live && setStatus({ latest_value: s?.latest_value ?? null, status: s?.status || 'unknown' }),
      () => live && setStatus({ latest_value: null, status: 'unknown' }),
    );
    return () => {
      live = false;
    };
  }, [id]);
  const sensorRules = rules.filter((r) => r.sensor_id && r.sensor_id === id);
  const tone = sensorStatusKind(status.status, '').tone;
  return (
    <div className="widget-gauge">
      <SensorPicker sensors={sensors} value={id} onChange={choose} label="Gauge sensor" />
      <span className={`gauge-value tone-${tone}`} data-testid="gauge-value">
        {gaugeText(status.latest_value)}
      </span>
      <span className="gauge-name">{sensor?.name || 'No sensor'}</span>
      {chipOrder(sensorRules).length === 0 ? (
        <span className="muted">No thresholds set</span>
      ) : (
        <ThresholdChips rules={sensorRules} sensorType={sensor?.sensor_type} />
      )}
    </div>
  );
}

const TOPN_METRICS = [
  { value: 'downtime', label: 'Worst uptime' },
  { value: 'latency', label: 'Slowest' },
  { value: 'alerts', label: 'Most alerts' },
];
const WEEK_MS = 7 * 24 * 3600_000;

export function TopN() {
  const navigate = useNavigate();
  const [metric, setMetric] = useState(() => {
    const m = store.get(TOPN_METRIC_KEY);
    return TOPN_METRICS.some((x) => x.value === m) ? m : 'downtime';
  });
  const [rows, setRows] = useState(null);
  useEffect(() => {
    let live = true;
    setRows(null);
    const now = Date.now();
    const iso = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
    reportsApi.topnPreview(metric, 5, iso(now - WEEK_MS), iso(now)).then(
      (d) => live && setRows(Array.isArray(d?.rows) ? d.rows : []),
      () => live && setRows([]),
    );
    return () => {
      live = false;
    };
  }, [metric]);
  return (
    <div className="widget-topn">
      <select
        className="input"
        aria-label="Top-N metric"
        value={metric}
        onChange={(e) => {
          store.set(TOPN_METRIC_KEY, e.target.value);
          setMetric(e.target.value);
        }}
      >
        {TOPN_METRICS.map((m) => (
          <option key={m.value} value={m.value}>
            {m.label}
          </option>
        ))}
      </select>
      {rows === null ? (
        <p className="muted">Loading…</p>
      ) : rows.length === 0 ? (
        <p className="muted">No data for this window.</p>
      ) : (
        <ol className="topn-list">
          {rows.map((r) => (
            <li key={r.rank}>
              <button type="button" className="device-row" onClick={() => navigate('/devices')}>
                <span className="muted">{r.rank}</span>
                <span className="device-name">
                  {r.device_name} / {r.sensor_name}
                </span>
                <span>{r.value_string}</span>
              </button>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

// The chart library comes with the chart widget only.
const LazyChart = lazy(() => import('./SensorChart.jsx'));
export function SensorChart(props) {
  return (
    <Suspense fallback={<p className="muted">Loading…</p>}>
      <LazyChart {...props} />
    </Suspense>
  );
}

export const WIDGET_VIEWS = {
  status: memo(StatusSummary),
  alerts: memo(LiveAlertFeed),
  chart: memo(SensorChart),
  devices: memo(DeviceStatus),
  sites: memo(SiteHealth),
  gauge: memo(Gauge),
  topn: memo(TopN),
};
