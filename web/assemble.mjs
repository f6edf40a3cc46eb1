// Lays out the page for serving: web/'s static files in OUT, and the built
// casefold package's browser files in OUT/casefold/, with OUT/casefold/index.js
// the package's "." entry (the page and its worker import that one path).
//
//   node web/assemble.mjs OUT PACKAGE_DIR
//
// PACKAGE_DIR is the built package's folder (the one holding its
// package.json). Only what a browser loads is copied: the files under the
// entry's folder with extension .js, .mjs or .wasm.
import { cpSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join, relative, resolve, extname, posix, sep } from "node:path";
import { fileURLToPath } from "node:url";

const PAGE_FILES = ["index.html", "style.css", "app.js", "fold-worker.js"];
const BROWSER_EXTENSIONS = new Set([".js", ".mjs", ".wasm"]);

function fail(message) {
  console.error(`assemble.mjs: ${message}`);
  process.exit(1);
}

// The file a browser or bundler gets for `import "casefold"`.
function browserEntry(pkg) {
  let target = pkg.exports ? (typeof pkg.exports === "string" ? pkg.exports : pkg.exports["."]) : pkg.module || pkg.main;
  for (const condition of ["browser", "import", "default"]) {
    if (target && typeof target === "object") target = target[condition] ?? target;
  }
  while (target && typeof target === "object") target = target.default ?? Object.values(target)[0];
  if (typeof target !== "string") fail("the package's package.json names no entry for \".\"");
  return target;
}

function copyBrowserFiles(from, to) {
  let copied = 0;
  for (const name of readdirSync(from)) {
    if (name === "node_modules") continue;
    const source = join(from, name);
    if (statSync(source).isDirectory()) {
      copied += copyBrowserFiles(source, join(to, name));
    } else if (BROWSER_EXTENSIONS.has(extname(name))) {
      mkdirSync(to, { recursive: true });
      cpSync(source, join(to, name));
      copied++;
    }
  }
  return copied;
}

const [out, packageDir] = process.argv.slice(2);
if (!out || !packageDir) fail("usage: node web/assemble.mjs OUT PACKAGE_DIR");
const web = dirname(fileURLToPath(import.meta.url));
const manifest = join(packageDir, "package.json");
if (!existsSync(manifest)) fail(`${manifest} does not exist: build the package first`);
const entry = browserEntry(JSON.parse(readFileSync(manifest, "utf8")));
const entryDir = dirname(resolve(packageDir, entry));
if (!existsSync(resolve(packageDir, entry))) fail(`the package's entry ${entry} does not exist: build the package first`);

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "casefold"), { recursive: true });
for (const name of PAGE_FILES) cpSync(join(web, name), join(out, name));
const target = join(out, "casefold", "dist");
if (copyBrowserFiles(entryDir, target) === 0) fail(`no browser files under ${entryDir}`);
const fromIndex = relative(join(out, "casefold"), join(target, relative(entryDir, resolve(packageDir, entry))));
writeFileSync(
  join(out, "casefold", "index.js"),
  `// The casefold package's browser entry, as the page imports it.\nexport * from "./${fromIndex.split(sep).join(posix.sep)}";\n`,
);
console.log(`assembled the page in ${out}`);
