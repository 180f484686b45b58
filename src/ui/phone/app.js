// Brevanto on the phone: sort files one card at a time.
//
// The page runs in one of two modes, told by the "mode" of GET api/hello:
//   "lan"   – served by the desktop agent on the home network; the API calls reach the agent
//             directly, carried by the pairing cookie.
//   "cloud" – served by the cloud service, which forwards the same API calls to the agent over
//             its relay and adds the daily push reminder.
// Everything the page shows comes from the API; only a few preferences live in local storage.
// Text from the server is always inserted as text, never as markup.
"use strict";

const $ = (id) => document.getElementById(id);

const LABELS = {
  new: "New",
  all: "Everything",
  screenshots: "Screenshots",
  photos: "Photos",
  documents: "Documents",
  downloads: "Downloads",
  desktop: "Desktop",
  installers: "Installers & zips",
  media: "Videos & audio",
  code: "Code",
  large: "Large files",
  duplicates: "Duplicates",
  folders: "Folders",
};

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

const SORTS = [
  ["smart", "Smart (new & messy first)"],
  ["newest", "Newest first"],
  ["oldest", "Oldest first"],
  ["largest", "Largest first"],
];

const has = (obj, key) => obj != null && Object.prototype.hasOwnProperty.call(obj, key);

// ---- Preferences ----------------------------------------------------------------------------

