// The desktop dashboard in a real browser against the real agent.
//
// Usage: node desk.test.mjs BREVANTO_EXE SCREENSHOT_DIR
// CTest runs it under in-netns, which gives the agent and the browser a network namespace with a
// private and a Tailscale-range address, so pairing on the LAN is tested for real: the phone
// opens the code's link through a LAN address, which is not local to the agent. Without such a
// namespace (BREVANTO_E2E_NO_LAN says why) the tests that need a LAN address skip.
//
// One agent in demo mode serves a home made by scripts/demo-home. The tests run in order on one
// dashboard page; the last one quits the agent.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { agentPath, freePort, sleep, spawnAgent, stopAgent, underWine, waitFor } from "./lib.mjs";

const [exe, shotDir] = process.argv.slice(2);
if (!exe || !shotDir) {
  console.error("usage: node desk.test.mjs BREVANTO_EXE SCREENSHOT_DIR");
  process.exit(2);
}
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const noLAN = process.env.BREVANTO_E2E_NO_LAN || "";
// A path of this computer as the agent writes it (under Wine on drive Z:, with "\\"), and the
// separator a person types there.
const ap = (p) => agentPath(exe, p);
const typedSep = underWine(exe) ? "\\" : "/";

const DECK_LABELS = {
  new: "New", all: "Everything", screenshots: "Screenshots", photos: "Photos",
  documents: "Documents", downloads: "Downloads", desktop: "Desktop",
  installers: "Installers & zips", media: "Videos & audio", code: "Code projects",
  large: "Large files", duplicates: "Duplicates", folders: "Folders",
};

let tmp, home, agent, agentOut = "", port, browser, desk, page;
const pageErrors = [];
const asked = []; // the confirmations the dashboard asked for
const answerDialogs = true; // accept them, or dismiss them
const fontAnswers = [];

// ---- Helpers --------------------------------------------------------------------------------

// The computer's own view, for checks.
async function local(pathname, body) {
  const init = body === undefined ? {} : {
    method: "POST",
    headers: { "X-Brevanto": "1", "Content-Type": "application/json" },
    body: JSON.stringify(body),
  };
  const res = await fetch(`http://127.0.0.1:${port}${pathname}`, init);
  return res.json();
}
const statusOf = () => local("/api/status");

// Numbers and sizes as a browser in the en-US locale writes them.
const num = (v) => new Intl.NumberFormat("en-US").format(Number(v) || 0);
function size(n) {
  let v = Number(n) || 0;
  if (v <= 0) return "0 KB";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  for (; v >= 1024 && i < units.length - 1; i++) v /= 1024;
  return (i < 3 ? String(Math.max(1, Math.round(v))) : v.toFixed(1)) + " " + units[i];
}

async function toastText(expected) {
  await page.waitForFunction((t) => {
    const el = document.getElementById("toast");
    return el.classList.contains("show") && el.textContent === t;
  }, expected, { timeout: 10000 });
}

// The text of the QR code the page shows, read from the pixels on screen.
async function shownCode() {
  const img = page.locator("#qrBox img.qr");
  await img.waitFor();
  await page.waitForFunction(() => {
    const i = document.querySelector("#qrBox img.qr");
    return i && i.complete && i.naturalWidth > 0;
  });
  const file = path.join(tmp, "qr.png");
  await page.locator("#qrBox").screenshot({ path: file });
  return execFileSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8" }).trim();
}

