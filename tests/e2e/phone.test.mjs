// The phone app in a real browser against the real agent.
//
// Usage: node phone.test.mjs BREVANTO_EXE SCREENSHOT_DIR
//
// One agent serves a prepared home folder on a free loopback port. The "phone" opens the app
// through 127.0.0.2, which is loopback traffic but not a local host name to the agent, so the
// phone must pair like one on the home network. The tests run in order and share that phone:
// each one sorts a few more cards of the same home.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import {
  agentPath, freePort, putFile, sleep, spawnAgent, stopAgent, textContrast, touchDrag, underWine,
  waitFor,
} from "./lib.mjs";

const [exe, shotDir] = process.argv.slice(2);
if (!exe || !shotDir) {
  console.error("usage: node phone.test.mjs BREVANTO_EXE SCREENSHOT_DIR");
  process.exit(2);
}

const TOKEN = "e2eTokenForThePhoneTestsXXXXXXX"; // 32 characters, like a generated one

let tmp, home, trash, agent, port, browser, phone, page, cdp;
// Errors of the page itself: the tests fail on them, not only print them.
const pageErrors = [];
const badAssets = [];

// ---- Fixture --------------------------------------------------------------------------------

// Draws real pictures in the browser, so the image cards have something to show.
async function drawPictures(ctx) {
  const p = await ctx.newPage();
  const pics = await p.evaluate(() => {
    const draw = (w, h, sky, sun, hills, type) => {
      const c = document.createElement("canvas");
      c.width = w;
      c.height = h;
      const g = c.getContext("2d");
      const grad = g.createLinearGradient(0, 0, 0, h);
      grad.addColorStop(0, sky[0]);
      grad.addColorStop(1, sky[1]);
      g.fillStyle = grad;
      g.fillRect(0, 0, w, h);
      g.fillStyle = sun;
      g.beginPath();
      g.arc(w * 0.72, h * 0.3, h * 0.1, 0, Math.PI * 2);
      g.fill();
      hills.forEach((color, i) => {
        g.fillStyle = color;
        g.beginPath();
        g.moveTo(0, h);
        for (let x = 0; x <= w; x += 10) {
          g.lineTo(x, h * (0.6 + i * 0.12) + Math.sin(x / (90 + i * 40) + i) * h * 0.06);
        }
        g.lineTo(w, h);
        g.fill();
      });
      return c.toDataURL(type, 0.9).split(",")[1];
    };
    const shot = () => {
      const c = document.createElement("canvas");
      c.width = 780;
      c.height = 1200;
      const g = c.getContext("2d");
      g.fillStyle = "#f3f1fa";
      g.fillRect(0, 0, 780, 1200);
      g.fillStyle = "#6c4cf5";
      g.fillRect(0, 0, 780, 140);
      g.fillStyle = "#ffffff";
      g.font = "bold 48px sans-serif";
      g.fillText("Boarding pass", 40, 92);
      g.fillStyle = "#161230";
      g.font = "36px sans-serif";
      ["Flight BV 482", "Gate 17", "Seat 23A", "Boarding 09:40"].forEach((t, i) =>
        g.fillText(t, 40, 240 + i * 90));
      for (let i = 0; i < 40; i++) g.fillRect(40 + i * 17, 700, i % 3 ? 6 : 11, 220);
      return c.toDataURL("image/png").split(",")[1];
    };
    return {
      sunset: draw(1200, 900, ["#ff9a5a", "#6c4cf5"], "#ffd86b", ["#3b2a7a", "#241a52"], "image/jpeg"),
      lake: draw(900, 1200, ["#8fd3ff", "#e9f6ff"], "#fff3b0", ["#2f8f6b", "#1c5e48"], "image/jpeg"),
      shot: shot(),
    };
  });
  await p.close();
  return Object.fromEntries(Object.entries(pics).map(([k, v]) => [k, Buffer.from(v, "base64")]));
}

const put = (rel, content, ageDays) => putFile(home, rel, content, ageDays);

