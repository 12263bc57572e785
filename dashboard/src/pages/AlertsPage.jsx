// The working list of the tenant's alerts: filters kept in the address, a
// sortable paged table, a detail panel, acknowledge and resolve.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { X } from 'lucide-react';
import { alertsApi, devicesApi, groupsApi } from '../api/endpoints.js';
import { clientMessage } from '../api/client.js';
import DataTable from '../components/DataTable.jsx';
import Loading from '../components/Loading.jsx';
import { useAction } from '../components/useAction.js';
import { useAppStore } from '../store.js';
import {
  RANGES,
  SEVERITIES,
  SEVERITY_TONE,
  STATUSES,
  STATUS_TONE,
  filterAlerts,
  localTime,
  readFilters,
  sourceText,
} from '../alerts/model.js';
import '../alerts/alerts.css';

const REFRESH_MS = 30_000;
const PAGE_SIZE = 20;
const TABS = [
  { value: 'all', label: 'All' },
  { value: 'active', label: 'Active' },
  { value: 'acknowledged', label: 'Acknowledged' },
  { value: 'resolved', label: 'Resolved' },
];

export function SeverityBadge({ severity }) {
  return <span className={`pill tone-${SEVERITY_TONE[severity] || 'info'}`}>{severity || 'info'}</span>;
}

export function StatusBadge({ status }) {
  return <span className={`pill tone-${STATUS_TONE[status] || 'grey'}`}>{status}</span>;
}

function useAlertData() {
  const [alerts, setAlerts] = useState(null);
  const [loadError, setLoadError] = useState('');
  const [devices, setDevices] = useState([]);
  const [groups, setGroups] = useState([]);
  const live = useRef(true);

  const load = useCallback(async () => {
    const [a, d, g] = await Promise.allSettled([alertsApi.list(), devicesApi.list(), groupsApi.list()]);
    if (!live.current) return;
    if (a.status === 'fulfilled') {
      setAlerts(Array.isArray(a.value) ? a.value : []);
      setLoadError('');
    } else {
      setLoadError(clientMessage(a.reason));
    }
    // A failed device or group load keeps the previous lists.
    if (d.status === 'fulfilled' && Array.isArray(d.value)) setDevices(d.value);
    if (g.status === 'fulfilled' && Array.isArray(g.value)) setGroups(g.value);
  }, []);

  useEffect(() => {
    live.current = true;
    load();
    const t = setInterval(load, REFRESH_MS);
    return () => {
      live.current = false;
      clearInterval(t);
    };
  }, [load]);

  // An alert announced on the live feed shows up without waiting for the
  // next refresh.
  const newest = useAppStore((s) => s.liveAlerts[0]?.id);
  const seen = useRef(newest);
  useEffect(() => {
    if (newest === seen.current) return;
    seen.current = newest;
    if (newest) load();
  }, [newest, load]);

  return { alerts, loadError, devices, groups, load };
}

function DetailRow({ label, children }) {
  return (
    <>
      <dt>{label}</dt>
      <dd>{children}</dd>
    </>
  );
}

