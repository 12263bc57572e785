// The unfolded row of a sensor on the device page: status history, live
// chart, dependency, alert rules and the probe that runs the check.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { CartesianGrid, Line, LineChart, Tooltip, XAxis, YAxis } from 'recharts';
import { Trash2 } from 'lucide-react';
import { failureText } from '../api/client.js';
import { alertRulesApi, sensorsApi } from '../api/endpoints.js';
import Labeled from '../components/Labeled.jsx';
import SearchableSelect from '../components/SearchableSelect.jsx';
import { metricFor } from '../sensors/catalog.js';
import { ConditionSelect, EqualsNote, SeveritySelect, ThresholdInput } from '../sensors/RuleEditor.jsx';
import { useAppStore } from '../store.js';
import { historySummary } from './uptime.js';
import { FormError } from '../components/FormParts.jsx';

const NO_POINTS = [];
const BUCKET_WORDS = { up: 'Up', down: 'Down', nodata: 'No data' };

function History({ sensorId }) {
  const [span, setSpan] = useState('24h');
  const [state, setState] = useState({ loading: true, buckets: null, error: '' });

  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true, error: '' }));
    sensorsApi.history(sensorId, span).then(
      (h) => live && setState({ loading: false, buckets: Array.isArray(h?.buckets) ? h.buckets : [], error: '' }),
      (err) => live && setState({ loading: false, buckets: null, error: failureText(err) }),
    );
    return () => {
      live = false;
    };
  }, [sensorId, span]);

  return (
    <div className="panel-block">
      <div className="panel-head">
        <h4>
          Status history{state.buckets && !state.loading ? ` · ${historySummary(state.buckets)}` : ''}
        </h4>
        <div className="segmented" role="group" aria-label="History window">
          {[
            ['24h', '24 hours'],
            ['7d', '7 days'],
          ].map(([w, label]) => (
            <button key={w} type="button" className={`button${span === w ? ' active' : ''}`} aria-pressed={span === w} onClick={() => setSpan(w)}>
              {label}
            </button>
          ))}
        </div>
      </div>
      {state.error ? (
        <p className="notice notice-error">Couldn’t load history: {state.error}</p>
      ) : state.loading ? (
        <div className="history-strip pulsing" aria-label="Loading history" />
      ) : (
        <>
          <div className="history-strip" role="list" aria-label="Status history">
            {state.buckets.map((b) => (
              <span
                key={b.start}
                role="listitem"
                className={`bucket bucket-${b.status}`}
                title={`${new Date(b.start).toLocaleString()} — ${BUCKET_WORDS[b.status] || b.status}`}
              />
            ))}
          </div>
          <div className="legend">
            <span>
              <span className="bucket bucket-up" /> Up
            </span>
            <span>
              <span className="bucket bucket-down" /> Down
            </span>
            <span>
              <span className="bucket bucket-nodata" /> No data
            </span>
          </div>
        </>
      )}
    </div>
  );
}

