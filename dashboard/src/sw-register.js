// Registers the service worker (push notifications) once the page has
// loaded, where the browser offers both service workers and push.
export function registerServiceWorker(win = window, nav = navigator, log = console) {
  if (!('serviceWorker' in nav) || !('PushManager' in win)) return;
  const register = () =>
    nav.serviceWorker.register('/sw.js').catch((err) => {
      log.error('[brindlecot] service worker registration failed:', err);
    });
  if (win.document.readyState === 'complete') register();
  else win.addEventListener('load', register, { once: true });
}