async function shots(name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await sleep(400); // the buttons' colour transitions end
    await page.screenshot({ path: path.join(shotDir, `desk-${name}-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: "light" });
}

async function saveAndWait() {
  const request = page.waitForRequest((r) => r.url().endsWith("/local/settings"));
  const answer = page.waitForResponse((r) => r.url().endsWith("/local/settings"));
  await page.locator("#saveBtn").click();
  const [req, res] = await Promise.all([request, answer]);
  await page.waitForFunction(() => document.getElementById("saveLine").textContent !== "");
  return { sent: req.postDataJSON(), status: res.status() };
}

// Every visible text of the page, with the contrast of its colour against what lies behind it,
// composited through the ancestors' background colours; the texts under 4.5:1, in both schemes.
// Disabled controls and what is marked aria-hidden are left out, as the rule leaves them out.
async function lowContrast(p) {
  const found = [];
  for (const scheme of ["light", "dark"]) {
    await p.emulateMedia({ colorScheme: scheme });
    await sleep(400); // colour transitions end
    const low = await p.evaluate(() => {
      const parse = (c) => {
        let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(c);
        if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
        m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(c);
        if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
        throw new Error("colour " + c);
      };
      const over = (top, under) => {
        const a = top[3];
        return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
      };
      const lum = (c) => {
        const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
      };
      const ratio = (a, b) => {
        const [x, y] = [lum(a), lum(b)].sort((m, n) => n - m);
        return (x + 0.05) / (y + 0.05);
      };
      const backdrop = (node) => {
        const layers = [];
        for (let n = node; n; n = n.parentElement) {
          const bg = parse(getComputedStyle(n).backgroundColor);
          if (bg[3] > 0) layers.push(bg);
          if (bg[3] >= 1) break;
        }
        let c = parse(getComputedStyle(document.documentElement).backgroundColor);
        if (c[3] < 1) c = over(c, [255, 255, 255, 1]);
        for (const l of layers.reverse()) c = over(l, c);
        return c;
      };
      const shown = (node) => {
        if (!node.getClientRects().length) return false;
        if (node.closest("[aria-hidden=true], :disabled, [inert]")) return false;
        for (let n = node; n; n = n.parentElement) {
          const cs = getComputedStyle(n);
          if (cs.visibility === "hidden" || Number(cs.opacity) < 0.99) return false;
        }
        return true;
      };
      const out = [];
      const check = (node, text, color) => {
        const r = ratio(over(parse(color), backdrop(node)), backdrop(node));
        if (r < 4.5) out.push(`${text.slice(0, 40)} (${node.tagName.toLowerCase()}.${node.className}): ${r.toFixed(2)}`);
      };
      for (const node of document.querySelectorAll("body *")) {
        if (!shown(node)) continue;
        const own = [...node.childNodes].filter((c) => c.nodeType === 3).map((c) => c.textContent).join("").trim();
        if (own && !/^\p{Extended_Pictographic}+$/u.test(own)) check(node, own, getComputedStyle(node).color);
        if (node.matches("input[type=text], input[type=number], input[type=time]")) {
          if (node.value) check(node, node.value, getComputedStyle(node).color);
          else if (node.placeholder) check(node, node.placeholder, getComputedStyle(node, "::placeholder").color);
        }
      }
      return out;
    });
    found.push(...low.map((l) => scheme + ": " + l));
  }
  await p.emulateMedia({ colorScheme: "light" });
  return found;
}

// What the toast on show lies over: the controls of the header bar it overlaps, or "the page"
// when it reaches out of the bar (the sticky bar itself stays over the page however it scrolls).
// Checked in a wide and in a narrow window.
async function toastCovers(p) {
  const covered = [];
  const size = p.viewportSize();
  for (const width of [size.width, 560]) {
    await p.setViewportSize({ width, height: size.height });
    await sleep(300);
    covered.push(...await p.evaluate(() => {
      const t = document.getElementById("toast").getBoundingClientRect();
      const bar = document.querySelector("header.bar").getBoundingClientRect();
      const hit = (r) => r.width > 0 && r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
      const out = [...document.querySelectorAll("header.bar :is(button, a)")]
        .filter((b) => hit(b.getBoundingClientRect()))
        .map((b) => b.textContent.trim());
      if (t.top < bar.top || t.bottom > bar.bottom || t.left < bar.left || t.right > bar.right) out.push("the page");
      return out;
    }));
  }
  await p.setViewportSize(size);
  return covered;
}

const rootsShown = () => page.locator("#roots .root-path").evaluateAll((els) => els.map((e) => e.title));

// Starts the agent in demo mode on the test's home and port.
function startAgent() {
  agent = spawnAgent(exe, ["--demo", agentPath(exe, home), "--port", String(port)], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(tmp, "xdg-data"),
      XDG_CONFIG_HOME: path.join(tmp, "xdg-config"),
      BREVANTO_NO_BROWSER: "1",
      // A closed port on loopback: nothing leaves the machine, and the dashboard stays unlinked.
      BREVANTO_CLOUD: "http://127.0.0.1:9",
      TZ: "UTC",
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  agent.stdout.on("data", (d) => { agentOut += d; });
}

// ---- Set-up ---------------------------------------------------------------------------------

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "brevanto-desk-"));
  home = path.join(tmp, "home");
  fs.mkdirSync(shotDir, { recursive: true });
  execFileSync(path.join(repo, "scripts/demo-home"), [home], { stdio: "ignore" });

  port = await freePort();
  startAgent();
  await waitFor("the agent's first scan", async () => {
    try {
      const st = await statusOf();
      return st.last_scan > 0 && !st.scanning && st.totals.pending > 0;
    } catch {
      return false;
    }
  });

  // One card goes to the Bin, so the Bin card has something to count.
  const { items } = await local("/api/queue?deck=all&n=1");
  const binned = await local("/api/decide", { id: items[0].id, action: "bin" });
  assert.deepEqual(binned, { ok: true });

  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
    ],
  });
  desk = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    locale: "en-US",
    timezoneId: "UTC",
    colorScheme: "light",
    reducedMotion: "reduce",
  });
  page = await desk.newPage();
  page.on("pageerror", (e) => {
    console.error("page error:", e.message);
    pageErrors.push(e.message);
  });
  page.on("response", (r) => {
    if (r.url().includes(".woff2")) fontAnswers.push([r.status(), r.headers()["content-type"]]);
  });
  page.on("dialog", (d) => {
    asked.push(d.message());
    return answerDialogs ? d.accept() : d.dismiss();
  });
});

after(async () => {
  await browser?.close().catch(() => {});
  await stopAgent(agent, port);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// ---- Tests ----------------------------------------------------------------------------------

test("the dashboard shows the agent's counts, decks and Bin", async () => {
  await page.goto(`http://127.0.0.1:${port}/`);
  assert.equal(await page.title(), "Brevanto");
  await page.locator("#pill", { hasText: "Local only" }).waitFor();
  const st = await statusOf();
  const state = await local("/local/state");
  const t = st.totals;

  await page.waitForFunction((n) => document.getElementById("cPending").textContent === n, num(t.pending));
  const counters = await page.locator(".counter").evaluateAll((cs) =>
    cs.map((c) => [c.querySelector("b").textContent, c.querySelector("span").textContent]));
  assert.deepEqual(counters, [
    [num(t.pending), "files to sort"],
    [num(t.today), "sorted today"],
    [num(t.streak) + " 🔥", "day streak"],
    [num(t.kept + t.binned + t.filed), "sorted all-time"],
    [size(t.binned_bytes), "binned all-time"],
  ]);
  assert.equal(t.binned, 1);

  const chips = await page.locator("#chips .chip").allTextContents();
  const expected = st.decks.filter((d) => d === "all" || st.counts[d] > 0)
    .map((d) => `${DECK_LABELS[d]} ${num(st.counts[d])}`);
  assert.deepEqual(chips, expected);
  assert.ok(chips.some((c) => c.startsWith("Everything ")), chips.join("|"));
  const scanLine = await page.locator("#scanLine").textContent();
  const at = new Date(st.last_scan * 1000).toLocaleTimeString("en-US",
    { hour: "2-digit", minute: "2-digit", timeZone: "UTC" });
  assert.equal(scanLine, `Last scan at ${at}. Brevanto rescans every hour; files that appear after your first scan land in New.`);

  assert.equal(await page.locator("#binPath").textContent(), ap(path.join(home, "Brevanto Bin")));
  assert.equal(await page.locator("#binPath").textContent(), state.bin);
  assert.equal(await page.locator("#binSize").textContent(), size(st.bin_bytes));
  assert.equal(await page.locator("#binCount").textContent(), "1 file");

  assert.equal(await page.locator("#heroTitle").textContent(), "Pick up where you left off");
  await page.getByText("Use Brevanto from anywhere, get a daily reminder on your phone and ✨ AI advice.").waitFor();
  assert.equal(await page.locator("#qrBox").textContent(),
    "Connect an account to get a code that works anywhere — or use “Same Wi-Fi only”.");
  assert.equal(await page.locator("#footer").textContent(),
    ["Brevanto", st.version, st.os, state.exe].filter(Boolean).join(" · "));

  // The form starts as the agent's settings.
  assert.deepEqual(await rootsShown(), state.settings.roots);
  assert.equal(await page.locator("#roots .root-path").first().textContent(),
    "~/" + state.settings.roots[0].slice(ap(home).length + 1).replaceAll("\\", "/"));
  assert.equal(await page.locator("#dailyTime").inputValue(), state.settings.daily_time);

  // Both fonts are the variable faces, served as fonts, and carry real weights.
  await page.evaluate(() => document.fonts.ready);
  const faces = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`));
  assert.ok(faces.some((f) => /Bricolage Grotesque"? 200 800$/.test(f)), faces.join("|"));
  assert.ok(faces.some((f) => /Inter"? 100 900$/.test(f)), faces.join("|"));
  assert.ok(fontAnswers.length >= 2, "both fonts were fetched");
  for (const [code, type] of fontAnswers) {
    assert.ok(code === 200 || code === 304, "font answer " + code);
    if (code === 200) assert.equal(type, "font/woff2");
  }
  assert.deepEqual(await lowContrast(page), []);
  await shots("main");
});

test("a link that cannot start reads as a sentence, is logged in full, and a reload drops it", async () => {
  const sentence = "Couldn't reach Brevanto's service. Check the internet connection and try again.";
  const pane = page.locator("#pane");
  await pane.getByRole("button", { name: "Create free account or log in" }).click();
  await toastText(sentence);
  await pane.locator(".error", { hasText: sentence }).waitFor();
  assert.equal(await pane.locator(".error").textContent(), sentence);
  // The toast sits in the bar's free space, never over a control.
  assert.deepEqual(await toastCovers(page), []);
  assert.deepEqual(await lowContrast(page), []);
  const log = fs.readFileSync(path.join(home, ".brevanto-data/brevanto.log"), "utf8");
  assert.match(log, /link: POST http:\/\/127\.0\.0\.1:9\/api\/v1\/device\/start: /);
  assert.deepEqual((await local("/local/state")).link, { status: "error", error: sentence });

  // The error belongs to that try: after a reload the pane offers a new one without it.
  await page.reload();
  await pane.getByRole("button", { name: "Create free account or log in" }).waitFor();
  await sleep(3500); // a refresh goes by
  assert.equal(await pane.locator(".error").count(), 0);
});

test("the deck chips carry the labels the agent gives", async () => {
  const probe = await desk.newPage();
  await probe.route("**/local/state", async (route) => {
    const state = await (await route.fetch()).json();
    state.status.desk_labels.all = "All of it";
    await route.fulfill({ json: state });
  });
  await probe.goto(`http://127.0.0.1:${port}/`);
  await probe.locator("#chips .chip", { hasText: "All of it " }).waitFor({ timeout: 5000 });
  await probe.close();
});

test("the scan line names each step of a running scan", async () => {
  // The agent's own state, with the scan's fields replaced: a real scan of the demo home is over
  // before a page could see its steps.
  const probe = await desk.newPage();
  let scan = {};
  await probe.route("**/local/state", async (route) => {
    const state = await (await route.fetch()).json();
    Object.assign(state.status, { scanning: true, scan_root: "Pictures", scan_files: 0,
      scan_hashed: 0, scan_hash_total: 0 }, scan);
    await route.fulfill({ json: state });
  });
  const cases = [
    // A second scan starts with the first one's last root still named.
    [{ scan_phase: "starting" }, "Starting the scan…", null],
    [{ scan_phase: "walking", scan_root: "Downloads", scan_files: 1234 }, "Scanning Downloads… 1,234 files so far", null],
    [{ scan_phase: "saving", scan_files: 4800 }, "Saving what the scan found… 4,800 files", null],
    [{ scan_phase: "duplicates", scan_files: 4800, scan_hashed: 1200, scan_hash_total: 4800 },
      "Looking for duplicates… 1,200 of 4,800", "25%"],
    [{ scan_phase: "duplicates", scan_hashed: 0, scan_hash_total: 0 }, "Looking for duplicates…", null],
  ];
  for (const [fields, line, share] of cases) {
    scan = fields;
    await probe.goto(`http://127.0.0.1:${port}/`);
    await probe.waitForFunction((t) => document.getElementById("scanLine").textContent === t, line,
      { timeout: 5000 }).catch(async () => {
      assert.fail(`${JSON.stringify(fields)}: the line reads ${await probe.locator("#scanLine").textContent()}`);
    });
    const bar = await probe.locator("#scanBar").evaluate((b) =>
      ({ hidden: b.hidden, share: b.classList.contains("share"), width: b.firstElementChild.style.width }));
    assert.deepEqual(bar, { hidden: false, share: share !== null, width: share ?? "" }, line);
    if (fields.scan_hash_total) {
      await probe.locator("#scanLine").scrollIntoViewIfNeeded();
      for (const scheme of ["light", "dark"]) {
        await probe.emulateMedia({ colorScheme: scheme });
        await sleep(400);
        await probe.screenshot({ path: path.join(shotDir, `desk-duplicates-${scheme}.png`) });
      }
    }
  }
  await probe.close();
});

test("the LAN tab offers each address; its code pairs a phone that then sorts", { skip: noLAN || false }, async () => {
  const lan = await local("/local/lan");
  assert.ok(Array.isArray(lan.addresses) && lan.addresses.length === 2, JSON.stringify(lan));

  await page.locator("#tabLan").click();
  await page.locator("#pane .addr").first().waitFor();
  const buttons = await page.locator("#pane .addr").allTextContents();
  assert.deepEqual(buttons, lan.addresses.map((a) => `${a.label} · ${new URL(a.url).host}`));
  await page.getByText("No account needed. Your phone must be on the same Wi-Fi as this computer (or on your Tailscale network).").waitFor();
  assert.equal(await page.locator("#pane").getAttribute("aria-labelledby"), "tabLan");
  await page.getByText("The code contains a secret link — treat it like a password. Make a new one to unpair old phones.").waitFor();
  assert.equal(await page.locator("#qrBox .qr-cap").textContent(), lan.addresses[0].label);

  const url = await shownCode();
  assert.equal(url, lan.addresses[0].url);
  const host = new URL(url).hostname;
  assert.notEqual(host, "127.0.0.1");
  await shots("lan");

  // The demo banner gives the same link for a person without a desktop browser.
  assert.ok(agentOut.includes(`open ${url} on it`), agentOut);

  // The other address's button shows its own code.
  await page.locator("#pane .addr").nth(1).click();
  assert.equal(await page.locator("#qrBox .qr-cap").textContent(), lan.addresses[1].label);
  assert.equal(await shownCode(), lan.addresses[1].url);
  await page.locator("#pane .addr").nth(0).click();

  const phoneCtx = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, hasTouch: true, isMobile: true,
  });
  const phone = await phoneCtx.newPage();
  await phone.goto(url);
  assert.equal(new URL(phone.url()).pathname, "/m");
  assert.equal(new URL(phone.url()).hostname, host);
  await phone.locator(".card.top .name").waitFor({ timeout: 10000 });
  assert.ok(await phone.locator(".card").count() > 0);

  // A new code: the old one stops working and the paired phone is sent back to pairing.
  await page.getByText("Make a new one").click();
  await toastText("New code made. Old phones need to scan again.");
  await page.waitForFunction((old) => {
    const i = document.querySelector("#qrBox img.qr");
    return i && i.src.startsWith("data:image/png;base64,") && i.src !== old;
  }, lan.addresses[0].qr);
  const fresh = await shownCode();
  assert.notEqual(fresh, url);
  assert.equal(new URL(fresh).host, new URL(url).host);
  assert.equal(fresh, (await local("/local/lan")).addresses[0].url);

  const again = await phone.goto(`http://${new URL(url).host}/m`);
  assert.equal(again.status(), 401);
  assert.equal(await phone.title(), "Pair your phone — Brevanto");
  await phone.getByText("Scan the QR code on your computer").waitFor();
  await phoneCtx.close();

  // Neither token, used or renewed, ever reaches the log.
  const log = fs.readFileSync(path.join(home, ".brevanto-data/brevanto.log"), "utf8");
  for (const link of [url, fresh]) {
    const token = new URL(link).searchParams.get("k");
    assert.equal(token.length, 32);
    assert.ok(!log.includes(token), "the log holds a pairing token");
  }

  // Back on the first tab, the QR box starts over.
  await page.locator("#tabCloud").click();
  await page.locator("#qrBox .qr-ph").waitFor();
});