// The width of an element, followed as it changes (a fixed guess where the
// browser cannot tell).
function useWidth(ref, fallback) {
  const [width, setWidth] = useState(fallback);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    if (el.clientWidth > 0) setWidth(el.clientWidth);
    if (typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver(([e]) => e.contentRect.width > 0 && setWidth(e.contentRect.width));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return width;
}

const timeLabel = (t) => new Date(t).toLocaleTimeString();

function LiveChart({ sensorId }) {
  const points = useAppStore((s) => s.metrics[sensorId]) || NO_POINTS;
  const box = useRef(null);
  const width = useWidth(box, 600);
  const data = [...points]
    .map((p) => ({ t: Date.parse(p.timestamp), value: Number(p.value) }))
    .filter((p) => Number.isFinite(p.t))
    .sort((a, b) => a.t - b.t);
  return (
    <div className="panel-block live-chart" ref={box} data-points={data.length}>
      <h4>Live</h4>
      {data.length === 0 ? (
        <p className="muted">No live metrics for this sensor yet.</p>
      ) : (
        <LineChart width={width} height={180} data={data} margin={{ top: 8, right: 16, bottom: 0, left: 0 }}>
          <CartesianGrid stroke="#2c3444" strokeDasharray="3 3" />
          <XAxis dataKey="t" type="number" scale="time" domain={['dataMin', 'dataMax']} tickFormatter={timeLabel} stroke="#8a93a6" />
          <YAxis stroke="#8a93a6" width={48} />
          <Tooltip labelFormatter={timeLabel} contentStyle={{ background: '#232a38', border: '1px solid #3a4356' }} />
          <Line type="monotone" dataKey="value" stroke="#DB8F2F" dot={false} isAnimationActive={false} />
        </LineChart>
      )}
    </div>
  );
}

function Dependency({ sensor, record, tenantSensors, onChange }) {
  const [error, setError] = useState('');
  const options = [
    { value: '', label: 'No dependency' },
    ...tenantSensors.filter((t) => t.id !== sensor.id).map((t) => ({ value: t.id, label: `${t.device_name} / ${t.name}` })),
  ];
  return (
    <div className="panel-block">
      <h4>Depends on</h4>
      <SearchableSelect
        ariaLabel="Depends on"
        options={options}
        value={record?.dependency_sensor_id || ''}
        onChange={async (v) => {
          setError('');
          try {
            await onChange(v || null);
          } catch (err) {
            setError(failureText(err));
          }
        }}
      />
      <small className="field-help">
        When the chosen sensor is down, this sensor&apos;s alerts are suppressed instead of paging. Type to search
        across all devices.
      </small>
      <FormError text={error} />
    </div>
  );
}

function Rules({ sensor, rules, rulesError, setRules, reloadRules }) {
  const [error, setError] = useState('');
  const { label, unit } = metricFor(sensor.sensor_type);
  const mine = rules ? rules.filter((r) => r.sensor_id === sensor.id) : null;

  async function change(rule, member, value) {
    setError('');
    setRules((all) => all.map((r) => (r.id === rule.id ? { ...r, [member]: value } : r)));
    try {
      await alertRulesApi.update(rule.id, { [member]: value });
    } catch (err) {
      setError(failureText(err));
      reloadRules();
    }
  }

  async function remove(rule) {
    setError('');
    setRules((all) => all.filter((r) => r.id !== rule.id));
    try {
      await alertRulesApi.delete(rule.id);
    } catch (err) {
      setError(failureText(err));
      reloadRules();
    }
  }

  async function add() {
    setError('');
    try {
      await alertRulesApi.create({ sensor_id: sensor.id, condition: 'gt', threshold: 0, severity: 'warning' });
    } catch (err) {
      setError(failureText(err));
    }
    reloadRules();
  }

  let body;
  if (mine === null) {
    body = rulesError ? (
      <p className="notice notice-error">Couldn’t load alert rules: {rulesError}</p>
    ) : (
      <p className="muted">Loading rules…</p>
    );
  } else if (mine.length === 0) {
    body = <p className="muted">No alert rules. This sensor alerts on up/down only. Add a threshold to alert on {label}.</p>;
  } else {
    body = mine.map((r, i) => (
      <div key={r.id} className="rule-block">
        <div className="rule-row">
          <span className="rule-metric">{label}</span>
          <ConditionSelect value={r.condition} onChange={(v) => change(r, 'condition', v)} aria-label={`Condition ${i + 1}`} />
          <ThresholdInput
            value={r.threshold}
            aria-label={`Threshold ${i + 1}`}
            onCommit={(v) => v !== r.threshold && change(r, 'threshold', v)}
          />
          <span className="rule-unit">{unit}</span>
          <span aria-hidden="true">→</span>
          <SeveritySelect value={r.severity} onChange={(v) => change(r, 'severity', v)} aria-label={`Severity ${i + 1}`} />
          <label className="inline-check">
            <input type="checkbox" checked={r.enabled !== false} onChange={(e) => change(r, 'enabled', e.target.checked)} />
            Enabled
          </label>
          <button type="button" className="icon-button" aria-label={`Delete rule ${i + 1}`} onClick={() => remove(r)}>
            <Trash2 size={16} aria-hidden="true" />
          </button>
        </div>
        {r.condition === 'eq' && <EqualsNote metric={label} />}
      </div>
    ));
  }

  return (
    <div className="panel-block">
      <h4>Alert rules</h4>
      {body}
      <FormError text={error} />
      <button type="button" className="button" onClick={add}>
        Add threshold
      </button>
    </div>
  );
}

function Probe({ record, onChange }) {
  const stored = record?.sensor_node_id || '';
  const [text, setText] = useState(stored);
  const [error, setError] = useState('');
  useEffect(() => setText(stored), [stored]);
  return (
    <div className="panel-block">
      <Labeled label="Run check from" help="Leave blank to run the check from every probe; a probe id pins it to that one probe.">
        <input
          value={text}
          placeholder="Default — all probes"
          onChange={(e) => setText(e.target.value)}
          onBlur={async () => {
            const v = text.trim();
            if (v === stored) return;
            setError('');
            try {
              await onChange(v || null);
            } catch (err) {
              setError(failureText(err));
              setText(stored);
            }
          }}
        />
      </Labeled>
      <FormError text={error} />
    </div>
  );
}

export default function SensorPanel({ sensor, record, tenantSensors, rules, rulesError, setRules, reloadRules, setDependency, setNode }) {
  return (
    <div className="sensor-panel">
      <History sensorId={sensor.id} />
      <LiveChart sensorId={sensor.id} />
      <Dependency sensor={sensor} record={record} tenantSensors={tenantSensors} onChange={(v) => setDependency(sensor.id, v)} />
      <Rules sensor={sensor} rules={rules} rulesError={rulesError} setRules={setRules} reloadRules={reloadRules} />
      <Probe record={record} onChange={(v) => setNode(sensor.id, v)} />
    </div>
  );
}
