// Talking to the computer. Every call goes through api(), which carries the pairing cookie and
// the header the server asks for, sends an unpaired page back to pairing, and shows the offline
// screen while the computer can't be reached, polling until it answers again.
import { $ } from "./util.js?v=2";

class ApiErr extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

export async function api(path, body) {
  const init = { credentials: "same-origin", headers: { "X-Brevanto": "1" } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch("api/" + path, init);
  } catch {
    throw new ApiErr(0, "Can’t reach Brevanto. Check your connection.");
  }
  let data;
  try {
    data = await res.json();
  } catch {
    data = {};
  }
  if (data === null || typeof data !== "object") data = {};
  const said = typeof data.error === "string" && data.error ? data.error : "";
  if (res.status === 503 && data.offline === true) {
    showOffline();
    throw new ApiErr(503, said || "Computer offline");
  }
  if (res.status === 401) {
    // The router answers the reloaded page with the pairing instructions.
    location.reload();
    throw new ApiErr(401, said || "Not paired");
  }
  if (res.status < 200 || res.status > 299) {
    throw new ApiErr(res.status, said || "Error " + res.status);
  }
  hideOffline();
  return data;
}

// ---- Offline screen -------------------------------------------------------------------------

let offlinePoll = null;

function showOffline() {
  const screen = $("offline");
  if (!screen.hidden) return;
  screen.hidden = false;
  offlinePoll = setInterval(() => api("status").catch(() => {}), 5000);
}

// What to do once the computer answers again; start-up sets it, as only it knows how far it got.
let backOnline = () => {};

export function onBackOnline(fn) {
  backOnline = fn;
}

function hideOffline() {
  const screen = $("offline");
  if (screen.hidden) return;
  screen.hidden = true;
  clearInterval(offlinePoll);
  offlinePoll = null;
  backOnline();
}
