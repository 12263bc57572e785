// What the device forms send: the body of a new or changed device, and the
// saving of an edit. `values` are the device form's ({ name, address,
// device_type, group_id }); the calls fail with the HTTP client's error.
import { devicesApi, groupsApi } from '../api/endpoints.js';

// Name and address, then `extra` (the group of a new device), then the
// type only when one is chosen.
export function deviceBody(values, extra = {}) {
  const body = { name: values.name, address: values.address, ...extra };
  if (values.device_type) body.device_type = values.device_type;
  return body;
}

// Saves the edit of `device`, and moves it when the form chose another group.
export async function saveDevice(device, values) {
  await devicesApi.update(device.id, deviceBody(values));
  if ((device.group_id || null) !== values.group_id) await groupsApi.assign(values.group_id, [device.id]);
}
