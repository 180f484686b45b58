// The card stack: draws the first three cards of the queue (picture, text or file tile, tags,
// suggestion) and the empty deck, and turns drags on the top card into decisions.
import { api } from "./api.js";
import { askAI, decide, openFolderPicker, openViewer } from "./hooks.js";
import { S } from "./state.js";
import { firstScan, LABELS, setDeck } from "./status.js";
import { $, button, el, fmtAge, fmtBytes, fmtDate, has, num, seconds } from "./util.js";

const KIND_NAME = {
  screenshot: "Screenshot",
  photo: "Image",
  video: "Video",
  audio: "Audio",
  document: "Document",
  archive: "Archive",
  installer: "Installer",
  code: "Code",
  project: "Code project",
  folder: "Folder",
  other: "File",
};

const KIND_COLOR = {
  screenshot: "#6C4CF5",
  photo: "#F08A3E",
  video: "#E0457B",
  audio: "#2F9BD8",
  document: "#3A6FF2",
  archive: "#8E6A3D",
  installer: "#5B5876",
  code: "#1C9C7E",
  project: "#1C9C7E",
  folder: "#C08A1E",
  other: "#7C7994",
};

// The drawn cards by item id. A card keeps its element while it moves up the stack, so its
// picture is not loaded again; an element is rebuilt only when its item changes.
export const cardEls = new Map();

export function render() {
  const stack = $("stack");
  const shown = S.queue.slice(0, 3);
  const wanted = new Set(shown.map((c) => c.id));
  for (const [id, node] of cardEls) {
    if (!wanted.has(id) || node._item !== shown.find((c) => c.id === id)) {
      node.remove();
      cardEls.delete(id);
    }
  }
  for (let i = shown.length - 1; i >= 0; i--) {
    const item = shown[i];
    let node = cardEls.get(item.id);
    if (!node) {
      node = cardFor(item);
      cardEls.set(item.id, node);
      stack.prepend(node);
    }
    node.classList.remove("top", "back", "back2");
    node.classList.add(["top", "back", "back2"][i]);
    node.setAttribute("aria-hidden", i === 0 ? "false" : "true");
  }
  const none = shown.length === 0;
  const empty = $("empty");
  empty.hidden = !none || S.loading;
  if (!empty.hidden) renderEmpty();
  for (const id of ["aBin", "aKeep", "aFile", "aLater"]) $(id).disabled = none;
}

function renderEmpty() {
  const st = S.status || {};
  const counts = st.counts || {};
  const onNew = S.deck === "new";
  const box = $("empty");
  if (firstScan(st)) {
    box.replaceChildren(
      el("div", "big-emoji", "🔍"),
      el("h2", "", "Still looking…"),
      el("p", "", "Brevanto is still looking through your folders. Cards appear here as they’re found."));
    return;
  }
  box.replaceChildren(
    el("div", "big-emoji", "✨"),
    el("h2", "", onNew ? "You’re all caught up" : "This deck is tidy"),
    el("p", "", st.scanning ? "Still scanning your folders… new cards will appear."
      : onNew ? "New files land here every day. See you tomorrow!"
        : "Nothing left here. Pick another deck:"));
  const others = (st.decks || []).filter((k) => k !== S.deck && Number(counts[k]) > 0).slice(0, 4);
  if (others.length) {
    const row = el("div", "empty-decks");
    for (const key of others) {
      row.append(button("chip", (has(LABELS, key) ? LABELS[key] : key) + " · " + num(counts[key]),
        () => setDeck(key)));
    }
    box.append(row);
  }
}

function tag(text, cls) {
  return el("span", "tag" + (cls ? " " + cls : ""), text);
}

function cardFor(item) {
  const card = el("article", "card");
  card._item = item;
  card.append(mediaFor(item));

  const tags = el("div", "tags");
  if (item.new) tags.append(tag("New", "t-new"));
  tags.append(tag(has(KIND_NAME, item.kind) ? KIND_NAME[item.kind] : "File"));
  if (item.cloud) tags.append(tag("☁ iCloud/OneDrive"));
  if (Number(item.dups) > 0) tags.append(tag("Duplicate ×" + (Number(item.dups) + 1), "t-dup"));
  card.append(tags);

  card.append(el("div", "stamp s-keep", "KEEP"), el("div", "stamp s-bin", "BIN"),
    el("div", "stamp s-file", "FILE"));

  const info = el("div", "info");
  info.append(el("h3", "name", item.name || ""));
  const facts = [item.folder, fmtBytes(item.size), fmtDate(item.mtime)].filter(Boolean);
  info.append(el("div", "meta", facts.join(" · ")));
  const s = item.ai || item.suggest;
  if (s) info.append(suggestionBox(item, s));
  card.append(info);

  bindDrag(card, item);
  return card;
}

