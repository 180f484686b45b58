// The phone app's service worker: it lets the app be installed; every request goes to the
// network, since the cards must always be current.
"use strict";

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));
