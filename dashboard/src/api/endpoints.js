// The API operations of the dashboard: one object per subject, holding
// every call on its records (a device's sensors are under `sensorsApi`).
// Each returns the JSON answer (or the member named below) and fails with
// the HTTP client's error.
import { http } from './client.js';

const data = (p) => p.then((r) => r.data);
const enc = encodeURIComponent;

// Calls of the signed-out pages: no token renewal in front of them.
const open = { bcPublic: true };

export const authApi = {
  login: (username, password, captchaToken = '', tenant = 'default') =>
    data(
      http.post(
        '/auth/login',
        { tenant_id: tenant, username, password, 'cf-turnstile-response': captchaToken },
        { ...open, bcSignIn: true },
      ),
    ),
  register: (username, email, password, captchaToken = '', tenant = 'default', inviteToken) => {
    const body = { tenant_id: tenant, username, email, password, 'cf-turnstile-response': captchaToken };
    if (inviteToken) body.invite_token = inviteToken;
    return data(http.post('/auth/register', body, open));
  },
  me: () => data(http.get('/auth/me')),
  logout: () => data(http.post('/auth/logout', null, open)),
  forgotPassword: (email, captchaToken, tenant = 'default') =>
    data(
      http.post(
        '/auth/forgot-password',
        { tenant_id: tenant, email, 'cf-turnstile-response': captchaToken },
        open,
      ),
    ),
  resetPassword: (token, password) => data(http.post('/auth/reset-password', { token, password }, open)),
};

// Callers that ask for the device list while a request for it is under way
// (the frame's navigation and the devices page, on entry) share its answer:
// with a large inventory the list is the heaviest answer of the API.
let deviceListInFlight = null;

export const devicesApi = {
  list: () =>
    (deviceListInFlight ??= data(http.get('/devices')).finally(() => {
      deviceListInFlight = null;
    })),
  get: (id) => data(http.get(`/devices/${enc(id)}`)),
  uptime: (id) => data(http.get(`/devices/${enc(id)}/uptime`)),
  create: (body) => data(http.post('/devices', body)),
  update: (id, body) => data(http.put(`/devices/${enc(id)}`, body)),
  delete: (id) => data(http.delete(`/devices/${enc(id)}`)),
};

export const groupsApi = {
  list: () => data(http.get('/groups')),
  get: (id) => data(http.get(`/groups/${enc(id)}`)),
  tree: () => data(http.get('/tree')),
  create: (body) => data(http.post('/groups', body)),
  update: (id, body) => data(http.put(`/groups/${enc(id)}`, body)),
  delete: (id) => data(http.delete(`/groups/${enc(id)}`)),
  move: (id, parentId) => data(http.post(`/groups/${enc(id)}/move`, { parent_id: parentId })),
  assign: (groupId, deviceIds) => data(http.post('/groups/assign', { group_id: groupId, device_ids: deviceIds })),
};

export const sensorsApi = {
  list: () => data(http.get('/sensors')),
  listOfDevice: (deviceId) => data(http.get(`/devices/${enc(deviceId)}/sensors`)),
  create: (deviceId, body) => data(http.post(`/devices/${enc(deviceId)}/sensors`, body)),
  delete: (id) => data(http.delete(`/sensors/${enc(id)}`)),
  status: (id) => data(http.get(`/sensors/${enc(id)}/status`)),
  metrics: (id, hours = 1) => data(http.get(`/metrics/${enc(id)}?hours=${enc(hours)}`)),
  history: (id, window = '24h') => data(http.get(`/sensors/${enc(id)}/history?window=${enc(window)}`)),
  setDependency: (id, dependsOn) => data(http.put(`/sensors/${enc(id)}/dependency`, { depends_on: dependsOn })),
  setNode: (id, nodeId) => data(http.put(`/sensors/${enc(id)}/node`, { node_id: nodeId })),
};

export const alertRulesApi = {
  list: () => data(http.get('/alert-rules')),
  create: (body) => data(http.post('/alert-rules', body)),
  update: (id, body) => data(http.put(`/alert-rules/${enc(id)}`, body)),
  delete: (id) => data(http.delete(`/alert-rules/${enc(id)}`)),
};

export const alertsApi = {
  list: () => data(http.get('/alerts')),
  acknowledge: (id, userId, message) =>
    data(http.post(`/alerts/${enc(id)}/acknowledge`, { user_id: userId, message })),
  resolve: (id) => data(http.post(`/alerts/${enc(id)}/resolve`)),
  // A test alert through the engine and the enabled channels.
  sendTest: (severity = 'warning') => data(http.post('/test-alert', { severity })),
};

