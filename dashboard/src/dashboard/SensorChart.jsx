// The sensor chart widget: the last hour of the chosen sensor's "value"
// channel as a line over local time.
import { useEffect, useState } from 'react';
import { CartesianGrid, Line, LineChart, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { sensorsApi } from '../api/endpoints.js';
import { CHART_SENSOR_KEY } from './arrangement.js';
import { SensorPicker, useChosenSensor } from './widgets.jsx';

const timeLabel = (t) => new Date(t).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });

export default function SensorChart({ sensors }) {
  const [id, sensor, choose] = useChosenSensor(CHART_SENSOR_KEY, sensors);
  const [rows, setRows] = useState([]);
  useEffect(() => {
    let live = true;
    setRows([]);
    if (!id) return undefined;
    sensorsApi.metrics(id, 1).then(
      (list) => {
        if (!live) return;
        const points = (Array.isArray(list) ? list : [])
          .filter((m) => m.channel === 'value')
          .map((m) => ({ t: Date.parse(m.time), value: m.value }))
          .filter((p) => !Number.isNaN(p.t))
          .sort((a, b) => a.t - b.t);
        setRows(points);
      },
      () => live && setRows([]),
    );
    return () => {
      live = false;
    };
  }, [id]);
  return (
    <div className="widget-chart">
      <h3 className="widget-sub">{sensor ? `${sensor.device_name} / ${sensor.name}` : 'No sensor selected'}</h3>
      <SensorPicker sensors={sensors} value={id} onChange={choose} label="Chart sensor" />
      {rows.length === 0 ? (
        <p className="muted">No sensor data yet.</p>
      ) : (
        <div style={{ height: 160 }}>
          <ResponsiveContainer width="100%" height={160}>
            <LineChart data={rows} margin={{ top: 8, right: 8, bottom: 0, left: -16 }}>
              <CartesianGrid stroke="#303a4d" strokeDasharray="3 3" />
              <XAxis dataKey="t" type="number" domain={['dataMin', 'dataMax']} tickFormatter={timeLabel} stroke="#9aa3b5" fontSize={11} />
              <YAxis stroke="#9aa3b5" fontSize={11} />
              <Tooltip labelFormatter={(t) => new Date(t).toLocaleString()} />
              <Line type="monotone" dataKey="value" stroke="#db8f2f" dot={false} isAnimationActive={false} />
            </LineChart>
          </ResponsiveContainer>
        </div>
      )}
    </div>
  );
}

