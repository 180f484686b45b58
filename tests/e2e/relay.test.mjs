// The phone app in cloud mode, in a real browser: the page comes from the cloud service double
// (build/tests/fake-cloud), so every API call crosses the relay to the real agent and back.
//
// Usage: node relay.test.mjs BREVANTO_EXE FAKE_CLOUD_EXE SCREENSHOT_DIR
//
// The agent runs with a home folder of its own and BREVANTO_CLOUD pointing at the double; it is
// linked through the double's device flow, after which its relay connects. The double serves the
// page and its files (fetched once from the agent), answers hello in cloud mode and forwards the
// rest. The tests run in order on one phone: sorting with checks on disk and undo, the menu of
// cloud mode, then the computer going away (the offline screen) and coming back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";
import {
  agentPath, call, freePort, putFile, sleep, spawnAgent, stopAgent as stopAgentOnPort, touchDrag,
  waitFor,
} from "./lib.mjs";

const [exe, fakeCloudExe, shotDir] = process.argv.slice(2);
if (!exe || !fakeCloudExe || !shotDir) {
  console.error("usage: node relay.test.mjs BREVANTO_EXE FAKE_CLOUD_EXE SCREENSHOT_DIR");
  process.exit(2);
}

const ACCOUNT = "robin@example.com";

let tmp, home, cloud, cloudURL, agent, agentErr = "", port, browser, phone, page, cdp;
const pageErrors = [];

// ---- Helpers --------------------------------------------------------------------------------

// The computer's own view of the agent, and the double's controls.
const local = (pathname, body) => call(`http://127.0.0.1:${port}`, pathname, body);
const control = (what, body) => call(cloudURL, "/_test/" + what, body);
const requests = () => control("requests");
const relayUp = async () => (await control("relay")).connected;

const put = (rel, content, ageDays) => putFile(home, rel, content, ageDays);

// Where a file of the fixture lies now, relative to the home folder.
function whereIs(name) {
  const hits = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.name === name) hits.push(path.relative(home, p));
      if (e.isDirectory() && !e.name.startsWith(".")) walk(p);
    }
  };
  walk(home);
  return hits;
}