function makeHome(pics) {
  put("Desktop/beach sunset.jpg", pics.sunset, 20);
  put("Downloads/mountain lake.jpg", pics.lake, 8);
  put("Desktop/Screenshot 2024-05-02 at 10.14.33.png", pics.shot, 10);
  put("Desktop/todo.txt", "call the bank\nrenew passport\nback up photos\n", 30);
  put("Desktop/notes from meeting.md", "# Notes\n\n- ship the beta\n- fix the login bug\n", 5);
  put("Desktop/packing list.txt", "passport\ncharger\nsunscreen\n", 12);
  put("Downloads/recipe.txt", "pancakes: flour, milk, eggs\n", 50);
  put("Downloads/report.pdf", Buffer.alloc(120000, 9), 13);
  put("Downloads/report (1).pdf", Buffer.alloc(120000, 9), 12);
  put("Videos/clip-2024-01-20.mp4", Buffer.alloc(260000, 5), 330);
  put("Downloads/setup-tool-4.2.1.exe", Buffer.alloc(240000, 7), 95);
  put("Downloads/holiday photos.zip", Buffer.alloc(180000, 3), 40);
  put("Downloads/invoice-2024-03.pdf", Buffer.alloc(48000, 1), 300);
  put("Downloads/data-export.csv", "date,amount\n2024-01-01,12\n2024-01-02,30\n", 3);
  put("Documents/lease-agreement.pdf", Buffer.alloc(64000, 2), 20);
  put("Pictures/2023/IMG_0412.jpg", pics.sunset, 500);
  put("Projects/todo-app/package.json", '{"name":"todo-app"}\n', 400);
  put("Projects/todo-app/src/index.js", "console.log('todo');\n", 400);
  put("Projects/todo-app/node_modules/left-pad/index.js", "module.exports = (s) => s;\n", 400);
  put("Downloads/old drafts/chapter-1.txt", Buffer.alloc(30000, 65), 70);
  put("Downloads/old drafts/chapter-2.txt", Buffer.alloc(9000, 66), 65);
  put("Downloads/old drafts/notes/ideas.txt", "a sequel?\n", 61);
}

// Where each file of the fixture lies now, by name: the tests find files after moves this way.
function findAll(root, name) {
  const hits = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.name === name) hits.push(path.relative(root, p));
      if (e.isDirectory() && !e.name.startsWith(".")) walk(p);
    }
  };
  if (fs.existsSync(root)) walk(root);
  return hits;
}

// The computer's own view, for checks: loopback with a local host name needs no pairing.
async function local(pathname) {
  const res = await fetch(`http://127.0.0.1:${port}${pathname}`);
  return res.json();
}

// ---- Driving the phone ----------------------------------------------------------------------

const phoneURL = (p) => `http://127.0.0.2:${port}${p}`;

async function topName() {
  return page.locator(".card.top .name").textContent({ timeout: 10000 });
}

async function topBox() {
  const box = await page.locator(".card.top").boundingBox();
  assert.ok(box, "a top card is drawn");
  return box;
}

// A touch drag from the middle of the top card in `moves` steps. The events carry the times of a
// finger that takes `ms` milliseconds for the whole drag, so speeds do not depend on how fast
// the browser takes them in.
async function drag(dx, dy, opts) {
  const box = await topBox();
  await touchDrag(cdp, box, dx, dy, opts);
}

async function untilTopChanges(before) {
  await page.waitForFunction(
    (name) => {
      const n = document.querySelector(".card.top .name");
      return !n || n.textContent !== name;
    },
    before,
    { timeout: 10000 },
  );
}

async function toastText(expected) {
  await page.waitForFunction(
    (t) => {
      const el = document.getElementById("toast");
      return el.classList.contains("show") && el.textContent.startsWith(t);
    },
    expected,
    { timeout: 10000 },
  );
}

async function chooseDeck(label) {
  await page.locator("#decks .chip", { hasText: label }).first().click();
  await page.waitForFunction(
    (l) => document.querySelector("#decks .chip.on")?.textContent.startsWith(l),
    label,
  );
  await page.locator(".card.top .name").waitFor({ timeout: 10000 });
}

