// Small helpers the whole page shares: finding and building elements, numbers, sizes and dates
// as people read them, the toast, the buzz, and animation times that respect reduced motion.

export const $ = (id) => document.getElementById(id);

export const has = (obj, key) => obj != null && Object.prototype.hasOwnProperty.call(obj, key);

export function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function button(cls, text, onClick) {
  const b = el("button", cls, text);
  b.type = "button";
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

export function switchRow(label, checked, disabled, onChange) {
  const row = el("label", "switch");
  const box = el("input", "sw");
  box.type = "checkbox";
  box.setAttribute("role", "switch");
  box.checked = checked;
  box.disabled = disabled;
  box.addEventListener("change", () => onChange(box));
  row.append(el("span", "", label), box);
  return { row, box };
}

const numFmt = new Intl.NumberFormat();
export const num = (v) => numFmt.format(Number(v) || 0);

export function fmtBytes(n) {
  let v = Number(n) || 0;
  if (v <= 0) return "0 KB";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const shown = i < 3 ? String(Math.max(1, Math.round(v))) : v.toFixed(1);
  return shown + " " + units[i];
}

// "1 file", "2 files": a count with the form of its noun that goes with it.
export function plural(n, one, many) {
  return num(n) + " " + (Number(n) === 1 ? one : many);
}

// How long ago a time was, in whole days, as every age in the app is written: "today",
// "1 day ago", "60 days ago".
export function fmtAge(seconds) {
  const days = Math.round((Date.now() / 1000 - (Number(seconds) || 0)) / 86400);
  if (days <= 0) return "today";
  return plural(days, "day", "days") + " ago";
}

export function fmtDate(seconds) {
  const d = new Date((Number(seconds) || 0) * 1000);
  return d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
}

let toastTimer = null;
export function toast(message) {
  const t = $("toast");
  t.textContent = message;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 2200);
}

export function buzz(ms) {
  try {
    if (navigator.vibrate) navigator.vibrate(ms);
  } catch {
    // Vibration is a nicety.
  }
}

const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
export const seconds = (s) => (reducedMotion.matches ? 0.01 : s);