// The agent, with the same home and data folder every time it starts.
async function startAgent() {
  agentErr = "";
  agent = spawnAgent(exe, ["--demo", agentPath(exe, home), "--port", String(port)], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(tmp, "xdg-data"),
      XDG_CONFIG_HOME: path.join(tmp, "xdg-config"),
      BREVANTO_NO_BROWSER: "1",
      BREVANTO_CLOUD: cloudURL,
      TZ: "UTC",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  agent.stderr.on("data", (d) => { agentErr += d; });
  await waitFor("the agent to answer", async () => {
    try {
      const st = await local("/api/status");
      return st.last_scan > 0 && !st.scanning;
    } catch {
      return false;
    }
  });
}

// Under Wine a signal ends the program at once, so there it quits as its dashboard asks it to.
async function stopAgent() {
  const gone = new Promise((r) => agent.once("exit", (code, signal) => r({ code, signal })));
  if (agent.underWine) {
    await local("/local/quit", {});
  } else {
    process.kill(agent.pid, "SIGTERM");
  }
  return Promise.race([gone, sleep(10000).then(() => null)]);
}

// A touch drag from the middle of the phone's top card, with the times of a real finger.
async function drag(dx, dy, opts) {
  const box = await page.locator(".card.top").boundingBox();
  assert.ok(box, "a top card is drawn");
  await touchDrag(cdp, box, dx, dy, opts);
}

const topName = () => page.locator(".card.top .name").textContent({ timeout: 10000 });

async function untilTopChanges(name) {
  await page.waitForFunction((n) => {
    const el = document.querySelector(".card.top .name");
    return !el || el.textContent !== n;
  }, name, { timeout: 10000 });
}

async function toastSays(text) {
  await page.waitForFunction((t) => {
    const el = document.getElementById("toast");
    return el.classList.contains("show") && el.textContent === t;
  }, text, { timeout: 10000 });
}

// The decisions the double forwarded, as the phone sent them.
async function decisions() {
  return (await requests()).filter((r) => r.path === "/api/decide").map((r) => r.body);
}

// ---- Set-up ---------------------------------------------------------------------------------

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "brevanto-relay-"));
  home = path.join(tmp, "home");
  fs.mkdirSync(shotDir, { recursive: true });

  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
    ],
  });
  // A real photo, drawn in the browser, so a thumbnail crosses the relay as JPEG bytes.
  const scratch = await browser.newPage();
  const photo = await scratch.evaluate(() => {
    const c = document.createElement("canvas");
    c.width = 900;
    c.height = 1200;
    const g = c.getContext("2d");
    const sky = g.createLinearGradient(0, 0, 0, 1200);
    sky.addColorStop(0, "#8fd3ff");
    sky.addColorStop(1, "#e9f6ff");
    g.fillStyle = sky;
    g.fillRect(0, 0, 900, 1200);
    g.fillStyle = "#fff3b0";
    g.beginPath();
    g.arc(620, 330, 110, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = "#2f8f6b";
    g.beginPath();
    g.moveTo(0, 1200);
    for (let x = 0; x <= 900; x += 10) g.lineTo(x, 820 + Math.sin(x / 120) * 70);
    g.lineTo(900, 1200);
    g.fill();
    return c.toDataURL("image/jpeg", 0.9).split(",")[1];
  });
  await scratch.close();

  // The newest file in Downloads comes first: the photo is the phone's top card.
  put("Downloads/mountain lake.jpg", Buffer.from(photo, "base64"), 1);
  put("Downloads/receipt-coffee-machine.pdf", Buffer.alloc(90000, 6), 3);
  put("Downloads/setup-tool-4.2.1.exe", Buffer.alloc(240000, 7), 95);
  put("Desktop/packing list.txt", "passport\ncharger\nsunscreen\n", 12);
  put("Desktop/old notes.txt", "call the bank\nrenew passport\n", 40);
  put("Downloads/data-export.csv", "date,amount\n2024-01-01,12\n", 30);

  // The double, on a free port it reports on its first line; it stops when this test's end
  // closes its input.
  cloud = spawnAgent(fakeCloudExe, [], { stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: cloud.stdout });
    lines.once("line", resolve);
    cloud.once("exit", (code) => reject(new Error("fake-cloud exited with " + code)));
  });
  ({ url: cloudURL } = JSON.parse(first));
  assert.match(cloudURL, /^http:\/\/127\.0\.0\.1:\d+$/);

  port = await freePort();
  await startAgent();
  await control("agent", { url: `http://127.0.0.1:${port}` });

  // Linked as a person would from the dashboard; approving kicks the relay, which connects.
  await local("/local/link", {});
  await control("approve", { email: ACCOUNT });
  await waitFor("the agent to link", async () => (await local("/api/status")).linked === true);
  await waitFor("the relay to connect", relayUp);

  phone = await browser.newContext({
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    hasTouch: true,
    isMobile: true,
    locale: "en-US",
    timezoneId: "UTC",
    reducedMotion: "reduce",
  });
  page = await phone.newPage();
  page.on("pageerror", (e) => {
    console.error("phone error:", e.message);
    pageErrors.push(e.message);
  });
  cdp = await phone.newCDPSession(page);
});