// Puts cards off with "Later" until the top card satisfies `want`.
async function skipUntil(want, limit = 12) {
  for (let i = 0; i < limit; i++) {
    const ok = await page.locator(".card.top").evaluate(want);
    if (ok) return;
    const name = await topName();
    await page.locator("#aLater").click();
    await untilTopChanges(name);
  }
  throw new Error("no card of the wanted sort came up");
}

const statusOf = () => local("/api/status");

function startAgent() {
  agent = spawnAgent(exe, ["--demo", agentPath(exe, home), "--port", String(port)], {
    env: { ...process.env, BREVANTO_NO_BROWSER: "1", XDG_DATA_HOME: path.join(tmp, "xdg") },
    stdio: ["ignore", "ignore", "inherit"],
  });
}

// Every text the page shows now reads at 4.5:1 against its background (3:1 for large text), in
// the light and the dark colour scheme alike.
async function checkContrast(view) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    const texts = await textContrast(page);
    assert.ok(texts.length > 0, view + ": some text is measured");
    const poor = texts.filter((t) => t.ratio < (t.large ? 3 : 4.5));
    assert.deepEqual(poor, [], `${view}, ${scheme}: text below its contrast`);
  }
}

// The toast and the element `selector` do not overlap.
async function toastClearOf(selector) {
  const [t, other] = await page.evaluate((sel) =>
    [document.getElementById("toast"), document.querySelector(sel)].map((e) => {
      const r = e.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    }), selector);
  const apart = t.bottom <= other.top || other.bottom <= t.top ||
    t.right <= other.left || other.right <= t.left;
  assert.ok(apart, `the toast ${JSON.stringify(t)} covers ${selector} ${JSON.stringify(other)}`);
}

// What the app itself writes for a size, so figures of the server can be compared with the page.
const shownSize = (bytes) =>
  page.evaluate((n) => {
    const app = document.querySelector("script[type=module]").src;
    return import(app.replace("app.js", "util.js")).then((m) => m.fmtBytes(n));
  }, bytes);

// ---- Set-up ---------------------------------------------------------------------------------

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "brevanto-e2e-"));
  home = path.join(tmp, "home");
  // A demo's trash is the one under its home folder; the account's own (XDG_DATA_HOME, or under
  // Wine the Recycle Bin) stays untouched.
  trash = underWine(exe) ? path.join(home, "Recycle Bin") : path.join(home, ".local", "share", "Trash", "files");
  fs.mkdirSync(path.join(home, ".brevanto-data"), { recursive: true });
  fs.mkdirSync(shotDir, { recursive: true });
  // A known pairing token; the agent protects it when it next saves its configuration.
  fs.writeFileSync(path.join(home, ".brevanto-data", "config.json"),
    JSON.stringify({ lan_token: TOKEN }));

  // Playwright gives every launch a fresh, temporary profile of its own.
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
    ],
  });
  const scratch = await browser.newContext();
  makeHome(await drawPictures(scratch));
  await scratch.close();

  port = await freePort();
  startAgent();
  // The first scan must be over before the cards are counted.
  await waitFor("the agent's first scan", async () => {
    try {
      const st = await statusOf();
      return st.last_scan > 0 && !st.scanning && st.totals.pending > 0;
    } catch {
      return false;
    }
  });

  phone = await browser.newContext({
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    hasTouch: true,
    isMobile: true,
    reducedMotion: "reduce",
  });
  page = await phone.newPage();
  page.on("pageerror", (e) => {
    console.error("page error:", e.message);
    pageErrors.push(e.message);
  });
  page.on("response", (r) => {
    // A file the browser already holds is revalidated and answered 304.
    const { pathname } = new URL(r.url());
    const file = pathname.startsWith("/assets/") || pathname.startsWith("/shared/");
    if (file && r.status() !== 200 && r.status() !== 304) {
      badAssets.push(r.status() + " " + r.url());
    }
  });
  page.on("dialog", (d) => d.accept());
  cdp = await phone.newCDPSession(page);
});

