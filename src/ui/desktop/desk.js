// Shows which version of Brevanto is running.
"use strict";

(async () => {
  try {
    const res = await fetch("/local/ping");
    const info = await res.json();
    document.getElementById("version").textContent = `Brevanto ${info.version} is running.`;
  } catch {
    // The placeholder text stays.
  }
})();
