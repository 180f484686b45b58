#!/usr/bin/env node
// Fails when the front ends' modules import one another in a cycle, or import a module that is
// not there. A cycle works only as long as no module of it calls into another while it loads, a
// promise nothing keeps; the phone app's hooks.js is the way for a call to run against the order.
//
//   node scripts/check-js-imports.mjs [UI_DIR]     (default: src/ui)
//
// Imports name modules as the server mounts them: "./x.js" beside the importer, "/assets/x.js"
// for the phone tree, "/desk/x.js" for the desktop tree, "/shared/x.js" for the shared tree.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(process.argv[2] ?? path.join(here, "..", "src", "ui"));
const mounts = { "/assets/": "phone", "/desk/": "desktop", "/shared/": "shared" };

// The modules each module imports statically ("import ... from", "export ... from", "import '...'").
function importsOf(file) {
  const text = fs
    .readFileSync(file, "utf8")
    .replace(/\/\*[\s\S]*?\*\//g, "")
    .replace(/^\s*\/\/.*$/gm, "");
  const names = [];
  const statement = /^\s*(?:import\s*|(?:import|export)\s[^;"'`()=]*?\bfrom\s*)["']([^"']+)["']/gm;
  // The server answers a name with a query as the name alone.
  for (let m; (m = statement.exec(text)); ) names.push(m[1].replace(/\?.*$/, ""));
  return names;
}

function resolve(from, name) {
  if (name.startsWith("./") || name.startsWith("../")) return path.resolve(path.dirname(from), name);
  for (const [prefix, tree] of Object.entries(mounts)) {
    if (name.startsWith(prefix)) return path.join(ui, tree, name.slice(prefix.length));
  }
  return null;
}

const show = (file) => path.relative(ui, file);
const problems = [];
const graph = new Map();
for (const tree of Object.values(mounts)) {
  const dir = path.join(ui, tree);
  if (!fs.existsSync(dir)) continue;
  for (const name of fs.readdirSync(dir).sort()) {
    if (!name.endsWith(".js")) continue;
    const file = path.join(dir, name);
    const deps = [];
    for (const imported of importsOf(file)) {
      const target = resolve(file, imported);
      if (target === null) {
        problems.push(`${show(file)}: "${imported}" is not a path the server serves`);
      } else if (!fs.existsSync(target)) {
        problems.push(`${show(file)}: "${imported}" does not exist`);
      } else {
        deps.push(target);
      }
    }
    graph.set(file, deps);
  }
}

// Depth first; a module met again while it is still on the path closes a cycle.
const done = new Set();
const onPath = [];
function visit(file) {
  if (done.has(file)) return;
  const at = onPath.indexOf(file);
  if (at >= 0) {
    problems.push("import cycle: " + [...onPath.slice(at), file].map(show).join(" → "));
    return;
  }
  onPath.push(file);
  for (const dep of graph.get(file) ?? []) visit(dep);
  onPath.pop();
  done.add(file);
}
for (const file of graph.keys()) visit(file);

if (problems.length > 0) {
  for (const p of problems) console.error("check-js-imports: " + p);
  process.exit(1);
}
console.log(`check-js-imports: ${graph.size} modules, no cycles`);