after(async () => {
  await browser?.close().catch(() => {});
  await stopAgent(agent, port);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// ---- Tests ----------------------------------------------------------------------------------

test("a phone without the cookie gets the pairing page; the link pairs it", async () => {
  const res = await page.goto(phoneURL("/m"));
  assert.equal(res.status(), 401);
  assert.equal(await page.title(), "Pair your phone — Brevanto");
  await page.getByText("Scan the QR code on your computer").waitFor();

  await page.goto(phoneURL("/m?k=" + TOKEN));
  // The app is a set of modules, all fetched and linked before the page has loaded: one missing
  // file, or a name imported that its module does not export, stops the whole app.
  assert.deepEqual(badAssets, [], "every file of the app loads");
  assert.deepEqual(pageErrors, [], "the app's modules load and run");
  assert.equal(new URL(page.url()).pathname, "/m");
  assert.equal(new URL(page.url()).search, "", "the token leaves the address bar");
  const cookies = await phone.cookies(phoneURL("/"));
  assert.ok(cookies.some((c) => c.name === "brevanto_lan" && c.value === TOKEN && c.httpOnly));

  const st = await statusOf();
  await page.waitForFunction(() => !document.getElementById("sub").textContent.startsWith("Loading"));
  await page.locator(".card.top .name").waitFor();
  assert.equal(await page.locator("#sub").textContent(), `${st.totals.pending} to sort`);
  const chips = await page.locator("#decks .chip").allTextContents();
  assert.ok(chips.some((c) => c.startsWith("Everything")), chips.join("|"));
  assert.equal(await page.locator(".card").count(), 3, "three cards are drawn");
  await page.screenshot({ path: path.join(shotDir, "main.png") });
});

test("deck chips switch decks and the choice is remembered", async () => {
  // A duplicate's tag is coloured: it reads clearly all the same.
  await chooseDeck("Duplicates");
  await page.locator(".card.top .tag.t-dup").waitFor();
  await checkContrast("a duplicate's card");

  await chooseDeck("Screenshots");
  assert.equal(await page.locator(".card.top .tag").allTextContents().then((t) => t.includes("Screenshot")), true);
  assert.equal(await page.evaluate(() => localStorage.getItem("bv.deck")), '"screenshots"');

  await chooseDeck("Photos");
  await page.locator(".card.top img.thumb").waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector(".card.top img.thumb");
    return img.complete && img.naturalWidth > 1 && !document.querySelector(".card.top .spinner");
  });
  await page.screenshot({ path: path.join(shotDir, "photo-card.png") });
});

test("the viewer shows the full picture and the text of a card", async () => {
  // A tap on a photo card opens the full image.
  const box = await topBox();
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height * 0.3);
  await page.locator("#viewer").waitFor({ state: "visible" });
  await page.waitForFunction(() => {
    const img = document.getElementById("viewerImg");
    return img.src.includes("/api/full/") && img.complete && img.naturalWidth >= 900;
  });
  await page.locator("#viewerClose").click();
  await page.locator("#viewer").waitFor({ state: "hidden" });
  assert.equal(await page.locator("#viewerImg").getAttribute("src"), null);

  // A text card shows the start of its text, and the viewer shows it whole.
  await chooseDeck("Everything");
  await skipUntil((card) => card.querySelector(".excerpt") !== null);
  const name = await topName();
  const [where] = findAll(home, name);
  const firstLine = fs.readFileSync(path.join(home, where), "utf8").split("\n")[0];
  await page.locator(".card.top .excerpt").filter({ hasText: firstLine }).waitFor();
  const b = await topBox();
  await page.touchscreen.tap(b.x + b.width / 2, b.y + b.height * 0.3);
  await page.locator("#viewerText").filter({ hasText: firstLine }).waitFor();
  await page.keyboard.press("Escape");
  await page.locator("#viewer").waitFor({ state: "hidden" });
});

