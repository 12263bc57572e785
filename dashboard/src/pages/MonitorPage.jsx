// A wall or phone display of what is firing and of every device, refreshed
// every 15 seconds; rendered without the frame.
import { useEffect, useState } from 'react';
import { Link } from 'react-router-dom';
import { AlertTriangle } from 'lucide-react';
import { alertsApi, devicesApi, statusApi } from '../api/endpoints.js';
import Loading from '../components/Loading.jsx';
import { ageText, headline, isOpen } from '../alerts/model.js';
import '../alerts/alerts.css';

const REFRESH_MS = 15_000;

const BAR_TONE = { error: 'danger', critical: 'danger', warning: 'warn' };
const DOT_TONE = { up: 'ok', down: 'danger', warning: 'warn' };

// A failed call counts as an empty answer.
const orEmpty = (p, empty) => p.then((v) => v ?? empty, () => empty);

function seenText(lastSeen, now) {
  const at = Date.parse(lastSeen ?? '');
  // The zero instant of a device never heard from counts as never.
  if (Number.isNaN(at) || at <= 0) return 'never seen';
  return `seen ${ageText(lastSeen, now)}`;
}

export default function MonitorPage() {
  const [data, setData] = useState(null);
  const [fault, setFault] = useState('');

  useEffect(() => {
    let live = true;
    async function load() {
      try {
        const [devices, alerts, status] = await Promise.all([
          orEmpty(devicesApi.list(), []),
          orEmpty(alertsApi.list(), []),
          orEmpty(statusApi.tenant(), null),
        ]);
        if (!live) return;
        setData({
          devices: Array.isArray(devices) ? devices : [],
          open: (Array.isArray(alerts) ? alerts : []).filter(isOpen),
          status,
          now: Date.now(),
        });
        setFault('');
      } catch (err) {
        if (live) setFault(String(err?.message || err));
      }
    }
    load();
    const t = setInterval(load, REFRESH_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, []);

  const open = data?.open || [];
  const state = headline(open);
  return (
    <div className="monitor">
      <header className="monitor-head">
        <h1>Brindlecot monitor</h1>
        <span className={`monitor-state tone-${state.tone}`} data-testid="monitor-state">
          <span className="status-dot" aria-hidden="true" />
          {state.label}
        </span>
        {open.length > 0 && (
          <span className="monitor-count" aria-label={`${open.length} open alerts`}>
            <AlertTriangle size={14} aria-hidden="true" />
            {open.length}
          </span>
        )}
      </header>
      {fault && (
        <p className="notice notice-error" role="alert">
          {fault}
        </p>
      )}
      {data === null ? (
        <Loading text="Loading…" />
      ) : (
        <>
          <section aria-labelledby="monitor-alerts">
            <h2 id="monitor-alerts">Active alerts</h2>
            {open.length === 0 ? (
              <p className="muted">Nothing firing right now.</p>
            ) : (
              <ul className="monitor-alerts">
                {open.map((a) => (
                  <li key={a.id}>
                    <Link to="/alerts" className={`monitor-alert tone-${BAR_TONE[a.severity] || 'info'}`}>
                      <span className="bar" aria-hidden="true" />
                      <span>
                        <span className="msg">{a.message || String(a.severity || '').toUpperCase()}</span>
                        <span className="sub">
                          <br />
                          {String(a.severity || '').toUpperCase()} · {ageText(a.triggered_at, data.now)}
                        </span>
                      </span>
                    </Link>
                  </li>
                ))}
              </ul>
            )}
          </section>
          <section aria-labelledby="monitor-devices">
            <h2 id="monitor-devices">Devices</h2>
            {data.devices.length === 0 ? (
              <p className="muted">No devices yet.</p>
            ) : (
              <ul className="monitor-devices">
                {data.devices.map((d) => (
                  <li key={d.id}>
                    <Link to={`/devices/${d.id}`} className="monitor-device">
                      <span className="name">
                        <span className={`status-dot tone-${DOT_TONE[d.status] || 'grey'}`} role="img" aria-label={d.status || 'unknown'} />
                        {d.name}
                      </span>
                      <span className="sub">{seenText(d.last_seen, data.now)}</span>
                    </Link>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      )}
    </div>
  );
}
