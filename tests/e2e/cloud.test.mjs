// The account link and AI advice in a real browser, through the real agent and the cloud service
// double (build/tests/fake-cloud), with nothing faked inside the page.
//
// Usage: node cloud.test.mjs BREVANTO_EXE FAKE_CLOUD_EXE SCREENSHOT_DIR
//
// The double listens on a free loopback port and is driven through its "/_test/" controls: it
// approves or denies a link request, and says what the AI answers. The agent runs with a home
// folder of its own and BREVANTO_CLOUD pointing at the double. The tests run in order: the
// dashboard links, shows a pairing code, unlinks and meets a denied request; then the phone page,
// from this computer so without pairing, asks the AI about a card and files it by that advice.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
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
  console.error("usage: node cloud.test.mjs BREVANTO_EXE FAKE_CLOUD_EXE SCREENSHOT_DIR");
  process.exit(2);
}

const ACCOUNT = "robin@example.com";
const ADVICE = {
  action: "file",
  dest: "Documents/Receipts",
  reason: "A receipt you may need for your tax return.",
  confidence: 0.92,
  source: "model",
};
const REFRESH_MS = 3000;

let tmp, home, cloud, cloudURL, agent, agentErr = "", port, browser;
let desk, dash, phone, page, cdp;
const pageErrors = [];

// ---- Helpers --------------------------------------------------------------------------------

// The computer's own view of the agent, and the double's controls.
const local = (pathname, body) => call(`http://127.0.0.1:${port}`, pathname, body);
const control = (what, body) =>
  call(cloudURL, "/_test/" + what, what === "requests" ? undefined : body ?? {});
const requestsTo = async (p) => (await control("requests")).filter((r) => r.path === p);
const linkState = async () => (await local("/local/state")).link;

const put = (rel, content, ageDays) => putFile(home, rel, content, ageDays);

// The text of the QR code on the dashboard, read from the pixels on screen.
async function shownCode() {
  await dash.waitForFunction(() => {
    const i = document.querySelector("#qrBox img.qr");
    return i && i.complete && i.naturalWidth > 0;
  });
  const file = path.join(tmp, "qr.png");
  await dash.locator("#qrBox").screenshot({ path: file });
  return execFileSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8" }).trim();
}

async function deskShots(name) {
  await dash.mouse.move(0, 400);
  await dash.evaluate(() => window.scrollTo(0, 0));
  for (const scheme of ["light", "dark"]) {
    await dash.emulateMedia({ colorScheme: scheme });
    await sleep(400); // the buttons' colour transitions end
    await dash.screenshot({ path: path.join(shotDir, `cloud-desk-${name}-${scheme}.png`) });
  }
  await dash.emulateMedia({ colorScheme: "light" });
}

// A touch drag from the middle of the phone's top card, with the times of a real finger.
async function drag(dx, dy, opts) {
  const box = await page.locator(".card.top").boundingBox();
  assert.ok(box, "a top card is drawn");
  await touchDrag(cdp, box, dx, dy, opts);
}

// ---- Set-up ---------------------------------------------------------------------------------

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "brevanto-cloud-"));
  home = path.join(tmp, "home");
  fs.mkdirSync(shotDir, { recursive: true });
  // The newest file in Downloads or on the Desktop comes first: the receipt is the phone's top card.
  put("Downloads/receipt-coffee-machine.pdf", Buffer.alloc(90000, 6), 3);
  put("Downloads/setup-tool-4.2.1.exe", Buffer.alloc(240000, 7), 95);
  put("Desktop/packing list.txt", "passport\ncharger\nsunscreen\n", 12);

  // The double, on a free port it reports on its first line. Its input stays open for as long as
  // this test runs: when the test ends, however it ends, the double sees the end and stops.
  cloud = spawnAgent(fakeCloudExe, [], { stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: cloud.stdout });
    lines.once("line", resolve);
    cloud.once("exit", (code) => reject(new Error("fake-cloud exited with " + code)));
  });
  ({ url: cloudURL } = JSON.parse(first));
  assert.match(cloudURL, /^http:\/\/127\.0\.0\.1:\d+$/);

  port = await freePort();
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
  await waitFor("the agent's first scan", async () => {
    try {
      const st = await local("/api/status");
      return st.last_scan > 0 && !st.scanning && st.totals.pending === 3;
    } catch {
      return false;
    }
  }).catch((e) => {
    // What the agent said is the likeliest clue to why it never got going.
    throw new Error(e.message + "\nagent's log:\n" + agentErr);
  });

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
  dash = await desk.newPage();
  dash.on("pageerror", (e) => {
    console.error("dashboard error:", e.message);
    pageErrors.push(e.message);
  });
});

