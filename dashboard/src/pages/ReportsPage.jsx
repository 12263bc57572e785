// SLA and top-N reports: previews on the page, downloads as PDF, CSV or
// HTML in a new tab (the sign-in cookie authorises those plain links).
import { useEffect, useState } from 'react';
import { devicesApi, reportsApi } from '../api/endpoints.js';
import { errorText } from '../api/client.js';
import Labeled from '../components/Labeled.jsx';
import { FormError } from '../components/FormParts.jsx';
import { useAction } from '../components/useAction.js';
import DeviceSelect from '../devices/DeviceSelect.jsx';
import { clampTopN, readHistory, recordHistory } from '../reports/history.js';
import { localTimeText, localToRFC3339 } from '../reports/time.js';
import './admin.css';

const FORMATS = [
  ['pdf', 'PDF'],
  ['csv', 'CSV'],
  ['html', 'HTML'],
];
const METRICS = [
  ['downtime', 'Downtime %'],
  ['latency', 'Average latency'],
  ['alerts', 'Alert count'],
];

const previewFailure = (err) => errorText(err, err?.message || 'Preview failed');
const cellText = (v) => (v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));
// Availability as the downloads print it: two decimals and a percent sign.
const percentText = (v) => (typeof v === 'number' && Number.isFinite(v) ? `${v.toFixed(2)}%` : cellText(v));