test("swipes: right keeps, left bins, a slow short drag snaps back, a fast short flick keeps", async () => {
  const kept0 = (await statusOf()).totals.kept;

  let name = await topName();
  await drag(100, 0, { moves: 10, ms: 600 }); // too short, and too slow for a flick
  await sleep(400);
  assert.equal(await topName(), name, "the card came back");
  const t = await page.locator(".card.top").evaluate((c) => c.style.transform);
  assert.equal(t, "", "and sits in its place");

  await drag(0, -100, { moves: 6, ms: 60 }); // up and fast, but not far enough to file
  await sleep(300);
  assert.equal(await topName(), name);

  await drag(160, 10);
  await untilTopChanges(name);
  await waitFor("the keep", async () => (await statusOf()).totals.kept === kept0 + 1);

  name = await topName();
  await drag(40, 0, { moves: 2, ms: 40 }); // a quick flick: 1 px per ms
  await untilTopChanges(name);
  await waitFor("the flick's keep", async () => (await statusOf()).totals.kept === kept0 + 2);

  name = await topName();
  const [where] = findAll(home, name).filter((p) => !p.startsWith("Brevanto Bin"));
  assert.ok(where, "the card's file is on disk: " + name);
  await drag(-170, 20);
  await toastText("Moved to the Bin · ");
  assert.equal(fs.existsSync(path.join(home, where)), false, "the file left its folder");
  assert.equal(findAll(path.join(home, "Brevanto Bin"), name).length, 1, "and lies in the Bin");
  assert.equal(await page.locator("#binBadge").textContent(), "1");
});

test("undo brings the card and the file back", async () => {
  const name = await topName();
  const [where] = findAll(home, name);
  await page.locator("#aBin").click();
  await untilTopChanges(name);
  await waitFor("the bin", () => !fs.existsSync(path.join(home, where)));

  await page.locator("#aUndo").click();
  await toastText("Undone");
  await page.waitForFunction((n) => document.querySelector(".card.top .name")?.textContent === n, name);
  assert.ok(fs.existsSync(path.join(home, where)), "the file is back at " + where);
});

test("swipe up files into the suggested folder", async () => {
  await skipUntil((card) => card.querySelector(".sugg.a-file") !== null);
  const name = await topName();
  const line = await page.locator(".card.top .sugg .line b").textContent();
  const dest = line.replace(/^File to /, "");
  await drag(8, -180);
  await toastText("Filed to " + dest);
  await waitFor("the file in " + dest, () => fs.existsSync(path.join(home, dest, name)));
  const recent = await page.evaluate(() => JSON.parse(localStorage.getItem("bv.dests")));
  assert.equal(recent[0], dest);
});

test("the folder picker files into a typed folder", async () => {
  await skipUntil((card) => card.querySelector(".sugg") !== null);
  const name = await topName();
  await page.locator(".card.top .sugg .line").click();
  await page.locator("#sheetTitle", { hasText: "File it where?" }).waitFor();
  const rows = await page.locator("#sheetBody .row .path").allTextContents();
  assert.equal(new Set(rows).size, rows.length, "no destination twice");
  assert.ok(rows.includes("~/Documents"), rows.join("|"));
  const recent = await page.evaluate(() => JSON.parse(localStorage.getItem("bv.dests")));
  assert.ok(rows.includes("~/" + recent[0]), "the destination used last is offered");
  await page.screenshot({ path: path.join(shotDir, "folder-picker.png") });

  // Spaces alone do nothing; "~/" is dropped from a typed folder.
  await page.locator("#sheetBody input").fill("   ");
  await page.locator("#sheetBody button", { hasText: "File here" }).click();
  assert.ok(await page.locator("#sheet").isVisible());
  await page.locator("#sheetBody input").fill("  ~/Documents/Taxes/2026 ");
  await page.locator("#sheetBody button", { hasText: "File here" }).click();
  await toastText("Filed to Documents/Taxes/2026");
  assert.equal(await page.locator("#sheet").isVisible(), false);
  await waitFor("the typed folder", () =>
    fs.existsSync(path.join(home, "Documents/Taxes/2026", name))).catch((e) => {
    throw new Error(e.message + ": " + name + " is at " + findAll(home, name).join(", "));
  });
});