after(async () => {
  await browser?.close().catch(() => {});
  await stopAgentOnPort(agent, port);
  for (const child of [agent, cloud]) {
    if (!child || child.exitCode !== null) continue;
    child.kill("SIGTERM");
    await Promise.race([new Promise((r) => child.once("exit", r)), sleep(5000)]);
    if (child.exitCode === null) child.kill("SIGKILL");
  }
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// ---- The dashboard --------------------------------------------------------------------------

test("linking from the dashboard: the waiting pane, then the linked pane with a code that works anywhere", async () => {
  const pane = dash.locator("#pane");
  await dash.goto(`http://127.0.0.1:${port}/`);
  await dash.locator("#pill", { hasText: "Local only" }).waitFor();
  await pane.getByText("Use Brevanto from anywhere, get a daily reminder on your phone and ✨ AI advice. Needs a free account; your files stay on this computer.").waitFor();

  await pane.getByRole("button", { name: "Create free account or log in" }).click();
  const start = await waitFor("the link start", () => requestsTo("/api/v1/device/start").then((r) => r[0]));
  assert.equal(start.body.os, (await local("/api/status")).os);
  await pane.getByText("Finish in your browser: log in or create a free account, then approve this computer. Code:").waitFor();
  const { user_code: code, verify_url: verify } = await linkState();
  assert.match(code, /^WXYZ-/);
  assert.equal(await pane.locator("b").textContent(), code);
  assert.equal(await pane.getByText("Open the page again").getAttribute("href"), verify);
  assert.equal(verify, cloudURL + "/link");
  assert.ok(await pane.locator(".progress").isVisible(), "the waiting pane shows its progress bar");
  await deskShots("waiting");

  // The person approves on the service's page; the agent's next poll takes the token, and the
  // dashboard's next refresh shows it.
  await control("approve", { email: ACCOUNT });
  await waitFor("the agent to link", async () => (await linkState()).status === "linked");
  const linkedAt = Date.now();
  await pane.getByText("Linked to " + ACCOUNT).waitFor({ timeout: REFRESH_MS + 500 });
  assert.ok(Date.now() - linkedAt <= REFRESH_MS + 500);
  assert.equal(await pane.locator("b").first().textContent(), ACCOUNT);
  await pane.getByText("Scan the code — it works on Wi-Fi or mobile data, wherever you are.").waitFor();
  assert.deepEqual(await pane.locator(".steps li").allTextContents(), [
    "1Open your phone’s camera and point it at the code.",
    "2Tap the link, then Share → Add to Home Screen so Brevanto opens like an app.",
    "3Turn on the daily reminder in the app’s menu.",
  ]);

  // The QR box holds the service's pairing link, asked for with the new device token.
  await dash.locator("#qrBox .qr-cap", { hasText: "Valid for 10 minutes · one phone" }).waitFor();
  const pairs = await requestsTo("/api/v1/device/pair");
  assert.equal(pairs.length, 1);
  assert.match(pairs[0].headers.Authorization || pairs[0].headers.authorization, /^Bearer token-\d+$/);
  assert.equal(await shownCode(), cloudURL + "/p/pair-code-1");
  await deskShots("linked");
});

test("Disconnect account returns the dashboard to the idle pane and tells the service", async () => {
  const pane = dash.locator("#pane");
  const asked = [];
  const onDialog = (d) => {
    asked.push(d.message());
    d.accept();
  };
  dash.on("dialog", onDialog);
  await pane.getByRole("button", { name: "Disconnect account" }).click();
  await pane.getByRole("button", { name: "Create free account or log in" }).waitFor();
  dash.off("dialog", onDialog);
  assert.deepEqual(asked, [`Disconnect this computer from ${ACCOUNT}? Phones paired through the relay stop working.`]);

  await pane.getByText("Use Brevanto from anywhere, get a daily reminder on your phone and ✨ AI advice.").waitFor();
  assert.equal(await pane.locator(".error").count(), 0);
  assert.equal(await dash.locator("#qrBox").textContent(),
    "Connect an account to get a code that works anywhere — or use “Same Wi-Fi only”.");
  await dash.locator("#pill", { hasText: "Local only" }).waitFor();
  assert.equal((await requestsTo("/api/v1/device/unlink")).length, 1);
  const st = await local("/local/state");
  assert.deepEqual(st.link, { status: "idle" });
  assert.equal(st.account, "");
  assert.equal(st.status.linked, false);
});

test("a denied link request shows its message in coral, and the button to start again", async () => {
  const pane = dash.locator("#pane");
  await pane.getByRole("button", { name: "Create free account or log in" }).click();
  await pane.getByText("Finish in your browser").waitFor();
  await control("deny");
  const message = "The link request was denied. Try again.";
  await pane.locator(".error", { hasText: message }).waitFor({ timeout: 10000 });
  assert.equal(await pane.locator(".error").textContent(), message);
  // The error colour of the page's text, which is the coral of the palette darkened for
  // contrast on the light background.
  assert.equal(await pane.locator(".error").evaluate((e) => getComputedStyle(e).color), "rgb(187, 51, 36)");
  assert.ok(await pane.getByRole("button", { name: "Create free account or log in" }).isEnabled());
  assert.equal((await local("/api/status")).linked, false);
  await deskShots("denied");

  // Trying again while the service is down fails at once: the pane trades the old message for
  // the new one, though the link stays in its error state throughout.
  await control("script", {
    path: "/api/v1/device/start", status: 503, body: { error: "The service is down for maintenance." },
  });
  try {
    await pane.getByRole("button", { name: "Create free account or log in" }).click();
    const down = "Brevanto's service said: The service is down for maintenance.";
    await dash.waitForFunction((t) => {
      const el = document.getElementById("toast");
      return el.classList.contains("show") && el.textContent === t;
    }, down, { timeout: 10000 });
    assert.deepEqual(await linkState(), { status: "error", error: down });
    await pane.locator(".error", { hasText: down }).waitFor({ timeout: REFRESH_MS + 500 });
    assert.ok(await pane.getByRole("button", { name: "Create free account or log in" }).isEnabled());
  } finally {
    await control("unscript", { path: "/api/v1/device/start" });
  }
});

// ---- The phone page -------------------------------------------------------------------------

test("the phone asks the AI about a card and files it into the AI's folder", async () => {
  // Linked again, through the agent's own route; the AI answers with a folder.
  await control("advice", ADVICE);
  await local("/local/link", {});
  await control("approve", { email: ACCOUNT });
  await waitFor("the agent to link", async () => (await local("/api/status")).linked === true);

  phone = await browser.newContext({
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    hasTouch: true,
    isMobile: true,
    reducedMotion: "reduce",
  });
  page = await phone.newPage();
  page.on("pageerror", (e) => {
    console.error("phone error:", e.message);
    pageErrors.push(e.message);
  });
  cdp = await phone.newCDPSession(page);
  await page.goto(`http://127.0.0.1:${port}/m`);
  const name = await page.locator(".card.top .name").textContent({ timeout: 10000 });
  assert.equal(name, "receipt-coffee-machine.pdf");
  const where = path.join("Downloads", name);

  const sugg = page.locator(".card.top .sugg");
  assert.equal(await sugg.locator(".cap span").first().textContent(), "Suggestion");
  await sugg.getByRole("button", { name: "✨ Ask AI" }).click();
  await sugg.locator(".cap", { hasText: "✨ AI suggests" }).waitFor({ timeout: 10000 });
  assert.equal(await sugg.locator(".line").textContent(), `File to ${ADVICE.dest}. ${ADVICE.reason}`);
  assert.equal(await sugg.locator(".ask").count(), 0, "no second ask once the AI has answered");
  assert.ok(await sugg.evaluate((e) => e.classList.contains("a-file")));
  await page.screenshot({ path: path.join(shotDir, "cloud-phone-ai.png") });

  // The service was asked about this card, with the device token.
  const [asked] = await requestsTo("/api/v1/ai/suggest");
  assert.equal(asked.body.name, name);
  assert.equal(asked.body.os, (await local("/api/status")).os);
  assert.match(asked.headers.Authorization || asked.headers.authorization, /^Bearer token-\d+$/);

  // Swiping up gives no folder of its own: the card goes where the AI said.
  await drag(8, -180);
  await page.waitForFunction((t) => {
    const el = document.getElementById("toast");
    return el.classList.contains("show") && el.textContent === t;
  }, "Filed to " + ADVICE.dest, { timeout: 10000 });
  await waitFor("the file in the AI's folder", () => fs.existsSync(path.join(home, ADVICE.dest, name)));
  assert.equal(fs.existsSync(path.join(home, where)), false, "the file left " + where);
  assert.equal((await local("/api/status")).totals.filed, 1);
});

test("a file decision sent without a folder uses the stored AI suggestion", async () => {
  // The agent's own rule, without the phone choosing the folder: ask for advice on the next card,
  // then decide "file" with an empty destination.
  const { items } = await local("/api/queue?deck=all&n=5");
  const item = items.find((i) => !i.ai);
  assert.ok(item, JSON.stringify(items));
  const { ai } = await local("/api/ai/" + item.id, {});
  assert.equal(ai.dest, ADVICE.dest);
  const [where] = fs.readdirSync(home, { recursive: true }).filter((p) => path.basename(p) === item.name);
  assert.deepEqual(await local("/api/decide", { id: item.id, action: "file", dest: "" }), { ok: true });
  assert.ok(fs.existsSync(path.join(home, ADVICE.dest, item.name)), item.name + " is in the AI's folder");
  assert.equal(fs.existsSync(path.join(home, where)), false);
});

test("the pages threw no error along the way", () => {
  assert.deepEqual(pageErrors, []);
});
