// The start page: a grid of movable, resizable widgets that each browser
// arranges for itself; with no devices yet, the offer of the setup wizard.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Link } from 'react-router-dom';
import { Responsive, WidthProvider } from 'react-grid-layout';
import 'react-grid-layout/css/styles.css';
import 'react-resizable/css/styles.css';
import { X } from 'lucide-react';
import { alertRulesApi, alertsApi, devicesApi, groupsApi, sensorsApi } from '../api/endpoints.js';
import { clientMessage } from '../api/client.js';
import Loading from '../components/Loading.jsx';
import { useRole } from '../roles.js';
import { roleAllows } from '../routes.js';
import { useAppStore } from '../store.js';
import {
  CATALOGUE,
  DEFAULT_LAYOUT,
  DEFAULT_WIDGETS,
  HERO_DISMISSED_KEY,
  LAYOUT_KEY,
  WIDGETS_KEY,
  effectiveLayout,
  loadLayout,
  loadWidgets,
  store,
  widgetInfo,
} from '../dashboard/arrangement.js';
import { WIDGET_VIEWS } from '../dashboard/widgets.jsx';
import '../alerts/alerts.css';
import '../dashboard/dashboard.css';

const Grid = WidthProvider(Responsive);
const BREAKPOINTS = { lg: 1200, md: 996, sm: 768 };
const COLS = { lg: 12, md: 12, sm: 6 };
const LIVE_ALERTS_FROM_LIST = 50;

const listOr = (r) => (r.status === 'fulfilled' && Array.isArray(r.value) ? r.value : []);
const sameLayout = (a, b) =>
  a.length === b.length &&
  a.every((e) => {
    const o = b.find((x) => x.i === e.i);
    return o && o.x === e.x && o.y === e.y && o.w === e.w && o.h === e.h;
  });

// The live-alert list starts from the open alerts: the active ones in list
// order, at most 50, each put in front, so the last taken comes first.
function seedLiveAlerts(alerts) {
  const { clearLiveAlerts, addLiveAlert } = useAppStore.getState();
  clearLiveAlerts();
  const now = new Date().toISOString();
  for (const a of alerts.filter((x) => x.status === 'active').slice(0, LIVE_ALERTS_FROM_LIST)) {
    addLiveAlert({
      id: a.id,
      sensorID: a.sensor_id,
      deviceID: a.device_id,
      severity: a.severity,
      message: a.message || 'Alert',
      timestamp: a.triggered_at || now,
    });
  }
}

function useDashboardData() {
  const [state, setState] = useState({ loading: true, error: '', devices: [], alerts: [] });
  const [extra, setExtra] = useState({ tree: [], sensors: [], rules: [] });
  useEffect(() => {
    let live = true;
    Promise.all([devicesApi.list(), alertsApi.list()]).then(
      ([devices, alerts]) => {
        if (!live) return;
        const d = Array.isArray(devices) ? devices : [];
        const a = Array.isArray(alerts) ? alerts : [];
        seedLiveAlerts(a);
        setState({ loading: false, error: '', devices: d, alerts: a });
      },
      (err) => live && setState({ loading: false, error: clientMessage(err), devices: [], alerts: [] }),
    );
    Promise.allSettled([groupsApi.tree(), sensorsApi.list(), alertRulesApi.list()]).then(([t, s, r]) => {
      if (live) setExtra({ tree: listOr(t), sensors: listOr(s), rules: listOr(r) });
    });
    return () => {
      live = false;
    };
  }, []);
  return { ...state, ...extra };
}

function SetupOffer({ onSkip }) {
  return (
    <div className="setup-offer">
      <h2>Let’s get your first site monitored</h2>
      <p>
        No devices yet. Our guided setup takes you from nothing to a monitored network with alerts routed to your inbox — in
        about 15 minutes.
      </p>
      <div className="setup-offer-actions">
        <Link to="/setup" className="button button-primary">
          Set up monitoring
        </Link>
        <button type="button" className="button button-ghost" onClick={onSkip}>
          Skip, I know what I’m doing
        </button>
      </div>
    </div>
  );
}

