// The dashboard of an agent that found its port taken tells the person that phones paired on the
// old port must scan the new code.
//
// Usage: node port_moved.test.mjs BREVANTO_EXE SCREENSHOT_DIR
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { call, freePort, stopAgent, waitFor } from "./lib.mjs";

const [exe, shotDir] = process.argv.slice(2);
if (!exe || !shotDir) {
  console.error("usage: node port_moved.test.mjs BREVANTO_EXE SCREENSHOT_DIR");
  process.exit(2);
}

let tmp, agent, holder, port, browser;
let banner = "";

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "brevanto-e2e-port-"));
  fs.mkdirSync(path.join(tmp, "home"));
  fs.mkdirSync(shotDir, { recursive: true });
  // Something else holds the port and answers no ping, as another account's agent would.
  port = await freePort();
  holder = net.createServer((socket) => socket.destroy());
  await new Promise((resolve) => holder.listen(port, "0.0.0.0", resolve));
  agent = spawn(exe, ["--demo", path.join(tmp, "home"), "--port", String(port)], {
    env: { ...process.env, BREVANTO_NO_BROWSER: "1", BREVANTO_CLOUD: "http://127.0.0.1:9" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  agent.stdout.setEncoding("utf8");
  agent.stdout.on("data", (text) => (banner += text));
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close().catch(() => {});
  await stopAgent(agent);
  holder?.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test("the dashboard says the port moved and what phones must do", async () => {
  // The port it moved to is the one its banner names: the next one up may be taken as well, by
  // whatever else runs on this machine.
  const served = await waitFor(
    "the agent's banner",
    async () => Number(/demo: http:\/\/127\.0\.0\.1:(\d+)/.exec(banner)?.[1] ?? 0),
    30000,
  );
  assert.ok(served > port, `served on ${served}, wanted ${port}`);
  const base = `http://127.0.0.1:${served}`;
  const state = await waitFor("the agent on its new port", async () => {
    try {
      return await call(base, "/local/state");
    } catch {
      return null;
    }
  });
  assert.equal(state.port_moved_from, port);
  const page = await browser.newPage({ viewport: { width: 1280, height: 700 } });
  await page.goto(base + "/");
  const notice = page.locator("#portMoved");
  await notice.waitFor({ state: "visible", timeout: 10000 });
  assert.equal(
    await page.locator("#portMovedText").innerText(),
    `Brevanto had to move to port ${served} because ${port} was taken. ` +
      "Phones paired before must scan the new code.",
  );
  await page.screenshot({ path: path.join(shotDir, "desk-port-moved.png") });
});