function suggestionBox(item, s) {
  const action = s.action === "bin" || s.action === "file" ? s.action : "keep";
  const box = el("div", "sugg a-" + action);
  const head = el("div", "cap");
  head.append(el("span", "", s.source === "ai" ? "✨ AI suggests" : "Suggestion"));
  if (!item.ai) {
    // Drawn on every card but shown on the top one only (see the style sheet).
    head.append(button("ask", "✨ Ask AI", (e) => {
      e.stopPropagation();
      askAI(item, false);
    }));
  }
  box.append(head);
  const verb = action === "bin" ? "Bin it" : action === "file" ? "File to " + (s.dest || "") : "Keep it";
  const line = el("div", "line");
  line.append(el("b", "", verb), ". " + (s.reason || ""));
  box.append(line);
  box.addEventListener("click", () => openFolderPicker(item));
  return box;
}

function mediaFor(item) {
  if (item.preview === "image") {
    const media = el("div", "media");
    const backdrop = el("div", "backdrop");
    const img = new Image();
    img.className = "thumb";
    img.decoding = "async";
    img.draggable = false;
    img.alt = "";
    const spinner = el("div", "spinner");
    media.append(backdrop, img, spinner);
    const src = "api/thumb/" + encodeURIComponent(item.id);
    img.addEventListener("load", () => {
      spinner.remove();
      backdrop.style.backgroundImage = 'url("' + src + '")';
    });
    img.addEventListener("error", () => media.replaceWith(iconFor(item)));
    img.src = src;
    return media;
  }
  if (item.preview === "text") {
    const media = el("div", "media text-media");
    const pre = el("pre", "excerpt");
    media.append(pre);
    api("text/" + encodeURIComponent(item.id))
      .then((d) => {
        pre.textContent = typeof d.text === "string" ? d.text : "";
      })
      .catch(() => media.replaceWith(iconFor(item)));
    return media;
  }
  return iconFor(item);
}

// A code project shows brackets in its folder; a plain folder shows the sheets it holds.
const PROJECT_GLYPH =
  '<svg class="glyph-project" viewBox="0 0 48 48" width="58" height="58" aria-hidden="true"><path d="M5 14a3 3 0 0 1 3-3h10l4 4h18a3 3 0 0 1 3 3v19a3 3 0 0 1-3 3H8a3 3 0 0 1-3-3z" fill="none" stroke="#fff" stroke-width="3" stroke-linejoin="round"/><path d="M20 23l-4 4.5 4 4.5M28 23l4 4.5-4 4.5" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/></svg>';
const FOLDER_GLYPH =
  '<svg class="glyph-folder" viewBox="0 0 48 48" width="58" height="58" aria-hidden="true"><path d="M13 16V10.5A1.5 1.5 0 0 1 14.5 9h19A1.5 1.5 0 0 1 35 10.5V16" fill="none" stroke="#fff" stroke-width="2.6" stroke-linejoin="round" opacity="0.85"/><path d="M5 17a3 3 0 0 1 3-3h10l4 4h18a3 3 0 0 1 3 3v16a3 3 0 0 1-3 3H8a3 3 0 0 1-3-3z" fill="none" stroke="#fff" stroke-width="3" stroke-linejoin="round"/></svg>';

// Tiles light enough that white letters on them would be hard to read get dark ones.
const DARK_LETTERS = new Set(["photo", "audio"]);

function iconFor(item) {
  const media = el("div", "media icon-media");
  const tile = el("div", "ftile");
  tile.style.background = has(KIND_COLOR, item.kind) ? KIND_COLOR[item.kind] : KIND_COLOR.other;
  if (item.kind === "project" || item.kind === "folder") {
    // Constants of this file, no server text.
    tile.innerHTML = item.kind === "project" ? PROJECT_GLYPH : FOLDER_GLYPH;
  } else {
    tile.textContent = (item.ext || "").slice(0, 5).toUpperCase() || "?";
    if (DARK_LETTERS.has(item.kind)) tile.classList.add("dark-letters");
  }
  media.append(tile);
  const p = item.project;
  if (p) {
    const grid = el("div", "facts");
    const fact = (value, caption, wide) => {
      const f = el("div", "fact" + (wide ? " wide" : ""));
      f.append(el("b", "", value), el("span", "", caption));
      grid.append(f);
    };
    if (item.kind === "folder") {
      fact(fmtBytes(item.size), "total size");
      fact(num(p.files) + (p.partial ? "+" : ""), "files inside");
      fact(fmtAge(p.last_change), "last change inside", true);
    } else {
      fact(fmtBytes(item.size), "total size");
      fact(num(p.files), "source files");
      fact(fmtBytes(p.deps_bytes), "deps & builds");
      fact(fmtAge(p.last_change), p.git ? "last change · git" : "last change");
    }
    media.append(grid);
  }
  return media;
}

