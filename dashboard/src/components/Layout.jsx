// The frame of the signed-in pages: brand block, navigation (offered by
// role), user block, sign-out, the page, footer and offline banner. It runs
// the live feed while mounted.
import { Suspense, useEffect, useState } from 'react';
import { Link, NavLink, Outlet, useLocation, useNavigate } from 'react-router-dom';
import {
  Bell,
  BellRing,
  FileText,
  LayoutDashboard,
  ListOrdered,
  Map as MapIcon,
  Menu,
  Rocket,
  Search,
  Server,
  Settings,
  Users,
  Wrench,
  X,
} from 'lucide-react';
import { authApi, devicesApi, notificationLogApi } from '../api/endpoints.js';
import { createLiveFeed } from '../live/feed.js';
import { logSeenAt } from '../notify/logSeen.js';
import { roleAllows } from '../routes.js';
import { useRole } from '../roles.js';
import { signOut } from '../signout.js';
import { useAppStore } from '../store.js';
import Loading from './Loading.jsx';

const BADGE_POLL_MS = 60_000;

export function badgeText(n) {
  return n > 99 ? '99+' : String(n);
}

// The navigation entries for a role and a device count (null when unknown).
export function navEntries(role, deviceCount) {
  const entries = [];
  if (deviceCount !== null && deviceCount < 3) entries.push({ label: 'Setup', to: '/setup', Icon: Rocket });
  entries.push(
    { label: 'Dashboard', to: '/dashboard', Icon: LayoutDashboard },
    { label: 'Devices', to: '/devices', Icon: Server },
    { label: 'Maps', to: '/maps', Icon: MapIcon },
    { label: 'Discovery', to: '/discovery', Icon: Search },
    { label: 'Alerts', to: '/alerts', Icon: Bell, badge: true },
    { label: 'Maintenance', to: '/maintenance', Icon: Wrench },
    { label: 'Notifications', to: '/notifications', Icon: BellRing },
    { label: 'Escalations', to: '/escalations', Icon: ListOrdered },
    { label: 'Reports', to: '/reports', Icon: FileText },
    { label: 'Settings', to: '/settings', Icon: Settings },
    { label: 'Users', to: '/users', Icon: Users },
  );
  return entries.filter((e) => roleAllows(e.to, role));
}

// Failed deliveries since the last visit of the notification log.
export function countUnseenFailures(rows, seenText) {
  const seen = Date.parse(seenText || '') || 0;
  if (!Array.isArray(rows)) return 0;
  return rows.filter((r) => Date.parse(r?.sent_at) > seen).length;
}

