// The full-screen viewer: the whole picture of a card, with pinch zoom, or its whole text. A
// folder card opens the look inside it instead, and any other card the folder picker.
import { api } from "./api.js";
import { openContents, openFolderPicker } from "./sheets.js";
import { $ } from "./util.js";

let viewerGen = 0;
const zoom = { scale: 1, x: 0, y: 0, pointers: new Map(), start: null };

function applyZoom() {
  $("viewerImg").style.transform =
    "translate(" + zoom.x + "px, " + zoom.y + "px) scale(" + zoom.scale + ")";
}

export function openViewer(item) {
  const img = $("viewerImg");
  const text = $("viewerText");
  const gen = ++viewerGen;
  if (item.preview === "image") {
    zoom.scale = 1;
    zoom.x = 0;
    zoom.y = 0;
    zoom.pointers.clear();
    applyZoom();
    text.hidden = true;
    img.hidden = false;
    img.src = "api/full/" + encodeURIComponent(item.id);
    $("viewer").hidden = false;
  } else if (item.preview === "text") {
    img.hidden = true;
    text.hidden = false;
    text.textContent = "Loading…";
    $("viewer").hidden = false;
    api("text/" + encodeURIComponent(item.id))
      .then((d) => {
        if (gen === viewerGen) text.textContent = typeof d.text === "string" ? d.text : "";
      })
      .catch((e) => {
        if (gen === viewerGen) text.textContent = e.message;
      });
  } else if (item.kind === "folder" || item.kind === "project") {
    openContents(item);
  } else {
    openFolderPicker(item);
  }
}

export function closeViewer() {
  viewerGen++;
  $("viewer").hidden = true;
  $("viewerImg").removeAttribute("src");
  $("viewerText").textContent = "";
}

// Pinch with two fingers to zoom, drag with one to move a zoomed picture.
export function bindZoom() {
  const img = $("viewerImg");
  const spread = () => {
    const [a, b] = [...zoom.pointers.values()];
    return { d: Math.hypot(a.x - b.x, a.y - b.y) || 1, cx: (a.x + b.x) / 2, cy: (a.y + b.y) / 2 };
  };
  const begin = () => {
    zoom.start = { scale: zoom.scale, x: zoom.x, y: zoom.y, pts: new Map(zoom.pointers) };
    if (zoom.pointers.size === 2) Object.assign(zoom.start, spread());
  };
  img.addEventListener("pointerdown", (e) => {
    img.setPointerCapture(e.pointerId);
    zoom.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    begin();
  });
  img.addEventListener("pointermove", (e) => {
    if (!zoom.pointers.has(e.pointerId) || !zoom.start) return;
    zoom.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const s = zoom.start;
    if (zoom.pointers.size >= 2 && s.d) {
      const now = spread();
      zoom.scale = Math.min(6, Math.max(1, (s.scale * now.d) / s.d));
      zoom.x = s.x + (now.cx - s.cx);
      zoom.y = s.y + (now.cy - s.cy);
    } else if (zoom.pointers.size === 1 && s.scale > 1) {
      const from = s.pts.get(e.pointerId);
      if (!from) return;
      zoom.x = s.x + (e.clientX - from.x);
      zoom.y = s.y + (e.clientY - from.y);
    }
    if (zoom.scale === 1) {
      zoom.x = 0;
      zoom.y = 0;
    }
    applyZoom();
  });
  const end = (e) => {
    zoom.pointers.delete(e.pointerId);
    begin();
  };
  img.addEventListener("pointerup", end);
  img.addEventListener("pointercancel", end);
  img.addEventListener("dblclick", () => {
    zoom.scale = zoom.scale > 1 ? 1 : 2.5;
    zoom.x = 0;
    zoom.y = 0;
    applyZoom();
  });
}