// The sensors of an SLA preview: one row each, downtime in whole seconds as
// the answer carries it.
function SlaSensors({ sensors }) {
  if (sensors.length === 0) return <p className="muted">No sensors</p>;
  return (
    <table className="plain-table">
      <thead>
        <tr>
          <th>Sensor</th>
          <th>Availability</th>
          <th>Downtime (s)</th>
        </tr>
      </thead>
      <tbody>
        {sensors.map((s, i) => (
          <tr key={s?.sensor_id ?? i}>
            <td>{cellText(s?.name)}</td>
            <td>{percentText(s?.availability_pct)}</td>
            <td>{cellText(s?.downtime_seconds)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Buttons({ busy, onDownload, onPreview }) {
  return (
    <div className="row-actions">
      {FORMATS.map(([f, label]) => (
        <button key={f} type="button" className="button" onClick={() => onDownload(f)}>
          {label}
        </button>
      ))}
      <button type="button" className="button button-primary" disabled={busy} onClick={onPreview}>
        {busy ? 'Loading...' : 'Preview'}
      </button>
    </div>
  );
}

function Range({ from, to, setFrom, setTo }) {
  return (
    <>
      <Labeled label="From">
        <input type="datetime-local" value={from} onChange={(e) => setFrom(e.target.value)} />
      </Labeled>
      <Labeled label="To">
        <input type="datetime-local" value={to} onChange={(e) => setTo(e.target.value)} />
      </Labeled>
    </>
  );
}

function SlaReport({ devices, onRecorded }) {
  const [deviceId, setDeviceId] = useState('');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const { busy, error, setError, run } = useAction();
  const [preview, setPreview] = useState(null);
  const ready = () => {
    const complete = Boolean(deviceId && from && to);
    setError(complete ? '' : 'Select a device and date range.');
    return complete;
  };

  function download(format) {
    if (!ready()) return;
    window.open(reportsApi.sla(deviceId, localToRFC3339(from), localToRFC3339(to), format), '_blank', 'noopener');
    const deviceName = devices.find((d) => d.id === deviceId)?.name || deviceId;
    onRecorded(recordHistory({ deviceName, from, to, generatedAt: new Date().toISOString() }));
  }

  async function showPreview() {
    if (!ready()) return;
    setPreview(null);
    await run(async () => setPreview(await reportsApi.preview(deviceId, localToRFC3339(from), localToRFC3339(to))), previewFailure);
  }

  return (
    <section className="panel">
      <h2>SLA Report</h2>
      <div className="field-row">
        <Labeled label="Device">
          <DeviceSelect devices={devices} value={deviceId} onChange={setDeviceId} noneLabel="— Select device —" />
        </Labeled>
        <Range from={from} to={to} setFrom={setFrom} setTo={setTo} />
      </div>
      <Buttons busy={busy} onDownload={download} onPreview={showPreview} />
      <FormError text={error} />
      {preview && typeof preview === 'object' && (
        <div className="preview" data-testid="sla-preview">
          <h3>PREVIEW</h3>
          <dl className="preview-list">
            {Object.entries(preview).map(([k, v]) => (
              <div key={k}>
                <dt>{k}</dt>
                <dd>{k === 'sensors' && Array.isArray(v) ? <SlaSensors sensors={v} /> : cellText(v)}</dd>
              </div>
            ))}
          </dl>
        </div>
      )}
    </section>
  );
}

function TopNReport() {
  const [metric, setMetric] = useState('downtime');
  const [n, setN] = useState('10');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const { busy, error, setError, run } = useAction();
  const [preview, setPreview] = useState(null);
  const args = () => {
    if (!from || !to) {
      setError('Select a date range.');
      return null;
    }
    setError('');
    const count = clampTopN(n);
    setN(String(count));
    return [metric, count, localToRFC3339(from), localToRFC3339(to)];
  };

  function download(format) {
    const a = args();
    if (a) window.open(reportsApi.topn(...a, format), '_blank', 'noopener');
  }

  async function showPreview() {
    const a = args();
    if (!a) return;
    setPreview(null);
    await run(async () => setPreview(await reportsApi.topnPreview(...a)), previewFailure);
  }

  const rows = Array.isArray(preview?.rows) ? preview.rows : [];
  return (
    <section className="panel">
      <h2>Top-N Report</h2>
      <p className="muted">Rank sensors by downtime %, average latency, or alert count over a period.</p>
      <div className="field-row">
        <Labeled label="Metric">
          <select value={metric} onChange={(e) => setMetric(e.target.value)}>
            {METRICS.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
        </Labeled>
        <Labeled label="Top N">
          <input type="number" min="1" max="100" value={n} onChange={(e) => setN(e.target.value)} onBlur={() => setN(String(clampTopN(n)))} />
        </Labeled>
        <Range from={from} to={to} setFrom={setFrom} setTo={setTo} />
      </div>
      <Buttons busy={busy} onDownload={download} onPreview={showPreview} />
      <FormError text={error} />
      {preview && (
        <div className="preview" data-testid="topn-preview">
          {rows.length === 0 ? (
            <p className="muted">No data for this period.</p>
          ) : (
            <table className="plain-table">
              <thead>
                <tr>
                  <th>#</th>
                  <th>Sensor</th>
                  <th>Device</th>
                  <th>{preview.value_column}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => (
                  <tr key={r.rank}>
                    <td>{r.rank}</td>
                    <td>{r.sensor_name}</td>
                    <td>{r.device_name}</td>
                    <td>{r.value_string}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </section>
  );
}

export default function ReportsPage() {
  const [devices, setDevices] = useState([]);
  const [history, setHistory] = useState(readHistory);

  useEffect(() => {
    let live = true;
    devicesApi.list().then(
      (d) => live && setDevices(Array.isArray(d) ? d : []),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <section className="reports-page">
      <h1>Reports</h1>
      <SlaReport devices={devices} onRecorded={setHistory} />
      <TopNReport />
      <section className="panel">
        <h2>Recent Reports</h2>
        {history.length === 0 ? (
          <p className="muted">No reports generated yet.</p>
        ) : (
          <table className="plain-table">
            <thead>
              <tr>
                <th>Device</th>
                <th>From</th>
                <th>To</th>
                <th>Generated At</th>
              </tr>
            </thead>
            <tbody>
              {history.map((h, i) => (
                <tr key={`${h.generatedAt}-${i}`}>
                  <td>{h.deviceName}</td>
                  <td>{localTimeText(h.from)}</td>
                  <td>{localTimeText(h.to)}</td>
                  <td>{localTimeText(h.generatedAt)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </section>
  );
}
