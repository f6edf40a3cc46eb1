// `npm pack` of the built package, installed offline into a fresh folder, as
// a user would: nothing to download, no install scripts, and both entry
// points work from there, with their types beside them.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import { packageDir } from "./package_dir.mjs";

const npm = process.env.CASEFOLD_NPM || "npm";
const work = mkdtempSync(join(tmpdir(), "casefold-npm-"));
after(() => rmSync(work, { recursive: true, force: true }));

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: "utf8", timeout: 120_000,
    env: { ...process.env, npm_config_cache: join(work, "cache"), npm_config_update_notifier: "false" } });
  assert.equal(result.status, 0, `${command} ${args.join(" ")} failed:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

test("the package declares no dependencies and no install scripts, and where its project is", () => {
  const manifest = JSON.parse(readFileSync(join(packageDir, "package.json"), "utf8"));
  assert.equal(manifest.type, "module");
  for (const field of ["dependencies", "peerDependencies", "optionalDependencies", "scripts", "gypfile"]) {
    assert.equal(manifest[field], undefined, field);
  }
  assert.deepEqual(Object.keys(manifest.exports).slice(0, 2), [".", "./node"]);
  // Where the project is, as npm shows it.
  for (const [field, url] of [["homepage", manifest.homepage], ["repository", manifest.repository?.url],
    ["bugs", manifest.bugs?.url]]) {
    assert.ok(typeof url === "string" && URL.canParse?.(url.replace(/^git\+/, "")) !== false && /^(git\+)?https:\/\//.test(url),
      `${field}: ${url}`);
  }
  assert.equal(manifest.repository.directory, "js");
  const browserEntry = readFileSync(join(packageDir, "casefold.js"), "utf8");
  assert.doesNotMatch(browserEntry, /from\s+["']node:/, "the \".\" entry imports no node: module");
});

test("npm pack's tarball installs offline into a fresh folder and works there", () => {
  run(npm, ["pack", "--silent", "--pack-destination", work, packageDir], packageDir);
  const tarball = readdirSync(work).find((name) => name.endsWith(".tgz"));
  assert.ok(tarball, "npm pack made a tarball");
  const user = join(work, "user");
  run("mkdir", ["-p", user], work);
  writeFileSync(join(user, "package.json"), JSON.stringify({ name: "user", private: true, type: "module" }));
  run(npm, ["install", "--offline", "--no-audit", "--no-fund", join(work, tarball)], user);
  const installed = readdirSync(join(user, "node_modules", "casefold")).sort();
  for (const file of ["casefold.d.ts", "casefold.js", "casefold-scalar.wasm", "casefold-simd128.wasm", "modules.js",
    "node.d.ts", "node.js", "package.json"]) {
    assert.ok(installed.includes(file), `${file} is installed`);
  }
  writeFileSync(join(user, "use.mjs"), `
    import { fold, kernel, version } from "casefold";
    import { createFoldStream } from "casefold/node";
    const stream = createFoldStream();
    stream.end('ABC "DEF"');
    let out = "";
    for await (const chunk of stream) out += chunk;
    console.log(JSON.stringify([fold("ABC % DEF"), out, kernel(), version]));
  `);
  const [folded, streamed, kernel, version] = JSON.parse(run(process.execPath, ["use.mjs"], user));
  assert.equal(folded, "abc % DEF");
  assert.equal(streamed, 'abc "DEF"');
  assert.match(kernel, /^(simd128|scalar)$/);
  assert.match(version, /^\d+\.\d+\.\d+$/);

  // The lean entry: no module inlined, so nothing folds before init(source);
  // a Folder made before it folds with the module it gives.
  writeFileSync(join(user, "lean.mjs"), `
    import { readFileSync } from "node:fs";
    import { createRequire } from "node:module";
    import { Folder, fold, init, kernel } from "casefold/lean";
    import * as full from "casefold";
    const failures = [];
    try { fold("A"); } catch (error) { failures.push(error.message); }
    try { await init(); } catch (error) { failures.push(error.name + ": " + error.message); }
    const folder = new Folder();
    const wasm = createRequire(import.meta.url).resolve("casefold/casefold-scalar.wasm");
    const loaded = await init(readFileSync(wasm));
    console.log(JSON.stringify([failures, loaded.kernel, kernel(), folder.fold("AB!CD"), fold("X%Y"), full.Folder === Folder]));
  `);
  const [failures, loaded, leanKernel, piece, whole, shared] = JSON.parse(run(process.execPath, ["lean.mjs"], user));
  assert.match(failures[0], /inlines no module: await init\(source\) first/);
  assert.match(failures[1], /^TypeError: casefold\/lean inlines no module/);
  assert.deepEqual([loaded, leanKernel, piece, whole, shared], ["scalar", "scalar", "ab!Cd", "x%Y", false]);
  // What an import of it brings: its own two files, with no module in them.
  const lean = join(user, "node_modules", "casefold", "lean");
  const leanBytes = readdirSync(lean).reduce((sum, file) => sum + readFileSync(join(lean, file)).length, 0);
  const fullBytes = readFileSync(join(user, "node_modules", "casefold", "modules.js")).length;
  assert.ok(leanBytes < 40_000 && fullBytes > 60_000, `lean ${leanBytes} bytes, modules.js ${fullBytes}`);
  assert.doesNotMatch(readFileSync(join(lean, "casefold.js"), "utf8"), /from\s+["']\.\.\//);
});
