// Past deliveries of the notification channels and browser push, filtered
// by channel, outcome and period. A visit marks the failures as seen for
// the layout's badge.
import { useEffect, useState } from 'react';
import { notificationLogApi } from '../api/endpoints.js';
import { clientMessage } from '../api/client.js';
import Choice from '../components/Choice.jsx';
import LoadState from '../components/LoadState.jsx';
import { markLogSeen } from '../notify/logSeen.js';
import { localTimeText } from '../reports/time.js';
import './admin.css';

const CHANNELS = [
  ['all', 'All Channels'],
  ['email', 'Email'],
  ['slack', 'Slack'],
  ['pagerduty', 'PagerDuty'],
  ['teams', 'Microsoft Teams'],
  ['discord', 'Discord'],
  ['opsgenie', 'Opsgenie'],
  ['webhook', 'Webhook'],
  ['webpush', 'Web Push'],
];
const STATUSES = [
  ['all', 'All Statuses'],
  ['delivered', 'Delivered'],
  ['failed', 'Failed'],
  ['suppressed', 'Suppressed'],
];
const PERIODS = [
  ['all', 'All Time', 0],
  ['24h', 'Last 24 Hours', 24],
  ['7d', 'Last 7 Days', 24 * 7],
];
export const LOG_LIMIT = 200;

// The list call's filters from the page's choices at `now`.
export function logFilters({ channel, status, period }, now = Date.now()) {
  const f = { limit: LOG_LIMIT };
  if (channel !== 'all') f.channel = channel;
  if (status !== 'all') f.status = status;
  const hours = PERIODS.find((p) => p[0] === period)?.[2];
  if (hours) f.since = new Date(now - hours * 3600_000).toISOString();
  return f;
}

const tone = (status) => (status === 'failed' ? 'danger' : status === 'suppressed' ? 'grey' : 'ok');

function Filter({ label, pairs, ...rest }) {
  return <Choice aria-label={label} className="input" options={pairs.map(([value, text]) => ({ value, label: text }))} {...rest} />;
}

export default function NotificationLogPage() {
  const [choices, setChoices] = useState({ channel: 'all', status: 'all', period: 'all' });
  const [rows, setRows] = useState(null);
  const [loadError, setLoadError] = useState('');

  useEffect(() => markLogSeen(), []);

  useEffect(() => {
    let live = true;
    setRows(null);
    notificationLogApi.list(logFilters(choices)).then(
      (list) => {
        if (!live) return;
        setRows(Array.isArray(list) ? list : []);
        setLoadError('');
      },
      (err) => live && setLoadError(clientMessage(err)),
    );
    return () => {
      live = false;
    };
  }, [choices]);

  const choose = (key) => (value) => setChoices((c) => ({ ...c, [key]: value }));

  return (
    <section className="log-page">
      <h1>Notification Log</h1>
      <div className="filters">
        <Filter label="Channel" value={choices.channel} pairs={CHANNELS} onChange={choose('channel')} />
        <Filter label="Status" value={choices.status} pairs={STATUSES} onChange={choose('status')} />
        <Filter label="Period" value={choices.period} pairs={PERIODS} onChange={choose('period')} />
      </div>
      <LoadState error={loadError} items={rows} emptyText="No notifications sent yet.">
        {() => (
          <div className="table-wrap">
            <table className="plain-table">
              <thead>
                <tr>
                  <th>Time</th>
                  <th>Alert</th>
                  <th>Channel</th>
                  <th>Destination</th>
                  <th>Status</th>
                  <th>Error</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => (
                  <tr key={r.id} className={`log-${r.status}`}>
                    <td>{localTimeText(r.sent_at)}</td>
                    <td>{r.alert_message || '—'}</td>
                    <td>{r.channel_type}</td>
                    <td>{r.destination || '—'}</td>
                    <td>
                      <span className={`pill tone-${tone(r.status)}`}>{r.status}</span>
                    </td>
                    <td className={r.status === 'failed' ? 'text-danger' : ''}>{r.error_message || ''}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </LoadState>
    </section>
  );
}