test("the Bin sheet restores and empties into the trash, its counts following each restore", async () => {
  // Two more cards go to the Bin, next to the one binned earlier.
  const binned = [];
  for (let i = 0; i < 2; i++) {
    const name = await topName();
    binned.push(name);
    await page.locator("#aBin").click();
    await untilTopChanges(name);
  }
  await waitFor("three entries", async () => (await statusOf()).bin_count === 3);
  await page.waitForFunction(() => document.getElementById("binBadge").textContent === "3");

  await page.locator("#binBtn").click();
  await page.locator("#sheetTitle", { hasText: "Brevanto Bin" }).waitFor();
  await page.locator(".binrow").first().waitFor();
  assert.equal(await page.locator(".binrow").count(), 3);
  const intro = page.locator("#sheetBody p").first();
  const emptyBtn = page.locator("#sheetBody .btn.danger");
  let size = await shownSize((await local("/api/bin")).bytes);
  assert.equal(await intro.textContent(), `3 files · ${size}. Nothing is deleted until you empty ` +
    "the Bin — and even then it goes to your computer’s Trash.");
  assert.equal(await emptyBtn.textContent(), `Empty Bin to Trash (${size})`);
  await checkContrast("the Bin sheet");
  await page.screenshot({ path: path.join(shotDir, "bin-sheet.png") });

  // The newest entry is the last card binned; restoring puts it back where it was, and the
  // sheet's counts, sum and button follow at once.
  const restored = await page.locator(".binrow .nm").first().textContent();
  assert.equal(restored, binned[1]);
  await page.locator(".binrow .restore").first().click();
  await toastText("Restored to ~/");
  await toastClearOf("#sheetBody .btn.danger");
  assert.equal(await page.locator(".binrow").count(), 2);
  assert.equal(findAll(path.join(home, "Brevanto Bin"), restored).length, 0);
  assert.equal(findAll(home, restored).length, 1);
  size = await shownSize((await local("/api/bin")).bytes);
  assert.match(await intro.textContent(), new RegExp(`^2 files · ${size}\\. `));
  assert.equal(await emptyBtn.textContent(), `Empty Bin to Trash (${size})`);

  // The files go to the computer's Trash, which still holds them: nothing is "freed" yet.
  const asked = new Promise((r) => page.once("dialog", (d) => r(d.message())));
  await emptyBtn.click(); // the confirmation is accepted
  assert.equal(await asked, "Move 2 files to your computer’s Trash?");
  await toastText(`Moved 2 files (${size}) to your computer’s Trash.`);
  assert.equal(await page.locator("#sheet").isVisible(), false);
  let trashed = fs.readdirSync(trash);
  assert.equal(trashed.length, 2, trashed.join("|"));
  assert.ok(trashed.includes(binned[0]), trashed.join("|"));
  assert.ok(!fs.existsSync(path.join(tmp, "xdg", "Trash")), "the account's own trash was used");
  await page.waitForFunction(() => document.getElementById("binBadge").hidden);

  await page.locator("#binBtn").click();
  await page.getByText("The Bin is empty. Files you swipe left land here first.").waitFor();
  await page.locator("#sheet .sheet-backdrop").click({ position: { x: 20, y: 20 } });
  await page.locator("#sheet").waitFor({ state: "hidden" });

  // One file is one file.
  const one = await topName();
  await page.locator("#aBin").click();
  await untilTopChanges(one);
  await waitFor("one entry", async () => (await statusOf()).bin_count === 1);
  await page.locator("#binBtn").click();
  await page.locator(".binrow").first().waitFor();
  size = await shownSize((await local("/api/bin")).bytes);
  assert.match(await intro.textContent(), new RegExp(`^1 file · ${size}\\. `));
  const askedOne = new Promise((r) => page.once("dialog", (d) => r(d.message())));
  await emptyBtn.click();
  assert.equal(await askedOne, "Move 1 file to your computer’s Trash?");
  await toastText(`Moved 1 file (${size}) to your computer’s Trash.`);
  trashed = fs.readdirSync(trash);
  assert.ok(trashed.includes(one), trashed.join("|"));
});

