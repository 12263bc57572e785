import { describe, expect, it } from 'vitest';
import { PAIRWISE_SUBNET_MAX, dependencyEdges, deviceNodes, mapPins, mapView, subnetEdges } from './graph.js';

const dev = (id, address, status = 'up') => ({ id, name: id, address, status });

describe('topology', () => {
  it('links devices of one subnet and labels the first link only', () => {
    const edges = subnetEdges([dev('a', '10.0.1.1'), dev('x', '10.0.2.1'), dev('b', '10.0.1.2'), dev('c', '10.0.1.3'), dev('n', '')]);
    expect(edges.map((e) => [e.source, e.target])).toEqual([
      ['a', 'b'],
      ['a', 'c'],
      ['b', 'c'],
    ]);
    expect(edges.map((e) => e.label)).toEqual(['inferred from subnet (10.0.1.0/24)', undefined, undefined]);
  });

  it('links a crowded subnet as a star around its first device', () => {
    const devices = Array.from({ length: 254 }, (_, i) => dev(`d${i}`, `192.168.7.${i + 1}`));
    const edges = subnetEdges(devices);
    expect(edges).toHaveLength(253);
    expect(new Set(edges.map((e) => e.source))).toEqual(new Set(['d0']));
    expect(subnetEdges(devices.slice(0, PAIRWISE_SUBNET_MAX))).toHaveLength((PAIRWISE_SUBNET_MAX * (PAIRWISE_SUBNET_MAX - 1)) / 2);
  });

  it('draws one dependency link per ordered pair of different devices', () => {
    const sensors = [
      { id: 'a1', device_id: 'A' },
      { id: 'a2', device_id: 'A', dependency_sensor_id: 'a1' },
      { id: 'b1', device_id: 'B', dependency_sensor_id: 'a1' },
      { id: 'b2', device_id: 'B', dependency_sensor_id: 'a2' },
      { id: 'c1', device_id: 'C', dependency_sensor_id: 'gone' },
    ];
    expect(dependencyEdges(sensors).map((e) => [e.source, e.target, e.label, e.animated])).toEqual([['A', 'B', 'dependency', true]]);
  });

  it('places nodes on a four-column grid with a border in their status colour', () => {
    const nodes = deviceNodes([dev('a', '', 'up'), dev('b', '', 'down'), dev('c', '', 'warning'), dev('d', '', 'paused'), dev('e', '', 'weird')]);
    expect(nodes.map((n) => [n.position.x, n.position.y])).toEqual([
      [0, 0],
      [220, 0],
      [440, 0],
      [660, 0],
      [0, 160],
    ]);
    expect(nodes.map((n) => n.style.border)).toEqual([
      '2px solid #10b981',
      '2px solid #ef4444',
      '2px solid #FF9900',
      '2px solid #6b7280',
      '2px solid #6b7280',
    ]);
  });
});

describe('geographic map', () => {
  it('pins groups with both coordinates, depth first, and centres on them', () => {
    const tree = [
      { id: 'g1', latitude: 10, longitude: 20, children: [{ id: 'g2', latitude: 30, longitude: null, children: [] }, { id: 'g3', latitude: 20, longitude: 40 }] },
      { id: 'g4', latitude: '5', longitude: 6 },
    ];
    const pins = mapPins(tree);
    expect(pins.map((p) => p.id)).toEqual(['g1', 'g3']);
    expect(mapView(pins)).toEqual({ center: [15, 30], zoom: 4 });
    expect(mapView(pins.slice(0, 1))).toEqual({ center: [10, 20], zoom: 8 });
  });
});
