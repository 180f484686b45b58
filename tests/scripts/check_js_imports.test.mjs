// scripts/check-js-imports.mjs on small trees of its own: a clean graph passes, a cycle (across
// the mounts too) and a missing module fail, each named.
//
// Usage: node check_js_imports.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../scripts/check-js-imports.mjs");

// Writes the files { "phone/app.js": "...", ... } into a new folder and runs the check on it.
function check(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "brevanto-imports-"));
  try {
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
      fs.writeFileSync(path.join(dir, name), text);
    }
    const r = spawnSync(process.execPath, [script, dir], { encoding: "utf8" });
    return { status: r.status, out: r.stdout + r.stderr };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test("one-way imports pass, comments and strings that look like imports aside", () => {
  const r = check({
    "phone/app.js": 'import { a } from "./a.js";\nimport "./side.js";\nexport { b } from "/shared/b.js";\n',
    "phone/a.js": '// import { app } from "./app.js";\nexport const a = "from \\"./app.js\\"";\n',
    "phone/side.js": "",
    "shared/b.js": "export const b = 1;\n",
    "desktop/desk.js": 'import {\n  b,\n} from "/shared/b.js?v=2";\n',
  });
  assert.equal(r.status, 0, r.out);
  assert.match(r.out, /5 modules, no cycles/);
});

test("a cycle fails with its path, also when it runs through another tree", () => {
  const r = check({
    "phone/app.js": 'import { a } from "./a.js";\n',
    "phone/a.js": 'import { b } from "/shared/b.js";\nexport const a = 1;\n',
    "shared/b.js": 'import { a } from "/assets/a.js";\nexport const b = 1;\n',
  });
  assert.equal(r.status, 1, r.out);
  assert.match(r.out, /import cycle: phone\/a\.js → shared\/b\.js → phone\/a\.js/);
});

test("a missing module or a name the server does not serve fails", () => {
  const r = check({
    "phone/app.js": 'import { a } from "./gone.js";\nimport x from "lodash";\n',
  });
  assert.equal(r.status, 1, r.out);
  assert.match(r.out, /phone\/app\.js: "\.\/gone\.js" does not exist/);
  assert.match(r.out, /phone\/app\.js: "lodash" is not a path the server serves/);
});