test("a folder card shows what it holds when tapped; its icon is a folder's, not a project's", async () => {
  await chooseDeck("Folders");
  await skipUntil((card) => card.querySelector(".name").textContent === "old drafts");
  assert.equal(await page.locator(".card.top .glyph-folder").count(), 1);
  assert.equal(await page.locator(".card.top .glyph-project").count(), 0);
  const b = await topBox();
  await page.touchscreen.tap(b.x + b.width / 2, b.y + b.height * 0.3);
  await page.locator("#sheetTitle", { hasText: "old drafts" }).waitFor();
  await page.locator("#sheetBody .entry").first().waitFor();
  const names = await page.locator("#sheetBody .entry .nm").allTextContents();
  // The largest first (a folder with what it holds), then the file changed last of the rest.
  assert.deepEqual(names, ["chapter-1.txt", "chapter-2.txt", "notes", "notes/ideas.txt"]);
  const sizes = await page.locator("#sheetBody .entry .entry-size").allTextContents();
  assert.equal(sizes[0], "29 KB");
  assert.match(await page.locator("#sheetBody p").first().textContent(), /^4 items inside · /);
  assert.equal(await page.locator("#sheetBody .entry .sm").first().textContent(), "61 days ago");
  await checkContrast("a look inside a folder");
  await page.screenshot({ path: path.join(shotDir, "folder-contents.png") });
  await page.keyboard.press("Escape");
  await page.locator("#sheet").waitFor({ state: "hidden" });

  // A code project keeps its brackets, and its ages read like every other age.
  await chooseDeck("Code");
  await skipUntil((card) => card.querySelector(".glyph-project") !== null);
  const facts = await page.locator(".card.top .fact b").allTextContents();
  assert.ok(facts.some((f) => /^\d+ days ago$/.test(f)), facts.join("|"));
  await chooseDeck("Everything");
});

test("small things: later says so, toasts stay clear, back cards are opaque, the menu reads well", async () => {
  const meta = await page.locator('meta[name="viewport"]').getAttribute("content");
  assert.doesNotMatch(meta, /user-scalable\s*=\s*(no|0)|maximum-scale\s*=\s*1(\.0*)?(,|$)/,
    "pinch zoom stays possible");

  await skipUntil((card) => card.querySelector(".sugg") !== null);
  const name = await topName();
  await page.locator("#aLater").click();
  await toastText("Later: back in 3 days.");
  await untilTopChanges(name);
  await page.locator(".card.top .sugg").waitFor();
  await toastClearOf(".card.top .sugg");
  await toastClearOf(".actions");
  await checkContrast("the cards with a toast");

  // Mid-drag, the cards behind the top one are opaque: none shows the next one's text through.
  const box = await topBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height * 0.35;
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y, id: 1 }] });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x: x + 60, y, id: 1 }] });
  const opacities = await page.locator(".card.back, .card.back2").evaluateAll((cards) =>
    cards.map((c) => getComputedStyle(c).opacity));
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  assert.ok(opacities.length > 0, "cards lie behind the top one");
  assert.deepEqual(opacities, opacities.map(() => "1"));

  await page.locator("#menuBtn").click();
  await page.locator("#sheetTitle", { hasText: "Brevanto" }).waitFor();
  assert.equal(await page.locator("#sheetBody .gestures").textContent(),
    "Swipe right to keep · Swipe left to bin · Swipe up to file · Tap to look closer · " +
      "Tap the suggestion to pick a folder");
  const pressed = () => page.locator("#sheetBody .rows .row").evaluateAll((rows) =>
    rows.map((r) => r.textContent + "=" + r.getAttribute("aria-pressed")));
  assert.deepEqual(await pressed(), ["Smart (new & messy first)=true", "Newest first=false",
    "Oldest first=false", "Largest first=false"]);
  await checkContrast("the menu");
  await page.locator("#sheetBody .row", { hasText: "Largest first" }).click();
  await page.locator("#menuBtn").click();
  assert.deepEqual(await pressed(), ["Smart (new & messy first)=false", "Newest first=false",
    "Oldest first=false", "Largest first=true"]);
  await page.locator("#sheetBody .row", { hasText: "Smart" }).click();
  await page.locator(".card.top .name").waitFor();
});

