// Checks that the phone can reach the computer.
"use strict";

(async () => {
  const status = document.getElementById("status");
  try {
    const res = await fetch("/api/status", { headers: { "X-Brevanto": "1" } });
    status.textContent = res.ok ? "Connected." : "Your computer answered, but not yet with cards.";
  } catch {
    status.textContent = "Your computer can't be reached.";
  }
})();

if ("serviceWorker" in navigator) {
  navigator.serviceWorker.register("/assets/sw.js").catch(() => {});
}
