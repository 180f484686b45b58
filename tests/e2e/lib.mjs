// What the browser tests share: starting and stopping the agent, a free port, bounded waits, files
// with an age, and a finger's drag.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const DAY = 86400 * 1000;

// A port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port: p } = srv.address();
      srv.close(() => resolve(p));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The agent under test is the Linux program, or Brevanto.exe, which runs under Wine in the prefix
// of tests/wine-env while the browser stays a Linux one.
export const underWine = (exe) => exe.toLowerCase().endsWith(".exe");
const wineEnv = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../wine-env");

// A path of this computer as the agent writes it: under Wine the Linux root is drive Z:.
export const agentPath = (exe, p) => (underWine(exe) ? "Z:" + p.replaceAll("/", "\\") : p);

// Starts the agent with `args` as child_process.spawn would start it.
export function spawnAgent(exe, args, options) {
  if (!underWine(exe)) return spawn(exe, args, options);
  const child = spawn(wineEnv, ["run", exe, ...args], options);
  child.underWine = true;
  return child;
}

// Ends an agent a test started, by its own process: SIGTERM, then SIGKILL after 5 s. Under Wine a
// signal ends the program at once, so it is first asked to quit as its dashboard does (no console
// event can reach it there), on `port`.
export async function stopAgent(agent, port) {
  if (!agent || agent.exitCode !== null) return;
  const exited = new Promise((r) => agent.once("exit", r));
  if (port && agent.underWine) {
    await fetch(`http://127.0.0.1:${port}/local/quit`, { method: "POST", headers: { "X-Brevanto": "1" } })
      .catch(() => {});
  } else {
    agent.kill("SIGTERM");
  }
  await Promise.race([exited, sleep(5000)]);
  if (agent.exitCode === null && agent.signalCode === null) {
    agent.kill("SIGKILL");
    await exited;
  }
}

// Polls `check` until it gives something truthy, which is returned; fails after `ms`.
export async function waitFor(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

// Writes `content` to home/rel and dates it `ageDays` back.
export function putFile(home, rel, content, ageDays) {
  const file = path.join(home, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
  const when = new Date(Date.now() - ageDays * DAY);
  fs.utimesSync(file, when, when);
}

// A touch drag from the middle of `box` (a bit above its centre), with the times of a real finger.
export async function touchDrag(cdp, box, dx, dy, { moves = 8, ms = 130 } = {}) {
  const x0 = box.x + box.width / 2;
  const y0 = box.y + box.height * 0.35;
  const t0 = Date.now() / 1000;
  const touch = (type, x, y, t) =>
    cdp.send("Input.dispatchTouchEvent", {
      type,
      touchPoints: type === "touchEnd" ? [] : [{ x, y, id: 1 }],
      timestamp: t0 + t / 1000,
    });
  await touch("touchStart", x0, y0, 0);
  for (let i = 1; i <= moves; i++) {
    await touch("touchMove", x0 + (dx * i) / moves, y0 + (dy * i) / moves, (ms * i) / moves);
  }
  await touch("touchEnd", 0, 0, ms + 5);
}

// GET base+pathname, or POST `body` as JSON with the header the agent asks of writes; the parsed
// answer, or an error naming the path and status.
export async function call(base, pathname, body) {
  const init = body === undefined ? {} : {
    method: "POST",
    headers: { "X-Brevanto": "1", "Content-Type": "application/json" },
    body: JSON.stringify(body),
  };
  const res = await fetch(base + pathname, init);
  const data = await res.json();
  if (!res.ok) throw new Error(`${pathname}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}

// The WCAG contrast of every piece of text a person can see on the page: for each element with
// text of its own, its colour against the background colours beneath it (its own and its
// ancestors', blended by their alpha and opacity, down to the first opaque one). Text that is
// hidden from people (aria-hidden, invisible, or a disabled control, which WCAG exempts) is left
// out. Answers [{ text, ratio, fg, bg, cls, large }], lowest ratio first; `large` is text that
// WCAG counts as large (24 px, or 18.66 px in bold), for which 3:1 is enough.
export function textContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    // `top` over `under` (an opaque colour), `top` weighed by its alpha times `opacity`.
    const over = (top, under, opacity = 1) => {
      const a = top[3] * opacity;
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
    };
    const lum = (c) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const hex = (c) => "#" + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
    const out = [];
    for (const node of document.body.querySelectorAll("*")) {
      const own = [...node.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent)
        .join("").trim();
      if (!own) continue;
      if (node.closest("[aria-hidden=true], [hidden], script, style")) continue;
      if (node.closest("button:disabled, input:disabled")) continue;
      const rect = node.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      const cs = getComputedStyle(node);
      if (cs.visibility === "hidden") continue;
      // The layers beneath the text, from the element outwards, each with the opacity it is
      // drawn with.
      const layers = [];
      let opacity = 1;
      for (let e = node; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        opacity *= Number(s.opacity);
        layers.push(parse(s.backgroundColor));
      }
      if (opacity < 0.05) continue;
      let bg = [255, 255, 255, 1];
      const firstOpaque = layers.findIndex((l) => l[3] >= 1);
      const stack = firstOpaque < 0 ? layers : layers.slice(0, firstOpaque + 1);
      for (let i = stack.length - 1; i >= 0; i--) bg = over(stack[i], bg);
      // Opacity fades the text and its own backgrounds into what lies under the element: the
      // page's own background is the best guess of that.
      const pageBg = parse(getComputedStyle(document.body).backgroundColor);
      const fg = over(over(parse(cs.color), bg), pageBg[3] ? pageBg : [255, 255, 255, 1], opacity);
      const shownBg = over(bg, pageBg[3] ? pageBg : [255, 255, 255, 1], opacity);
      const size = parseFloat(cs.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
      out.push({ text: own.slice(0, 40), ratio: Math.floor(ratio(fg, shownBg) * 100) / 100,
        fg: hex(fg), bg: hex(shownBg), cls: String(node.className || node.tagName), large });
    }
    return out.sort((a, b) => a.ratio - b.ratio);
  });
}
