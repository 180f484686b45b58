// The page's state: the queued cards, what the computer last said, and the few preferences that
// live in local storage.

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

export function store(name, value) {
  try {
    localStorage.setItem("bv." + name, JSON.stringify(value));
  } catch {
    // Private browsing may refuse writes; the preference then lasts only for this page.
  }
}

export const isText = (v) => typeof v === "string" && v !== "";

export const S = {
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

export function remember(dest) {
  S.recentDests = [dest, ...S.recentDests.filter((d) => d !== dest)].slice(0, 6);
  store("dests", S.recentDests);
}
