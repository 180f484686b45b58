// Calls that run against the import order. The modules import one another one way only: the
// helpers (util, state, api, push) at the bottom, then the deck (queue, status, cards), the sheets
// and the viewer, decisions, and app.js on top. Where a module lower down starts something a
// higher one owns (a new deck is drawn by cards.js, a swipe is decided by decisions.js), it calls
// the hook of that name here; app.js connects every hook once, before anything can call one.
const HOOKS = ["askAI", "decide", "openFolderPicker", "openViewer", "render"];
const connected = new Map();

function hook(name) {
  return (...args) => {
    const fn = connected.get(name);
    if (!fn) throw new Error("The hook " + name + " is not connected.");
    return fn(...args);
  };
}

export const askAI = hook("askAI");
export const decide = hook("decide");
export const openFolderPicker = hook("openFolderPicker");
export const openViewer = hook("openViewer");
export const render = hook("render");

// Connects hooks to the functions that do the work, by name.
export function connect(fns) {
  for (const [name, fn] of Object.entries(fns)) {
    if (!HOOKS.includes(name)) throw new Error("There is no hook " + name + ".");
    connected.set(name, fn);
  }
}
