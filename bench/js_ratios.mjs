// The JavaScript package's speed and size, as ratios measured side by side
// in one run: rounds that alternate the two sides (A B A B), and the median
// of the per-round ratios.
//
//   cmake -S . -B build -DCASEFOLD_BENCHMARKS=ON && cmake --build build
//   taskset -c 2 node bench/js_ratios.mjs [BUILD]
//
// 1. foldInto on 100 MB against what a JavaScript user writes today,
//    Buffer.from(buf.toString("latin1").toLowerCase(), "latin1"), which
//    protects nothing: the time of one over the other's.
// 2. The simd128 kernel against the native SSE2 one, on the benchmark
//    corpora (C headers, real LaTeX and Erlang where bench/real_sources.py
//    can fetch them, prose and text dense in marks): both fold the same
//    pieces of the module's work buffer size in place, each piece copied in
//    first, and only the folding is timed (build/bench/casefold_kernel_pieces
//    on the native side, in a process of its own).
// 3. Each .wasm file's size, and gzipped.
// 4. Folder.fold, which allocates each result, against Folder.foldInto
//    into one out used again, on 100 MB in pieces of several sizes, and a
//    string folded whole by fold() against foldInto() and decoding.
// 5. protectedMask against foldInto and against fold, on the real LaTeX and
//    Erlang sources (bench/real_sources.py) made 100 MB: the time of one
//    over the other's.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { gzipSync } from "node:zlib";

import { headerText } from "../js/test/header_text.mjs";

const root = resolve(fileURLToPath(import.meta.url), "../..");
const build = resolve(process.argv[2] ?? join(root, "build"));
const packageDir = join(build, "js", "package");
const piecesProgram = join(build, "bench", "casefold_kernel_pieces");
const ROUNDS = 7;

const casefold = await import(pathToFileURL(join(packageDir, "casefold.js")).href);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const now = () => process.hrtime.bigint();
const seconds = (start) => Number(now() - start) / 1e9;


function repeatedTo(text, size) {
  const out = Buffer.alloc(size);
  for (let at = 0; at < size; at += text.length) out.set(text.subarray(0, Math.min(text.length, size - at)), at);
  return out;
}

function madeUp(kind, size) {
  let state = 12345;
  const pick = (n) => {
    state = (state * 1103515245 + 12345) >>> 0;
    return (state >>> 8) % n;
  };
  const out = Buffer.alloc(size);
  let at = 0;
  while (at < size) {
    let line = "";
    if (kind === "prose") {
      while (line.length < 64) {
        const word = Array.from({ length: 2 + pick(8) }, () => String.fromCharCode(97 + pick(26))).join("");
        line += (pick(4) === 0 ? word[0].toUpperCase() + word.slice(1) : word) + (pick(13) === 0 ? ". " : " ");
      }
    } else {
      for (let i = 0, n = 20 + pick(100); i < n; i++) {
        line += pick(4) === 0 ? '%!"'[pick(3)] : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh  "[pick(36)];
      }
    }
    at += out.write(`${line}\n`, at, "latin1");
  }
  return out;
}

function realSource(language) {
  const run = spawnSync("/usr/bin/python3", [join(root, "bench", "real_sources.py"), language], { encoding: "utf8" });
  if (run.status !== 0) return null;
  return readFileSync(run.stdout.trim()).subarray(0, 4 * 1024 * 1024);
}

console.log(`casefold ${casefold.version}, kernel ${casefold.kernel()}, Node.js ${process.version}`);