test("a folder is checked as it is added; the list holds no duplicate or folder inside another", async () => {
  const before = (await local("/local/state")).settings.roots;
  assert.ok(before.includes(ap(path.join(home, "Documents"))), before.join("|"));
  fs.mkdirSync(path.join(home, "Documents/Work"), { recursive: true });
  const outside = ap(tmp); // exists, and holds the home folder rather than lying in it
  const input = page.locator("#rootInput");
  const error = page.locator("#rootsError");
  const note = page.locator("#rootsNote");
  const cases = [
    ["~/Nope", "error", "There is no folder at ~/Nope."],
    ["  " + outside + "  ", "error", outside + " isn't inside your home folder. Brevanto tidies only folders in it."],
    ["~/Documents/Work", "note", "~/Documents/Work is inside ~/Documents, so it was merged."],
    [ap(path.join(home, "Documents")) + typedSep, "note", "~/Documents is on the list twice, so it was kept once."],
    // A refusal after a merge: the note of the earlier add goes.
    ["~/Nope/", "error", "There is no folder at ~/Nope."],
  ];
  for (const [typed, kind, text] of cases) {
    await input.fill(typed);
    await page.locator("#addRoot").click();
    if (kind === "error") {
      await error.filter({ hasText: text }).waitFor();
      assert.equal(await error.textContent(), text, typed);
      assert.equal(await input.getAttribute("aria-invalid"), "true");
      assert.equal(await input.inputValue(), typed, "a refused folder stays in the field");
      assert.ok(await note.isHidden());
    } else {
      await note.filter({ hasText: text }).waitFor();
      assert.ok(await error.isHidden(), typed);
      assert.equal(await input.inputValue(), "");
    }
    assert.deepEqual(await rootsShown(), before, typed);
  }
  await page.locator("#settingsTitle").scrollIntoViewIfNeeded();

  // A folder whose link leads out of the home folder, as a Documents folder on a data disk does,
  // is the user's folder all the same.
  fs.mkdirSync(path.join(tmp, "data-disk/Archive"), { recursive: true });
  fs.symlinkSync(path.join(tmp, "data-disk/Archive"), path.join(home, "Archive"));
  await input.fill("~/Archive");
  await page.locator("#addRoot").click();
  await page.waitForFunction(() => document.getElementById("rootInput").value === "");
  assert.deepEqual(await rootsShown(), [...before, ap(path.join(home, "Archive"))]);
  const saved = await saveAndWait();
  assert.equal(saved.status, 200);
  assert.equal(await page.locator("#saveLine").textContent(), "Saved.");
  assert.deepEqual((await local("/local/state")).settings.roots, [...before, ap(path.join(home, "Archive"))]);

  // A folder that went away since it was added is refused on saving: the reason sits under the
  // folders and its row is marked, and nothing is saved.
  fs.rmSync(path.join(home, "Archive"));
  const { status } = await saveAndWait();
  assert.equal(status, 400);
  assert.equal(await error.textContent(), "There is no folder at ~/Archive.");
  assert.equal(await page.locator("#saveLine").textContent(),
    "Nothing was saved. Fix the setting marked in red, then save again.");
  assert.deepEqual(await page.locator("#roots li.bad .root-path").allTextContents(), ["~/Archive"]);
  assert.deepEqual(await lowContrast(page), []);
  await sleep(3500); // a refresh goes by and leaves the form alone
  assert.deepEqual(await rootsShown(), [...before, ap(path.join(home, "Archive"))]);
  await shots("settings-error");

  // A backslash of a Windows path is an escape in a CSS string.
  const archiveTitle = ap(path.join(home, "Archive")).replaceAll("\\", "\\\\");
  await page.locator(`#roots li:has(.root-path[title="${archiveTitle}"]) .remove`).click();
  assert.ok(await error.isHidden());
  assert.deepEqual(await rootsShown(), before);
  assert.equal((await saveAndWait()).status, 200);
  assert.deepEqual((await local("/local/state")).settings.roots, before);
});