after(async () => {
  await browser?.close().catch(() => {});
  await stopAgentOnPort(agent, port);
  for (const child of [agent, cloud]) {
    if (!child || child.exitCode !== null || child.signalCode !== null) continue;
    child.kill("SIGTERM");
    await Promise.race([new Promise((r) => child.once("exit", r)), sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// ---- Sorting through the relay --------------------------------------------------------------

test("the page from the service's origin shows the computer's cards, with a thumbnail", async () => {
  await page.goto(cloudURL + "/m");
  assert.equal(await topName(), "mountain lake.jpg");
  await page.waitForFunction(() => {
    const img = document.querySelector(".card.top img");
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 10000 });
  const status = await local("/api/status");
  assert.equal(await page.locator("#device").textContent(), status.device);
  assert.match(await page.locator("#sub").textContent(), /^6 to sort/);

  // Nothing came from the agent directly: the page, its files and its calls all went to the
  // double, which answered hello itself and forwarded the rest.
  const seen = await requests();
  const paths = seen.map((r) => r.path);
  for (const p of ["/m", "/assets/app.js", "/api/hello", "/api/status", "/api/queue"]) {
    assert.ok(paths.includes(p), p + " went to the service: " + JSON.stringify(paths));
  }
  assert.ok(paths.some((p) => p.startsWith("/api/thumb/")), "the thumbnail crossed the relay");
  const hello = await page.evaluate(() => fetch("api/hello").then((r) => r.json()));
  assert.equal(hello.mode, "cloud");
  assert.match(hello.push_key, /^[A-Za-z0-9_-]{87}$/);
  await page.screenshot({ path: path.join(shotDir, "relay-phone-cards.png") });
});

test("keep, bin and file cross the relay and move the files on disk; undo brings one back", async () => {
  // Keep: the photo stays where it is.
  const kept = await topName();
  await drag(200, 0);
  await untilTopChanges(kept);
  await waitFor("the keep to be forwarded", async () =>
    (await decisions()).some((d) => d.action === "keep"));
  assert.deepEqual(whereIs(kept), [path.join("Downloads", kept)]);

  // Bin: the file moves into the Bin folder.
  const binned = await topName();
  const from = whereIs(binned)[0];
  await drag(-200, 0);
  await page.waitForFunction(() => {
    const el = document.getElementById("toast");
    return el.classList.contains("show") && el.textContent.startsWith("Moved to the Bin · ");
  }, null, { timeout: 10000 });
  const [inBin] = whereIs(binned);
  assert.ok(inBin.startsWith("Brevanto Bin" + path.sep), binned + " is in the Bin: " + inBin);
  await waitFor("the Bin badge", async () => (await page.locator("#binBadge").textContent()) === "1");

  // File through the folder picker, to a folder typed in.
  const filed = await topName();
  const filedFrom = whereIs(filed)[0];
  await page.locator(".card.top .sugg").click({ position: { x: 12, y: 12 } });
  await page.locator("#sheetTitle", { hasText: "File it where?" }).waitFor();
  await page.locator("#sheetBody input.field").fill("~/Documents/Taxes");
  await page.getByRole("button", { name: "File here" }).click();
  await toastSays("Filed to Documents/Taxes");
  assert.deepEqual(whereIs(filed), [path.join("Documents", "Taxes", filed)]);

  // Undo puts the filed one back on disk and on top of the stack.
  await page.locator("#aUndo").click();
  await toastSays("Undone");
  assert.deepEqual(whereIs(filed), [filedFrom]);
  assert.equal(await topName(), filed);
  assert.deepEqual((await decisions()).map((d) => d.action), ["keep", "bin", "file"]);
  assert.ok(from !== inBin);
  const st = await local("/api/status");
  assert.equal(st.bin_count, 1);
});

test("the menu in cloud mode: the daily reminder switch and the relay footer", async () => {
  // The last toast gone first, so the pictures show the sheet alone.
  await page.waitForFunction(() => !document.getElementById("toast").classList.contains("show"));
  await page.locator("#menuBtn").click();
  await page.locator("#sheetTitle", { hasText: "Brevanto" }).waitFor();
  const body = page.locator("#sheetBody");
  await body.locator(".caption", { hasText: "Daily reminder" }).waitFor();
  await body.getByText("Notify me when new files arrive").waitFor();
  await body.getByText("Once a day, at the time set on your computer").waitFor();
  const version = (await local("/api/status")).version;
  assert.equal(await body.locator(".footer-note").textContent(),
    `Brevanto ${version} · connected through brevanto relay`);
  // AI counts as available in cloud mode.
  await body.getByText("Uses your daily AI allowance").waitFor();
  await page.screenshot({ path: path.join(shotDir, "relay-phone-menu.png") });
  await body.locator(".footer-note").scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shotDir, "relay-phone-menu-footer.png") });

  // Turning the reminder on, with notifications allowed: the page registers the worker the
  // service serves and asks the browser's push service for a subscription. Headless chromium
  // refuses every subscription ("Registration failed - permission denied", though the push
  // permission reads granted), and there is no push service to reach offline anyway; then the
  // switch must flip back with the message. Where a subscription is made, the service holds it.
  await phone.grantPermissions(["notifications"], { origin: cloudURL });
  const sw = body.getByRole("switch");
  const push = sw.nth(await sw.count() - 1);
  await push.check({ force: true }).catch(() => {});
  await page.waitForFunction(() => {
    const el = document.getElementById("toast");
    return el.classList.contains("show") && el.textContent !== "Undone";
  }, null, { timeout: 15000 });
  const said = await page.locator("#toast").textContent();
  const subs = await control("subscriptions");
  console.error("push switch: " + said + "; subscriptions held: " + subs.length);
  if (said === "Daily reminder on") {
    assert.equal(subs.length, 1);
    assert.ok(await push.isChecked());
  } else {
    assert.equal(subs.length, 0);
    assert.equal(await push.isChecked(), false, "the switch flipped back after: " + said);
    assert.ok(await push.isEnabled(), "the switch can be tried again");
  }
  assert.ok((await requests()).some((r) => r.path === "/sw.js"), "the worker came from the service");
  await page.locator("#sheet [data-close]").click({ position: { x: 10, y: 10 } });
  await page.locator("#sheet").waitFor({ state: "hidden" });
});

// ---- The computer goes away and comes back --------------------------------------------------

test("with the agent stopped, a swipe shows the offline screen and the card stays", async () => {
  const ended = await stopAgent();
  assert.deepEqual(ended, { code: 0, signal: null }, "the agent stopped within 10 s of SIGTERM");
  await waitFor("the relay to see the agent go", async () => !(await relayUp()));

  const name = await topName();
  await drag(200, 0);
  const offline = page.locator("#offline");
  await offline.waitFor({ state: "visible", timeout: 10000 });
  await offline.getByText("Your computer is offline").waitFor();
  await offline.getByRole("button", { name: "Try again" }).waitFor();
  await page.waitForFunction((n) =>
    document.querySelector(".card.top .name")?.textContent === n, name, { timeout: 5000 });
  await page.screenshot({ path: path.join(shotDir, "relay-phone-offline.png") });

  // A fresh load while the computer is away: the service still has the page, and says offline.
  await page.reload();
  await offline.waitFor({ state: "visible", timeout: 10000 });
  assert.equal(await page.locator(".card").count(), 0);
  await page.screenshot({ path: path.join(shotDir, "relay-phone-offline-reload.png") });

  // "Try again" starts up once: hello (which the service answers from what it knows) and the
  // failing status, then only the screen's own polling, up to its next poll.
  const count = async (p) => (await requests()).filter((r) => r.path === p).length;
  const hellos = await count("/api/hello");
  const statuses = await count("/api/status");
  await offline.getByRole("button", { name: "Try again" }).click();
  await waitFor("the retry's status and the next poll", async () =>
    (await count("/api/status")) >= statuses + 2);
  assert.equal(await count("/api/hello"), hellos + 1);
  assert.ok(await offline.isVisible());
});

test("with the agent started again, the offline screen goes within seconds and cards come back", async () => {
  const sessions = (await control("relay")).sessions;
  await startAgent();
  await waitFor("the relay to reconnect", relayUp);
  const back = Date.now();
  await page.locator("#offline").waitFor({ state: "hidden", timeout: 10000 });
  // The screen polls every 5 s.
  const took = Date.now() - back;
  console.error(`the offline screen went ${took} ms after the relay reconnected`);
  assert.ok(took < 7000, "the offline screen went " + took + " ms later");
  await page.locator(".card.top .name").waitFor({ timeout: 10000 });
  assert.equal((await control("relay")).sessions, sessions + 1);
  assert.ok(await page.locator(".card").count() > 0);

  // One line per session in the agent's log, and none for the session its shutdown ended.
  const log = fs.readFileSync(path.join(home, ".brevanto-data", "brevanto.log"), "utf8");
  const relayLines = log.split(/\r?\n/).filter((l) => l.includes(" relay: "))
    .map((l) => l.slice(l.indexOf("relay: ")));
  assert.deepEqual(relayLines, ["relay: connected", "relay: connected"]);
});

test("the page threw no error along the way", () => {
  assert.deepEqual(pageErrors, [], agentErr);
});
