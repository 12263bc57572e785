// The choices of a device and of a device type. Both pass other props
// (an id, an aria-label) to their <select> and report the chosen value.
import { DEVICE_TYPES } from './deviceTypes.js';

/**
 * One of the tenant's devices by name, or none (value "").
 *
 * @param {object} props
 * @param {{ id: string, name: string }[]} props.devices
 * @param {string} props.value the chosen device's id, or ""
 * @param {(id: string) => void} props.onChange
 * @param {string} props.noneLabel the text of the first option (value "")
 */
export default function DeviceSelect({ devices, value, onChange, noneLabel, ...rest }) {
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)} {...rest}>
      <option value="">{noneLabel}</option>
      {devices.map((d) => (
        <option key={d.id} value={d.id}>
          {d.name}
        </option>
      ))}
    </select>
  );
}

/**
 * A device type of the list, or none (value ""). A type the list does not
 * have (set through the API) stays shown as it is.
 *
 * @param {object} props
 * @param {string} props.value
 * @param {(type: string) => void} props.onChange
 * @param {string} props.noneLabel the text of the first option (value "")
 */
export function DeviceTypeSelect({ value, onChange, noneLabel, ...rest }) {
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)} {...rest}>
      <option value="">{noneLabel}</option>
      {DEVICE_TYPES.map((t) => (
        <option key={t.value} value={t.value}>
          {t.label}
        </option>
      ))}
      {value && !DEVICE_TYPES.some((t) => t.value === value) && <option value={value}>{value}</option>}
    </select>
  );
}
