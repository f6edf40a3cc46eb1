// Benchmark, not a test: in one Chromium, the page folding a file (from the
// file being chosen through #file to its download being ready) against the
// same browser only reading that file in a worker, in several patterns of
// slices in flight, and the package's Folder on bytes in memory. Rounds
// alternate (A B C ..., A B C ...) and medians are printed with ratios.
//
//   bash web/tests/run.sh --bench BUILD/web/site BUILD/casefold
//
// BENCH_ROUNDS sets the rounds (5), BENCH_MIB the file's size (1024);
// BENCH_CORPUS names a file whose bytes, repeated, are the input instead of
// generated text (e.g. the LaTeX corpus of bench/real_sources.py).
import { createServer } from "node:http";
import { readFileSync, openSync, writeSync, closeSync } from "node:fs";
import { join } from "node:path";
import { webRoot, serve, launch, generateInput, tempDir } from "./harness.mjs";

const rounds = Number(process.argv[2] || 5);
const corpus = process.env.BENCH_CORPUS;
const FILE_SIZE = Number(process.env.BENCH_MIB || 1024) * 1024 * 1024;
const MIB = 1 << 20;
// Reading patterns: slice size and slices in flight.
const PATTERNS = [
  [8 * MIB, 1],
  [8 * MIB, 4],
  [8 * MIB, 8],
  [16 * MIB, 4],
  [32 * MIB, 4],
];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// A page of its own, on a host of its own, whose worker reads a chosen file
// and does nothing else with it.
const READER_PAGE = `<!doctype html><meta charset="utf-8"><input id="f" type="file"><script type="module">
const worker = new Worker("reader.js");
let wait = null;
worker.onmessage = ({ data }) => wait(data);
window.readFile = (slice, inFlight) => new Promise((done) => {
  wait = done;
  worker.postMessage({ file: document.getElementById("f").files[0], slice, inFlight });
});
window.writeFile = (size, slice) => new Promise((done) => {
  wait = done;
  worker.postMessage({ write: size, slice });
});
</script>`;
const READER_WORKER = `self.onmessage = async ({ data: { file, slice, inFlight, write } }) => {
  if (write) {
    const root = await navigator.storage.getDirectory();
    const entry = await root.getFileHandle("written.bin", { create: true });
    const handle = await entry.createSyncAccessHandle();
    handle.truncate(0);
    const bytes = new Uint8Array(slice).fill(0x61);
    const t = performance.now();
    for (let at = 0; at < write; at += slice) handle.write(bytes.subarray(0, Math.min(slice, write - at)), { at });
    handle.flush();
    handle.close();
    const ms = performance.now() - t;
    await root.removeEntry("written.bin");
    self.postMessage(ms);
    return;
  }
  const t = performance.now();
  const reads = [];
  let asked = 0;
  let bytes = 0;
  const ask = () => {
    while (reads.length < inFlight && asked < file.size) {
      reads.push(file.slice(asked, Math.min(asked + slice, file.size)).arrayBuffer());
      asked += slice;
    }
  };
  ask();
  while (reads.length > 0) {
    bytes += (await reads.shift()).byteLength;
    ask();
  }
  if (bytes !== file.size) throw new Error("short read");
  self.postMessage(performance.now() - t);
};`;

function readerServer() {
  const server = createServer((request, response) => {
    const worker = request.url === "/reader.js";
    response.writeHead(200, { "content-type": worker ? "text/javascript" : "text/html" });
    response.end(worker ? READER_WORKER : READER_PAGE);
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => ok({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() })),
  );
}

function writeInput(path) {
  const part = corpus ? readFileSync(corpus) : generateInput(64 * MIB, 100);
  const out = openSync(path, "w");
  for (let at = 0; at < FILE_SIZE; at += part.length) writeSync(out, part, 0, Math.min(part.length, FILE_SIZE - at));
  closeSync(out);
}

