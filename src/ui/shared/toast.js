// The short message at the bottom of either page, in the element with the id "toast". A new
// message replaces the one on show and starts its time again.

let toastTimer = null;

export function toast(message, ms = 2200) {
  const t = document.getElementById("toast");
  t.textContent = message;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), ms);
}