function AlertDetail({ alert, onClose, onAcknowledge, onResolve, busy }) {
  useEffect(() => {
    const onKey = (e) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  const level = Number(alert.escalation_level) || 0;
  return (
    <>
      <div className="side-panel-backdrop" data-testid="panel-backdrop" onClick={onClose} />
      <aside className="side-panel" role="dialog" aria-modal="true" aria-label="Alert Detail">
        <header className="side-panel-head">
          <h2>Alert Detail</h2>
          <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            <X size={18} aria-hidden="true" />
          </button>
        </header>
        <dl className="detail-list">
          <DetailRow label="ID">
            <code>{alert.id}</code>
          </DetailRow>
          <DetailRow label="Severity">
            <SeverityBadge severity={alert.severity} />
          </DetailRow>
          <DetailRow label="Status">
            <StatusBadge status={alert.status} />
          </DetailRow>
          {level > 0 && (
            <DetailRow label="Escalation">
              {`Escalated to step ${level}`}
              {alert.last_escalated_at ? ` · ${localTime(alert.last_escalated_at)}` : ''}
            </DetailRow>
          )}
          <DetailRow label="Message">{alert.message || '—'}</DetailRow>
          <DetailRow label="Source">{sourceText(alert)}</DetailRow>
          {alert.device_name && <DetailRow label="Device">{alert.device_name}</DetailRow>}
          {alert.sensor_name && <DetailRow label="Sensor">{alert.sensor_name}</DetailRow>}
          <DetailRow label="Triggered">{localTime(alert.triggered_at)}</DetailRow>
          {alert.acknowledged_at && <DetailRow label="Acknowledged">{localTime(alert.acknowledged_at)}</DetailRow>}
          {alert.acknowledged_by && <DetailRow label="Acked by">{alert.acknowledged_by}</DetailRow>}
          {alert.resolved_at && <DetailRow label="Resolved">{localTime(alert.resolved_at)}</DetailRow>}
        </dl>
        <div className="side-panel-actions">
          {alert.status === 'active' && (
            <button type="button" className="button" disabled={busy} onClick={() => onAcknowledge(alert)}>
              Acknowledge
            </button>
          )}
          {alert.status !== 'resolved' && (
            <button type="button" className="button button-primary" disabled={busy} onClick={() => onResolve(alert)}>
              Resolve
            </button>
          )}
        </div>
      </aside>
    </>
  );
}

export default function AlertsPage() {
  const [params, setParams] = useSearchParams();
  const filters = readFilters(params);
  const openId = params.get('alert') || '';
  const { alerts, loadError, devices, groups, load } = useAlertData();
  const user = useAppStore((s) => s.currentUser);
  const { busy, error: actionError, run } = useAction();

  // Every change of a filter replaces the history entry; empty and "all"
  // drop the parameter.
  const setParam = useCallback(
    (key, value) =>
      setParams(
        (prev) => {
          const next = new URLSearchParams(prev);
          if (!value || value === 'all') next.delete(key);
          else next.set(key, value);
          return next;
        },
        { replace: true },
      ),
    [setParams],
  );

  const groupOf = useMemo(() => new Map(devices.map((d) => [d.id, d.group_id])), [devices]);
  const list = alerts || [];
  const counts = useMemo(() => {
    const c = { all: list.length };
    for (const s of STATUSES) c[s] = list.filter((a) => a.status === s).length;
    return c;
  }, [list]);
  const rows = useMemo(() => filterAlerts(list, filters, groupOf), [list, filters.status, filters.sev, filters.group, filters.range, groupOf]); // eslint-disable-line react-hooks/exhaustive-deps
  const selected = openId ? list.find((a) => a.id === openId) : null;

  const act = (work) =>
    run(async () => {
      await work();
      setParam('alert', '');
      await load();
    });
  const acknowledge = (a) => act(() => alertsApi.acknowledge(a.id, user?.id || 'ui-user'));
  const resolve = (a) => act(() => alertsApi.resolve(a.id));

  const columns = useMemo(
    () => [
      { key: 'severity', header: 'Severity', sortValue: (a) => a.severity, render: (a) => <SeverityBadge severity={a.severity} /> },
      { key: 'message', header: 'Message', sortValue: (a) => a.message || '', render: (a) => a.message || '—' },
      { key: 'device', header: 'Device', sortValue: (a) => sourceText(a), render: (a) => sourceText(a) },
      {
        key: 'triggered',
        header: 'Triggered At',
        sortValue: (a) => Date.parse(a.triggered_at ?? '') || 0,
        render: (a) => localTime(a.triggered_at),
      },
      { key: 'status', header: 'Status', sortValue: (a) => a.status, render: (a) => <StatusBadge status={a.status} /> },
      {
        key: 'actions',
        header: 'Actions',
        render: (a) => (
          <span className="row-actions" onClick={(e) => e.stopPropagation()}>
            {a.status === 'active' && (
              <button type="button" className="button button-small" disabled={busy} onClick={() => acknowledge(a)}>
                Acknowledge
              </button>
            )}
            {a.status !== 'resolved' && (
              <button type="button" className="button button-small" disabled={busy} onClick={() => resolve(a)}>
                Resolve
              </button>
            )}
          </span>
        ),
      },
    ],
    [busy, user], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const activeTab = filters.status || 'all';
  return (
    <section className="alerts-page">
      <h1>Alerts</h1>
      <div className="alerts-toolbar">
        <div className="tabs" role="tablist" aria-label="Alert status">
          {TABS.map((t) => (
            <button
              key={t.value}
              type="button"
              role="tab"
              aria-selected={activeTab === t.value}
              className={`tab${activeTab === t.value ? ' tab-active' : ''}`}
              onClick={() => setParam('status', t.value)}
            >
              {t.label} <span className="tab-count">{counts[t.value]}</span>
            </button>
          ))}
        </div>
        <div className="alerts-filters">
          <input
            type="search"
            className="input"
            aria-label="Search alerts"
            placeholder="Search alerts…"
            value={filters.q}
            onChange={(e) => setParam('q', e.target.value)}
          />
          <select className="input" aria-label="Time range" value={filters.range || 'all'} onChange={(e) => setParam('range', e.target.value)}>
            {RANGES.map((r) => (
              <option key={r.value} value={r.value}>
                {r.label}
              </option>
            ))}
          </select>
          {groups.length > 0 && (
            <select className="input" aria-label="Group" value={filters.group || 'all'} onChange={(e) => setParam('group', e.target.value)}>
              <option value="all">All groups</option>
              {groups.map((g) => (
                <option key={g.id} value={g.id}>
                  {g.name}
                </option>
              ))}
            </select>
          )}
          <select className="input" aria-label="Severity" value={filters.sev || 'all'} onChange={(e) => setParam('sev', e.target.value)}>
            <option value="all">All Severities</option>
            {SEVERITIES.map((s) => (
              <option key={s} value={s}>
                {s[0].toUpperCase() + s.slice(1)}
              </option>
            ))}
          </select>
        </div>
      </div>
      {actionError && (
        <p className="notice notice-error" role="alert">
          {actionError}
        </p>
      )}
      {loadError ? (
        <p className="notice notice-error" role="alert">
          Error: {loadError}
        </p>
      ) : alerts === null ? (
        <Loading />
      ) : (
        <DataTable
          columns={columns}
          rows={rows}
          filter={filters.q}
          pageSize={PAGE_SIZE}
          emptyText="No alerts match this view."
          onRowClick={(a) => setParam('alert', a.id)}
        />
      )}
      {selected && (
        <AlertDetail
          alert={selected}
          busy={busy}
          onClose={() => setParam('alert', '')}
          onAcknowledge={acknowledge}
          onResolve={resolve}
        />
      )}
    </section>
  );
}