const temp = tempDir("casefold-bench-");
const server = await serve(webRoot());
const reader = await readerServer();
const browser = await launch({ downloadsPath: join(temp.dir, "downloads") });
try {
  const input = join(temp.dir, "input.txt");
  writeInput(input);
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(300_000);
  await page.goto(server.url);
  await page.waitForSelector("body[data-ready]", { state: "attached" });
  const readPage = await browser.context.newPage();
  readPage.setDefaultTimeout(300_000);
  await readPage.goto(reader.url);
  await readPage.setInputFiles("#f", input);
  await page.bringToFront();

  const pageFold = async () => {
    await page.setInputFiles("#file", input);
    await page.waitForSelector("#download:not([hidden])", { timeout: 300_000 });
    const ms = Number(await page.getAttribute("#download", "data-ms"));
    await page.evaluate(() => (document.getElementById("download").hidden = true));
    return ms;
  };
  const readAlone = ([slice, inFlight]) => readPage.evaluate(([s, n]) => window.readFile(s, n), [slice, inFlight]);
  // Folder over 64 MiB in memory, in place: the fold's own speed here.
  const foldInMemory = () =>
    page.evaluate(async () => {
      const { Folder } = await import("./casefold/casefold.js");
      const bytes = new Uint8Array(64 << 20).map((_, i) => 0x41 + (i % 58));
      const t = performance.now();
      new Folder().foldInto(bytes, bytes);
      return performance.now() - t;
    });

  // Writing as many bytes into the site's private storage, through a sync
  // access handle in 8 MiB slices, as the page's writer does: a fresh file each time.
  const writeAlone = () => readPage.evaluate(([size, slice]) => window.writeFile(size, slice), [FILE_SIZE, 8 * MIB]);

  const folds = [];
  const reads = PATTERNS.map(() => []);
  const memory = [];
  const writes = [];
  for (let r = 0; r < rounds; r++) {
    folds.push(await pageFold());
    for (let p = 0; p < PATTERNS.length; p++) reads[p].push(await readAlone(PATTERNS[p]));
    writes.push(await writeAlone());
    memory.push(await foldInMemory());
  }

  // Typing into a 1 MB text: from each key's event to the frame after it,
  // in the page's textarea and in a bare one added beside it, in turns.
  const typing = await (async () => {
    const text = generateInput(1000 * 1000, 32).toString("latin1").replace(/[\r\x80-\xff]/g, "x");
    await page.evaluate((value) => {
      const bare = document.createElement("textarea");
      bare.id = "bare";
      bare.rows = 10;
      document.getElementById("text").after(bare);
      for (const area of [document.getElementById("text"), bare]) {
        area.value = value;
        area.dispatchEvent(new InputEvent("input", { inputType: "insertFromPaste", bubbles: true }));
        area.setSelectionRange(value.length >> 1, value.length >> 1);
        area.keyTimes = [];
        area.addEventListener("keydown", (event) => {
          const pressed = event.timeStamp;
          requestAnimationFrame(() => setTimeout(() => area.keyTimes.push(performance.now() - pressed)));
        });
      }
    }, text);
    await page.waitForTimeout(1500);
    // Blocks of five keys, A B A B ...; the first of each block, after the
    // focus moved, is not timed, nor the first block of each.
    for (let r = 0; r <= rounds; r++) {
      for (const id of ["#text", "#bare"]) {
        await page.focus(id);
        for (let k = 0; k < 5; k++) await page.keyboard.press("KeyQ");
      }
    }
    await page.waitForTimeout(500);
    const timed = (times) => times.filter((_, i) => i >= 5 && i % 5 !== 0);
    const times = await page.evaluate(() => [document.getElementById("text").keyTimes, document.getElementById("bare").keyTimes]).then((both) => both.map(timed));
    await page.evaluate(() => {
      document.getElementById("bare").remove();
      document.getElementById("text").value = "";
    });
    return times;
  })();

  const version = browser.context.browser()?.version?.() ?? "";
  const kernel = await page.textContent("#kernel");
  const gbs = (bytes, ms) => `${(bytes / ms / 1e6).toFixed(2)} GB/s`;
  const mib = FILE_SIZE / MIB;
  console.log(`Chromium ${version}, kernel ${kernel}, ${mib} MiB of ${corpus ?? "generated text"}, ${rounds} rounds, medians`);
  const fold = median(folds);
  console.log(`page, file chosen to download ready: ${fold.toFixed(0)} ms (${gbs(FILE_SIZE, fold)})`);
  let best = Infinity;
  for (let p = 0; p < PATTERNS.length; p++) {
    const [slice, inFlight] = PATTERNS[p];
    const ms = median(reads[p]);
    best = Math.min(best, ms);
    console.log(`the file only read in a worker, ${slice / MIB} MiB slices, ${inFlight} in flight: ${ms.toFixed(0)} ms (${gbs(FILE_SIZE, ms)})`);
  }
  console.log(`the same size only written to the site's storage, 8 MiB slices: ${median(writes).toFixed(0)} ms (${gbs(FILE_SIZE, median(writes))})`);
  console.log(`Folder on 64 MiB in memory, in place: ${median(memory).toFixed(1)} ms (${gbs(64 * MIB, median(memory))})`);
  const [typed, bare] = typing;
  console.log(
    `a key typed into 1 MB of text, to the next frame: page ${median(typed).toFixed(0)} ms (worst ${Math.max(...typed).toFixed(0)}), ` +
      `a bare textarea ${median(bare).toFixed(0)} ms (worst ${Math.max(...bare).toFixed(0)}), ${typed.length} keys each`,
  );
  console.log(`ratio page / best reading alone: ${(fold / best).toFixed(2)}`);
  console.log(`ratio page / writing alone: ${(fold / median(writes)).toFixed(2)}`);
  console.log(`ratio page / reading 8 MiB slices one at a time: ${(fold / median(reads[0])).toFixed(2)}`);
} finally {
  await browser.close();
  await server.close();
  reader.close();
  temp.remove();
}