test("a size out of range or a half-typed time says so beside its field, and nothing is sent", async () => {
  let posts = 0;
  const count = (r) => { if (r.url().endsWith("/local/settings")) posts++; };
  page.on("request", count);
  const large = page.locator("#largeMb");
  const line = page.locator("#saveLine");
  const cases = [
    ["5", "The “Large files” deck starts at 10 MB at the least."],
    ["0", "The “Large files” deck starts at 10 MB at the least."],
    ["12.5", "Enter the size in whole megabytes, such as 200."],
    ["2000000", "The “Large files” deck starts at 1,000,000 MB at the most."],
  ];
  for (const [typed, text] of cases) {
    await large.fill(typed);
    await page.locator("#saveBtn").click();
    await page.locator("#largeError", { hasText: text }).waitFor();
    assert.equal(await page.locator("#largeError").textContent(), text, typed);
    assert.equal(await large.getAttribute("aria-invalid"), "true");
    assert.equal(await line.textContent(), "Nothing was saved. Fix the setting marked in red, then save again.");
    assert.equal(await large.inputValue(), typed, "the number stays as typed");
  }
  await large.fill("300");
  await large.blur();
  await page.locator("#largeError").waitFor({ state: "hidden" });

  // Only the hours of the time typed in.
  await page.locator("#dailyTime").fill("");
  await page.locator("#dailyTime").click({ position: { x: 12, y: 20 } });
  await page.keyboard.type("07");
  assert.equal(await page.locator("#dailyTime").evaluate((e) => e.validity.badInput), true);
  await page.locator("#saveBtn").click();
  await page.locator("#timeError", { hasText: "Enter the whole time, hours and minutes, such as 19:00." }).waitFor();
  assert.equal(await page.locator("#dailyTime").getAttribute("aria-invalid"), "true");
  assert.equal(posts, 0);
  page.off("request", count);
  await page.locator("#dailyTime").fill("19:00");
  assert.equal((await saveAndWait()).status, 200);
  assert.equal(await page.locator("#largeMb").inputValue(), "300");
});

