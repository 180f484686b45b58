// What the computer says about itself: the top bar (device, cards to sort, streak, Bin badge)
// and the deck chips with their counts. The deck picked is remembered.
import { api } from "./api.js";
import { render } from "./hooks.js";
import { fill, resetQueue } from "./queue.js";
import { S, store } from "./state.js";
import { $, button, el, has, num } from "./util.js";

// The chip label of each deck, as the agent's deck table names it (the status's "deck_labels"),
// so the phone and the dashboard say the same. Every status refresh fills it afresh; a deck it
// does not name shows its key.
export const LABELS = {};

// A deck asked for by the page's address ("?deck=screenshots"). Only the agent knows its decks,
// so the choice waits for the first status.
let linkedDeck = null;

export function deckFromLink() {
  linkedDeck = new URLSearchParams(location.search).get("deck");
}

function takeLinkedDeck(decks) {
  const deck = linkedDeck;
  linkedDeck = null;
  if (deck && Array.isArray(decks) && decks.includes(deck)) {
    S.deck = deck;
    store("deck", deck);
    history.replaceState(null, "", location.pathname);
  }
}

// The first scan stores nothing until its walk is over: an empty deck then means "not yet", not
// "tidy".
export function firstScan(st) {
  return !!st && st.scanning === true && !(Number(st.baseline) > 0);
}

let firstScanTimer = null;

export async function refreshStatus() {
  const wasFirstScan = firstScan(S.status);
  const status = await api("status");
  S.status = status;
  for (const key of Object.keys(LABELS)) delete LABELS[key];
  Object.assign(LABELS, status.deck_labels);
  takeLinkedDeck(status.decks);
  const counts = status.counts || {};
  if (!S.deck || !has(counts, S.deck)) S.deck = Number(counts.new) > 0 ? "new" : "all";
  renderTop();
  renderDecks();
  if (!S.queue.length && !S.loading) {
    // The first cards are in the store: they come without waiting for the person to ask.
    if (wasFirstScan && !firstScan(status)) fill(true);
    else if (!$("empty").hidden) render();
  }
  // During the first scan the status is asked every few seconds rather than every 20, so the
  // first cards follow soon after the walk.
  if (firstScan(status) && firstScanTimer === null) {
    firstScanTimer = setTimeout(() => {
      firstScanTimer = null;
      if (document.visibilityState === "visible") refreshStatus().catch(() => {});
    }, 3000);
  }
}

export function renderTop() {
  const st = S.status || {};
  $("device").textContent = S.hello.device || st.device || "Brevanto";
  if (!S.status) return;
  const t = st.totals || {};
  const parts = [num(t.pending) + " to sort"];
  if (Number(t.today) > 0) parts.push(num(t.today) + " today");
  if (Number(t.streak) > 1) parts.push("🔥 " + num(t.streak) + "-day streak");
  if (st.scanning) {
    parts.unshift(st.scan_phase === "starting" ? "Scanning…"
      : st.scan_phase === "duplicates" ? "Looking for duplicates…"
        : "Scanning… " + num(st.scan_files));
  }
  $("sub").textContent = parts.join(" · ");
  const count = Number(st.bin_count) || 0;
  const badge = $("binBadge");
  badge.hidden = count <= 0;
  badge.textContent = count > 99 ? "99+" : String(count);
}

export function renderDecks() {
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

export function setDeck(key) {
  if (key === S.deck) return;
  S.deck = key;
  store("deck", key);
  resetQueue();
  renderDecks();
  fill(true);
}
