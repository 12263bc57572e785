// The application store: one per page load, in memory only.
import { create } from 'zustand';

export const MAX_POINTS_PER_SENSOR = 50;
export const MAX_LIVE_ALERTS = 100;

const initial = {
  currentUser: null,
  metrics: {},
  liveAlerts: [],
  wsConnected: false,
};

export const useAppStore = create((set, get) => ({
  ...initial,
  setCurrentUser: (user) => set({ currentUser: user || null }),
  updateMetric: (point) => get().updateMetrics([point]),
  // Many points in one change: the live feed hands them over in batches, so
  // a thousand sensors reporting every second cost a few store changes a
  // second rather than a thousand.
  updateMetrics: (points) =>
    set((s) => {
      if (points.length === 0) return {};
      const metrics = { ...s.metrics };
      for (const point of points) {
        const list = [...(metrics[point.sensorID] || []), point];
        metrics[point.sensorID] = list.length > MAX_POINTS_PER_SENSOR ? list.slice(-MAX_POINTS_PER_SENSOR) : list;
      }
      return { metrics };
    }),
  addLiveAlert: (alert) => set((s) => ({ liveAlerts: [alert, ...s.liveAlerts].slice(0, MAX_LIVE_ALERTS) })),
  clearLiveAlerts: () => set({ liveAlerts: [] }),
  setWsConnected: (connected) => set({ wsConnected: !!connected }),
  // Sign-out: nothing of the last user stays in memory.
  reset: () => set({ ...initial }),
}));
