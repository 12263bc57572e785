// The live feed: a websocket to "/api/v2/ws" that brings "metric" and
// "alert" messages of the signed-in tenant into the application store.
//
// The token goes only into the websocket's own address (browsers cannot set
// headers on a websocket). After a drop the feed reconnects after 1, 2, 4,
// 8, 16 and then every 30 seconds until a connection opens; before each
// attempt the session renews a token that is about to expire.
import { ensureFresh, getToken } from '../api/session.js';
import { useAppStore } from '../store.js';
import { randomUUID } from '../uuid.js';

export const FIRST_DELAY_MS = 1000;
export const MAX_DELAY_MS = 30_000;

export function feedURL(location, token) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host}/api/v2/ws?token=${encodeURIComponent(token)}`;
}

// Applies one message text to the store; texts that are not JSON, and types
// other than "metric" and "alert", are dropped.
export function applyMessage(text, store = useAppStore.getState(), now = () => new Date()) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  const timestamp = msg.timestamp ? msg.timestamp : now().toISOString();
  if (msg.type === 'metric') {
    if (!msg.sensorID) return;
    store.updateMetric({
      sensorID: msg.sensorID,
      value: msg.value ?? 0,
      status: msg.status ?? 'unknown',
      timestamp,
    });
  } else if (msg.type === 'alert') {
    store.addLiveAlert({
      id: msg.id || randomUUID(),
      sensorID: msg.sensorID,
      deviceID: msg.deviceID,
      severity: msg.severity ?? 'info',
      message: msg.message ?? '',
      timestamp,
    });
  }
}

export function createLiveFeed({
  WebSocketImpl = globalThis.WebSocket,
  location = globalThis.location,
  store = () => useAppStore.getState(),
  token = getToken,
  beforeConnect = ensureFresh,
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
} = {}) {
  let socket = null;
  let timer = null;
  let delay = FIRST_DELAY_MS;
  let stopped = true;
  // Raised by every start and stop, so that a connect still waiting for the
  // renewal gives up when the feed was stopped (and maybe started) meanwhile.
  let generation = 0;

  function scheduleReconnect() {
    if (stopped || timer !== null) return;
    timer = setTimer(() => {
      timer = null;
      delay = Math.min(delay * 2, MAX_DELAY_MS);
      connect();
    }, delay);
  }

  function onClose() {
    socket = null;
    store().setWsConnected(false);
    scheduleReconnect();
  }

  async function connect() {
    if (stopped) return;
    const gen = generation;
    try {
      await beforeConnect();
    } catch {
      // A renewal problem shows up as a refused connection below.
    }
    const t = token();
    if (stopped || gen !== generation || !t) return;
    let ws;
    try {
      ws = new WebSocketImpl(feedURL(location, t));
    } catch {
      scheduleReconnect();
      return;
    }
    socket = ws;
    ws.onopen = () => {
      delay = FIRST_DELAY_MS;
      store().setWsConnected(true);
    };
    ws.onmessage = (ev) => applyMessage(typeof ev.data === 'string' ? ev.data : '', store());
    ws.onerror = () => ws.close();
    ws.onclose = onClose;
  }

  return {
    start() {
      if (!stopped) return;
      stopped = false;
      generation += 1;
      delay = FIRST_DELAY_MS;
      connect();
    },
    stop() {
      stopped = true;
      generation += 1;
      if (timer !== null) clearTimer(timer);
      timer = null;
      if (socket) {
        socket.onclose = null;
        socket.close();
        socket = null;
      }
      store().setWsConnected(false);
    },
  };
}
