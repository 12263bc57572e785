// The dashboard's widget catalogue and the arrangement each browser keeps in
// local storage: which widgets are shown, in what order, and where.

export const WIDGETS_KEY = 'brindlecot_dashboard_widgets';
export const LAYOUT_KEY = 'brindlecot_dashboard_layout';
export const CHART_SENSOR_KEY = 'brindlecot_dash_chart_sensor';
export const GAUGE_SENSOR_KEY = 'brindlecot_dash_gauge_sensor';
export const TOPN_METRIC_KEY = 'brindlecot_dash_topn_metric';
export const HERO_DISMISSED_KEY = 'brindlecot_setup_hero_dismissed';

export const CATALOGUE = [
  { key: 'status', title: 'Status Summary', w: 12, h: 3 },
  { key: 'alerts', title: 'Live Alert Feed', w: 6, h: 5 },
  { key: 'chart', title: 'Sensor Chart', w: 6, h: 5 },
  { key: 'devices', title: 'Device Status', w: 12, h: 5 },
  { key: 'sites', title: 'Per-Site Health', w: 12, h: 4 },
  { key: 'gauge', title: 'Gauge', w: 4, h: 4 },
  { key: 'topn', title: 'Top-N Sensors', w: 6, h: 5 },
];
export const widgetInfo = (key) => CATALOGUE.find((c) => c.key === key);

export const DEFAULT_WIDGETS = Object.freeze(['status', 'alerts', 'chart', 'devices']);
export const DEFAULT_LAYOUT = Object.freeze([
  { i: 'status', x: 0, y: 0, w: 12, h: 3 },
  { i: 'alerts', x: 0, y: 3, w: 6, h: 5 },
  { i: 'chart', x: 6, y: 3, w: 6, h: 5 },
  { i: 'devices', x: 0, y: 8, w: 12, h: 5 },
]);

// Storage that a locked-down browser may refuse: reads give null, writes are
// dropped.
export const store = {
  get(key) {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // Kept for this visit only.
    }
  },
  remove(key) {
    try {
      window.localStorage.removeItem(key);
    } catch {
      // Nothing stored.
    }
  },
};

// A stored JSON list: the list, null when absent, or undefined when the
// value is broken (and has been removed).
function readList(key) {
  const raw = store.get(key);
  if (raw === null) return null;
  try {
    const v = JSON.parse(raw);
    if (Array.isArray(v)) return v;
  } catch {
    // Falls through.
  }
  store.remove(key);
  return undefined;
}

export function loadWidgets() {
  const stored = readList(WIDGETS_KEY);
  if (!stored) return [...DEFAULT_WIDGETS];
  const kept = [];
  for (const k of stored) if (typeof k === 'string' && widgetInfo(k) && !kept.includes(k)) kept.push(k);
  if (kept.length === 0) return [...DEFAULT_WIDGETS];
  if (kept.length !== stored.length) store.set(WIDGETS_KEY, JSON.stringify(kept));
  return kept;
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const entryOf = (e) => ({ i: e.i, x: e.x, y: e.y, w: e.w, h: e.h });

export function loadLayout() {
  const stored = readList(LAYOUT_KEY);
  if (!stored) return DEFAULT_LAYOUT.map(entryOf);
  const kept = stored.filter((e) => e && typeof e.i === 'string' && isNum(e.x) && isNum(e.y) && isNum(e.w) && isNum(e.h));
  if (kept.length !== stored.length) store.set(LAYOUT_KEY, JSON.stringify(kept.map(entryOf)));
  return kept.map(entryOf);
}

// Where each shown widget goes: its stored entry, else stacked below
// everything stored at its catalogue size.
export function effectiveLayout(widgets, layout) {
  let bottom = layout.reduce((m, e) => Math.max(m, e.y + e.h), 0);
  return widgets.map((key) => {
    const stored = layout.find((e) => e.i === key);
    if (stored) return entryOf(stored);
    const { w, h } = widgetInfo(key);
    const placed = { i: key, x: 0, y: bottom, w, h };
    bottom += h;
    return placed;
  });
}

// Networks among the device addresses: distinct first three dot-separated
// parts.
export function networkCount(devices) {
  const keys = devices.map((d) => String(d.address ?? '')).filter(Boolean);
  return new Set(keys.map((a) => a.split('.').slice(0, 3).join('.'))).size;
}

// Large digits of a gauge: "—" for none, whole numbers as they are, else one
// decimal.
export function gaugeText(v) {
  if (v === null || v === undefined || !Number.isFinite(Number(v))) return '—';
  const n = Number(v);
  return Number.isInteger(n) ? String(n) : n.toFixed(1);
}

// Ids of a tree node and of every node below it.
export function subtreeIds(node, into = new Set()) {
  into.add(node.id);
  for (const c of node.children || []) subtreeIds(c, into);
  return into;
}