function WidgetPicker({ shown, onToggle }) {
  return (
    <div className="widget-picker">
      <p className="muted">Add or remove widgets. Your choices persist on this browser.</p>
      <div className="widget-toggles">
        {CATALOGUE.map((c) => {
          const on = shown.includes(c.key);
          return (
            <button key={c.key} type="button" className={`toggle${on ? ' toggle-on' : ''}`} aria-pressed={on} onClick={() => onToggle(c.key)}>
              {c.title}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export default function DashboardPage() {
  const data = useDashboardData();
  const [widgets, setWidgets] = useState(loadWidgets);
  const [layout, setLayout] = useState(loadLayout);
  const [picking, setPicking] = useState(false);
  const role = useRole();
  const [heroDismissed, setHeroDismissed] = useState(() => store.get(HERO_DISMISSED_KEY) === '1');

  const placed = useMemo(() => effectiveLayout(widgets, layout), [widgets, layout]);
  const layouts = useMemo(() => ({ lg: placed, md: placed, sm: placed }), [placed]);

  const saveWidgets = (list) => {
    setWidgets(list);
    store.set(WIDGETS_KEY, JSON.stringify(list));
  };
  const saveLayout = (list) => {
    setLayout(list);
    store.set(LAYOUT_KEY, JSON.stringify(list));
  };
  const remove = (key) => {
    saveWidgets(widgets.filter((k) => k !== key));
    saveLayout(layout.filter((e) => e.i !== key));
  };
  const toggle = (key) => (widgets.includes(key) ? remove(key) : saveWidgets([...widgets, key]));
  const reset = () => {
    store.remove(WIDGETS_KEY);
    store.remove(LAYOUT_KEY);
    setWidgets([...DEFAULT_WIDGETS]);
    setLayout(DEFAULT_LAYOUT.map((e) => ({ ...e })));
  };

  // The grid reports its layout after every drag, resize and reflow; a
  // report that changes nothing (as on the first render) is not stored.
  const onLayoutChange = useCallback(
    (current) => {
      const next = current.map(({ i, x, y, w, h }) => ({ i, x, y, w, h }));
      if (!sameLayout(next, placed)) saveLayout(next);
    },
    [placed], // eslint-disable-line react-hooks/exhaustive-deps
  );

  if (data.loading || data.error) {
    return (
      <section className="dashboard-page">
        <h1>Dashboard</h1>
        {data.loading ? (
          <Loading />
        ) : (
          <p className="notice notice-error" role="alert">
            Error: {data.error}
          </p>
        )}
      </section>
    );
  }

  // Viewers are not offered the wizard, which writes.
  if (data.devices.length === 0 && !heroDismissed && roleAllows('/setup', role)) {
    return (
      <section className="dashboard-page">
        <h1>Dashboard</h1>
        <SetupOffer
          onSkip={() => {
            store.set(HERO_DISMISSED_KEY, '1');
            setHeroDismissed(true);
          }}
        />
      </section>
    );
  }

  return (
    <section className="dashboard-page">
      <div className="dashboard-head">
        <h1>Dashboard</h1>
        <div className="dashboard-actions">
          <button type="button" className="button" aria-expanded={picking} onClick={() => setPicking((v) => !v)}>
            Widgets
          </button>
          <button type="button" className="button button-ghost" onClick={reset}>
            Reset
          </button>
        </div>
      </div>
      {picking && <WidgetPicker shown={widgets} onToggle={toggle} />}
      <Grid
        className="widget-grid"
        layouts={layouts}
        breakpoints={BREAKPOINTS}
        cols={COLS}
        rowHeight={60}
        draggableHandle=".widget-title"
        onLayoutChange={onLayoutChange}
      >
        {widgets.map((key) => {
          const { title } = widgetInfo(key);
          const View = WIDGET_VIEWS[key];
          return (
            <div key={key} className="widget" data-widget={key}>
              <div className="widget-head">
                <h2 className="widget-title">{title}</h2>
                <button
                  type="button"
                  className="icon-button widget-remove"
                  title="Remove widget"
                  aria-label={`Remove ${title} widget`}
                  onClick={() => remove(key)}
                >
                  <X size={16} aria-hidden="true" />
                </button>
              </div>
              <div className="widget-body">
                <View devices={data.devices} alerts={data.alerts} tree={data.tree} sensors={data.sensors} rules={data.rules} />
              </div>
            </div>
          );
        })}
      </Grid>
    </section>
  );
}