test("empty time and size fields send 19:00 and 200", async () => {
  await page.locator("#dailyTime").fill("");
  await page.locator("#largeMb").fill("");
  const { sent, status } = await saveAndWait();
  assert.equal(status, 200);
  assert.equal(sent.daily_time, "19:00");
  assert.equal(sent.large_mb, 200);
  assert.deepEqual(Object.keys(sent).sort(), ["ai_snippets", "autostart", "daily_nudge",
    "daily_time", "desktop_alert", "include_code", "large_mb", "roots"]);
  assert.equal(await page.locator("#saveLine").textContent(), "Saved.");
  // The form is filled again from the agent.
  await page.waitForFunction(() => document.getElementById("dailyTime").value === "19:00");
  assert.equal(await page.locator("#largeMb").inputValue(), "200");
});

test("adding a folder rescans it", async () => {
  const added = path.join(home, "Music stash");
  fs.mkdirSync(added);
  fs.writeFileSync(path.join(added, "mixtape.mp3"), Buffer.alloc(50000, 4));
  const before = await statusOf();

  await page.locator("#rootInput").fill("~/Music stash");
  await page.locator("#rootInput").press("Enter");
  const { status } = await saveAndWait();
  assert.equal(status, 200);
  assert.equal(await page.locator("#saveLine").textContent(), "Saved.");

  const after = await waitFor("the rescan", async () => {
    const st = await statusOf();
    return !st.scanning && st.last_scan >= before.last_scan && st.totals.pending === before.totals.pending + 1 && st;
  });
  assert.equal(after.counts.new, 1);
  // The refilled form shows the folder as the agent stored it, and the chips pick up the new file.
  await page.waitForFunction((p) =>
    [...document.querySelectorAll("#roots .root-path")].some((e) => e.title === p && e.textContent === "~/Music stash"), ap(added));
  await page.locator("#chips .chip", { hasText: "New 1" }).waitFor();
  await page.waitForFunction((n) => document.getElementById("cPending").textContent === n, num(after.totals.pending));
});

