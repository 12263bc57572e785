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

export const useAppStore = create((set) => ({
  ...initial,
  setCurrentUser: (user) => set({ currentUser: user || null }),
  updateMetric: (point) =>
    set((s) => {
      const list = [...(s.metrics[point.sensorID] || []), point];
      return { metrics: { ...s.metrics, [point.sensorID]: list.slice(-MAX_POINTS_PER_SENSOR) } };
    }),
  addLiveAlert: (alert) => set((s) => ({ liveAlerts: [alert, ...s.liveAlerts].slice(0, MAX_LIVE_ALERTS) })),
  clearLiveAlerts: () => set({ liveAlerts: [] }),
  setWsConnected: (connected) => set({ wsConnected: !!connected }),
  // Sign-out: nothing of the last user stays in memory.
  reset: () => set({ ...initial }),
}));
