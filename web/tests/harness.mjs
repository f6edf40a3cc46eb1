// What the browser test and the benchmark share: the served page, a loopback
// static server, Chromium found on PATH, and the native program.
import { createServer } from "node:http";
import { createReadStream, existsSync, statSync, mkdtempSync, rmSync, accessSync, constants, openSync, closeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, extname, delimiter, sep } from "node:path";
import { createHash } from "node:crypto";
import { spawn } from "node:child_process";
import { chromium } from "playwright-core";

// The page as the build lays it out: web/'s files, and the npm package in
// casefold/ (BUILD/web).
export function webRoot() {
  const root = process.env.CASEFOLD_WEB_ROOT;
  if (!root) throw new Error("set CASEFOLD_WEB_ROOT to the built page's folder, BUILD/web (web/tests/run.sh does)");
  const full = resolve(root);
  if (!existsSync(join(full, "index.html")) || !existsSync(join(full, "casefold", "casefold.js"))) {
    throw new Error(`${full} holds no built page (index.html and casefold/casefold.js)`);
  }
  return full;
}

// The native program whose output the page's downloads must match.
export function nativeProgram() {
  const program = process.env.CASEFOLD_PROGRAM;
  if (!program) throw new Error("set CASEFOLD_PROGRAM to the built casefold program (e.g. build/casefold)");
  accessSync(program, constants.X_OK);
  return resolve(program);
}

function onPath(names) {
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        if (statSync(candidate).isFile()) return candidate;
      } catch {}
    }
  }
  return null;
}

// CHROMIUM names the browser; otherwise the first Chromium on PATH.
export function chromiumPath() {
  const named = process.env.CHROMIUM;
  const found = named || onPath(["chromium", "chromium-browser", "google-chrome", "google-chrome-stable"]);
  if (!found) throw new Error("no Chromium on PATH (install Debian's chromium, or set CHROMIUM)");
  return found;
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".wasm": "application/wasm",
  ".json": "application/json",
  ".map": "application/json",
};

// A static server for `root` on 127.0.0.1, on a port the system picks.
// Every request it was asked is in `log`, in order; while `offline` is set it
// answers none, as a host gone from the network.
export async function serve(folder) {
  const root = resolve(folder);
  const log = [];
  const state = { offline: false };
  const server = createServer((request, response) => {
    log.push(`${request.method} ${request.url}`);
    if (state.offline) {
      request.socket.destroy();
      return;
    }
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = resolve(root, "." + (path.endsWith("/") ? path + "index.html" : path));
    if (!(file === root || file.startsWith(root + sep)) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end("not found");
      return;
    }
    response.writeHead(200, {
      "content-type": TYPES[extname(file)] || "application/octet-stream",
      "cache-control": "no-store",
    });
    createReadStream(file).pipe(response);
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", ok);
  });
  // Upgrades (WebSocket) are logged and refused.
  server.on("upgrade", (request, socket) => {
    log.push(`UPGRADE ${request.url}`);
    socket.destroy();
  });
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    log,
    set offline(value) {
      state.offline = value;
    },
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections?.();
        server.close(ok);
      }),
  };
}

// Chromium with a fresh profile, quiet on the network. Playwright starts it
// headless without the sandbox on its own; it also closes it on exit.
export async function launch({ downloadsPath, javaScriptEnabled = true } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "casefold-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    acceptDownloads: true,
    javaScriptEnabled,
    downloadsPath,
    timeout: 60_000,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(60_000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function sha256File(path) {
  return new Promise((ok, fail) => {
    const hash = createHash("sha256");
    createReadStream(path).on("error", fail).on("data", (d) => hash.update(d)).on("end", () => ok(hash.digest("hex")));
  });
}

// Runs the native program on `input` into `output`, within `timeoutMs`.
export function foldNatively(input, output, timeoutMs = 120_000) {
  const program = nativeProgram();
  return new Promise((ok, fail) => {
    const stdin = openSync(input, "r");
    const stdout = openSync(output, "w");
    const child = spawn(program, [], { stdio: [stdin, stdout, "pipe"], timeout: timeoutMs });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    let open = true;
    const closeFiles = () => {
      if (!open) return;
      open = false;
      closeSync(stdin);
      closeSync(stdout);
    };
    child.on("error", (error) => {
      closeFiles();
      fail(error);
    });
    child.on("close", (code, signal) => {
      closeFiles();
      if (code === 0) ok();
      else fail(new Error(`${program} ended with ${signal || code}: ${stderr}`));
    });
  });
}

// Text-like bytes that exercise every rule: upper and lower letters,
// comments, quotes (closed and open), escapes (also as a chunk's last byte),
// lines longer than a chunk, CRLF, and bytes above 0x7f. The same seed gives
// the same bytes.
export function generateInput(size, seed = 1) {
  let x = seed >>> 0 || 1;
  const next = () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x;
  };
  const out = Buffer.allocUnsafe(size);
  const alphabet = Buffer.from('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz      ,.;:()[]{}0123456789""%!\t');
  let lineLeft = 0;
  for (let i = 0; i < size; i++) {
    if (lineLeft === 0) {
      const r = next();
      // mostly ordinary lines, some of several chunks
      lineLeft = r & 7 ? 1 + (r >>> 8) % 120 : 400 + (r >>> 8) % 1200;
    }
    const r = next();
    let b;
    if (--lineLeft === 0) b = 10;
    else if ((r & 0x3ff) === 0) b = 0x80 + (r >>> 10) % 0x80; // a byte above ASCII
    else if ((r & 0x3ff) === 1) b = 13;
    else b = alphabet[(r >>> 10) % alphabet.length];
    out[i] = b;
  }
  return out;
}

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