// The cloud half of linking lives in the agent and the cloud service; here the page's side of it
// is driven through answers the test gives in their place.
test("the cloud pane follows the link: waiting, linked with one code per visit, errors; no LAN", async () => {
  const onePixel = "data:image/png;base64," +
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";
  let fake = { link: { status: "idle" }, linked: false, relay: false, account: "", latest: "" };
  let pairs = 0;
  // Any code will do; a real one where the LAN gives one makes the screenshot look right.
  const qr = (await local("/local/lan")).addresses?.[0]?.qr || onePixel;
  let pairAnswer = () => ({ status: 200, json: { url: "https://cloud.example/p/abc", expires: 600, qr } });
  const cloud = await desk.newPage();
  cloud.on("pageerror", (e) => pageErrors.push(e.message));
  cloud.on("dialog", (d) => d.accept());
  await cloud.route("**/local/state", async (route) => {
    const res = await route.fetch();
    const st = await res.json();
    Object.assign(st, { link: fake.link, account: fake.account, latest: fake.latest });
    Object.assign(st.status, { linked: fake.linked, relay: fake.relay });
    await route.fulfill({ response: res, json: st });
  });
  await cloud.route("**/local/link", (route) => {
    fake.link = { status: "waiting", verify_url: "https://cloud.example/link", user_code: "WXYZ-1234" };
    return route.fulfill({ json: fake.link });
  });
  await cloud.route("**/local/pair", (route) => {
    pairs++;
    return route.fulfill(pairAnswer());
  });
  await cloud.route("**/local/unlink", (route) => {
    fake = { ...fake, linked: false, relay: false, account: "", link: { status: "error", error: "The code has expired. Start again." } };
    return route.fulfill({ json: { ok: true } });
  });
  const pane = cloud.locator("#pane");

  await cloud.goto(`http://127.0.0.1:${port}/`);
  await cloud.getByRole("button", { name: "Create free account or log in" }).click();
  await pane.getByText("Finish in your browser: log in or create a free account, then approve this computer. Code: WXYZ-1234").waitFor();
  assert.equal(await pane.locator("b").textContent(), "WXYZ-1234");
  assert.equal(await pane.getByText("Open the page again").getAttribute("href"), "https://cloud.example/link");

  // Approval shows up within one refresh, with a code; later refreshes keep that code.
  fake = { ...fake, linked: true, account: "sam@example.com", link: { status: "idle" }, latest: "1.10.0" };
  await pane.getByText("Linked to sam@example.com").waitFor({ timeout: 3500 });
  await cloud.locator("#qrBox .qr-cap", { hasText: "Valid for 10 minutes · one phone" }).waitFor();
  assert.equal(await cloud.locator("#pill").textContent(), "Connecting to relay…");
  assert.deepEqual(await lowContrast(cloud), []); // the waiting pill and the banner
  assert.equal(await cloud.locator("#banners").textContent(),
    "✨Brevanto 1.10.0 is available. Download it and open it — it replaces this version.Download");
  fake.relay = true;
  await cloud.locator("#pill", { hasText: "● Connected · sam@example.com" }).waitFor({ timeout: 3500 });
  assert.deepEqual(await lowContrast(cloud), []);
  await sleep(3200);
  assert.equal(pairs, 1, "one code for the visit, not one per refresh");
  await cloud.getByRole("button", { name: "New code" }).click();
  await waitFor("a second code", () => pairs === 2);
  await cloud.mouse.move(0, 400);
  await cloud.evaluate(() => window.scrollTo(0, 0));
  for (const scheme of ["light", "dark"]) {
    await cloud.emulateMedia({ colorScheme: scheme });
    await sleep(400);
    await cloud.screenshot({ path: path.join(shotDir, `desk-linked-${scheme}.png`) });
  }
  await cloud.emulateMedia({ colorScheme: "light" });

  // A failed code shows its error in the QR box.
  pairAnswer = () => ({ status: 502, json: { error: "device not authorised" } });
  await cloud.getByRole("button", { name: "New code" }).click();
  await cloud.locator("#qrBox .qr-ph", { hasText: "device not authorised" }).waitFor();

  // Disconnecting, then a link that failed: its message in coral under the pane's text.
  await cloud.getByRole("button", { name: "Disconnect account" }).click();
  await pane.locator(".error", { hasText: "The code has expired. Start again." }).waitFor();
  assert.deepEqual(await lowContrast(cloud), []);
  assert.equal(await cloud.locator("#qrBox").textContent(),
    "Connect an account to get a code that works anywhere — or use “Same Wi-Fi only”.");

  // A computer with no private or Tailscale address.
  await cloud.route("**/local/lan", (route) => route.fulfill({ json: { addresses: null } }));
  await cloud.locator("#tabLan").click();
  await pane.getByText("No network connection found.").waitFor();
  assert.equal(await cloud.locator("#qrBox").textContent(), "Connect this computer to Wi-Fi.");
  await cloud.close();
});

