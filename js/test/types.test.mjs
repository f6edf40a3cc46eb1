// The package's TypeScript types under tsc --strict, with TypeScript and
// Node.js's types from js/test/types/package-lock.json: a Node.js program
// with no DOM library and a page's program with it both compile, and each
// call in type_errors.ts marked "// error" is refused, and nothing else.
// They are installed into CASEFOLD_JS_TYPES_WORK (the build's js/types);
// without npm or the registry, the test is skipped, except under CI.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { before, test } from "node:test";

import { packageDir } from "./package_dir.mjs";

const here = join(dirname(fileURLToPath(import.meta.url)), "types");
const work = resolve(process.env.CASEFOLD_JS_TYPES_WORK ?? join(packageDir, "..", "types"));
const npm = process.env.CASEFOLD_NPM || "npm";

let installed = null;
before(() => {
  mkdirSync(work, { recursive: true });
  for (const file of ["package.json", "package-lock.json", "node_use.ts", "dom_use.ts", "type_errors.ts"]) {
    cpSync(join(here, file), join(work, file));
  }
  // A registry that cannot be reached (or whose certificate is not trusted)
  // fails at once, not after npm's minute of retries.
  const result = spawnSync(npm, ["ci", "--prefer-offline", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error",
    "--fetch-retries=1", "--fetch-retry-mintimeout=1000", "--fetch-retry-maxtimeout=3000"],
    { cwd: work, encoding: "utf8", timeout: 300_000, stdio: ["ignore", "pipe", "pipe"] });
  if (result.status !== 0) {
    installed = `npm ci of TypeScript failed: ${result.error?.message ?? ""}${result.stderr}`;
    if (process.env.CI) assert.fail(installed);
    return;
  }
  // The package as a project's dependency, where its package.json's exports
  // lead tsc to its types.
  rmSync(join(work, "node_modules", "casefold"), { recursive: true, force: true });
  symlinkSync(packageDir, join(work, "node_modules", "casefold"), "dir");
  installed = true;
});

function tsc(file, libraries) {
  const config = join(work, `tsconfig.${file}.json`);
  writeFileSync(config, JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, target: "es2022", module: "nodenext", moduleResolution: "nodenext",
      lib: libraries, types: file === "dom_use.ts" ? [] : ["node"], skipLibCheck: false },
    files: [file],
  }));
  const result = spawnSync(process.execPath, [join(work, "node_modules", "typescript", "bin", "tsc"), "-p", config],
    { cwd: work, encoding: "utf8", timeout: 120_000 });
  return { status: result.status, output: `${result.stdout}${result.stderr}` };
}

test("a Node.js program with Node.js's types and no DOM library compiles", (t) => {
  if (installed !== true) return t.skip(installed);
  const { status, output } = tsc("node_use.ts", ["es2022"]);
  assert.equal(status, 0, output);
});

test("a page's program with the DOM library compiles", (t) => {
  if (installed !== true) return t.skip(installed);
  const { status, output } = tsc("dom_use.ts", ["es2022", "dom"]);
  assert.equal(status, 0, output);
});

test("each call marked // error is refused, with and without the DOM library, and nothing else", (t) => {
  if (installed !== true) return t.skip(installed);
  const marked = readFileSync(join(here, "type_errors.ts"), "utf8").split("\n")
    .flatMap((line, index) => (line.endsWith("// error") ? [index + 1] : []));
  assert.ok(marked.length > 10);
  for (const libraries of [["es2022"], ["es2022", "dom"]]) {
    const { output } = tsc("type_errors.ts", libraries);
    const reported = [...new Set([...output.matchAll(/^type_errors\.ts\((\d+),\d+\): error/gm)].map((m) => Number(m[1])))];
    assert.deepEqual(reported.sort((a, b) => a - b), marked, `${libraries.join(", ")}:\n${output}`);
  }
});
