// The group tree of the devices page and the filters over the device list:
// pure functions of the answers of GET /devices and GET /tree.

export const ALL = '__all__';

const RANK = { down: 4, warning: 3, up: 2, paused: 1, unknown: 0 };

// The worst status among the devices: down, warning, up, paused, unknown
// (also with no devices, and for any status outside these).
export function worstStatus(devices) {
  let worst = 'unknown';
  for (const d of devices || []) {
    const s = RANK[d?.status] === undefined ? 'unknown' : d.status;
    if (RANK[s] > RANK[worst]) worst = s;
    if (worst === 'down') break;
  }
  return worst;
}

// Every group of the tree in depth-first order with its depth.
export function flattenTree(roots) {
  const out = [];
  const walk = (nodes, depth) => {
    for (const n of nodes || []) {
      out.push({ node: n, depth });
      walk(n.children, depth + 1);
    }
  };
  walk(roots, 0);
  return out;
}

// The choices of a group field: labels indented by two blanks per level
// (no-break spaces, which a select keeps). `exclude` drops those ids.
export function groupChoices(roots, exclude = new Set()) {
  return flattenTree(roots)
    .filter(({ node }) => !exclude.has(node.id))
    .map(({ node, depth }) => ({ value: node.id, label: '\u00a0\u00a0'.repeat(depth) + node.name }));
}

export function findGroup(roots, id) {
  for (const { node } of flattenTree(roots)) if (node.id === id) return node;
  return null;
}

// The ids of a group and of every group below it.
export function subtreeIds(node) {
  const ids = new Set();
  const walk = (n) => {
    ids.add(n.id);
    for (const c of n.children || []) walk(c);
  };
  if (node) walk(node);
  return ids;
}

// Text that the search matches against, per device: name, address and type.
export function searchText(d) {
  return `${d.name ?? ''} ${d.address ?? ''} ${d.device_type ?? ''}`.toLowerCase();
}

// The devices of a view. `groups`: null for all devices, else a set of group
// ids; `texts`: the search texts of the devices, in the same order.
export function filterDevices(devices, { groups = null, q = '', status = '', type = '' }, texts = null) {
  const needle = String(q ?? '').trim().toLowerCase();
  const out = [];
  for (let i = 0; i < devices.length; i++) {
    const d = devices[i];
    if (groups && !(d.group_id && groups.has(d.group_id))) continue;
    if (status && d.status !== status) continue;
    if (type && d.device_type !== type) continue;
    if (needle && !(texts ? texts[i] : searchText(d)).includes(needle)) continue;
    out.push(d);
  }
  return out;
}