test("“Make a new one” asks first; dismissed it changes nothing, accepted it makes a new code", async () => {
  const qr = (await local("/local/lan")).addresses?.[0]?.qr || "";
  const lan = await desk.newPage();
  lan.on("pageerror", (e) => pageErrors.push(e.message));
  let answer = true;
  const questions = [];
  lan.on("dialog", (d) => {
    questions.push(d.message());
    return answer ? d.accept() : d.dismiss();
  });
  let resets = 0;
  await lan.route("**/local/lan", (route) => route.fulfill({
    json: { addresses: [{ label: "Same Wi-Fi", url: "http://192.168.77.2:4848/m?k=" + "a".repeat(32), qr }] },
  }));
  await lan.route("**/local/lan/reset", (route) => {
    resets++;
    return route.fulfill({ json: { ok: true } });
  });
  await lan.goto(`http://127.0.0.1:${port}/`);
  await lan.locator("#tabLan").click();
  const renew = lan.getByText("Make a new one");
  await renew.waitFor();
  const question = "Make a new code? Every paired phone will have to scan again.";

  answer = false;
  await renew.click();
  await waitFor("the question", () => questions.length === 1);
  await sleep(500);
  assert.equal(resets, 0);
  assert.equal(await lan.locator("#toast").evaluate((t) => t.classList.contains("show")), false);

  answer = true;
  await renew.click();
  await lan.waitForFunction(() => document.getElementById("toast").textContent === "New code made. Old phones need to scan again.");
  assert.equal(resets, 1);
  assert.deepEqual(questions, [question, question]);
  assert.deepEqual(await toastCovers(lan), []);
  await lan.close();
});