function load(name, fallback, valid) {
  try {
    const raw = localStorage.getItem("bv." + name);
    if (raw === null) return fallback;
    const value = JSON.parse(raw);
    return valid(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

function store(name, value) {
  try {
    localStorage.setItem("bv." + name, JSON.stringify(value));
  } catch {
    // Private browsing may refuse writes; the preference then lasts only for this page.
  }
}

const isText = (v) => typeof v === "string" && v !== "";

const S = {
  deck: load("deck", null, isText),
  sort: load("sort", "smart", isText),
  autoAI: load("autoAI", false, (v) => typeof v === "boolean"),
  queue: [],
  loading: false,
  status: null,
  hello: { mode: "lan" },
  done: new Set(),
  recentDests: load("dests", [], (v) => Array.isArray(v) && v.every(isText)).slice(0, 6),
};

// A fill that was asked to reset while another was in flight runs again when that one ends;
// answers to a fill made before the queue was reset are dropped.
let queueGen = 0;
let refillPending = false;

// ---- Small helpers --------------------------------------------------------------------------

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(cls, text, onClick) {
  const b = el("button", cls, text);
  b.type = "button";
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

const numFmt = new Intl.NumberFormat();
const num = (v) => numFmt.format(Number(v) || 0);

function fmtBytes(n) {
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

function fmtDate(seconds) {
  const d = new Date((Number(seconds) || 0) * 1000);
  return d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
}

let toastTimer = null;
function toast(message) {
  const t = $("toast");
  t.textContent = message;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 2200);
}

function buzz(ms) {
  try {
    if (navigator.vibrate) navigator.vibrate(ms);
  } catch {
    // Vibration is a nicety.
  }
}

const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
const seconds = (s) => (reducedMotion.matches ? 0.01 : s);

// ---- API ------------------------------------------------------------------------------------

class ApiErr extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

async function api(path, body) {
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

// ---- Start-up and status --------------------------------------------------------------------

function deckFromLink() {
  const deck = new URLSearchParams(location.search).get("deck");
  if (deck && has(LABELS, deck)) {
    S.deck = deck;
    store("deck", deck);
    history.replaceState(null, "", location.pathname);
  }
}

let statusTimer = null;

async function boot() {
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

async function refreshStatus() {
  const status = await api("status");
  S.status = status;
  const counts = status.counts || {};
  if (!S.deck || !has(counts, S.deck)) S.deck = Number(counts.new) > 0 ? "new" : "all";
  renderTop();
  renderDecks();
}

function renderTop() {
  const st = S.status || {};
  $("device").textContent = S.hello.device || st.device || "Brevanto";
  if (!S.status) return;
  const t = st.totals || {};
  const parts = [num(t.pending) + " to sort"];
  if (Number(t.today) > 0) parts.push(num(t.today) + " today");
  if (Number(t.streak) > 1) parts.push("🔥 " + num(t.streak) + "-day streak");
  if (st.scanning) parts.unshift("Scanning… " + num(st.scan_files));
  $("sub").textContent = parts.join(" · ");
  const count = Number(st.bin_count) || 0;
  const badge = $("binBadge");
  badge.hidden = count <= 0;
  badge.textContent = count > 99 ? "99+" : String(count);
}

function renderDecks() {
  const st = S.status;
  if (!st) return;
  const bar = $("decks");
  const counts = st.counts || {};
  bar.replaceChildren();
  let current = null;
  for (const key of st.decks || []) {
    const n = Number(counts[key]) || 0;
    if (n === 0 && key !== S.deck && key !== "all" && key !== "new") continue;
    const chip = button("chip", undefined, () => setDeck(key));
    chip.append((has(LABELS, key) ? LABELS[key] : key) + " ", el("b", "", num(n)));
    if (key === "new" && n > 0) chip.classList.add("fresh");
    if (key === S.deck) {
      chip.classList.add("on");
      chip.setAttribute("aria-pressed", "true");
      current = chip;
    }
    bar.append(chip);
  }
  if (current) {
    const left = current.offsetLeft - (bar.clientWidth - current.offsetWidth) / 2;
    bar.scrollTo({ left: Math.max(0, left), behavior: "smooth" });
  }
}

function setDeck(key) {
  if (key === S.deck) return;
  S.deck = key;
  store("deck", key);
  resetQueue();
  renderDecks();
  fill(true);
}

// ---- Queue ----------------------------------------------------------------------------------

function resetQueue() {
  S.queue = [];
  queueGen++;
  render();
}

async function fill(reset) {
  if (S.loading) {
    if (reset) refillPending = true;
    return;
  }
  if (!reset && S.queue.length >= 4) return;
  const ids = S.queue.map((c) => c.id).concat([...S.done]).slice(-150);
  const gen = queueGen;
  S.loading = true;
  try {
    const data = await api(
      "queue?deck=" + encodeURIComponent(S.deck || "all") + "&sort=" + encodeURIComponent(S.sort) +
        "&n=8&exclude=" + ids.join(","));
    if (gen === queueGen) {
      const held = new Set(S.queue.map((c) => c.id));
      for (const item of Array.isArray(data.items) ? data.items : []) {
        if (held.has(item.id) || S.done.has(item.id)) continue;
        held.add(item.id);
        S.queue.push(item);
      }
      if (S.autoAI) {
        for (const card of S.queue.slice(0, 2)) if (!card.ai) askAI(card, true);
      }
    }
  } catch (e) {
    if (e.code !== 503) toast(e.message);
  } finally {
    S.loading = false;
  }
  render();
  if (refillPending) {
    refillPending = false;
    fill(true);
  }
}

// ---- Cards ----------------------------------------------------------------------------------

// The drawn cards by item id. A card keeps its element while it moves up the stack, so its
// picture is not loaded again; an element is rebuilt only when its item changes.
const cardEls = new Map();

function render() {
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

const FOLDER_GLYPH =
  '<svg viewBox="0 0 48 48" width="58" height="58" aria-hidden="true"><path d="M5 14a3 3 0 0 1 3-3h10l4 4h18a3 3 0 0 1 3 3v19a3 3 0 0 1-3 3H8a3 3 0 0 1-3-3z" fill="none" stroke="#fff" stroke-width="3" stroke-linejoin="round"/><path d="M20 23l-4 4.5 4 4.5M28 23l4 4.5-4 4.5" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/></svg>';

function iconFor(item) {
  const media = el("div", "media icon-media");
  const tile = el("div", "ftile");
  tile.style.background = has(KIND_COLOR, item.kind) ? KIND_COLOR[item.kind] : KIND_COLOR.other;
  if (item.kind === "project" || item.kind === "folder") {
    tile.innerHTML = FOLDER_GLYPH; // a constant of this file, no server text
  } else {
    tile.textContent = (item.ext || "").slice(0, 5).toUpperCase() || "?";
  }
  media.append(tile);
  const p = item.project;
  if (p) {
    const days = Math.round((Date.now() / 1000 - (Number(p.last_change) || 0)) / 86400);
    const grid = el("div", "facts");
    const fact = (value, caption, wide) => {
      const f = el("div", "fact" + (wide ? " wide" : ""));
      f.append(el("b", "", value), el("span", "", caption));
      grid.append(f);
    };
    if (item.kind === "folder") {
      fact(fmtBytes(item.size), "total size");
      fact(num(p.files) + (p.partial ? "+" : ""), "files inside");
      fact(days <= 0 ? "today" : days + " days ago", "last change inside", true);
    } else {
      fact(fmtBytes(item.size), "total size");
      fact(num(p.files), "source files");
      fact(fmtBytes(p.deps_bytes), "deps & builds");
      fact(days <= 0 ? "today" : days + "d ago", p.git ? "last change · git" : "last change");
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

function snapBack(card) {
  card.style.transition = "transform " + seconds(0.25) + "s cubic-bezier(0.3, 1.4, 0.5, 1)";
  card.style.transform = "";
  setStamps(card, null, 0);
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

function flyOut(card, action) {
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

// ---- Decisions ------------------------------------------------------------------------------

function fileDest(item) {
  if (item.ai && item.ai.action === "file" && item.ai.dest) return item.ai.dest;
  if (item.suggest && item.suggest.action === "file" && item.suggest.dest) return item.suggest.dest;
  return "";
}

async function decide(item, action, dest) {
  if (action === "file" && !dest) {
    dest = fileDest(item);
    if (!dest) {
      const node = cardEls.get(item.id);
      if (node) snapBack(node);
      openFolderPicker(item);
      return;
    }
  }
  buzz(12);
  const node = cardEls.get(item.id);
  if (node) flyOut(node, action);
  S.queue = S.queue.filter((c) => c.id !== item.id);
  S.done.delete(item.id);
  S.done.add(item.id);
  setTimeout(render, 180);
  try {
    await api("decide", { id: item.id, action, dest: action === "file" ? dest : "" });
    if (action === "file") {
      remember(dest);
      toast("Filed to " + dest);
    } else if (action === "bin") {
      toast("Moved to the Bin · " + fmtBytes(item.size));
    }
    bumpCounts(action);
  } catch (e) {
    if (e.code !== 409 && e.code !== 410 && e.code !== 404) {
      S.done.delete(item.id);
      S.queue = [item, ...S.queue.filter((c) => c.id !== item.id)];
      render();
    }
    toast(e.message);
  }
  fill(false);
}

function bumpCounts(action) {
  const st = S.status;
  if (!st) return;
  const t = (st.totals = st.totals || {});
  if (action !== "later") {
    t.pending = Math.max(0, (Number(t.pending) || 0) - 1);
    t.today = (Number(t.today) || 0) + 1;
  }
  if (action === "bin") st.bin_count = (Number(st.bin_count) || 0) + 1;
  const counts = (st.counts = st.counts || {});
  for (const key of new Set([S.deck, "all"])) {
    if (has(counts, key)) counts[key] = Math.max(0, (Number(counts[key]) || 0) - 1);
  }
  renderTop();
  renderDecks();
}

async function undo() {
  try {
    const answer = await api("undo", {});
    const item = answer.item;
    if (item && item.id !== undefined) {
      S.done.delete(item.id);
      S.queue = [item, ...S.queue.filter((c) => c.id !== item.id)];
      render();
    }
    toast("Undone");
    buzz(8);
    refreshStatus().catch(() => {});
  } catch (e) {
    toast(e.message);
  }
}

async function askAI(item, silent) {
  const node = cardEls.get(item.id);
  const btn = !silent && node ? node.querySelector(".ask") : null;
  if (btn) {
    btn.disabled = true;
    btn.textContent = "Thinking…";
  }
  try {
    const answer = await api("ai/" + encodeURIComponent(item.id), {});
    item.ai = answer.ai;
    const queued = S.queue.find((c) => c.id === item.id);
    if (queued && queued !== item) queued.ai = answer.ai;
    const drawn = cardEls.get(item.id);
    if (drawn) {
      // The card shows the new advice: build it again in place.
      drawn.remove();
      cardEls.delete(item.id);
      render();
    }
  } catch (e) {
    if (!silent) {
      toast(e.message);
      if (btn) {
        btn.disabled = false;
        btn.textContent = "✨ Ask AI";
      }
    }
    if (e.code === 412 || e.code === 429) {
      S.autoAI = false;
      store("autoAI", false);
    }
  }
}

// ---- Sheets ---------------------------------------------------------------------------------

let sheetGen = 0;

function openSheet(title, ...body) {
  $("sheetTitle").textContent = title;
  $("sheetBody").replaceChildren(...body);
  $("sheet").hidden = false;
  return ++sheetGen;
}

function closeSheet() {
  $("sheet").hidden = true;
  sheetGen++;
}

function caption(text) {
  return el("div", "caption", text);
}

function kindDests(kind, y, v) {
  switch (kind) {
    case "screenshot": return ["Pictures/Screenshots/" + y, "Pictures/" + y];
    case "photo": return ["Pictures/" + y, "Pictures/Wallpapers"];
    case "video": return [v + "/" + y];
    case "audio": return ["Music/Files"];
    case "document": return ["Documents/" + y, "Documents/Receipts", "Documents/Finance",
      "Documents/Travel", "Documents/Contracts", "Documents/Manuals"];
    case "archive": return ["Documents/Archives"];
    case "installer": return ["Documents/Installers"];
    case "code": return ["Projects/Snippets"];
    case "project": return ["Projects", "Projects/Archive"];
    case "folder": return ["Documents/Archive", "Documents/" + y];
    default: return ["Documents/" + y];
  }
}

function openFolderPicker(item) {
  const year = new Date((Number(item.mtime) || 0) * 1000).getFullYear();
  // The computer names its video folder after its own system.
  const videos = S.status && S.status.os === "macOS" ? "Movies" : "Videos";
  const options = [];
  const seen = new Set();
  const add = (dest, note) => {
    if (!isText(dest) || seen.has(dest)) return;
    seen.add(dest);
    options.push([dest, note]);
  };
  if (item.ai && item.ai.action === "file") add(item.ai.dest, "✨ AI suggestion");
  if (item.suggest && item.suggest.action === "file") add(item.suggest.dest, "Suggested");
  for (const d of S.recentDests) add(d, "Recent");
  for (const d of kindDests(item.kind, year, videos)) add(d, "");
  add("Documents", "");

  const list = el("div", "rows");
  for (const [dest, note] of options) {
    const row = button("row", undefined, () => {
      closeSheet();
      decide(item, "file", dest);
    });
    row.append(el("span", "emoji", "📁"), el("span", "path", "~/" + dest));
    if (note) row.append(el("span", "note", note));
    list.append(row);
  }

  const form = el("form", "typed");
  const field = el("input", "field");
  field.type = "text";
  field.placeholder = "e.g. Documents/Taxes/2026";
  field.setAttribute("autocapitalize", "off");
  field.setAttribute("autocorrect", "off");
  field.spellcheck = false;
  field.autocomplete = "off";
  const go = el("button", "btn primary", "File here");
  go.type = "submit";
  form.append(field, go);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    let dest = field.value.trim();
    if (dest.startsWith("~/")) dest = dest.slice(2);
    if (!dest) return;
    closeSheet();
    decide(item, "file", dest);
  });

  openSheet("File it where?", el("p", "pick-name", item.name || ""), list,
    caption("Another folder in your home folder"), form);
}

function remember(dest) {
  S.recentDests = [dest, ...S.recentDests.filter((d) => d !== dest)].slice(0, 6);
  store("dests", S.recentDests);
}

async function openBin() {
  const gen = openSheet("Brevanto Bin", el("p", "muted", "Loading…"));
  let data;
  try {
    data = await api("bin");
  } catch (e) {
    if (gen === sheetGen) $("sheetBody").replaceChildren(el("p", "muted", e.message));
    return;
  }
  if (gen !== sheetGen) return;
  const entries = Array.isArray(data.items) ? data.items : [];
  if (!entries.length) {
    $("sheetBody").replaceChildren(
      el("p", "muted", "The Bin is empty. Files you swipe left land here first."));
    return;
  }
  const size = fmtBytes(data.bytes);
  const intro = el("p", "muted",
    num(entries.length) + " files · " + size +
      ". Nothing is deleted until you empty the Bin — and even then it goes to your computer’s Trash.");
  const empty = button("btn danger", "Empty Bin to Trash (" + size + ")", async () => {
    if (!window.confirm("Move " + entries.length + " files to your computer’s Trash?")) return;
    empty.disabled = true;
    try {
      const r = await api("bin/empty", {});
      toast("Moved " + num(r.count) + " files to Trash · " + fmtBytes(r.bytes) + " freed");
      closeSheet();
      refreshStatus().catch(() => {});
    } catch (e) {
      toast(e.message);
      empty.disabled = false;
    }
  });
  const list = el("div", "bin-list");
  for (const entry of entries.slice(0, 200)) {
    const row = el("div", "binrow");
    const text = el("div", "bin-text");
    text.append(el("div", "nm", entry.name || ""),
      el("div", "sm", (entry.folder || "") + " · " + fmtBytes(entry.size)));
    const restore = button("restore", "Restore", async () => {
      restore.disabled = true;
      try {
        await api("bin/restore", { id: entry.id });
        row.remove();
        toast("Restored to " + (entry.folder || ""));
        resetQueue();
        fill(true);
        refreshStatus().catch(() => {});
      } catch (e) {
        toast(e.message);
        restore.disabled = false;
      }
    });
    row.append(text, restore);
    list.append(row);
  }
  $("sheetBody").replaceChildren(intro, empty, list);
}

function switchRow(label, checked, disabled, onChange) {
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

function openMenu() {
  const st = S.status || {};
  const t = st.totals || {};
  const cloud = S.hello.mode === "cloud";

  const stats = el("div", "stats");
  for (const [value, label] of [
    [num(t.today), "sorted today"],
    [num(t.streak) + "🔥", "day streak"],
    [fmtBytes(t.binned_bytes), "binned"],
  ]) {
    const tile = el("div", "stat");
    tile.append(el("b", "", value), el("span", "", label));
    stats.append(tile);
  }

  const order = el("div", "rows");
  for (const [key, label] of SORTS) {
    const row = button("row" + (key === S.sort ? " on" : ""), label, () => {
      S.sort = key;
      store("sort", key);
      resetQueue();
      closeSheet();
      fill(true);
    });
    order.append(row);
  }

  const available = st.linked === true || cloud;
  const ai = switchRow("Ask AI automatically", S.autoAI, !available, (box) => {
    S.autoAI = box.checked;
    store("autoAI", S.autoAI);
    if (S.autoAI) {
      fill(false);
      for (const card of S.queue.slice(0, 2)) if (!card.ai) askAI(card, true);
    }
  });
  const aiHint = el("div", "hint-text",
    available ? "Uses your daily AI allowance" : "Connect an account on your computer first");

  const gestures = el("p", "gestures");
  gestures.append(el("b", "g-right", "Right"), " keep · ", el("b", "g-left", "Left"), " Bin · ",
    el("b", "g-up", "Up"), " file it · Tap to view · Tap the suggestion to pick a folder");

  const rescan = button("btn primary", "Rescan now", () => {
    api("rescan", {}).catch(() => {});
    toast("Rescanning…");
    closeSheet();
    setTimeout(() => refreshStatus().catch(() => {}), 1500);
  });

  const footer = el("p", "footer-note",
    "Brevanto " + (st.version || "") + " · " +
      (cloud ? "connected through brevanto relay" : "connected on your network"));

  const parts = [stats, caption("Order"), order, caption("AI"), ai.row, aiHint];
  if (cloud) parts.push(caption("Daily reminder"), pushControl());
  parts.push(caption("Gestures"), gestures, rescan, footer);
  openSheet("Brevanto", ...parts);
}

// ---- Push reminder (cloud mode) -------------------------------------------------------------

function pushControl() {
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

// ---- Viewer ---------------------------------------------------------------------------------

let viewerGen = 0;
const zoom = { scale: 1, x: 0, y: 0, pointers: new Map(), start: null };

function applyZoom() {
  $("viewerImg").style.transform =
    "translate(" + zoom.x + "px, " + zoom.y + "px) scale(" + zoom.scale + ")";
}

function openViewer(item) {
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
  } else {
    openFolderPicker(item);
  }
}

function closeViewer() {
  viewerGen++;
  $("viewer").hidden = true;
  $("viewerImg").removeAttribute("src");
  $("viewerText").textContent = "";
}

// Pinch with two fingers to zoom, drag with one to move a zoomed picture.
function bindZoom() {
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

// ---- Offline screen -------------------------------------------------------------------------

let offlinePoll = null;

function showOffline() {
  const screen = $("offline");
  if (!screen.hidden) return;
  screen.hidden = false;
  offlinePoll = setInterval(() => api("status").catch(() => {}), 5000);
}

function hideOffline() {
  const screen = $("offline");
  if (screen.hidden) return;
  screen.hidden = true;
  clearInterval(offlinePoll);
  offlinePoll = null;
  // Start-up may have stopped at the offline screen before it knew the decks.
  if (!S.status) boot();
  else if (!S.queue.length) fill(true);
}

// ---- Wiring ---------------------------------------------------------------------------------

function topItem() {
  return S.queue[0] || null;
}

function onTop(action) {
  const item = topItem();
  if (item) decide(item, action);
}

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
