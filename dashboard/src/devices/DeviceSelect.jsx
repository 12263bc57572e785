// The choices of a device and of a device type. Both pass other props
// (an id, an aria-label) to their <select> and report the chosen value.
import { useMemo } from 'react';
import Choice from '../components/Choice.jsx';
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
export default function DeviceSelect({ devices, ...rest }) {
  const options = useMemo(() => devices.map((d) => ({ value: d.id, label: d.name })), [devices]);
  return <Choice options={options} {...rest} />;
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
export function DeviceTypeSelect({ value, ...rest }) {
  const known = !value || DEVICE_TYPES.some((t) => t.value === value);
  return <Choice options={known ? DEVICE_TYPES : [...DEVICE_TYPES, { value, label: value }]} value={value} {...rest} />;
}