// 1. foldInto against toLowerCase on 100 MB.
{
  const size = 100 * 1024 * 1024;
  const text = repeatedTo(headerText(4 * 1024 * 1024), size);
  const out = new Uint8Array(size);
  const ratios = [];
  const fold = [];
  const lower = [];
  for (let round = 0; round < ROUNDS; round++) {
    let start = now();
    casefold.foldInto(text, out);
    const a = seconds(start);
    start = now();
    const lowered = Buffer.from(text.toString("latin1").toLowerCase(), "latin1");
    const b = seconds(start);
    if (lowered.length !== size) throw new Error("toLowerCase changed the length");
    fold.push(a);
    lower.push(b);
    ratios.push(a / b);
  }
  console.log(`\n1. 100 MB of C headers, ${ROUNDS} rounds A B A B, medians:`);
  console.log(`   foldInto                                   ${(median(fold) * 1e3).toFixed(1)} ms  ` +
    `(${(size / median(fold) / 1e9).toFixed(2)} GB/s)`);
  console.log(`   toString("latin1").toLowerCase() and back  ${(median(lower) * 1e3).toFixed(1)} ms`);
  console.log(`   ratio foldInto / toLowerCase               ${median(ratios).toFixed(3)}  (at most 0.3, aim 0.2)`);
}

// 2. simd128 against native SSE2, kernel only, on the same pieces.
{
  const module = new WebAssembly.Module(readFileSync(join(packageDir, "casefold-simd128.wasm")));
  const x = new WebAssembly.Instance(module, {}).exports;
  const heap = new Uint8Array(x.memory.buffer);
  const buffer = x.casefold_wasm_buffer();
  const pieceSize = x.casefold_wasm_buffer_size();
  const stream = x.casefold_wasm_stream();
  const wasmPass = (text) => {
    x.casefold_stream_init(stream);
    let folding = 0n;
    for (let at = 0; at < text.length; at += pieceSize) {
      const length = Math.min(pieceSize, text.length - at);
      heap.set(text.subarray(at, at + length), buffer);
      const start = now();
      x.casefold_fold(stream, buffer, length);
      folding += now() - start;
    }
    return Number(folding) / 1e9;
  };
  const work = mkdtempSync(join(tmpdir(), "casefold-js-ratios-"));
  const corpora = { headers: headerText(4 * 1024 * 1024), latex: realSource("latex"), erlang: realSource("erlang"),
    prose: madeUp("prose", 4 * 1024 * 1024), dense: madeUp("dense", 4 * 1024 * 1024) };
  console.log(`\n2. simd128 / native sse2, folding ${pieceSize / 1024} KiB pieces in place, ${ROUNDS} rounds A B A B:`);
  try {
    statSync(piecesProgram);
  } catch {
    console.log(`   ${piecesProgram} is missing: configure with -DCASEFOLD_BENCHMARKS=ON and build`);
  }
  for (const [name, text] of Object.entries(corpora)) {
    if (text === null) {
      console.log(`   ${name.padEnd(8)} skipped: bench/real_sources.py could not fetch it`);
      continue;
    }
    const file = join(work, name);
    writeFileSync(file, text);
    const ratios = [];
    const wasmTimes = [];
    for (let round = 0; round < ROUNDS; round++) {
      const wasm = Math.min(wasmPass(text), wasmPass(text));
      const native = Number(execFileSync(piecesProgram, ["sse2", file, String(pieceSize)], { encoding: "utf8" })) / 1e9;
      wasmTimes.push(wasm);
      ratios.push(wasm / native);
    }
    console.log(`   ${name.padEnd(8)} ${(text.length / median(wasmTimes) / 1e9).toFixed(2)} GB/s in wasm, ` +
      `ratio ${median(ratios).toFixed(2)}  (within 1.5, aim 1.2)`);
  }
  rmSync(work, { recursive: true, force: true });
}

// 3. Sizes.
console.log("\n3. module sizes (each at most 50 KB, gzip at most 12 KB):");
for (const kernel of ["simd128", "scalar"]) {
  const bytes = readFileSync(join(packageDir, `casefold-${kernel}.wasm`));
  console.log(`   casefold-${kernel}.wasm`.padEnd(28) + `${bytes.length} bytes, gzip -9 ${gzipSync(bytes, { level: 9 }).length}`);
}

