// The daily reminder in cloud mode: its switch in the menu, and this browser's push
// subscription. The service worker (sw.js) shows the pushes; it shares no code with the page.
import { api } from "./api.js";
import { S } from "./state.js";
import { el, switchRow, toast } from "./util.js";

export function pushControl() {
  const wrap = el("div", "push");
  const supported = "serviceWorker" in navigator && "PushManager" in window && "Notification" in window;
  if (!supported) {
    const apple = /iPhone|iPad|iPod/.test(navigator.userAgent);
    const installed = navigator.standalone === true ||
      window.matchMedia("(display-mode: standalone)").matches;
    wrap.append(el("p", "hint-text", apple && !installed
      ? "Add Brevanto to your Home Screen (Share → Add to Home Screen), open it from there, then turn this on."
      : "This browser can’t show notifications."));
    return wrap;
  }
  const sw = switchRow("Notify me when new files arrive", false, false, async (box) => {
    const want = box.checked;
    box.disabled = true;
    try {
      if (want) await subscribePush();
      else await unsubscribePush();
      toast(want ? "Daily reminder on" : "Daily reminder off");
    } catch (e) {
      box.checked = !want;
      toast((e && e.message) || "Couldn’t change notifications");
    } finally {
      box.disabled = false;
    }
  });
  navigator.serviceWorker.getRegistration("./")
    .then((reg) => (reg ? reg.pushManager.getSubscription() : null))
    .then((sub) => {
      sw.box.checked = Boolean(sub);
    })
    .catch(() => {});
  wrap.append(sw.row, el("div", "hint-text", "Once a day, at the time set on your computer"));
  return wrap;
}

function base64urlBytes(text) {
  const b64 = String(text || "").replace(/-/g, "+").replace(/_/g, "/");
  const padded = b64 + "=".repeat((4 - (b64.length % 4)) % 4);
  const raw = atob(padded);
  return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}

async function subscribePush() {
  const permission = await Notification.requestPermission();
  if (permission !== "granted") throw new Error("Notifications are blocked for this site.");
  await navigator.serviceWorker.register("sw.js", { scope: "./" });
  const reg = await navigator.serviceWorker.ready;
  const sub = await reg.pushManager.subscribe({
    userVisibleOnly: true,
    applicationServerKey: base64urlBytes(S.hello.push_key),
  });
  await api("push/subscribe", sub.toJSON());
}

async function unsubscribePush() {
  const reg = await navigator.serviceWorker.getRegistration("./");
  const sub = reg ? await reg.pushManager.getSubscription() : null;
  if (!sub) return;
  await api("push/unsubscribe", { endpoint: sub.endpoint }).catch(() => {});
  await sub.unsubscribe();
}