// The tenant's rolled-up status (GET /status).
export const statusApi = {
  tenant: () => data(http.get('/status')),
};

export const discoveryApi = {
  suggestSubnet: () => data(http.get('/discovery/suggest-subnet')),
  scan: (network, community) => data(http.post('/discovery/scan', { network, community })),
  job: (id) => data(http.get(`/discovery/jobs/${enc(id)}`)),
  adopt: (body) => data(http.post('/discovery/adopt', body)),
};

export const escalationApi = {
  list: () => data(http.get('/escalation-policies')),
  create: (body) => data(http.post('/escalation-policies', body)),
  update: (id, body) => data(http.put(`/escalation-policies/${enc(id)}`, body)),
  delete: (id) => data(http.delete(`/escalation-policies/${enc(id)}`)),
  getDefault: () => data(http.get('/escalation-default')),
  setDefault: (policyId) => data(http.put('/escalation-default', { policy_id: policyId })),
  attachToGroup: (groupId, policyId) =>
    data(http.put(`/groups/${enc(groupId)}/escalation-policy`, { policy_id: policyId })),
};

// Query parameters in this order, each only when given.
export function notificationLogQuery({ channel, status, since, limit } = {}) {
  const parts = [];
  if (channel) parts.push(`channel=${enc(channel)}`);
  if (status) parts.push(`status=${enc(status)}`);
  if (since) parts.push(`since=${enc(since)}`);
  if (limit) parts.push(`limit=${enc(limit)}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

export const notificationLogApi = {
  list: (filters) => data(http.get(`/notification-log${notificationLogQuery(filters)}`)),
};

export const sensorKeysApi = {
  list: () => data(http.get('/sensor-keys')),
  create: (name) => data(http.post('/sensor-keys', { name })),
  remove: (id) => data(http.delete(`/sensor-keys/${enc(id)}`)),
};

export const usersApi = {
  list: () => data(http.get('/users')).then((d) => d?.users),
  create: (body) => data(http.post('/users', body)).then((d) => d?.user),
  update: (id, body) => data(http.put(`/users/${enc(id)}`, body)),
  delete: (id) => data(http.delete(`/users/${enc(id)}`)),
};

// The notification channels.
export const notificationsApi = {
  list: () => data(http.get('/notifications')),
  create: (body) => data(http.post('/notifications', body)),
  update: (id, body) => data(http.put(`/notifications/${enc(id)}`, body)),
  delete: (id) => data(http.delete(`/notifications/${enc(id)}`)),
  test: (id) => data(http.post(`/notifications/${enc(id)}/test`)),
};

export const maintenanceApi = {
  list: () => data(http.get('/maintenance')),
  create: (body) => data(http.post('/maintenance', body)),
  delete: (id) => data(http.delete(`/maintenance/${enc(id)}`)),
};

function reportQuery(params) {
  return Object.entries(params)
    .map(([k, v]) => `${k}=${enc(v ?? '')}`)
    .join('&');
}

// Report downloads are plain links (the sign-in cookie authorises them);
// the token never goes into them.
export const reportsApi = {
  sla: (deviceId, from, to, format = 'pdf') =>
    `/api/v2/reports/sla?${reportQuery({ device_id: deviceId, from, to, format })}`,
  preview: (deviceId, from, to) =>
    data(http.get(`/reports/sla/preview?${reportQuery({ device_id: deviceId, from, to })}`)),
  topn: (metric, n, from, to, format = 'pdf') =>
    `/api/v2/reports/topn?${reportQuery({ metric, n, from, to, format })}`,
  topnPreview: (metric, n, from, to) =>
    data(http.get(`/reports/topn/preview?${reportQuery({ metric, n, from, to })}`)),
};

export const pushApi = {
  vapidPublicKey: () => data(http.get('/push/vapid-public-key', open)).then((d) => d?.publicKey),
  subscriptions: () => data(http.get('/push/subscriptions')),
  subscribe: (body) => data(http.post('/push/subscribe', body)),
  unsubscribe: (endpoint) => data(http.post('/push/unsubscribe', { endpoint })),
  preferences: (id, body) => data(http.put(`/push/preferences/${enc(id)}`, body)),
  test: () => data(http.post('/push/test')),
};
