// The bottom sheet and what it shows: the folder picker, the Bin, and the menu with the
// counts and the settings.
import { api } from "./api.js?v=2";
import { askAI, decide } from "./decisions.js?v=2";
import { pushControl } from "./push.js?v=2";
import { fill, resetQueue } from "./queue.js?v=2";
import { isText, S, store } from "./state.js?v=2";
import { refreshStatus } from "./status.js?v=2";
import { $, button, el, fmtBytes, num, switchRow, toast } from "./util.js?v=2";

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
