// Small helpers the whole page shares: finding and building elements, numbers, sizes and dates
// as people read them, the toast, the buzz, and animation times that respect reduced motion.
// Numbers, sizes and the toast are the dashboard's too, from the shared tree.
import { fmtBytes, num } from "/shared/format.js";
import { toast } from "/shared/toast.js";

export { fmtBytes, num, toast };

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

export function buzz(ms) {
  try {
    if (navigator.vibrate) navigator.vibrate(ms);
  } catch {
    // Vibration is a nicety.
  }
}

const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
export const seconds = (s) => (reducedMotion.matches ? 0.01 : s);
