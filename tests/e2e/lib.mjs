// What the browser tests share: a free port, bounded waits, files with an age, and a finger's drag.
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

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
