// Benchmark, not a test: in one Chromium, the page's fold of a 100 MB file
// (from the file being chosen through #file to the download being offered)
// against the package's Folder on the same bytes in the same page, and
// Folder's speed on 32 MB. Rounds alternate (A B C D E, A B C D E, ...) and
// medians are printed with their ratios.
//
//   bash web/tests/run.sh --bench BUILD/web/site BUILD/casefold
//
// BENCH_ROUNDS sets the rounds (5); BENCH_CORPUS names a file whose bytes,
// repeated, are the input instead of generated text (e.g. the LaTeX corpus
// of bench/real_sources.py).
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { webRoot, serve, launch, generateInput, tempDir } from "./harness.mjs";

const rounds = Number(process.argv[2] || 5);
const corpus = process.env.BENCH_CORPUS;
const FILE_SIZE = 100 * 1000 * 1000;
const SMALL = 32 * 1000 * 1000;
const PIECE = 8 << 20; // as the page's worker reads

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function repeated(bytes, size) {
  const out = Buffer.allocUnsafe(size);
  for (let at = 0; at < size; at += bytes.length) bytes.copy(out, at, 0, Math.min(bytes.length, size - at));
  return out;
}

const temp = tempDir("casefold-bench-");
const server = await serve(webRoot());
const browser = await launch({ downloadsPath: join(temp.dir, "downloads") });
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(120_000);
  await page.goto(server.url);
  await page.waitForSelector("body[data-ready]", { state: "attached" });
  const input = join(temp.dir, "input.txt");
  writeFileSync(input, corpus ? repeated(readFileSync(corpus), FILE_SIZE) : generateInput(FILE_SIZE, 100));

  // The file's bytes in the page, for Folder to fold from memory.
  await page.setInputFiles("#file", input);
  await page.waitForSelector("#download:not([hidden])", { timeout: 120_000 });
  await page.evaluate(async () => {
    window.benchBytes = new Uint8Array(await document.getElementById("file").files[0].arrayBuffer());
    window.benchOut = new Uint8Array(window.benchBytes.length);
    window.casefold = await import("./casefold/casefold.js");
  });
  const kernel = await page.evaluate(() => window.casefold.kernel());

  const pageFold = async () => {
    await page.evaluate(() => {
      const input = document.getElementById("file");
      input.value = "";
      document.getElementById("download").hidden = true;
    });
    await page.setInputFiles("#file", input);
    await page.waitForSelector("#download:not([hidden])", { timeout: 120_000 });
    return Number(await page.getAttribute("#download", "data-ms"));
  };
  // Folder over the whole file in memory, one call.
  const folderInMemory = () =>
    page.evaluate(() => {
      const folder = new window.casefold.Folder();
      const t = performance.now();
      folder.foldInto(window.benchBytes, window.benchOut);
      return performance.now() - t;
    });
  // Folder over the same file read from the File in the page's pieces, on
  // the main thread: what reading the file costs, without worker or Blob.
  const folderFromFile = () =>
    page.evaluate(async (piece) => {
      const file = document.getElementById("file").files[0];
      const folder = new window.casefold.Folder();
      const t = performance.now();
      for (let at = 0; at < file.size; at += piece) {
        const bytes = new Uint8Array(await file.slice(at, at + piece).arrayBuffer());
        folder.foldInto(bytes, bytes);
      }
      return performance.now() - t;
    }, PIECE);
  // Reading the File alone, the floor under any page that folds a file.
  const readAlone = () =>
    page.evaluate(async (piece) => {
      const file = document.getElementById("file").files[0];
      const t = performance.now();
      for (let at = 0; at < file.size; at += piece) await file.slice(at, at + piece).arrayBuffer();
      return performance.now() - t;
    }, PIECE);
  // The page's whole job done by Folder on the main thread without a
  // worker: the File read in pieces, folded, and made into one Blob.
  const folderFileToBlob = () =>
    page.evaluate(async (piece) => {
      const file = document.getElementById("file").files[0];
      const folder = new window.casefold.Folder();
      const t = performance.now();
      const parts = [];
      for (let at = 0; at < file.size; at += piece) {
        const bytes = new Uint8Array(await file.slice(at, at + piece).arrayBuffer());
        folder.foldInto(bytes, bytes);
        parts.push(bytes);
      }
      const blob = new Blob(parts);
      if (blob.size !== file.size) throw new Error("short Blob");
      return performance.now() - t;
    }, PIECE);

  const page_ = [];
  const memory = [];
  const fromFile = [];
  const toBlob = [];
  const read = [];
  for (let r = 0; r < rounds; r++) {
    page_.push(await pageFold());
    memory.push(await folderInMemory());
    read.push(await readAlone());
    fromFile.push(await folderFromFile());
    toBlob.push(await folderFileToBlob());
  }

  // Folder's speed on 32 MB from memory, many calls.
  const small = await page.evaluate((size) => {
    const bytes = window.benchBytes.subarray(0, size);
    const out = window.benchOut.subarray(0, size);
    const times = [];
    for (let i = 0; i < 25; i++) {
      const folder = new window.casefold.Folder();
      const t = performance.now();
      folder.foldInto(bytes, out);
      times.push(performance.now() - t);
    }
    return times;
  }, SMALL);

  const version = await browser.context.browser()?.version?.();
  const mb = FILE_SIZE / 1e6;
  const ms = (x) => `${x.toFixed(1)} ms`;
  console.log(`Chromium ${version ?? ""}, kernel ${kernel}, ${corpus ?? "generated text"}, ${rounds} rounds, medians`);
  console.log(`page, ${mb} MB file chosen to download offered: ${ms(median(page_))} (${(FILE_SIZE / median(page_) / 1e6).toFixed(2)} GB/s)`);
  console.log(`Folder on the same bytes in memory:            ${ms(median(memory))} (${(FILE_SIZE / median(memory) / 1e6).toFixed(2)} GB/s)`);
  console.log(`the File read alone in 8 MiB pieces, no fold:  ${ms(median(read))}`);
  console.log(`Folder on the same File, read in 8 MiB pieces: ${ms(median(fromFile))}`);
  console.log(`Folder, the File read, folded and made a Blob: ${ms(median(toBlob))}`);
  console.log(`ratio page / Folder in memory: ${(median(page_) / median(memory)).toFixed(2)}`);
  console.log(`ratio page / Folder reading the File: ${(median(page_) / median(fromFile)).toFixed(2)}`);
  console.log(`ratio page / Folder reading the File into a Blob: ${(median(page_) / median(toBlob)).toFixed(2)}`);
  const gbs = SMALL / median(small) / 1e6;
  console.log(`Folder on ${SMALL / 1e6} MB: ${ms(median(small))}, ${gbs.toFixed(2)} GB/s (ratio to 5 GB/s: ${(gbs / 5).toFixed(2)})`);
} finally {
  await browser.close();
  await server.close();
  temp.remove();
}
