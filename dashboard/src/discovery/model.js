// Discovery as the pages show it: device-type colours, counted nouns, and
// the setup wizard's progress in the tab's session storage.

export const TYPE_COLOURS = Object.freeze({
  router: '#f59e0b',
  switch: '#8b5cf6',
  server: '#10b981',
  firewall: '#ef4444',
  printer: '#eab308',
  ups: '#c8a97e',
  camera: '#ec4899',
});
export const OTHER_COLOUR = '#6b7280';

export const typeColour = (type) => TYPE_COLOURS[type] || OTHER_COLOUR;

export const devicesText = (n) => `${n} ${n === 1 ? 'device' : 'devices'}`;

// How often a running scan is asked after: the discovery page, the wizard.
export const PAGE_POLL_MS = 2000;
export const WIZARD_POLL_MS = 1500;

export const WIZARD_KEY = 'brindlecot_setup_wizard';

export const FRESH_WIZARD = Object.freeze({
  step: 1,
  siteName: '',
  siteGroupId: null,
  findMode: 'scan',
  adopt: null,
  scanJobId: null,
  channelAdded: false,
});

// The stored progress; a fresh start when there is none or it does not
// read.
export function loadWizard() {
  try {
    const v = JSON.parse(window.sessionStorage.getItem(WIZARD_KEY));
    if (!v || typeof v !== 'object' || Array.isArray(v)) return { ...FRESH_WIZARD };
    const step = Number.isInteger(v.step) && v.step >= 1 && v.step <= 5 ? v.step : 1;
    return { ...FRESH_WIZARD, ...v, step };
  } catch {
    return { ...FRESH_WIZARD };
  }
}

export function saveWizard(state) {
  try {
    window.sessionStorage.setItem(WIZARD_KEY, JSON.stringify(state));
  } catch {
    // Storage refused: progress lasts this page.
  }
}

export function clearWizard() {
  try {
    window.sessionStorage.removeItem(WIZARD_KEY);
  } catch {
    // Nothing stored.
  }
}

// Total monitors of an adoption answer: every sensor of every device.
export function monitorCount(answer) {
  const list = Array.isArray(answer?.devices) ? answer.devices : [];
  return list.reduce((n, d) => n + (Array.isArray(d?.sensor_ids) ? d.sensor_ids.length : 0), 0);
}
