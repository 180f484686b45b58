// The phone app's service worker. It is registered only when the cloud service serves the app,
// and its one job is the daily reminder pushed by that service; it caches nothing, so the cards
// always come fresh from the computer.
"use strict";

self.addEventListener("push", (event) => {
  let data = {};
  if (event.data) {
    try {
      data = event.data.json() || {};
    } catch {
      data = { body: event.data.text() };
    }
  }
  event.waitUntil(
    self.registration.showNotification(data.title || "Brevanto", {
      body: data.body || "New files are waiting to be sorted.",
      icon: "/shared/icon-192.png",
      badge: "/shared/icon-192.png",
      tag: "brevanto-daily",
      data: { url: data.url || "./" },
    }),
  );
});

self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const scope = self.registration.scope;
  const target = new URL((event.notification.data && event.notification.data.url) || "./", scope).href;
  event.waitUntil(
    (async () => {
      const windows = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
      const open = windows.find((w) => w.url.startsWith(scope));
      if (!open) return self.clients.openWindow(target);
      try {
        await open.focus();
        await open.navigate(target);
      } catch {
        await self.clients.openWindow(target);
      }
    })(),
  );
});
