// Deciding about a card (keep, Bin, file or later), undoing the last decision, and asking the
// AI for advice on a card.
import { api } from "./api.js";
import { cardEls, flyOut, render, snapBack } from "./cards.js";
import { fill } from "./queue.js";
import { openFolderPicker } from "./sheets.js";
import { remember, S, store } from "./state.js";
import { refreshStatus, renderDecks, renderTop } from "./status.js";
import { buzz, fmtBytes, has, toast } from "./util.js";

function fileDest(item) {
  if (item.ai && item.ai.action === "file" && item.ai.dest) return item.ai.dest;
  if (item.suggest && item.suggest.action === "file" && item.suggest.dest) return item.suggest.dest;
  return "";
}

export async function decide(item, action, dest) {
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
    } else if (action === "later") {
      toast("Later: back in 3 days.");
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

export async function undo() {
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

export async function askAI(item, silent) {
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

function topItem() {
  return S.queue[0] || null;
}

export function onTop(action) {
  const item = topItem();
  if (item) decide(item, action);
}
