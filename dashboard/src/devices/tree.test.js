import { describe, expect, it } from 'vitest';
import { filterDevices, findGroup, groupChoices, subtreeIds, worstStatus } from './tree.js';

const tree = [
  { id: 'a', name: 'Client A', children: [{ id: 'a1', name: 'Office', children: [{ id: 'a11', name: 'Floor 2', children: [] }] }] },
  { id: 'b', name: 'Client B', children: [] },
];
const devices = [
  { id: 1, name: 'core-sw', address: '10.0.0.1', device_type: 'switch', group_id: 'a', status: 'up' },
  { id: 2, name: 'printer', address: '10.0.1.9', device_type: 'other', group_id: 'a11', status: 'down' },
  { id: 3, name: 'Edge FW', address: '192.0.2.1', device_type: 'firewall', group_id: 'b', status: 'warning' },
  { id: 4, name: 'laptop', address: '10.0.0.77', group_id: null, status: 'unknown' },
];
const ids = (list) => list.map((d) => d.id);

describe('device tree', () => {
  it('ranks the worst device status', () => {
    const cases = [
      [[], 'unknown'],
      [['up', 'paused'], 'up'],
      [['paused', 'unknown'], 'paused'],
      [['up', 'warning', 'up'], 'warning'],
      [['up', 'down', 'warning'], 'down'],
      [['weird', 'paused'], 'paused'],
    ];
    for (const [statuses, want] of cases) expect(worstStatus(statuses.map((status) => ({ status }))), statuses.join()).toBe(want);
  });

  it('offers groups depth-first, indented, leaving out a subtree', () => {
    const label = (c) => c.label.replace(/\u00a0/g, ' ');
    expect(groupChoices(tree).map(label)).toEqual(['Client A', '  Office', '    Floor 2', 'Client B']);
    expect(groupChoices(tree, subtreeIds(findGroup(tree, 'a1'))).map((c) => c.value)).toEqual(['a', 'b']);
  });

  it('filters by subtree, search, status and type', () => {
    const groupA = subtreeIds(findGroup(tree, 'a'));
    const cases = [
      [{}, [1, 2, 3, 4]],
      [{ groups: groupA }, [1, 2]],
      [{ groups: subtreeIds(findGroup(tree, 'a11')) }, [2]],
      [{ q: '  EDGE ' }, [3]],
      [{ q: '10.0.0' }, [1, 4]],
      [{ q: 'switch' }, [1]],
      [{ q: 'sw 10.0.0.1' }, [1]],
      [{ status: 'down' }, [2]],
      [{ type: 'firewall' }, [3]],
      [{ groups: groupA, status: 'up', q: 'core' }, [1]],
    ];
    for (const [filters, want] of cases) expect(ids(filterDevices(devices, filters)), JSON.stringify(filters)).toEqual(want);
  });
});
