// The desktop dashboard: progress and counts, pairing phones by QR code (through the account or on
// the home network), the account link, the settings and quitting. Everything comes from the
// desktop API; the page polls and the agent never pushes. Text from the agent always goes into
// the page as text (textContent or text nodes), never as markup.
import { ApiError, failure, send } from "/shared/api.js";
import { fmtBytes, num } from "/shared/format.js";
import { toast as showToast } from "/shared/toast.js";

(() => {
  const REFRESH_MS = 3000;
  const PAIR_CHECK_MS = 60 * 1000;
  const PAIR_FRESH_MS = 8 * 60 * 1000; // cloud codes last 10 minutes
  const TOAST_MS = 2600;

  // What the page keeps while it is open.
  const S = {
    state: null, // the last answer of GET /local/state
    tab: "cloud", // "cloud" or "lan"
    qrKind: "none", // what the QR box shows: "cloud", "lan" or "none" (a placeholder)
    lastPair: 0, // when the shown cloud code was fetched; 0 = never or forgotten
    roots: [], // the folders being edited
    settingsLoaded: false,
    // What the hero showed of the link last: linked, link status, and the texts on show with them
    // (a second failure brings a message of its own, a new request its own code). The hero is
    // redrawn when it changes.
    linkKey: null,
    lan: null, // the addresses of the LAN code on show
    lanIndex: 0,
    qrSeq: 0, // bumped whenever the QR box is cleared, so late answers are dropped
    pairingSeq: -1, // the QR box's qrSeq while a cloud code is on its way to it
    stateSeq: 0,
    stateShown: 0,
    drawn: {}, // keys of what is on screen, so unchanged parts are not rebuilt every refresh
    // A link error that was already there when the page opened: it belongs to an earlier try,
    // perhaps before a reload, and is not shown again. null once the link has moved on.
    staleLinkError: undefined,
    mergedNotes: [], // what the last check or save folded together, shown under the folders
    timers: [],
  };

  // ---- Helpers ------------------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  // An element with a class and children; strings become text nodes.
  function el(tag, cls, ...kids) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    for (const k of kids) if (k !== null && k !== undefined && k !== false) node.append(k);
    return node;
  }

  function button(cls, text, onClick) {
    const b = el("button", cls, text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  // Only web pages are ever linked or opened, whatever the agent passes on.
  function webURL(text) {
    try {
      const u = new URL(String(text));
      return u.protocol === "http:" || u.protocol === "https:" ? u.href : "";
    } catch {
      return "";
    }
  }

  function newTabLink(text, href) {
    const a = el("a", "link", text);
    const safe = webURL(href);
    if (safe) a.href = safe;
    a.target = "_blank";
    a.rel = "noopener";
    return a;
  }

  // Whether version a is newer than b, by their first three dot-separated numbers.
  function newer(a, b) {
    const pa = String(a).split(".");
    const pb = String(b).split(".");
    for (let i = 0; i < 3; i++) {
      const x = parseInt(pa[i], 10) || 0;
      const y = parseInt(pb[i], 10) || 0;
      if (x !== y) return x > y;
    }
    return false;
  }

  const toast = (message) => showToast(message, TOAST_MS);

  // Runs a button's call with the button disabled; a failure goes to a toast.
  async function busy(btn, work) {
    btn.disabled = true;
    try {
      await work();
    } catch (e) {
      toast(e.message);
    } finally {
      btn.disabled = false;
    }
  }

  // ---- The one way to call the agent ---------------------------------------------------------

  async function api(path, body) {
    let answer;
    try {
      answer = await send(path, body, { cache: "no-store" });
    } catch {
      throw new ApiError(0, "Can’t reach Brevanto. Is it still running?");
    }
    const { res, data, said } = answer;
    if (!res.ok) throw failure(res, data, said);
    return data;
  }

  // ---- Reading the state ---------------------------------------------------------------------

  const st = () => S.state || {};
  const status = () => st().status || {};
  const totals = () => status().totals || {};
  const link = () => st().link || {};
  const linked = () => status().linked === true;
  const account = () => (typeof st().account === "string" ? st().account : "");

  async function refresh() {
    const seq = ++S.stateSeq;
    let answer;
    try {
      answer = await api("/local/state");
    } catch {
      if (seq > S.stateShown && !S.quit) {
        S.stateShown = seq;
        setPill("Not running", "down");
        showDown(true);
      }
      return;
    }
    // An answer that overtook a newer one is stale.
    if (seq < S.stateShown || S.quit) return;
    S.stateShown = seq;
    S.state = answer;
    showDown(false);
    const lkNow = link();
    if (S.staleLinkError === undefined) {
      S.staleLinkError = lkNow.status === "error" ? String(lkNow.error || "") : null;
    } else if (lkNow.status !== "error") {
      S.staleLinkError = null;
    }
    drawBanners();
    drawPortMoved();
    drawPill();
    drawCounters();
    drawDecks();
    drawBin();
    drawFooter();
    drawTitle();
    const lk = link();
    const key = JSON.stringify([linked(), lk.status || "", lk.error || "", lk.user_code || "",
      lk.verify_url || "", account(), S.staleLinkError]);
    if (key !== S.linkKey) {
      S.linkKey = key;
      drawHero();
    }
    if (!S.settingsLoaded) fillSettings();
  }

  // Builds `draw` into `node` only when `key` differs from what is on show.
  function redraw(node, key, draw) {
    if (S.drawn[node.id] === key) return;
    S.drawn[node.id] = key;
    draw();
  }

  // ---- Header, banners, counters, decks, Bin, footer ----------------------------------------

  function setPill(text, kind, lead) {
    const pill = $("pill");
    pill.hidden = false;
    pill.className = "pill " + kind;
    pill.replaceChildren();
    if (lead) {
      const dot = el("span", "pill-dot", lead);
      dot.setAttribute("aria-hidden", "true"); // the words say it; the dot only colours it
      pill.append(dot);
    }
    pill.append(text);
  }

  // The system the agent runs on, as the state reports it; before any answer, the browser's guess.
  function osName() {
    if (typeof status().os === "string" && status().os) return status().os;
    const ua = navigator.userAgent;
    return /Windows/.test(ua) ? "Windows" : /Mac OS X/.test(ua) ? "macOS" : "Linux";
  }

  // How to start Brevanto again, in the words of the system it runs on.
  function startAgainLine() {
    const os = osName();
    if (os === "Windows") return "Start it again from the Start menu.";
    if (os === "macOS") return "Start it again from Applications.";
    return "Start it again from your applications menu.";
  }

  // While the agent does not answer, the whole page says so: what is behind is out of date and
  // its buttons would fail.
  function showDown(down) {
    const box = $("down");
    if (down) $("downLine").textContent = startAgainLine();
    if (box.hidden === !down) return;
    box.hidden = !down;
    for (const part of [document.querySelector("header.bar"), $("page")]) part.inert = down;
  }

  function drawPill() {
    const s = status();
    if (s.relay) setPill("Connected · " + (account() || "account"), "ok", "● ");
    else if (s.linked) setPill("Connecting to relay…", "wait");
    else setPill("Local only", "local");
  }

  function drawBanners() {
    const latest = typeof st().latest === "string" ? st().latest : "";
    const version = String(status().version || "");
    const show = latest !== "" && latest !== version && newer(latest, version);
    const cloud = typeof st().cloud === "string" ? st().cloud : "";
    redraw($("banners"), show ? latest + "|" + cloud : "", () => {
      const box = $("banners");
      box.replaceChildren();
      if (!show) return;
      const target = webURL(cloud.replace(/\/+$/, "") + "/download");
      const download = button("btn dark", "Download", () => {
        if (target) window.open(target, "_blank", "noopener");
      });
      box.append(
        el("div", "banner",
          el("span", "banner-icon", "✨"),
          el("p", "banner-text",
            el("b", null, "Brevanto " + latest + " is available."), " ",
            "Download it and open it — it replaces this version."),
          download),
      );
    });
  }

  // The port this agent wanted was taken at start, so phones paired on it reach nothing until
  // they scan a new code.
  function drawPortMoved() {
    const from = Number(st().port_moved_from) || 0;
    const now = Number(location.port) || 0;
    const box = $("portMoved");
    box.hidden = !(from > 0 && now > 0 && from !== now);
    if (!box.hidden) {
      $("portMovedText").textContent = "Brevanto had to move to port " + now + " because " + from +
        " was taken. Phones paired before must scan the new code.";
    }
  }

  function drawCounters() {
    const t = totals();
    $("cPending").textContent = num(t.pending);
    $("cToday").textContent = num(t.today);
    $("cStreak").textContent = num(t.streak) + " 🔥";
    $("cSorted").textContent = num((Number(t.kept) || 0) + (Number(t.binned) || 0) + (Number(t.filed) || 0));
    $("cBinned").textContent = fmtBytes(t.binned_bytes);
  }

  function drawTitle() {
    const t = totals();
    const sorted = (Number(t.kept) || 0) + (Number(t.binned) || 0) + (Number(t.filed) || 0);
    $("heroTitle").textContent = sorted > 0 ? "Pick up where you left off" : "Connect your phone";
  }

  function drawDecks() {
    const s = status();
    const counts = s.counts || {};
    const decks = Array.isArray(s.decks) ? s.decks : [];
    // The labels are the agent's, from its deck table; the dashboard has room for the wider ones.
    const labels = s.desk_labels || s.deck_labels || {};
    const label = (d) => (Object.prototype.hasOwnProperty.call(labels, d) ? String(labels[d]) : String(d));
    const shown = decks.filter((d) => d === "all" || Number(counts[d]) > 0);
    redraw($("chips"), JSON.stringify(shown.map((d) => [d, label(d), counts[d]])), () => {
      $("chips").replaceChildren(
        ...shown.map((d) =>
          el("span", "chip" + (d === "new" ? " fresh" : ""), label(d) + " ", el("b", null, num(counts[d])))),
      );
    });

    const scanning = s.scanning === true;
    const lastScan = Number(s.last_scan) || 0;
    const phase = String(s.scan_phase || "");
    const hashed = Number(s.scan_hashed) || 0;
    const hashTotal = Number(s.scan_hash_total) || 0;
    const key = JSON.stringify([scanning, phase, s.scan_root, s.scan_files, hashed, hashTotal, lastScan]);
    redraw($("scanLine"), key, () => {
      const line = $("scanLine");
      // A share is shown only while the duplicate pass runs and knows its total; every other
      // step slides the bar.
      let share = -1;
      if (scanning && phase === "starting") {
        line.replaceChildren("Starting the scan…");
      } else if (scanning && phase === "saving") {
        line.replaceChildren("Saving what the scan found… " + num(s.scan_files) + " files");
      } else if (scanning && phase === "duplicates") {
        line.replaceChildren("Looking for duplicates…" +
          (hashTotal > 0 ? " " + num(Math.min(hashed, hashTotal)) + " of " + num(hashTotal) : ""));
        if (hashTotal > 0) share = Math.min(1, hashed / hashTotal);
      } else if (scanning) {
        line.replaceChildren("Scanning " + String(s.scan_root || "") + "… " + num(s.scan_files) + " files so far");
      } else {
        const at = lastScan
          ? new Date(lastScan * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })
          : "never";
        line.replaceChildren(
          "Last scan at " + at + ". Brevanto rescans every hour; files that appear after your first scan land in ",
          el("b", null, "New"), ".");
      }
      const bar = $("scanBar");
      bar.hidden = !scanning;
      bar.classList.toggle("share", share >= 0);
      bar.firstElementChild.style.width = share >= 0 ? (share * 100).toFixed(1) + "%" : "";
    });
  }

  function drawBin() {
    const s = status();
    $("binPath").textContent = typeof st().bin === "string" ? st().bin : "";
    $("binPath").title = $("binPath").textContent;
    $("binSize").textContent = fmtBytes(s.bin_bytes);
    const count = Number(s.bin_count) || 0;
    $("binCount").textContent = num(count) + (count === 1 ? " file" : " files");
  }

  function drawFooter() {
    const parts = ["Brevanto", status().version, status().os, st().exe]
      .filter((p) => typeof p === "string" && p !== "");
    $("footer").textContent = parts.join(" · ");
  }

  // ---- Hero: tabs, panes and the QR box ------------------------------------------------------

  const CLOUD_PLACEHOLDER =
    "Connect an account to get a code that works anywhere — or use “Same Wi-Fi only”.";

  function drawHero() {
    for (const [id, tab] of [["tabCloud", "cloud"], ["tabLan", "lan"]]) {
      const on = S.tab === tab;
      $(id).setAttribute("aria-selected", String(on));
      $(id).classList.toggle("on", on);
      if (on) $("pane").setAttribute("aria-labelledby", id);
    }
    if (S.tab === "cloud") drawCloud();
    else drawLan();
  }

  function switchTab(tab) {
    if (S.tab === tab) return;
    S.tab = tab;
    clearQR("QR code appears here");
    drawHero();
  }

  // Empties the QR box, showing `text` in its place; answers still on their way are dropped.
  function clearQR(text) {
    S.qrSeq++;
    S.qrKind = "none";
    const box = $("qrBox");
    box.classList.remove("has-code");
    box.replaceChildren(el("p", "qr-ph", text));
  }

  function showCode(dataURI, caption, kind) {
    const box = $("qrBox");
    const img = new Image(260, 260);
    img.className = "qr";
    img.alt = "Pairing code";
    img.draggable = false;
    if (typeof dataURI === "string" && dataURI.startsWith("data:image/png;base64,")) img.src = dataURI;
    box.classList.add("has-code");
    box.replaceChildren(img, el("p", "qr-cap", caption));
    S.qrKind = kind;
  }

  function steps(...items) {
    return el("ol", "steps", ...items.map((kids, i) => el("li", null, el("span", "step-n", String(i + 1)), el("span", null, ...kids))));
  }

  function drawCloud() {
    const pane = $("pane");
    const name = account() || "your account";
    const lk = link();
    if (linked()) {
      pane.replaceChildren(
        el("p", null, "Linked to ", el("b", null, name)),
        el("p", "muted", "Scan the code — it works on Wi-Fi or mobile data, wherever you are."),
        steps(
          ["Open your phone’s camera and point it at the code."],
          ["Tap the link, then ", el("b", null, "Share → Add to Home Screen"), " so Brevanto opens like an app."],
          ["Turn on the daily reminder in the app’s menu."],
        ),
        el("div", "actions",
          button("btn primary", "New code", () => cloudCode(true)),
          button("btn quiet", "Disconnect account", disconnect)),
      );
      cloudCode(false);
      return;
    }
    if (lk.status === "waiting") {
      pane.replaceChildren(
        el("p", null,
          "Finish in your browser: log in or create a free account, then approve this computer. Code: ",
          el("b", "user-code", String(lk.user_code || ""))),
        el("div", "progress", el("span")),
        el("p", null, newTabLink("Open the page again", lk.verify_url)),
      );
    } else {
      const start = button("btn primary", "Create free account or log in", async () => {
        start.disabled = true;
        S.staleLinkError = null; // what this try brings is news, even the same words again
        try {
          await api("/local/link", {});
          refresh();
        } catch (e) {
          toast(e.message);
          start.disabled = false;
        }
      });
      pane.replaceChildren(
        ...[el("p", null,
          "Use Brevanto from anywhere, get a daily reminder on your phone and ✨ AI advice. Needs a free account; your files stay on this computer."),
        lk.status === "error" && String(lk.error || "") !== S.staleLinkError
          ? el("p", "error", String(lk.error || ""))
          : null,
        el("div", "actions", start)].filter(Boolean),
      );
    }
    clearQR(CLOUD_PLACEHOLDER);
  }

  // Shows a cloud pairing code, fetching one unless a fresh one is on show (`force`: always).
  async function cloudCode(force) {
    if (S.tab !== "cloud" || !linked()) return;
    const coming = S.pairingSeq === S.qrSeq;
    if (!force && (coming || (S.qrKind === "cloud" && Date.now() - S.lastPair < PAIR_FRESH_MS))) return;
    const seq = ++S.qrSeq;
    S.pairingSeq = seq;
    try {
      const answer = await api("/local/pair", {});
      if (seq !== S.qrSeq) return;
      S.lastPair = Date.now();
      showCode(answer.qr, "Valid for 10 minutes · one phone", "cloud");
    } catch (e) {
      if (seq === S.qrSeq) clearQR(e.message);
    } finally {
      if (S.pairingSeq === seq) S.pairingSeq = -1;
    }
  }

  async function disconnect() {
    const name = account() || "your account";
    if (!window.confirm("Disconnect this computer from " + name + "? Phones paired through the relay stop working.")) {
      return;
    }
    try {
      await api("/local/unlink", {});
    } catch (e) {
      toast(e.message);
      return;
    }
    S.lastPair = 0;
    refresh();
  }

  async function drawLan() {
    if (S.qrKind === "lan" && S.lan) {
      lanPane();
      return;
    }
    $("pane").replaceChildren();
    clearQR("QR code appears here");
    const seq = S.qrSeq;
    try {
      const answer = await api("/local/lan");
      if (seq !== S.qrSeq) return;
      S.lan = Array.isArray(answer.addresses) ? answer.addresses : [];
      S.lanIndex = 0;
      lanPane();
    } catch (e) {
      if (seq === S.qrSeq) clearQR(e.message);
    }
  }

  function hostPort(url) {
    try {
      return new URL(url).host;
    } catch {
      return String(url);
    }
  }

  function lanPane() {
    const pane = $("pane");
    const list = S.lan || [];
    if (list.length === 0) {
      pane.replaceChildren(el("p", null, "No network connection found."));
      clearQR("Connect this computer to Wi-Fi.");
      return;
    }
    const tailscale = list.some((a) => a && a.label === "Tailscale");
    const buttons = list.map((a, i) =>
      button("addr", String(a.label) + " · " + hostPort(a.url), () => {
        S.lanIndex = i;
        showLan();
      }));
    const renew = el("a", "link", "Make a new one");
    renew.href = "#";
    renew.addEventListener("click", (ev) => {
      ev.preventDefault();
      renewLan(renew);
    });
    pane.replaceChildren(
      el("p", null,
        "No account needed. Your phone must be on the same Wi-Fi as this computer" +
          (tailscale ? " (or on your Tailscale network)" : "") + "."),
      el("div", "addrs", ...buttons),
      el("p", "note", "The code contains a secret link — treat it like a password. ", renew, " to unpair old phones."),
    );
    showLan();
  }

  function showLan() {
    const a = S.lan[S.lanIndex] || {};
    S.qrSeq++;
    showCode(a.qr, String(a.label || ""), "lan");
    $("pane").querySelectorAll(".addr").forEach((b, i) => {
      b.classList.toggle("on", i === S.lanIndex);
      b.setAttribute("aria-pressed", String(i === S.lanIndex));
    });
  }

  async function renewLan(link) {
    if (link.dataset.busy) return;
    if (!window.confirm("Make a new code? Every paired phone will have to scan again.")) return;
    link.dataset.busy = "1";
    try {
      await api("/local/lan/reset", {});
      toast("New code made. Old phones need to scan again.");
      S.lan = null;
      if (S.tab === "lan") {
        S.qrKind = "none";
        await drawLan();
      }
    } catch (e) {
      toast(e.message);
    } finally {
      delete link.dataset.busy;
    }
  }

  // ---- Settings ------------------------------------------------------------------------------

  // A folder as people read it: the home folder written "~".
  function tilde(p) {
    const home = typeof st().home === "string" ? st().home.replace(/[\\/]+$/, "") : "";
    if (!home) return p;
    if (p === home) return "~";
    if (p.startsWith(home + "/") || p.startsWith(home + "\\")) {
      return "~/" + p.slice(home.length + 1).replace(/\\/g, "/");
    }
    return p;
  }

  // Shows or clears the error beside a settings field, and marks the field for assistive tools.
  function fieldError(id, input, message) {
    const box = $(id);
    box.textContent = message || "";
    box.hidden = !message;
    if (!input) return;
    if (message) input.setAttribute("aria-invalid", "true");
    else input.removeAttribute("aria-invalid");
  }

  const FIELD_ERRORS = { roots: "rootsError", daily_time: "timeError", large_mb: "largeError" };
  const FIELD_INPUTS = { roots: "rootInput", daily_time: "dailyTime", large_mb: "largeMb" };

  // Clears the errors of the last save. A folder refused when it was added keeps its reason for
  // as long as it sits unchanged in the field.
  function clearFieldErrors() {
    for (const [field, id] of Object.entries(FIELD_ERRORS)) {
      if (field === "roots" && S.refusedAdd && $("rootInput").value.trim() === S.refusedAdd) continue;
      fieldError(id, $(FIELD_INPUTS[field]), "");
    }
    S.badRoot = null;
  }

  function drawNotes() {
    const note = $("rootsNote");
    note.textContent = S.mergedNotes.join(" ");
    note.hidden = S.mergedNotes.length === 0;
  }

  function drawRoots() {
    const list = $("roots");
    if (S.roots.length === 0) {
      list.replaceChildren(el("li", "empty", "No folders yet."));
      return;
    }
    list.replaceChildren(
      ...S.roots.map((r, i) => {
        const shown = el("span", "root-path", tilde(r));
        shown.title = r;
        const remove = button("remove", "×", () => {
          S.roots.splice(i, 1);
          S.mergedNotes = [];
          if (S.badRoot === r) clearFieldErrors();
          drawNotes();
          drawRoots();
        });
        remove.setAttribute("aria-label", "Remove " + tilde(r));
        const row = el("li", "root" + (S.badRoot === r ? " bad" : ""), el("span", "folder-icon", "📁"), shown, remove);
        return row;
      }),
    );
  }

  // Adds the typed folder once the agent has checked it by the rules of saving: it must be a
  // folder inside the home folder, and the list comes back without duplicates or folders inside
  // others. A refused folder stays in the field with the reason beside it.
  async function addRoot() {
    const input = $("rootInput");
    const btn = $("addRoot");
    const text = input.value.trim();
    if (!text || btn.disabled) return;
    btn.disabled = true;
    try {
      const answer = await api("/local/roots/check", { roots: [...S.roots, text] });
      fieldError("rootsError", input, "");
      S.refusedAdd = null;
      const roots = Array.isArray(answer.roots) ? answer.roots.map(String) : S.roots;
      S.mergedNotes = Array.isArray(answer.merged) ? answer.merged.map(String) : [];
      S.roots = roots;
      input.value = "";
      drawRoots();
      drawNotes();
    } catch (e) {
      fieldError("rootsError", input, e.message);
      S.refusedAdd = text;
      S.mergedNotes = []; // they told of the add before this one
      drawNotes();
    } finally {
      btn.disabled = false;
    }
  }

  const CHECKS = {
    dailyNudge: "daily_nudge",
    desktopAlert: "desktop_alert",
    includeCode: "include_code",
    aiSnippets: "ai_snippets",
  };

  // "7:5" is a valid reminder time; the time field wants "07:05".
  function timeField(text) {
    const m = /^(\d{1,2}):(\d{1,2})$/.exec(typeof text === "string" ? text : "");
    return m ? m[1].padStart(2, "0") + ":" + m[2].padStart(2, "0") : "";
  }

  function fillSettings() {
    const s = st().settings || {};
    S.roots = Array.isArray(s.roots) ? s.roots.map(String) : [];
    drawRoots();
    $("dailyTime").value = timeField(s.daily_time);
    for (const [id, key] of Object.entries(CHECKS)) $(id).checked = s[key] === true;
    // What is really registered, which may differ from the stored wish.
    $("autostart").checked = st().autostart === true;
    $("largeMb").value = Number(s.large_mb) > 0 ? String(s.large_mb) : "";
    S.settingsLoaded = true;
  }

  const LARGE_MIN = 10;
  const LARGE_MAX = 1000000;

  // The reminder time to send, or an error sentence. An empty field means the usual 19:00; a
  // field left half filled in is an error rather than a silent 19:00.
  function checkTime() {
    const input = $("dailyTime");
    if (input.validity.badInput) return { error: "Enter the whole time, hours and minutes, such as 19:00." };
    return { value: input.value || "19:00" };
  }

  // The size to send, or an error sentence: a number out of range is said to be so, never
  // quietly turned into another one. An empty field means the usual 200 MB.
  function checkLarge() {
    const input = $("largeMb");
    if (input.validity.badInput) return { error: "Enter the size in whole megabytes, such as 200." };
    const text = input.value.trim();
    if (text === "") return { value: 200 };
    const mb = Number(text);
    if (!Number.isInteger(mb)) return { error: "Enter the size in whole megabytes, such as 200." };
    if (mb < LARGE_MIN) return { error: "The “Large files” deck starts at " + LARGE_MIN + " MB at the least." };
    if (mb > LARGE_MAX) return { error: "The “Large files” deck starts at " + num(LARGE_MAX) + " MB at the most." };
    return { value: mb };
  }

  function showLarge() {
    const c = checkLarge();
    fieldError("largeError", $("largeMb"), c.error);
    return c;
  }

  function showTime() {
    const c = checkTime();
    fieldError("timeError", $("dailyTime"), c.error);
    return c;
  }

  const NOT_SAVED = "Nothing was saved. Fix the setting marked in red, then save again.";

  async function saveSettings() {
    const btn = $("saveBtn");
    const line = $("saveLine");
    line.className = "save-line";
    line.textContent = "";
    clearFieldErrors();
    const time = showTime();
    const large = showLarge();
    if (time.error || large.error) {
      line.className = "save-line error";
      line.textContent = NOT_SAVED;
      drawRoots();
      return;
    }
    const body = {
      roots: S.roots.slice(),
      daily_time: time.value,
      daily_nudge: $("dailyNudge").checked,
      desktop_alert: $("desktopAlert").checked,
      autostart: $("autostart").checked,
      include_code: $("includeCode").checked,
      ai_snippets: $("aiSnippets").checked,
      large_mb: large.value,
    };
    btn.disabled = true;
    try {
      const answer = await api("/local/settings", body);
      const warning = typeof answer.warning === "string" ? answer.warning : "";
      S.mergedNotes = Array.isArray(answer.merged) ? answer.merged.map(String) : [];
      drawNotes();
      line.className = "save-line " + (warning ? "warn" : "ok");
      line.textContent = warning || "Saved.";
      S.settingsLoaded = false;
      await refresh();
    } catch (e) {
      const field = e.answer && FIELD_ERRORS[e.answer.field];
      if (field) {
        // The reason sits by its field; a refused folder is marked in the list too.
        // A refused folder is one of the list, not the text in the field, which stays as it is.
        const rootsList = e.answer.field === "roots";
        fieldError(field, rootsList ? null : $(FIELD_INPUTS[e.answer.field]), e.message);
        if (rootsList && typeof e.answer.root === "string") S.badRoot = e.answer.root;
        drawRoots();
        line.className = "save-line error";
        line.textContent = NOT_SAVED;
      } else {
        line.className = "save-line error";
        line.textContent = e.message;
      }
    } finally {
      btn.disabled = false;
    }
  }

  // ---- Quitting ------------------------------------------------------------------------------

  async function quit() {
    if (!window.confirm("Quit Brevanto? Your phone can’t reach this computer until you open it again.")) return;
    const btn = $("quitBtn");
    btn.disabled = true;
    try {
      await api("/local/quit", {});
    } catch (e) {
      toast(e.message);
      btn.disabled = false;
      return;
    }
    S.quit = true;
    for (const t of S.timers) clearInterval(t);
    S.timers = [];
    const logo = el("img");
    logo.src = "/shared/logo.svg";
    logo.alt = "";
    logo.width = 64;
    logo.height = 64;
    document.body.replaceChildren(
      el("main", "quit-page",
        el("section", "card quit-card",
          logo,
          el("h1", null, "Brevanto has quit."),
          el("p", "muted", osName() === "Linux"
            ? "Open it again from your applications menu."
            : "Open it again from Applications (Mac) or the Start menu (Windows)."))),
    );
  }

  // ---- Start -------------------------------------------------------------------------------

  function start() {
    $("tabCloud").addEventListener("click", () => switchTab("cloud"));
    $("tabLan").addEventListener("click", () => switchTab("lan"));
    $("quitBtn").addEventListener("click", quit);
    $("rescanBtn").addEventListener("click", (ev) =>
      busy(ev.currentTarget, async () => {
        await api("/api/rescan", {});
        toast("Rescanning…");
        setTimeout(refresh, 800);
      }));
    $("revealBtn").addEventListener("click", (ev) =>
      busy(ev.currentTarget, () => api("/local/reveal-bin", {})));
    $("addRoot").addEventListener("click", addRoot);
    $("rootInput").addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        addRoot();
      }
    });
    $("largeMb").addEventListener("change", showLarge);
    $("largeMb").addEventListener("input", () => {
      if (!$("largeError").hidden) showLarge();
    });
    $("dailyTime").addEventListener("change", showTime);
    $("rootInput").addEventListener("input", () => {
      S.refusedAdd = null;
      fieldError("rootsError", $("rootInput"), "");
    });
    $("settingsForm").addEventListener("submit", (ev) => {
      ev.preventDefault();
      saveSettings();
    });
    refresh();
    S.timers.push(setInterval(refresh, REFRESH_MS), setInterval(() => cloudCode(false), PAIR_CHECK_MS));
  }

  start();
})();
