// Brindlecot service worker: shows push notifications of new alerts and
// opens the dashboard when one is clicked. It caches nothing.
//
// A notification opens only a path of this site: a push message's "url" that
// names another origin (or another scheme) is replaced by "/monitor".
'use strict';

const FALLBACK_URL = '/monitor';

// The title and options of the notification for a push message's data
// (an object; every member optional).
function notificationFor(data, nowMs) {
  const d = data && typeof data === 'object' ? data : {};
  return {
    title: d.title || 'Brindlecot',
    options: {
      body: d.body || '',
      icon: '/icon-192.png',
      badge: '/favicon.svg',
      tag: d.tag || 'brindlecot-alert',
      renotify: typeof d.tag === 'string' && d.tag !== '',
      requireInteraction: d.severity === 'error' || d.severity === 'critical',
      data: {
        url: d.url || FALLBACK_URL,
        severity: d.severity || 'info',
        timestamp: d.timestamp !== undefined && d.timestamp !== null ? d.timestamp : nowMs,
      },
    },
  };
}

// The address to open: the same-origin target as a full URL, else the
// fallback page.
function sameOriginTarget(url, origin) {
  try {
    const u = new URL(typeof url === 'string' && url ? url : FALLBACK_URL, origin);
    if (u.origin === origin) return u.href;
  } catch (e) {
    // An unreadable address gets the fallback.
  }
  return new URL(FALLBACK_URL, origin).href;
}

function readPush(event) {
  try {
    return event.data.json();
  } catch (e) {
    return { title: 'Brindlecot', body: event.data.text() };
  }
}

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener('push', (event) => {
  if (!event.data) return;
  const n = notificationFor(readPush(event), Date.now());
  event.waitUntil(self.registration.showNotification(n.title, n.options));
});

async function openTarget(target) {
  const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  for (const client of windows) {
    try {
      if (!('focus' in client)) continue;
      await client.focus();
      if ('navigate' in client) {
        await client.navigate(target);
        return;
      }
    } catch (e) {
      // Try the next window.
    }
  }
  if (self.clients.openWindow) await self.clients.openWindow(target);
}

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const data = event.notification.data || {};
  event.waitUntil(openTarget(sameOriginTarget(data.url, self.location.origin)));
});
