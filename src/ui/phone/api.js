// Talking to the computer. Every call goes through api(), which carries the pairing cookie and
// the header the server asks for, sends an unpaired page back to pairing, and shows the offline
// screen while the computer can't be reached, polling until it answers again.
//
// The screen tells one of two stories. Served by the cloud, the service answers for an absent
// computer ("offline"). Served by the computer itself, a call that fails without any answer means
// Brevanto there stopped (the page came from it, so the network was there a moment ago).
import { ApiError, failure, send } from "/shared/api.js";
import { S } from "./state.js";
import { $ } from "./util.js";

const NOT_RUNNING = "Brevanto isn't running on your computer.";

export async function api(path, body) {
  let answer;
  try {
    answer = await send("api/" + path, body, { credentials: "same-origin" });
  } catch {
    if (S.hello.mode === "cloud") throw new ApiError(0, "Can’t reach Brevanto. Check your connection.");
    showOffline("lan");
    throw new ApiError(0, NOT_RUNNING);
  }
  const { res, data, said } = answer;
  if (res.status === 503 && data.offline === true) {
    showOffline("cloud");
    throw new ApiError(503, said || "Computer offline", data);
  }
  if (res.status === 401) {
    // The router answers the reloaded page with the pairing instructions.
    location.reload();
    throw new ApiError(401, said || "Not paired", data);
  }
  if (res.status < 200 || res.status > 299) throw failure(res, data, said);
  hideOffline();
  return data;
}

// ---- Offline screen -------------------------------------------------------------------------

let offlinePoll = null;

const SCREENS = {
  cloud: ["💤", "Your computer is offline",
    "Wake it up and make sure Brevanto is running. This screen reconnects by itself."],
  lan: ["🔌", NOT_RUNNING,
    "Start Brevanto on your computer, and keep this phone on the same network. This screen reconnects by itself."],
};

function showOffline(kind) {
  const screen = $("offline");
  const [emoji, heading, text] = SCREENS[kind];
  $("offlineEmoji").textContent = emoji;
  $("offlineTitle").textContent = heading;
  $("offlineText").textContent = text;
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
