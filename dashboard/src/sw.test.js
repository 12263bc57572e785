// @vitest-environment node
// The service worker, run in a fake worker scope.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { describe, expect, it } from 'vitest';

const source = readFileSync(new URL('../public/sw.js', import.meta.url), 'utf8');
const ORIGIN = 'https://mon.example';

function worker({ windows = [] } = {}) {
  const listeners = {};
  const shown = [];
  const opened = [];
  const self = {
    location: { origin: ORIGIN },
    addEventListener: (type, fn) => {
      listeners[type] = fn;
    },
    skipWaiting: () => {},
    registration: {
      showNotification: async (title, options) => {
        shown.push({ title, options });
      },
    },
    clients: {
      claim: async () => {},
      matchAll: async (opts) => {
        expect(opts).toEqual({ type: 'window', includeUncontrolled: true });
        return windows;
      },
      openWindow: async (url) => {
        opened.push(url);
      },
    },
  };
  vm.runInNewContext(source, { self, URL, Date, console });

  async function dispatch(type, event) {
    let done = Promise.resolve();
    listeners[type]({ ...event, waitUntil: (p) => (done = p) });
    await done;
  }
  return {
    shown,
    opened,
    push: (data) =>
      dispatch('push', {
        data:
          data === null
            ? null
            : {
                text: () => data,
                json: () => JSON.parse(data),
              },
      }),
    click: async (data) => {
      const notification = { data, closed: false, close: () => (notification.closed = true) };
      await dispatch('notificationclick', { notification });
      return notification;
    },
  };
}

function tab(name, log, { canNavigate = true, fails = false } = {}) {
  const t = {
    focus: async () => {
      if (fails) throw new Error('gone');
      log.push(`focus ${name}`);
    },
  };
  if (canNavigate) t.navigate = async (url) => log.push(`navigate ${name} ${url}`);
  return t;
}

describe('service worker push', () => {
  it('shows one notification per push, as the payload says', async () => {
    const cases = [
      {
        name: 'plain text',
        data: 'disk almost full',
        title: 'Brindlecot',
        options: { body: 'disk almost full', tag: 'brindlecot-alert', renotify: false, requireInteraction: false },
        url: '/monitor',
      },
      {
        name: 'critical with tag',
        data: JSON.stringify({ title: 'Core down', body: 'ping', severity: 'critical', tag: 'alert-7', url: '/monitor?alert_id=7', timestamp: 1700000000 }),
        title: 'Core down',
        options: { body: 'ping', tag: 'alert-7', renotify: true, requireInteraction: true },
        url: '/monitor?alert_id=7',
      },
      {
        name: 'warning without tag',
        data: JSON.stringify({ title: 'Slow', severity: 'warning' }),
        title: 'Slow',
        options: { body: '', tag: 'brindlecot-alert', renotify: false, requireInteraction: false },
        url: '/monitor',
      },
    ];
    for (const c of cases) {
      const w = worker();
      await w.push(c.data);
      expect(w.shown, c.name).toHaveLength(1);
      const [{ title, options }] = w.shown;
      expect(title, c.name).toBe(c.title);
      expect(options, c.name).toMatchObject({ ...c.options, icon: '/icon-192.png', badge: '/favicon.svg' });
      expect(options.data.url, c.name).toBe(c.url);
    }
  });

  it('ignores a push without data', async () => {
    const w = worker();
    await w.push(null);
    expect(w.shown).toHaveLength(0);
  });
});

describe('service worker click', () => {
  it('opens only addresses of this site', async () => {
    const cases = [
      [undefined, `${ORIGIN}/monitor`],
      ['/monitor?alert_id=42', `${ORIGIN}/monitor?alert_id=42`],
      [`${ORIGIN}/alerts?alert=9`, `${ORIGIN}/alerts?alert=9`],
      ['https://evil.example/phish', `${ORIGIN}/monitor`],
      ['//evil.example/x', `${ORIGIN}/monitor`],
      ['javascript:alert(1)', `${ORIGIN}/monitor`],
      ['http://mon.example/monitor', `${ORIGIN}/monitor`],
    ];
    for (const [url, want] of cases) {
      const w = worker();
      const n = await w.click(url === undefined ? {} : { url });
      expect(n.closed).toBe(true);
      expect(w.opened, String(url)).toEqual([want]);
    }
  });

  it('shows the target in the first tab that can navigate instead of a new window', async () => {
    const log = [];
    const w = worker({
      windows: [tab('broken', log, { fails: true }), tab('a', log, { canNavigate: false }), tab('b', log), tab('c', log)],
    });
    await w.click({ url: '/monitor?alert_id=1' });
    expect(log).toEqual(['focus a', 'focus b', `navigate b ${ORIGIN}/monitor?alert_id=1`]);
    expect(w.opened).toEqual([]);
  });
});
