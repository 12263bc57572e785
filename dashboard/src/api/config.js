// The server's public settings for the browser (GET /api/v2/config), asked
// once per page load.
import { http } from './client.js';

export const DEFAULT_CONFIG = Object.freeze({ captcha: { enabled: false, provider: 'turnstile' } });

let pending = null;

export function loadAppConfig() {
  if (!pending) {
    pending = http.get('/config', { bcPublic: true }).then(
      (res) => {
        const captcha = res?.data?.captcha;
        if (captcha && typeof captcha === 'object' && typeof captcha.enabled === 'boolean') return res.data;
        return DEFAULT_CONFIG;
      },
      () => DEFAULT_CONFIG,
    );
  }
  return pending;
}

export function _resetAppConfig() {
  pending = null;
}

// The map tiles the deployment names in its settings (the "map" member of
// the configuration), else OpenStreetMap's.
export const DEFAULT_MAP_TILES = Object.freeze({
  url: 'https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png',
  attribution: '© OpenStreetMap contributors',
});

export function mapTiles(config) {
  const m = config?.map;
  const url = typeof m?.tile_url === 'string' && m.tile_url ? m.tile_url : DEFAULT_MAP_TILES.url;
  const attribution = typeof m?.attribution === 'string' && m.attribution ? m.attribution : DEFAULT_MAP_TILES.attribution;
  return { url, attribution };
}
