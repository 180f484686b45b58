// Brevanto on the phone: sort files one card at a time.
//
// The page runs in one of two modes, told by the "mode" of GET api/hello:
//   "lan"   – served by the desktop agent on the home network; the API calls reach the agent
//             directly, carried by the pairing cookie.
//   "cloud" – served by the cloud service, which forwards the same API calls to the agent over
//             its relay and adds the daily push reminder.
// Everything the page shows comes from the API; only a few preferences live in local storage.
// Text from the server is always inserted as text, never as markup.
//
// This file starts the page and wires the fixed controls; the rest lives in modules by concern.
// The modules import one another one way only (hooks.js says which way, and carries the calls
// that go the other); this file, on top, connects those calls before it starts anything.
import { api, onBackOnline } from "./api.js";
import { render } from "./cards.js";
import { askAI, decide, onTop, undo } from "./decisions.js";
import { connect } from "./hooks.js";
import { fill, resetQueue } from "./queue.js";
import { closeSheet, openBin, openFolderPicker, openMenu } from "./sheets.js";
import { S } from "./state.js";
import { deckFromLink, refreshStatus, renderTop } from "./status.js";
import { $, has, toast } from "./util.js";
import { bindZoom, closeViewer, openViewer } from "./viewer.js";

connect({ askAI, decide, openFolderPicker, openViewer, render });

let statusTimer = null;
let booting = false;

// One start-up at a time. The cloud service may answer hello while the computer is away; that
// success hides the offline screen, whose way back starts up again before the status has
// failed and shown the screen once more: without this guard, each start-up would start the next.
async function boot() {
  if (booting) return;
  booting = true;
  try {
    await start();
  } finally {
    booting = false;
  }
}

async function start() {
  try {
    const hello = await api("hello");
    S.hello = Object.assign({ mode: "lan" }, hello);
  } catch (e) {
    if (e.code !== 503) toast(e.message);
    return;
  }
  renderTop();
  try {
    await refreshStatus();
  } catch {
    return;
  }
  resetQueue();
  fill(true);
  if (statusTimer === null) {
    statusTimer = setInterval(() => {
      if (document.visibilityState === "visible") refreshStatus().catch(() => {});
    }, 20000);
  }
}

onBackOnline(() => {
  // Start-up may have stopped at the offline screen before it knew the decks.
  if (!S.status) boot();
  else if (!S.queue.length) fill(true);
});

function wire() {
  $("aKeep").addEventListener("click", () => onTop("keep"));
  $("aBin").addEventListener("click", () => onTop("bin"));
  $("aFile").addEventListener("click", () => onTop("file"));
  $("aLater").addEventListener("click", () => onTop("later"));
  $("aUndo").addEventListener("click", undo);
  $("binBtn").addEventListener("click", openBin);
  $("menuBtn").addEventListener("click", openMenu);
  $("viewerClose").addEventListener("click", closeViewer);
  $("offlineRetry").addEventListener("click", boot);
  for (const closer of document.querySelectorAll("#sheet [data-close]")) {
    closer.addEventListener("click", closeSheet);
  }
  bindZoom();

  document.addEventListener("keydown", (e) => {
    const overlay = !$("sheet").hidden || !$("viewer").hidden;
    const t = e.target;
    const typing = t instanceof HTMLElement &&
      (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));
    if (overlay || typing) {
      if (e.key === "Escape") {
        closeSheet();
        closeViewer();
      }
      return;
    }
    const keys = { ArrowRight: "keep", ArrowLeft: "bin", ArrowUp: "file", ArrowDown: "later" };
    if (has(keys, e.key)) {
      e.preventDefault();
      onTop(keys[e.key]);
    } else if (e.key === "z" || e.key === "Backspace") {
      e.preventDefault();
      undo();
    }
  });

  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible") return;
    refreshStatus().then(() => fill(false)).catch(() => {});
  });
}

deckFromLink();
wire();
boot();
