import { beforeEach, describe, expect, it } from 'vitest';
import { MAX_LIVE_ALERTS, MAX_POINTS_PER_SENSOR, useAppStore } from '../store.js';
import { applyMessage, createLiveFeed, feedURL } from './feed.js';

class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.closed = false;
    FakeSocket.all.push(this);
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.();
  }
  // Server side of the fixture.
  open() {
    this.onopen?.();
  }
  send(text) {
    this.onmessage?.({ data: text });
  }
  drop() {
    this.onerror?.();
  }
}

// Timers run only when the test says so.
function manualTimers() {
  const pending = new Map();
  let next = 1;
  return {
    set: (fn, ms) => {
      pending.set(next, { fn, ms });
      return next++;
    },
    clear: (id) => pending.delete(id),
    delays: () => [...pending.values()].map((t) => t.ms),
    async fire() {
      const [[id, t]] = pending;
      pending.delete(id);
      t.fn();
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

async function settle() {
  for (let i = 0; i < 3; i++) await Promise.resolve();
}

function feed(timers, token = () => 'tok/en+1') {
  return createLiveFeed({
    WebSocketImpl: FakeSocket,
    location: { protocol: 'http:', host: '127.0.0.1:8080' },
    token,
    beforeConnect: async () => {},
    setTimer: timers.set,
    clearTimer: timers.clear,
  });
}

beforeEach(() => {
  FakeSocket.all = [];
  useAppStore.getState().reset();
});

describe('live feed connection', () => {
  it('puts the token only into the websocket address, with the page scheme', () => {
    expect(feedURL({ protocol: 'https:', host: 'mon.example:8443' }, 'a b&c')).toBe(
      'wss://mon.example:8443/api/v2/ws?token=a%20b%26c',
    );
    expect(feedURL({ protocol: 'http:', host: '127.0.0.1:8080' }, 't')).toBe('ws://127.0.0.1:8080/api/v2/ws?token=t');
  });

  it('reconnects after 1, 2, 4, 8, 16, 30, 30 s and starts over after a connection opens', async () => {
    const timers = manualTimers();
    const f = feed(timers);
    f.start();
    await settle();
    FakeSocket.all[0].open();
    expect(useAppStore.getState().wsConnected).toBe(true);
    FakeSocket.all[0].drop();
    expect(useAppStore.getState().wsConnected).toBe(false);

    const waits = [];
    for (let i = 0; i < 7; i++) {
      waits.push(...timers.delays());
      await timers.fire();
      await settle();
      FakeSocket.all.at(-1).close();
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);

    await timers.fire();
    await settle();
    FakeSocket.all.at(-1).open();
    FakeSocket.all.at(-1).close();
    expect(timers.delays()).toEqual([1000]);
    f.stop();
  });

  it('opens nothing without a token, and a stopped feed does not reconnect', async () => {
    const timers = manualTimers();
    const idle = feed(timers, () => '');
    idle.start();
    await settle();
    expect(FakeSocket.all).toHaveLength(0);

    const f = feed(timers);
    f.start();
    await settle();
    FakeSocket.all[0].open();
    FakeSocket.all[0].close();
    expect(timers.delays()).toEqual([1000]);
    f.stop();
    expect(timers.delays()).toEqual([]);
    expect(useAppStore.getState().wsConnected).toBe(false);
  });

  it('brings messages of the socket into the store', async () => {
    const timers = manualTimers();
    const f = feed(timers);
    f.start();
    await settle();
    const ws = FakeSocket.all[0];
    ws.open();
    ws.send('{"type":"metric","sensorID":"s1","value":12.5,"status":"ok","timestamp":"2024-05-01T10:00:00Z"}');
    ws.send('{"type":"alert","id":"a1","sensorID":"s1","deviceID":"d1","severity":"critical","message":"down","suppressed":false}');
    const s = useAppStore.getState();
    expect(s.metrics.s1).toEqual([{ sensorID: 's1', value: 12.5, status: 'ok', timestamp: '2024-05-01T10:00:00Z' }]);
    expect(s.liveAlerts).toHaveLength(1);
    expect(s.liveAlerts[0]).toMatchObject({ id: 'a1', severity: 'critical', message: 'down', deviceID: 'd1' });
    f.stop();
  });
});

describe('live feed messages', () => {
  const now = () => new Date('2024-06-01T12:00:00Z');

  it('reads metric and alert messages with their defaults and drops the rest', () => {
    const cases = [
      ['not json', {}, []],
      ['{"type":"metric","value":3}', {}, []],
      ['{"type":"status","sensorID":"s1"}', {}, []],
      ['{"type":"metric","sensorID":"s1"}', { s1: [{ sensorID: 's1', value: 0, status: 'unknown', timestamp: '2024-06-01T12:00:00.000Z' }] }, []],
      [
        '{"type":"alert","sensorID":"s2"}',
        {},
        [{ sensorID: 's2', deviceID: undefined, severity: 'info', message: '', timestamp: '2024-06-01T12:00:00.000Z' }],
      ],
    ];
    for (const [text, metrics, alerts] of cases) {
      useAppStore.getState().reset();
      applyMessage(text, useAppStore.getState(), now);
      const s = useAppStore.getState();
      expect(s.metrics, text).toEqual(metrics);
      expect(s.liveAlerts.map(({ id, ...rest }) => rest), text).toEqual(alerts);
    }
  });

  it('gives an alert without id a fresh one', () => {
    applyMessage('{"type":"alert"}', useAppStore.getState(), now);
    applyMessage('{"type":"alert"}', useAppStore.getState(), now);
    const [a, b] = useAppStore.getState().liveAlerts;
    expect(a.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(a.id).not.toBe(b.id);
  });

  it('keeps the newest 50 points per sensor and the newest 100 alerts', () => {
    const st = useAppStore.getState();
    for (let i = 1; i <= MAX_POINTS_PER_SENSOR + 1; i++) {
      applyMessage(JSON.stringify({ type: 'metric', sensorID: 's1', value: i }), st, now);
    }
    for (let i = 1; i <= MAX_LIVE_ALERTS + 1; i++) {
      applyMessage(JSON.stringify({ type: 'alert', id: `a${i}` }), st, now);
    }
    const s = useAppStore.getState();
    expect(s.metrics.s1).toHaveLength(50);
    expect(s.metrics.s1[0].value).toBe(2);
    expect(s.metrics.s1.at(-1).value).toBe(51);
    expect(s.liveAlerts).toHaveLength(100);
    expect(s.liveAlerts[0].id).toBe('a101');
    expect(s.liveAlerts.at(-1).id).toBe('a2');
  });
});
