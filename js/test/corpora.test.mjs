// The benchmark corpora folded by each module, whole and in random pieces,
// against the native casefold program (CASEFOLD_BINARY): this machine's C
// headers, the real LaTeX and Erlang sources bench/real_sources.py fetches
// from Debian's packages (skipped, saying why, where no package archive is
// reachable), and made-up source code, prose and text dense in marks.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { headerText } from "./header_text.mjs";
import { importPackage } from "./package_dir.mjs";
import { protectedBytes } from "./rules_model.mjs";
import { randomCuts, randomSource } from "./random_text.mjs";

const { Folder, fold, init, protectedMask } = await importPackage();
const binary = process.env.CASEFOLD_BINARY;
const realSources = process.env.CASEFOLD_REAL_SOURCES;
const CORPUS_SIZE = 4 * 1024 * 1024;


// The real sources of `language`, or a reason why there are none.
function real(language) {
  const run = spawnSync("/usr/bin/python3", [realSources, language], { encoding: "utf8", timeout: 600_000 });
  if (run.status !== 0) return { skip: (run.stderr || `real_sources.py exited ${run.status}`).trim() };
  const whole = readFileSync(run.stdout.trim());
  return { text: new Uint8Array(whole.subarray(0, Math.min(whole.length, CORPUS_SIZE))) };
}

function madeUp(kind) {
  const random = randomSource(kind.length * 31 + 7);
  const { pick } = random;
  const word = () => {
    const style = pick(0, 9);
    let w = "";
    for (let i = 0, n = pick(2, 9); i < n; i++) {
      const letter = String.fromCharCode(0x61 + pick(0, 25));
      w += style < 2 || (style < 5 && i === 0) ? letter.toUpperCase() : letter;
    }
    return w;
  };
  const lines = [];
  let size = 0;
  while (size < CORPUS_SIZE) {
    let line;
    if (kind === "source") {
      line = [`    ${word()} = ${word()}(${word()}, ${word()});\n`, `    if (!${word()}) return ${word()};\n`,
        `    printf("${word()}: %d", ${word()}); % ${word()} ${word()}\n`, `#define ${word()}_${word()} 42\n`,
        `static ${word()} *${word()}(const ${word()} *${word()});\n`, "}\n"][pick(0, 5)];
    } else if (kind === "prose") {
      line = "";
      while (line.length < 64) line += word() + (pick(0, 12) === 0 ? ". " : " ");
      line += "\n";
    } else {
      line = "";
      for (let i = 0, n = pick(20, 120); i < n; i++) {
        line += pick(0, 3) === 0 ? '%!"'[pick(0, 2)] : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh  "[pick(0, 34)];
      }
      line += "\n";
    }
    lines.push(line);
    size += line.length;
  }
  return new TextEncoder().encode(lines.join("")).subarray(0, CORPUS_SIZE);
}

const CORPORA = {
  headers: () => ({ text: headerText(CORPUS_SIZE) }),
  latex: () => real("latex"),
  erlang: () => real("erlang"),
  source: () => ({ text: madeUp("source") }),
  prose: () => ({ text: madeUp("prose") }),
  dense: () => ({ text: madeUp("dense") }),
};

describe("the corpora against the native program", { skip: binary ? false : "CASEFOLD_BINARY is not set" }, () => {
  for (const [name, make] of Object.entries(CORPORA)) {
    const corpus = binary ? make() : { skip: "no binary" };
    test(name, { skip: corpus.skip ?? (corpus.text.length === 0 ? "no such text on this machine" : false) }, async () => {
      const { text } = corpus;
      const wanted = new Uint8Array(execFileSync(binary, [], { input: text, maxBuffer: 2 * text.length + 1024 }));
      assert.equal(wanted.length, text.length);
      const marks = protectedBytes(text);
      for (const kernel of ["simd128", "scalar"]) {
        await init({ kernel });
        assert.ok(Buffer.from(fold(text)).equals(Buffer.from(wanted)), `${kernel}, whole`);
        const random = randomSource(name.length * 1000 + kernel.length);
        const folder = new Folder();
        const out = new Uint8Array(text.length);
        for (const [start, end] of randomCuts(random, text.length)) folder.foldInto(text.subarray(start, end), out.subarray(start));
        assert.ok(Buffer.from(out).equals(Buffer.from(wanted)), `${kernel}, in pieces`);
        assert.ok(Buffer.from(protectedMask(text)).equals(Buffer.from(marks)), `${kernel}, protected bytes`);
      }
    });
  }
});
