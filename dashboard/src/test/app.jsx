// Test support: the application's routes in a memory router at a given
// address, with the current address shown for the test to read, and a fake
// server keyed by "METHOD /path" (without the query).
import { cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router-dom';
import { AppRoutes } from '../App.jsx';
import { _resetAppConfig } from '../api/config.js';
import { cancelRefresh, hooks } from '../api/session.js';
import { useAppStore } from '../store.js';
import { fakeServer } from './fakes.js';

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

export function renderAt(path) {
  return render(
    <MemoryRouter initialEntries={[path]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <AppRoutes />
      <Where />
    </MemoryRouter>,
  );
}

export const where = () => screen.getByTestId('where').textContent;

let current = null;

// `routes` maps "METHOD /path" to [status, body] or to a function of the
// request config giving that pair; anything else answers 404. The server
// stays until endApp.
export function serveRoutes(routes) {
  current?.restore();
  current = fakeServer((path, cfg) => {
    const answer = routes[`${cfg.method.toUpperCase()} ${path.split('?')[0]}`];
    if (typeof answer === 'function') return answer(cfg);
    return answer || [404, { error: 'not found' }];
  });
  return current;
}

// After each test: unmount, drop the fake server and the renewal timer.
export function endApp() {
  cleanup();
  current?.restore();
  current = null;
  cancelRefresh();
}

// A clean page load: empty storage, store and config cache. Returns the
// counter of session ends (where a browser would load /login).
export function resetApp() {
  localStorage.clear();
  _resetAppConfig();
  useAppStore.getState().reset();
  const left = { count: 0 };
  hooks.leave = () => {
    left.count += 1;
  };
  return left;
}
