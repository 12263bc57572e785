// The devices a scan found, with selection boxes (the header box selects
// all or none). `columns` names which of the columns show.
import { typeColour } from './model.js';

const ALL = {
  ip: ['IP', (d) => d.ip],
  hostname: ['Hostname', (d) => d.hostname || '—'],
  type: [
    'Device Type',
    (d) => (
      <span className="type-chip" style={{ '--tone': typeColour(d.device_type) }}>
        {d.device_type || 'unknown'}
      </span>
    ),
  ],
  services: ['Services', (d) => (Array.isArray(d.services) && d.services.length ? d.services.join(', ') : '—')],
  latency: ['Latency', (d) => `${d.latency_ms ?? 0} ms`],
  sysName: ['SysName', (d) => d.sys_name || '—'],
};

/**
 * @param {object} props
 * @param {{ ip: string }[]} props.devices the job's found devices
 * @param {string[]} props.selected the chosen devices' addresses
 * @param {(ips: string[]) => void} props.onChange
 * @param {('ip' | 'hostname' | 'type' | 'services' | 'latency' | 'sysName')[]} [props.columns] default: all
 * @param {Record<string, string>} [props.headers] header texts that replace the default ones, by column
 */
export default function FoundTable({ devices, selected, onChange, columns = Object.keys(ALL), headers = {} }) {
  const all = devices.length > 0 && devices.every((d) => selected.includes(d.ip));
  const toggle = (ip) => onChange(selected.includes(ip) ? selected.filter((x) => x !== ip) : [...selected, ip]);
  return (
    <table className="plain-table found-table">
      <thead>
        <tr>
          <th>
            <input type="checkbox" aria-label="Select all" checked={all} onChange={() => onChange(all ? [] : devices.map((d) => d.ip))} />
          </th>
          {columns.map((c) => (
            <th key={c}>{headers[c] || ALL[c][0]}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {devices.map((d) => (
          <tr key={d.ip}>
            <td>
              <input type="checkbox" aria-label={`Select ${d.ip}`} checked={selected.includes(d.ip)} onChange={() => toggle(d.ip)} />
            </td>
            {columns.map((c) => (
              <td key={c}>{ALL[c][1](d)}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
