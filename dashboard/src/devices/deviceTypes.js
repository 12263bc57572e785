// The device types offered by the device forms and the type filter.
export const DEVICE_TYPES = Object.freeze([
  { value: 'router', label: 'Router' },
  { value: 'switch', label: 'Switch' },
  { value: 'server', label: 'Server' },
  { value: 'firewall', label: 'Firewall' },
  { value: 'ap', label: 'Access Point' },
  { value: 'other', label: 'Other' },
]);

// The five device statuses with their labels, in filter order.
export const DEVICE_STATUSES = Object.freeze([
  { value: 'up', label: 'Up' },
  { value: 'down', label: 'Down' },
  { value: 'warning', label: 'Warning' },
  { value: 'paused', label: 'Paused' },
  { value: 'unknown', label: 'Unknown' },
]);