test("a stopped agent puts “not running” over the whole page, which lifts when it is back", async () => {
  await stopAgent(agent, port);
  assert.ok(agent.exitCode !== null || agent.signalCode !== null, "the agent stopped");
  // Meanwhile a folder inside another gets into its settings, as an older copy could leave them.
  const configFile = path.join(home, ".brevanto-data/config.json");
  const config = JSON.parse(fs.readFileSync(configFile, "utf8"));
  const roots = config.settings.roots;
  config.settings.roots = [...roots, ap(path.join(home, "Documents/Work"))];
  fs.writeFileSync(configFile, JSON.stringify(config));
  const down = page.locator("#down");
  // The page asks every 3 s; two rounds leave room for a loaded machine.
  await down.waitFor({ state: "visible", timeout: 7000 });
  assert.equal(await down.locator("h1").textContent(), "Brevanto isn't running.");
  assert.equal(await page.locator("#downLine").textContent(), underWine(exe)
    ? "Start it again from the Start menu." : "Start it again from your applications menu.");
  assert.equal(await page.locator("#pill").textContent(), "Not running");
  // What lies behind cannot be used while it is out of date.
  assert.equal(await page.locator("#page").evaluate((e) => e.inert), true);
  assert.deepEqual(await lowContrast(page), []);
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await sleep(400);
    await page.screenshot({ path: path.join(shotDir, `desk-not-running-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light" });

  startAgent();
  await waitFor("the agent back", async () => {
    try {
      return (await statusOf()).last_scan > 0;
    } catch {
      return false;
    }
  });
  await down.waitFor({ state: "hidden", timeout: 7000 });
  assert.equal(await page.locator("#page").evaluate((e) => e.inert), false);
  await page.locator("#pill", { hasText: "Local only" }).waitFor();

  // Saving folds the inner folder into the one that holds it, and says so.
  await page.reload();
  await page.waitForFunction((n) => document.querySelectorAll("#roots .root-path").length === n, roots.length + 1);
  assert.equal((await saveAndWait()).status, 200);
  await page.locator("#rootsNote", { hasText: "~/Documents/Work is inside ~/Documents, so it was merged." }).waitFor();
  assert.deepEqual((await local("/local/state")).settings.roots, roots);
  await page.waitForFunction((n) => document.querySelectorAll("#roots .root-path").length === n, roots.length);
});

test("Quit shows the quit card and ends the agent; another open dashboard then reads Not running", async () => {
  const other = await desk.newPage();
  await other.goto(`http://127.0.0.1:${port}/`);
  await other.locator("#pill", { hasText: "Local only" }).waitFor();

  const exited = new Promise((r) => agent.once("exit", (code) => r({ code, at: Date.now() })));
  await page.locator("#quitBtn").click(); // the confirmation is accepted
  await page.getByText("Brevanto has quit.").waitFor();
  // On Linux the way back in is the applications menu, on Windows the Start menu.
  await page.getByText(underWine(exe)
    ? "Open it again from Applications (Mac) or the Start menu (Windows)."
    : "Open it again from your applications menu.").waitFor();
  assert.deepEqual(asked.filter((q) => q.startsWith("Quit")),
    ["Quit Brevanto? Your phone can’t reach this computer until you open it again."]);
  assert.deepEqual(await lowContrast(page), []);
  await shots("quit");

  const { code, at } = await Promise.race([exited, sleep(10000).then(() => ({ code: "still running" }))]);
  assert.equal(code, 0);
  // The page asks every 3 s and a refused connection fails at once; two rounds leave room for a
  // loaded machine.
  await other.waitForFunction(() => document.getElementById("pill").textContent === "Not running",
    null, { timeout: 7000, polling: 50 });
  assert.ok(Date.now() - at <= 7000, `"Not running" after ${Date.now() - at} ms`);
  assert.ok(await other.locator("#down").isVisible());
  await other.close();
});

test("the page threw no error along the way", () => {
  assert.deepEqual(pageErrors, []);
});
