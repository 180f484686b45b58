// The bottom sheet and what it shows: the folder picker, the look inside a folder card, the Bin,
// and the menu with the counts and the settings.
import { api } from "./api.js";
import { askAI, decide } from "./hooks.js";
import { pushControl } from "./push.js";
import { fill, resetQueue } from "./queue.js";
import { isText, S, store } from "./state.js";
import { refreshStatus } from "./status.js";
import { $, button, el, fmtAge, fmtBytes, num, plural, switchRow, toast } from "./util.js";

const SORTS = [
  ["smart", "Smart (new & messy first)"],
  ["newest", "Newest first"],
  ["oldest", "Oldest first"],
  ["largest", "Largest first"],
];

let sheetGen = 0;

function openSheet(title, ...body) {
  $("sheetTitle").textContent = title;
  $("sheetBody").replaceChildren(...body);
  $("sheet").hidden = false;
  return ++sheetGen;
}

export function closeSheet() {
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

export function openFolderPicker(item) {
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

// What a folder or project card holds: its largest entries, then the files changed last.
export async function openContents(item) {
  const gen = openSheet(item.name || "", el("p", "muted", "Loading…"));
  let data;
  try {
    data = await api("contents/" + encodeURIComponent(item.id));
  } catch (e) {
    if (gen === sheetGen) $("sheetBody").replaceChildren(el("p", "muted", e.message));
    return;
  }
  if (gen !== sheetGen) return;
  const entries = Array.isArray(data.entries) ? data.entries : [];
  if (!entries.length) {
    $("sheetBody").replaceChildren(el("p", "muted", "This folder is empty."));
    return;
  }
  const total = Number(data.total) || 0;
  const intro = el("p", "muted", (data.partial ? "More than " : "") +
    plural(total, "item", "items") + " inside · " + fmtBytes(item.size) +
    ". Whatever you decide for this card applies to the whole folder.");
  const row = (entry, when) => {
    const r = el("div", "entry");
    r.append(el("span", "emoji", entry.dir ? "📁" : "📄"));
    const text = el("div", "entry-text");
    text.append(el("div", "nm", entry.name || ""));
    if (when) text.append(el("div", "sm", fmtAge(entry.mtime)));
    r.append(text, el("span", "entry-size", fmtBytes(entry.bytes)));
    return r;
  };
  const largest = el("div", "entries");
  const newest = el("div", "entries");
  for (const entry of entries) {
    if (entry.newest) newest.append(row(entry, true));
    else largest.append(row(entry, false));
  }
  const parts = [intro, caption("Largest inside"), largest];
  if (newest.childElementCount) parts.push(caption("Changed most recently"), newest);
  $("sheetBody").replaceChildren(...parts);
}

export async function openBin() {
  const gen = openSheet("Brevanto Bin", el("p", "muted", "Loading…"));
  let data;
  try {
    data = await api("bin");
  } catch (e) {
    if (gen === sheetGen) $("sheetBody").replaceChildren(el("p", "muted", e.message));
    return;
  }
  if (gen !== sheetGen) return;
  // The entries the sheet shows; a restore takes one out, and the counts, the sum and the size
  // on the button follow.
  const entries = Array.isArray(data.items) ? data.items : [];
  let bytes = Number(data.bytes) || 0;
  const intro = el("p", "muted");
  const empty = button("btn danger", "", async () => {
    if (!window.confirm("Move " + plural(entries.length, "file", "files") +
      " to your computer’s Trash?")) return;
    empty.disabled = true;
    try {
      const r = await api("bin/empty", {});
      // The files now sit in the computer's Trash: nothing is freed until it is emptied there.
      toast("Moved " + plural(r.count, "file", "files") + " (" + fmtBytes(r.bytes) +
        ") to your computer’s Trash.");
      closeSheet();
      refreshStatus().catch(() => {});
    } catch (e) {
      toast(e.message);
      empty.disabled = false;
    }
  });
  const list = el("div", "bin-list");
  const sums = () => {
    if (!entries.length) {
      $("sheetBody").replaceChildren(
        el("p", "muted", "The Bin is empty. Files you swipe left land here first."));
      return;
    }
    const size = fmtBytes(bytes);
    intro.textContent = plural(entries.length, "file", "files") + " · " + size +
      ". Nothing is deleted until you empty the Bin — and even then it goes to your computer’s Trash.";
    empty.textContent = "Empty Bin to Trash (" + size + ")";
  };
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
        const at = entries.indexOf(entry);
        if (at >= 0) entries.splice(at, 1);
        bytes = Math.max(0, bytes - (Number(entry.size) || 0));
        if (gen === sheetGen) sums();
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
  sums();
}

export function openMenu() {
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
    row.setAttribute("aria-pressed", key === S.sort ? "true" : "false");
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
  // Every gesture in bold, each followed by what it does, in the same words.
  gestures.append(el("b", "g-right", "Swipe right"), " to keep · ", el("b", "g-left", "Swipe left"),
    " to bin · ", el("b", "g-up", "Swipe up"), " to file · ", el("b", "", "Tap"), " to look closer · ",
    el("b", "", "Tap the suggestion"), " to pick a folder");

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
