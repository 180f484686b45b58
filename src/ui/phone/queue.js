// The card queue: asks the computer for the next cards of the deck in the order picked, drops
// the ones already decided, and keeps a few in hand so the next card is always ready.
import { api } from "./api.js";
import { askAI, render } from "./hooks.js";
import { S } from "./state.js";
import { toast } from "./util.js";

// A fill that was asked to reset while another was in flight runs again when that one ends;
// answers to a fill made before the queue was reset are dropped.
let queueGen = 0;
let refillPending = false;

export function resetQueue() {
  S.queue = [];
  queueGen++;
  render();
}

export async function fill(reset) {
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
