import { describe, expect, it, vi } from 'vitest';
import { registerServiceWorker } from './sw-register.js';

function browser({ push = true, sw = true, ready = 'loading', fails = false } = {}) {
  const listeners = {};
  const win = {
    document: { readyState: ready },
    addEventListener: (type, fn) => (listeners[type] = fn),
  };
  if (push) win.PushManager = function PushManager() {};
  const register = vi.fn(() => (fails ? Promise.reject(new Error('bad script')) : Promise.resolve({})));
  const nav = sw ? { serviceWorker: { register } } : {};
  const log = { error: vi.fn() };
  return { win, nav, log, register, load: () => listeners.load?.() };
}

describe('service worker registration', () => {
  it('registers /sw.js once the page has loaded, where push is offered', () => {
    const b = browser();
    registerServiceWorker(b.win, b.nav, b.log);
    expect(b.register).not.toHaveBeenCalled();
    b.load();
    expect(b.register).toHaveBeenCalledWith('/sw.js');

    const late = browser({ ready: 'complete' });
    registerServiceWorker(late.win, late.nav, late.log);
    expect(late.register).toHaveBeenCalledWith('/sw.js');
  });

  it('skips browsers without service workers or push', () => {
    for (const opts of [{ push: false }, { sw: false }]) {
      const b = browser({ ...opts, ready: 'complete' });
      registerServiceWorker(b.win, b.nav, b.log);
      expect(b.register).not.toHaveBeenCalled();
    }
  });

  it('logs a failed registration with its prefix', async () => {
    const b = browser({ ready: 'complete', fails: true });
    registerServiceWorker(b.win, b.nav, b.log);
    await vi.waitFor(() => expect(b.log.error).toHaveBeenCalled());
    expect(b.log.error.mock.calls[0][0]).toBe('[brindlecot] service worker registration failed:');
  });
});