function useFailedDeliveries() {
  const [count, setCount] = useState(0);
  useEffect(() => {
    let live = true;
    async function poll() {
      try {
        const rows = await notificationLogApi.list({ status: 'failed', limit: 50 });
        if (live) setCount(countUnseenFailures(rows, logSeenAt()));
      } catch {
        // The count stays as it was.
      }
    }
    poll();
    const t = setInterval(poll, BADGE_POLL_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, []);
  return count;
}

function useDeviceCount() {
  const [count, setCount] = useState(null);
  useEffect(() => {
    let live = true;
    devicesApi.list().then(
      (list) => live && setCount(Array.isArray(list) ? list.length : null),
      () => live && setCount(null),
    );
    return () => {
      live = false;
    };
  }, []);
  return count;
}

// The signed-in user survives a reload: the frame asks the server who it
// is whenever the store does not know (a failure leaves it unknown).
function useCurrentUser() {
  const user = useAppStore((s) => s.currentUser);
  const setCurrentUser = useAppStore((s) => s.setCurrentUser);
  const known = !!user;
  useEffect(() => {
    if (known) return undefined;
    let live = true;
    authApi.me().then(
      (me) => live && me && typeof me === 'object' && setCurrentUser(me),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [known, setCurrentUser]);
  return user;
}

function useOnline() {
  const [online, setOnline] = useState(() => navigator.onLine !== false);
  useEffect(() => {
    const up = () => setOnline(true);
    const down = () => setOnline(false);
    window.addEventListener('online', up);
    window.addEventListener('offline', down);
    return () => {
      window.removeEventListener('online', up);
      window.removeEventListener('offline', down);
    };
  }, []);
  return online;
}

function FailedDeliveryBadge({ count }) {
  const shown = count > 0 ? badgeText(count) : '';
  const label = count > 0 ? `Notification log, ${shown} failed deliveries` : 'Notification log';
  return (
    <Link to="/notification-log" className="delivery-badge" aria-label={label} title={label}>
      <Bell size={18} aria-hidden="true" />
      {count > 0 && <span className="badge badge-danger">{shown}</span>}
    </Link>
  );
}

export default function Layout() {
  const navigate = useNavigate();
  const location = useLocation();
  const role = useRole();
  const user = useCurrentUser();
  const wsConnected = useAppStore((s) => s.wsConnected);
  const liveAlertCount = useAppStore((s) => s.liveAlerts.length);
  const deviceCount = useDeviceCount();
  const failed = useFailedDeliveries();
  const online = useOnline();
  const [navOpen, setNavOpen] = useState(false);

  useEffect(() => {
    const feed = createLiveFeed();
    feed.start();
    return () => feed.stop();
  }, []);

  useEffect(() => setNavOpen(false), [location.pathname]);

  useEffect(() => {
    if (!navOpen) return undefined;
    const onKey = (e) => e.key === 'Escape' && setNavOpen(false);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [navOpen]);

  const entries = navEntries(role, deviceCount);
  const userName = user?.username || '';

  return (
    <div className={`app${navOpen ? ' nav-open' : ''}`}>
      <a href="#main" className="skip-link">
        Skip to main content
      </a>
      <header className="mobile-header">
        <button
          type="button"
          className="icon-button"
          aria-label={navOpen ? 'Close navigation' : 'Open navigation'}
          aria-expanded={navOpen}
          onClick={() => setNavOpen((v) => !v)}
        >
          {navOpen ? <X size={20} aria-hidden="true" /> : <Menu size={20} aria-hidden="true" />}
        </button>
        <span className="brand-name">Brindlecot</span>
        <FailedDeliveryBadge count={failed} />
      </header>
      {navOpen && <div className="nav-overlay" onClick={() => setNavOpen(false)} aria-hidden="true" />}
      <aside className="sidebar">
        <div className="brand">
          <img src="/favicon.svg" alt="" width="32" height="32" />
          <div className="brand-text">
            <span className="brand-name">Brindlecot</span>
            <span className="brand-sub">Network Monitor</span>
          </div>
          <FailedDeliveryBadge count={failed} />
          <span
            className={`live-dot ${wsConnected ? 'live' : 'down'}`}
            title={wsConnected ? 'Live' : 'Disconnected'}
            aria-label={wsConnected ? 'Live' : 'Disconnected'}
            role="img"
          />
        </div>
        <nav aria-label="Main">
          <ul className="nav-list">
            {entries.map(({ label, to, Icon, badge }) => (
              <li key={to}>
                <NavLink to={to} className={({ isActive }) => `nav-link${isActive ? ' active' : ''}`}>
                  <Icon size={18} aria-hidden="true" />
                  <span>{label}</span>
                  {badge && liveAlertCount > 0 && (
                    <span className="badge badge-danger" aria-label={`${badgeText(liveAlertCount)} active alerts`}>
                      {badgeText(liveAlertCount)}
                    </span>
                  )}
                </NavLink>
              </li>
            ))}
          </ul>
        </nav>
        <div className="sidebar-foot">
          {user && (
            <div className="user-block">
              <span className="avatar" aria-hidden="true">
                {userName ? userName[0].toUpperCase() : '?'}
              </span>
              <div className="user-text">
                <span className="user-name">{userName}</span>
                <span className="user-role">{user.role || 'viewer'}</span>
              </div>
            </div>
          )}
          <button type="button" className="button button-ghost logout" onClick={() => signOut(navigate)}>
            Logout
          </button>
        </div>
      </aside>
      <div className="main-column">
        <main id="main" tabIndex={-1} className="page">
          <Suspense fallback={<Loading />}>
            <Outlet />
          </Suspense>
        </main>
        <footer className="footer">
          <span>Brindlecot network and service monitoring.</span>
          <span>© {new Date().getFullYear()} Brindlecot. All rights reserved.</span>
        </footer>
      </div>
      {!online && (
        <div className="offline-banner" role="alert">
          Offline — data may be stale
        </div>
      )}
    </div>
  );
}