test("when Brevanto stops on the computer, the phone says so, and comes back with it", async () => {
  await stopAgent(agent, port);
  assert.ok(agent.exitCode !== null || agent.signalCode !== null, "the agent stopped");
  await page.locator("#aUndo").click();
  await page.locator("#offline").waitFor({ state: "visible" });
  assert.equal(await page.locator("#offline h2").textContent(),
    "Brevanto isn't running on your computer.");
  await toastText("Brevanto isn't running on your computer.");
  assert.equal(await page.getByText("Check your connection").count(), 0);
  await checkContrast("the screen of a stopped computer");
  await page.screenshot({ path: path.join(shotDir, "not-running.png") });

  startAgent();
  await page.locator("#offline").waitFor({ state: "hidden", timeout: 20000 });
  await page.locator("#sub", { hasText: "to sort" }).waitFor();
});

test("during the first scan an empty deck says the scan is still looking; the first cards follow", async () => {
  // The agent's answers, as they read while a first scan walks: nothing stored yet, no baseline.
  const probe = await phone.newPage();
  probe.on("pageerror", (e) => pageErrors.push(e.message));
  let first = true;
  await probe.route("**/api/status", async (route) => {
    const st = await (await route.fetch()).json();
    if (first) Object.assign(st, { scanning: true, scan_phase: "walking", scan_files: 1234, baseline: 0 });
    await route.fulfill({ json: st });
  });
  await probe.route("**/api/queue?*", (route) =>
    first ? route.fulfill({ json: { items: [] } }) : route.continue());
  await probe.goto(phoneURL("/m?deck=all"));
  await probe.locator("#empty h2", { hasText: "Still looking…" }).waitFor({ timeout: 10000 });
  assert.equal(await probe.locator("#empty p").textContent(),
    "Brevanto is still looking through your folders. Cards appear here as they’re found.");
  assert.match(await probe.locator("#sub").textContent(), /^Scanning… 1,234 · /);
  await probe.screenshot({ path: path.join(shotDir, "first-scan.png") });

  // The walk is stored: the page's next look at the status brings the cards without a touch.
  first = false;
  await probe.locator(".card.top .name").waitFor({ timeout: 10000 });
  assert.equal(await probe.locator("#empty").isHidden(), true);
  await probe.close();
});

test("the chips carry the agent's labels; a deck in the link is taken only when the agent has it", async () => {
  const probe = await phone.newPage();
  probe.on("pageerror", (e) => pageErrors.push(e.message));
  await probe.route("**/api/status", async (route) => {
    const st = await (await route.fetch()).json();
    st.deck_labels.screenshots = "Screen grabs";
    await route.fulfill({ json: st });
  });
  const current = () => probe.locator("#decks .chip.on").textContent();

  await probe.goto(phoneURL("/m?deck=screenshots"));
  await probe.locator("#decks .chip.on", { hasText: "Screen grabs " }).waitFor({ timeout: 10000 });
  assert.equal(new URL(probe.url()).search, "", "a known deck leaves the address");
  assert.equal(await probe.evaluate(() => localStorage.getItem("bv.deck")), '"screenshots"');

  await probe.goto(phoneURL("/m?deck=music"));
  await probe.locator("#decks .chip.on").waitFor({ timeout: 10000 });
  assert.match(await current(), /^Screen grabs /, "an unknown deck changes nothing");
  assert.equal(new URL(probe.url()).search, "?deck=music");
  await probe.close();
});

test("the page threw no error along the way", () => {
  assert.deepEqual(pageErrors, []);
});
