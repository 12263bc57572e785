// The tenant's network as a graph and as map pins.

export const STATUS_COLOUR = { up: '#10b981', down: '#ef4444', warning: '#FF9900' };
export const statusColour = (s) => STATUS_COLOUR[s] || '#6b7280';

export const SUBNET_EDGE_STYLE = { stroke: '#9aa3b5', strokeDasharray: '6 4' };
export const DEPENDENCY_EDGE_STYLE = { stroke: '#f59e0b', strokeWidth: 2 };

// Subnets of up to this many devices link every pair; a bigger one links
// each device to the subnet's first, so a full /24 draws 253 links instead
// of 32,131 and the graph stays readable and quick.
export const PAIRWISE_SUBNET_MAX = 4;

// The /24 of an IPv4 address: its first three dot-separated parts.
export const subnetKey = (address) => String(address ?? '').split('.').slice(0, 3).join('.');

export function deviceNodes(devices) {
  return devices.map((d, i) => ({
    id: String(d.id),
    position: { x: (i % 4) * 220, y: Math.floor(i / 4) * 160 },
    data: { label: d.name || String(d.id), status: d.status },
    style: { border: `2px solid ${statusColour(d.status)}` },
  }));
}

export function subnetEdges(devices) {
  const bySubnet = new Map();
  for (const d of devices) {
    if (!d.address) continue;
    const key = subnetKey(d.address);
    if (!bySubnet.has(key)) bySubnet.set(key, []);
    bySubnet.get(key).push(String(d.id));
  }
  const edges = [];
  for (const [key, ids] of bySubnet) {
    const pairs = [];
    if (ids.length <= PAIRWISE_SUBNET_MAX) {
      for (let a = 0; a < ids.length; a++) for (let b = a + 1; b < ids.length; b++) pairs.push([ids[a], ids[b]]);
    } else {
      for (let b = 1; b < ids.length; b++) pairs.push([ids[0], ids[b]]);
    }
    pairs.forEach(([source, target], n) => {
      edges.push({
        id: `subnet:${source}:${target}`,
        source,
        target,
        style: SUBNET_EDGE_STYLE,
        ...(n === 0 ? { label: `inferred from subnet (${key}.0/24)` } : {}),
      });
    });
  }
  return edges;
}

// One amber link from the device of a dependency to the device of the
// sensor that depends on it, per ordered pair of different devices.
export function dependencyEdges(sensors) {
  const deviceOf = new Map(sensors.map((s) => [s.id, s.device_id]));
  const seen = new Set();
  const edges = [];
  for (const s of sensors) {
    if (!s.dependency_sensor_id) continue;
    const from = deviceOf.get(s.dependency_sensor_id);
    const to = s.device_id;
    if (!from || !to || from === to) continue;
    const id = `dependency:${from}:${to}`;
    if (seen.has(id)) continue;
    seen.add(id);
    edges.push({ id, source: String(from), target: String(to), animated: true, label: 'dependency', style: DEPENDENCY_EDGE_STYLE });
  }
  return edges;
}

// Groups of the tree, depth-first, that carry both coordinates.
export function mapPins(tree, into = []) {
  for (const g of Array.isArray(tree) ? tree : []) {
    if (typeof g.latitude === 'number' && typeof g.longitude === 'number') into.push(g);
    mapPins(g.children, into);
  }
  return into;
}

export function mapView(pins) {
  const lat = pins.reduce((s, p) => s + p.latitude, 0) / pins.length;
  const lng = pins.reduce((s, p) => s + p.longitude, 0) / pins.length;
  return { center: [lat, lng], zoom: pins.length === 1 ? 8 : 4 };
}
