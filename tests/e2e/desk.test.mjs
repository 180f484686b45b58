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
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { freePort, sleep, waitFor } from "./lib.mjs";

const [exe, shotDir] = process.argv.slice(2);
if (!exe || !shotDir) {
  console.error("usage: node desk.test.mjs BREVANTO_EXE SCREENSHOT_DIR");
  process.exit(2);
}
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const noLAN = process.env.BREVANTO_E2E_NO_LAN || "";

const DECK_LABELS = {
  new: "New", all: "Everything", screenshots: "Screenshots", photos: "Photos",
  documents: "Documents", downloads: "Downloads", desktop: "Desktop",
  installers: "Installers & zips", media: "Videos & audio", code: "Code projects",
  large: "Large files", duplicates: "Duplicates", folders: "Folders",
};

let tmp, home, agent, agentOut = "", port, browser, desk, page;
const pageErrors = [];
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

const rootsShown = () => page.locator("#roots .root-path").evaluateAll((els) => els.map((e) => e.title));

// ---- Set-up ---------------------------------------------------------------------------------

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "brevanto-desk-"));
  home = path.join(tmp, "home");
  fs.mkdirSync(shotDir, { recursive: true });
  execFileSync(path.join(repo, "scripts/demo-home"), [home], { stdio: "ignore" });

  port = await freePort();
  agent = spawn(exe, ["--demo", home, "--port", String(port)], {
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
  page.on("dialog", (d) => d.accept());
});

after(async () => {
  await browser?.close().catch(() => {});
  if (agent && agent.exitCode === null) {
    agent.kill("SIGTERM");
    await Promise.race([new Promise((r) => agent.once("exit", r)), sleep(5000)]);
    if (agent.exitCode === null) agent.kill("SIGKILL");
  }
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

  assert.equal(await page.locator("#binPath").textContent(), path.join(home, "Brevanto Bin"));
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
    "~/" + path.relative(home, state.settings.roots[0]));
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
  await shots("main");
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

test("saving a folder outside home shows the agent's message and keeps the list", async () => {
  const before = (await local("/local/state")).settings.roots;
  const outside = tmp; // exists, and holds the home folder rather than lying in it
  await page.locator("#rootInput").fill("  " + outside + "  ");
  await page.locator("#addRoot").click();
  assert.deepEqual(await rootsShown(), [...before, outside]);

  const { status } = await saveAndWait();
  assert.equal(status, 400);
  assert.equal(await page.locator("#saveLine").textContent(),
    outside + " isn't inside your home folder. Brevanto tidies only folders in it.");
  await sleep(3500); // a refresh goes by and leaves the form alone
  assert.deepEqual(await rootsShown(), [...before, outside]);
  assert.deepEqual((await local("/local/state")).settings.roots, before);
  await shots("settings-error");

  await page.locator(`#roots li:has(.root-path[title="${outside}"]) .remove`).click();
  assert.deepEqual(await rootsShown(), before);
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
    [...document.querySelectorAll("#roots .root-path")].some((e) => e.title === p && e.textContent === "~/Music stash"), added);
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
  assert.equal(await cloud.locator("#banners").textContent(),
    "✨Brevanto 1.10.0 is available. Download it and open it — it replaces this version.Download");
  fake.relay = true;
  await cloud.locator("#pill", { hasText: "● Connected · sam@example.com" }).waitFor({ timeout: 3500 });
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
  assert.equal(await pane.locator(".error").evaluate((e) => getComputedStyle(e).color), "rgb(229, 72, 58)");
  assert.equal(await cloud.locator("#qrBox").textContent(),
    "Connect an account to get a code that works anywhere — or use “Same Wi-Fi only”.");

  // A computer with no private or Tailscale address.
  await cloud.route("**/local/lan", (route) => route.fulfill({ json: { addresses: null } }));
  await cloud.locator("#tabLan").click();
  await pane.getByText("No network connection found.").waitFor();
  assert.equal(await cloud.locator("#qrBox").textContent(), "Connect this computer to Wi-Fi.");
  await cloud.close();
});

test("Quit shows the quit card and ends the agent; another open dashboard then reads Not running", async () => {
  const other = await desk.newPage();
  await other.goto(`http://127.0.0.1:${port}/`);
  await other.locator("#pill", { hasText: "Local only" }).waitFor();

  const exited = new Promise((r) => agent.once("exit", (code) => r({ code, at: Date.now() })));
  await page.locator("#quitBtn").click(); // the confirmation is accepted
  await page.getByText("Brevanto has quit.").waitFor();
  await page.getByText("Open it again from Applications (Mac) or the Start menu (Windows).").waitFor();
  await shots("quit");

  const { code, at } = await Promise.race([exited, sleep(10000).then(() => ({ code: "still running" }))]);
  assert.equal(code, 0);
  // The page asks every 3 s; a refused connection fails at once. The margin covers this test's
  // own polling.
  await other.waitForFunction(() => document.getElementById("pill").textContent === "Not running",
    null, { timeout: 3300, polling: 50 });
  assert.ok(Date.now() - at <= 3300, `"Not running" after ${Date.now() - at} ms`);
  await other.screenshot({ path: path.join(shotDir, "desk-not-running-light.png") });
  await other.close();
});

test("the page threw no error along the way", () => {
  assert.deepEqual(pageErrors, []);
});
