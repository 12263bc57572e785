// Scans an IPv4 range, lists what answered and adopts chosen devices.
import { useEffect, useRef, useState } from 'react';
import { discoveryApi } from '../api/endpoints.js';
import { errorText } from '../api/client.js';
import Labeled from '../components/Labeled.jsx';
import FoundTable from '../discovery/FoundTable.jsx';
import { PAGE_POLL_MS, devicesText } from '../discovery/model.js';
import { useSubnetSuggestion } from '../discovery/useSubnetSuggestion.js';
import './admin.css';

export default function DiscoveryPage() {
  const [network, setNetwork] = useState('');
  const [community, setCommunity] = useState('public');
  const [scanning, setScanning] = useState(false);
  const [scanned, setScanned] = useState('');
  const [job, setJob] = useState(null);
  const [selected, setSelected] = useState([]);
  const [createSensors, setCreateSensors] = useState(true);
  const [message, setMessage] = useState(null);
  const timer = useRef(null);
  const jobId = useRef(null);

  const guess = useSubnetSuggestion(true, setNetwork);
  useEffect(() => () => clearInterval(timer.current), []);

  const stopPolling = () => {
    clearInterval(timer.current);
    timer.current = null;
    setScanning(false);
  };

  async function poll() {
    try {
      const j = await discoveryApi.job(jobId.current);
      setJob(j);
      if (j?.status !== 'running') {
        stopPolling();
        if (j?.status === 'complete') setSelected([]);
      }
    } catch {
      stopPolling();
    }
  }

  async function start(e) {
    e.preventDefault();
    const range = network.trim();
    if (!range) return;
    clearInterval(timer.current);
    setJob(null);
    setSelected([]);
    setMessage(null);
    setScanning(true);
    setScanned(range);
    try {
      const answer = await discoveryApi.scan(range, community.trim() || 'public');
      jobId.current = answer.job_id;
      timer.current = setInterval(poll, PAGE_POLL_MS);
    } catch (err) {
      setScanning(false);
      setMessage({ kind: 'error', text: errorText(err, 'Scan request failed') });
    }
  }

  async function adopt(ips) {
    setMessage(null);
    try {
      const answer = await discoveryApi.adopt({ job_id: jobId.current, device_ips: ips, create_sensors: createSensors });
      setMessage({ kind: 'ok', text: `Created ${devicesText(answer?.created ?? 0)}` });
    } catch (err) {
      setMessage({ kind: 'error', text: errorText(err, 'Adopt failed') });
    }
  }

  const devices = Array.isArray(job?.devices) ? job.devices : [];
  return (
    <section className="discovery-page">
      <h1>Auto-Discovery</h1>
      <p className="muted">Scan a network range, fingerprint devices via SNMP, and import them automatically.</p>
      <form className="panel form-stack" onSubmit={start} noValidate>
        {guess && (
          <p className="muted">
            Guessed <code>{guess}</code> from this server’s interface — change if needed.
          </p>
        )}
        <div className="field-row">
          <Labeled label="Network (CIDR)">
            <input value={network} onChange={(e) => setNetwork(e.target.value)} placeholder="192.168.1.0/24" required />
          </Labeled>
          <Labeled label="SNMP Community">
            <input value={community} onChange={(e) => setCommunity(e.target.value)} />
          </Labeled>
        </div>
        <div className="row-actions">
          <button type="submit" className="button button-primary" disabled={scanning || !network.trim()}>
            {scanning ? 'Scanning…' : 'Start Scan'}
          </button>
        </div>
      </form>
      {scanning && (
        <p className="muted" role="status">
          Scanning {scanned}…
        </p>
      )}
      {message && (
        <p className={`notice notice-${message.kind}`} role={message.kind === 'error' ? 'alert' : 'status'}>
          {message.text}
        </p>
      )}
      {job?.status === 'error' && (
        <p className="notice notice-error" role="alert">
          Scan error: {job.error}
        </p>
      )}
      {job?.status === 'complete' && (
        <section className="panel">
          <label className="check">
            <input type="checkbox" checked={createSensors} onChange={(e) => setCreateSensors(e.target.checked)} />
            <span>
              <strong>Create monitors automatically</strong> when adopting — sensors + default alert rules from each
              device’s fingerprint, so nothing lands un-monitored.
            </span>
          </label>
          <div className="page-head">
            <h2>Found {devicesText(job.count ?? devices.length)}</h2>
            <div className="row-actions">
              <button type="button" className="button button-primary" disabled={devices.length === 0} onClick={() => adopt(devices.map((d) => d.ip))}>
                Adopt All
              </button>
              {selected.length > 0 && (
                <button type="button" className="button" onClick={() => adopt(selected)}>
                  Adopt Selected ({selected.length})
                </button>
              )}
            </div>
          </div>
          <FoundTable devices={devices} selected={selected} onChange={setSelected} />
        </section>
      )}
    </section>
  );
}
