// The client-side route table: path, page (each its own lazily loaded
// chunk), title, guard, frame, and the roles whose calls the page's server
// routes admit. Order matters: the document title comes from the first row
// whose path matches.
import { lazy } from 'react';
import { matchPath } from 'react-router-dom';

export const ALL_ROLES = Object.freeze(['admin', 'operator', 'viewer']);
export const OPERATORS = Object.freeze(['admin', 'operator']);
export const ADMINS = Object.freeze(['admin']);

// Each page is its own chunk, loaded on first use (or ahead, by preloadPage).
const loaders = {
  LoginPage: () => import('./pages/LoginPage.jsx'),
  RegisterPage: () => import('./pages/RegisterPage.jsx'),
  ForgotPasswordPage: () => import('./pages/ForgotPasswordPage.jsx'),
  ResetPasswordPage: () => import('./pages/ResetPasswordPage.jsx'),
  MonitorPage: () => import('./pages/MonitorPage.jsx'),
  SetupPage: () => import('./pages/SetupPage.jsx'),
  DashboardPage: () => import('./pages/DashboardPage.jsx'),
  DeviceDetailPage: () => import('./pages/DeviceDetailPage.jsx'),
  DevicesPage: () => import('./pages/DevicesPage.jsx'),
  MapsPage: () => import('./pages/MapsPage.jsx'),
  DiscoveryPage: () => import('./pages/DiscoveryPage.jsx'),
  AlertsPage: () => import('./pages/AlertsPage.jsx'),
  MaintenancePage: () => import('./pages/MaintenancePage.jsx'),
  NotificationsPage: () => import('./pages/NotificationsPage.jsx'),
  EscalationsPage: () => import('./pages/EscalationsPage.jsx'),
  NotificationLogPage: () => import('./pages/NotificationLogPage.jsx'),
  ReportsPage: () => import('./pages/ReportsPage.jsx'),
  SettingsPage: () => import('./pages/SettingsPage.jsx'),
  UsersPage: () => import('./pages/UsersPage.jsx'),
};

export const pages = Object.fromEntries(Object.entries(loaders).map(([name, load]) => [name, lazy(load)]));

// guard "none": open page; "signedIn": needs a stored token. layout: renders
// inside the frame with the navigation. roles: who is offered the page (the
// notifications page manages the tenant's channels, which only admins may
// read; the escalation page, discovery and the setup wizard write, and the
// escalation page lists the channels to admins only).
export const routes = [
  { path: '/login', page: 'LoginPage', title: 'Sign in', guard: 'none', layout: false },
  { path: '/register', page: 'RegisterPage', title: 'Create account', guard: 'none', layout: false },
  { path: '/forgot-password', page: 'ForgotPasswordPage', title: 'Forgot password', guard: 'none', layout: false },
  { path: '/reset-password/:token', page: 'ResetPasswordPage', title: 'Reset password', guard: 'none', layout: false },
  { path: '/monitor', page: 'MonitorPage', title: 'Monitor', guard: 'signedIn', layout: false, roles: ALL_ROLES },
  { path: '/', redirect: '/dashboard', title: null, guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/setup', page: 'SetupPage', title: 'Setup', guard: 'signedIn', layout: true, roles: OPERATORS },
  { path: '/dashboard', page: 'DashboardPage', title: 'Dashboard', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/devices/:id', page: 'DeviceDetailPage', title: 'Device', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/devices', page: 'DevicesPage', title: 'Devices', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/maps', page: 'MapsPage', title: 'Maps', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/topology', redirect: '/maps', title: 'Maps', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/discovery', page: 'DiscoveryPage', title: 'Discovery', guard: 'signedIn', layout: true, roles: OPERATORS },
  { path: '/alerts', page: 'AlertsPage', title: 'Alerts', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/maintenance', page: 'MaintenancePage', title: 'Maintenance', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/notifications', page: 'NotificationsPage', title: 'Notifications', guard: 'signedIn', layout: true, roles: ADMINS },
  { path: '/escalations', page: 'EscalationsPage', title: 'Escalations', guard: 'signedIn', layout: true, roles: OPERATORS },
  { path: '/notification-log', page: 'NotificationLogPage', title: 'Notification Log', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/reports', page: 'ReportsPage', title: 'Reports', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/settings', page: 'SettingsPage', title: 'Settings', guard: 'signedIn', layout: true, roles: ALL_ROLES },
  { path: '/users', page: 'UsersPage', title: 'Users', guard: 'signedIn', layout: true, roles: ADMINS },
];

export function routeFor(pathname) {
  return routes.find((r) => matchPath({ path: r.path, end: true }, pathname)) || null;
}

// Starts loading the chunk of the page at `pathname`, so that it arrives
// while the application itself starts.
export function preloadPage(pathname) {
  const r = routeFor(pathname);
  if (r?.page) loaders[r.page]().catch(() => {});
}

export function documentTitle(pathname) {
  const r = routeFor(pathname);
  return r?.title ? `Brindlecot - ${r.title}` : 'Brindlecot';
}

export function roleAllows(path, role) {
  const r = routes.find((x) => x.path === path);
  return !r?.roles || r.roles.includes(role);
}
