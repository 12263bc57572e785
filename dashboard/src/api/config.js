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