// 4. Folder.fold against Folder.foldInto, 100 MB in pieces.
{
  const size = 100 * 1024 * 1024;
  const text = repeatedTo(headerText(4 * 1024 * 1024), size);
  console.log(`\n4. 100 MB of C headers in pieces, Folder.fold (a new result each) against Folder.foldInto (one out),`);
  console.log(`   ${ROUNDS} rounds A B A B, medians:`);
  for (const piece of [4 * 1024, 64 * 1024, 1024 * 1024, 16 * 1024 * 1024]) {
    const out = new Uint8Array(piece);
    const folds = [];
    const intos = [];
    const ratios = [];
    let kept = 0;
    for (let round = 0; round < ROUNDS; round++) {
      let folder = new casefold.Folder();
      let start = now();
      for (let at = 0; at < size; at += piece) kept ^= folder.fold(text.subarray(at, at + piece))[0];
      const a = seconds(start);
      folder = new casefold.Folder();
      start = now();
      for (let at = 0; at < size; at += piece) kept ^= folder.foldInto(text.subarray(at, at + piece), out) & out[0];
      const b = seconds(start);
      folds.push(a);
      intos.push(b);
      ratios.push(a / b);
    }
    if (kept === 0.5) console.log("unreachable");
    const rate = (times) => `${(size / median(times) / 1e9).toFixed(2)} GB/s`;
    console.log(`   pieces of ${String(piece / 1024).padStart(5)} KiB: fold ${rate(folds)}, foldInto ${rate(intos)}, ` +
      `fold / foldInto ${median(ratios).toFixed(2)}`);
  }
  const string = Buffer.from(headerText(16 * 1024 * 1024)).toString("latin1");
  const out = new Uint8Array(3 * string.length);
  const decoder = new TextDecoder();
  const folds = [];
  const intos = [];
  const ratios = [];
  for (let round = 0; round < ROUNDS; round++) {
    let start = now();
    const folded = casefold.fold(string);
    const a = seconds(start);
    start = now();
    const written = casefold.foldInto(string, out);
    const decoded = decoder.decode(out.subarray(0, written));
    const b = seconds(start);
    if (folded.length !== decoded.length) throw new Error("fold and foldInto differ");
    folds.push(a);
    intos.push(b);
    ratios.push(a / b);
  }
  const rate = (times) => `${(string.length / median(times) / 1e9).toFixed(2)} GB/s`;
  console.log(`   a 16 MB string: fold ${rate(folds)}, foldInto and TextDecoder ${rate(intos)}, ` +
    `ratio ${median(ratios).toFixed(2)}`);
}

// 5. protectedMask against foldInto, side by side.
{
  const size = 100 * 1024 * 1024;
  console.log(`\n5. protectedMask / foldInto, 100 MB, ${ROUNDS} rounds A B A B, medians:`);
  for (const language of ["latex", "erlang"]) {
    const source = realSource(language);
    if (source === null) {
      console.log(`   ${language.padEnd(8)} skipped: bench/real_sources.py could not fetch it`);
      continue;
    }
    const text = repeatedTo(source, size);
    const out = new Uint8Array(size);
    const overFoldInto = [];
    const overFold = [];
    const marking = [];
    for (let round = 0; round < ROUNDS; round++) {
      let start = now();
      const mask = casefold.protectedMask(text);
      const a = seconds(start);
      start = now();
      casefold.foldInto(text, out);
      const b = seconds(start);
      start = now();
      const folded = casefold.fold(text);
      const c = seconds(start);
      if (mask.length !== size || folded.length !== size) throw new Error("a length changed");
      marking.push(a);
      overFoldInto.push(a / b);
      overFold.push(a / c);
    }
    // protectedMask returns new memory, as fold does; foldInto writes into
    // memory the caller already has, which no new memory's first touch slows.
    console.log(`   ${language.padEnd(8)} ratio protectedMask / foldInto ${median(overFoldInto).toFixed(2)}, ` +
      `protectedMask / fold ${median(overFold).toFixed(2)}  (protectedMask ${(size / median(marking) / 1e9).toFixed(2)} GB/s)`);
  }
}