// ---- Gestures -------------------------------------------------------------------------------

function setStamps(card, dir, strength) {
  for (const d of ["keep", "bin", "file"]) {
    card.querySelector(".s-" + d).style.opacity = d === dir ? String(strength) : "0";
  }
}

export function snapBack(card) {
  card.style.transition = "transform " + seconds(0.25) + "s cubic-bezier(0.3, 1.4, 0.5, 1)";
  card.style.transform = "";
  setStamps(card, null, 0);
}

// The browser follows a tap with a click where the finger was. A tap that opens a sheet would
// otherwise close it again at once: the click lands on the sheet's backdrop.
function swallowClick() {
  const stop = (e) => {
    e.stopPropagation();
    e.preventDefault();
  };
  window.addEventListener("click", stop, { capture: true, once: true });
  setTimeout(() => window.removeEventListener("click", stop, { capture: true }), 500);
}

function bindDrag(card, item) {
  let drag = null;

  card.addEventListener("pointerdown", (e) => {
    if (drag || !card.classList.contains("top")) return;
    if (e.target.closest("button, .sugg")) return;
    if (e.pointerType === "mouse" && e.button !== 0) return;
    // Times come from the events, not the clock at handling: a busy page must not make a flick
    // look slow.
    drag = { id: e.pointerId, x: e.clientX, y: e.clientY, t: e.timeStamp, dx: 0, dy: 0, dir: null };
    card.style.transition = "none";
    try {
      card.setPointerCapture(e.pointerId);
    } catch {
      // Capture is lost only when the pointer is already gone; the release then still comes.
    }
  });

  card.addEventListener("pointermove", (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const dx = e.clientX - drag.x;
    const dy = e.clientY - drag.y;
    drag.dx = dx;
    drag.dy = dy;
    card.style.transform = "translate(" + dx + "px, " + dy + "px) rotate(" + dx / 18 + "deg)";
    const up = -dy;
    drag.dir = up > Math.abs(dx) && up > 40 ? "file" : dx > 0 ? "keep" : "bin";
    setStamps(card, drag.dir, Math.min(1, Math.max(Math.abs(dx), up) / 110));
  });

  const release = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const { dx, dy, dir } = drag;
    const dt = e.timeStamp - drag.t;
    drag = null;
    const vx = dx / Math.max(dt, 1);
    if (Math.abs(dx) < 6 && Math.abs(dy) < 6 && dt < 350) {
      snapBack(card);
      swallowClick();
      openViewer(item);
    } else if (dir === "file") {
      if (-dy > 110) decide(item, "file");
      else snapBack(card);
    } else if (dir && (Math.abs(dx) > 110 || Math.abs(vx) > 0.6)) {
      decide(item, dx > 0 ? "keep" : "bin");
    } else {
      snapBack(card);
    }
  };
  card.addEventListener("pointerup", release);
  card.addEventListener("pointercancel", release);
}

export function flyOut(card, action) {
  const w = window.innerWidth;
  const h = window.innerHeight;
  const to = {
    keep: "translate(" + 1.3 * w + "px, 40px) rotate(24deg)",
    bin: "translate(" + -1.3 * w + "px, 40px) rotate(-24deg)",
    later: "translate(0, " + h + "px)",
    file: "translate(0, " + -h + "px) scale(0.8)",
  }[action];
  const d = seconds(0.32);
  const ease = "cubic-bezier(0.2, 0.7, 0.3, 1)";
  cardEls.delete(card._item.id);
  // A card on its way out is no longer the top card, for gestures, keys and tests alike.
  card.classList.remove("top", "back", "back2");
  card.classList.add("flying");
  card.style.transition = "transform " + d + "s " + ease + ", opacity " + d + "s " + ease;
  card.style.transform = to;
  card.style.opacity = "0";
  setTimeout(() => card.remove(), d * 1000 + 80);
}
