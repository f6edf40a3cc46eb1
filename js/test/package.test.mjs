// The package's functions, with each inlined module in turn (init's kernel
// option forces the scalar one where SIMD runs): a table of cases from the
// rules, random streams in random pieces against the plain rules, the
// saved form, and bad input, which must throw saying what to pass.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { importPackage } from "./package_dir.mjs";
import { foldBytes, protectedBytes } from "./rules_model.mjs";
import { randomCuts, randomSource, randomText } from "./random_text.mjs";

const casefold = await importPackage();
const { Folder, fold, foldInto, init, kernel, protectedMask, version } = casefold;

const bytes = (text) => new TextEncoder().encode(text);
const long = (byte, count) => String.fromCharCode(byte).repeat(count);

// [what, input, folded, protected bytes as '^' under them].
const CASES = [
  ["letters fold", "ABC xyZ", "abc xyz", "       "],
  ["only A to Z change", "@[`{AZ~\x7f", "@[`{az~\x7f", "        "],
  ["a comment runs to the line's end", "AB %CD\nEF", "ab %CD\nef", "   ^^^^  "],
  ["a quoted span, both quotes", 'A"BC"D', 'a"BC"d', " ^^^^ "],
  ["an unclosed quote runs to the line's end", 'A"BC\nD', 'a"BC\nd', " ^^^^ "],
  ["an escape pair", "A!BC", "a!Bc", " ^^ "],
  ["an escaped escape", "!!AB", "!!ab", "^^  "],
  ["an escaped quote opens nothing", '!"AB', '!"ab', "^^  "],
  ["an escaped percent opens nothing", "!%AB", "!%ab", "^^  "],
  ["'!' and '%' mean nothing inside quotes", '"!"A"%"B', '"!"a"%"b', "^^^ ^^^ "],
  ["a quote inside a comment", '%"\nA', '%"\na', "^^^ "],
  ["an escape at a line's end protects nothing after it", "!\nA", "!\na", "^^ "],
  ["NUL is an ordinary byte", "A\0B", "a\0b", "   "],
  ["a line is cut after 511 bytes", `${long(0x41, 510)}%BC`, `${long(0x61, 510)}%bc`, `${" ".repeat(510)}^  `],
  ["a quote does not reach past a cut", `"${long(0x41, 510)}B`, `"${long(0x41, 510)}b`, `${"^".repeat(511)} `],
  ["an escape on the cut protects nothing after it", `${long(0x20, 510)}!A`, `${long(0x20, 510)}!a`,
    `${" ".repeat(510)}^ `],
];

const maskOf = (marks) => Uint8Array.from(marks, (c) => (c === "^" ? 1 : 0));

for (const forced of ["simd128", "scalar"]) {
  describe(`with the ${forced} module`, () => {
    test("init chooses it", async () => {
      assert.deepEqual(await init({ kernel: forced }), { kernel: forced, version });
      assert.equal(kernel(), forced);
    });

    test("the table of cases, through every entry point", () => {
      for (const [what, input, folded, marks] of CASES) {
        const inputBytes = bytes(input);
        assert.equal(fold(input), folded, what);
        assert.deepEqual(fold(inputBytes), bytes(folded), what);
        assert.deepEqual(new Uint8Array(fold(inputBytes.slice().buffer)), bytes(folded), what);
        const out = new Uint8Array(inputBytes.length + 3).fill(7);
        assert.equal(foldInto(inputBytes, out), inputBytes.length, what);
        assert.deepEqual(out.subarray(0, inputBytes.length), bytes(folded), what);
        assert.deepEqual([...out.subarray(inputBytes.length)], [7, 7, 7], `${what}: nothing past the bytes folded`);
        const inPlace = inputBytes.slice();
        foldInto(inPlace, inPlace);
        assert.deepEqual(inPlace, bytes(folded), `${what}, in place`);
        assert.deepEqual(protectedMask(inputBytes), maskOf(marks), what);
        assert.deepEqual(protectedMask(input), maskOf(marks), what);
        assert.deepEqual(inputBytes, bytes(input), `${what}: the input is left as it was`);
      }
    });

    test("empty data of every kind", () => {
      assert.equal(fold(""), "");
      assert.deepEqual(fold(new Uint8Array(0)), new Uint8Array(0));
      assert.equal(fold(new ArrayBuffer(0)).byteLength, 0);
      assert.equal(foldInto("", new Uint8Array(0)), 0);
      assert.deepEqual(protectedMask(""), new Uint8Array(0));
      const folder = new Folder();
      folder.fold("A!");
      assert.equal(folder.fold(""), "");
      assert.equal(folder.fold("BC"), "Bc", "an empty piece leaves the stream where it was");
    });

    test("a string is folded as UTF-8: no character outside ASCII changes", () => {
      assert.equal(fold("ÄBÇ ΣΑΣ 日本 \u{1F600}X"), "ÄbÇ ΣΑΣ 日本 \u{1F600}x");
      const out = new Uint8Array(32);
      assert.equal(foldInto("ÄB", out), 3);
      assert.deepEqual(out.subarray(0, 3), bytes("Äb"));
      assert.deepEqual(protectedMask('É"É"'), Uint8Array.of(0, 0, 1, 1, 1, 1));
    });

    test("a string keeps what has no UTF-8 or looks like a byte order mark", () => {
      const cases = [
        ["\uFEFFABC", "\uFEFFabc"],
        ["A\uD800B", "a\uD800b"],
        ["\uDC00A\uD83D", "\uDC00a\uD83D"],
        ['"\uD800A" \uDFFFB \u{1F600}C', '"\uD800A" \uDFFFb \u{1F600}c'],
      ];
      for (const [text, folded] of cases) {
        assert.equal(fold(text), folded, JSON.stringify(text));
        const folder = new Folder();
        assert.equal(folder.fold(text.slice(0, 2)) + folder.fold(text.slice(2)), folded, JSON.stringify(text));
      }
    });

    test("large inputs: pieces through the module's buffer give the whole's bytes", () => {
      const random = randomSource(99);
      const text = randomText(random, 3_000_000);
      const wanted = foldBytes(text);
      assert.deepEqual(fold(text), wanted);
      const out = new Uint8Array(text.length);
      foldInto(text, out);
      assert.deepEqual(out, wanted);
      assert.deepEqual(protectedMask(text), protectedBytes(text));
    });

    test("a Folder over random streams in random pieces gives the plain rules' bytes", () => {
      for (let seed = 1; seed <= 20; seed++) {
        const random = randomSource(seed * 104729);
        const text = randomText(random, random.pick(0, 60_000));
        const folded = new Uint8Array(text.length);
        const marked = new Uint8Array(text.length);
        const folder = new Folder();
        const marker = new Folder();
        for (const [start, end] of randomCuts(random, text.length)) {
          const piece = text.subarray(start, end);
          if (random.pick(0, 1) === 0) {
            folded.set(folder.fold(piece), start);
          } else {
            folder.foldInto(piece, folded.subarray(start));
          }
          marked.set(marker.protectedMask(piece), start);
        }
        assert.deepEqual(folded, foldBytes(text), `seed ${seed}`);
        assert.deepEqual(marked, protectedBytes(text), `seed ${seed}`);
      }
    });

    test("one Folder may mark and fold by turns", () => {
      const random = randomSource(5);
      const text = randomText(random, 50_000);
      const folded = foldBytes(text);
      const marks = protectedBytes(text);
      const folder = new Folder();
      for (const [start, end] of randomCuts(random, text.length)) {
        const piece = text.subarray(start, end);
        if (random.pick(0, 1) === 0) {
          assert.deepEqual(folder.fold(piece), folded.subarray(start, end));
        } else {
          assert.deepEqual(folder.protectedMask(piece), marks.subarray(start, end));
        }
      }
    });

    test("save() and restore() carry a stream to another Folder, in the library's form", () => {
      const folder = new Folder();
      assert.deepEqual(folder.save(), Uint8Array.of(1, 0, 0, 0));
      folder.fold('AB "C');
      const saved = folder.save();
      assert.deepEqual(saved, Uint8Array.of(1, 2, 5, 0));
      saved[0] = 9;
      assert.deepEqual(folder.save(), Uint8Array.of(1, 2, 5, 0), "save() gives a copy");
      const other = new Folder();
      other.restore(folder.save());
      assert.equal(other.fold('D" E\nF'), 'D" e\nf');
      other.restore(Uint8Array.of(1, 4, 9, 0).buffer);
      assert.equal(other.fold("X\nY"), "X\ny");
    });
  });
}

describe("bad input says what to pass", () => {
  const detached = () => {
    const buffer = new ArrayBuffer(8);
    structuredClone(buffer, { transfer: [buffer] });
    return buffer;
  };
  const WRONG_DATA = [42, null, undefined, true, {}, [65, 66], new Uint16Array(4), new DataView(new ArrayBuffer(2))];

  test("data that is no Uint8Array, ArrayBuffer or string: TypeError", () => {
    for (const data of WRONG_DATA) {
      for (const call of [() => fold(data), () => protectedMask(data), () => foldInto(data, new Uint8Array(8)),
        () => new Folder().fold(data), () => new Folder().protectedMask(data)]) {
        assert.throws(call, { name: "TypeError", message: /pass a Uint8Array, an ArrayBuffer or a string/ });
      }
    }
  });

  test("a detached buffer: TypeError", () => {
    assert.throws(() => fold(detached()), { name: "TypeError", message: /detached/ });
    assert.throws(() => fold(new Uint8Array(detached())), { name: "TypeError" });
    const view = new Uint8Array(new ArrayBuffer(4));
    structuredClone(view.buffer, { transfer: [view.buffer] });
    assert.throws(() => protectedMask(view), { name: "TypeError", message: /detached/ });
    assert.throws(() => foldInto("AB", view), { name: "TypeError", message: /detached/ });
  });

  test("an out too small, or overlapping the input: RangeError; a wrong out: TypeError", () => {
    assert.throws(() => foldInto(bytes("ABCD"), new Uint8Array(3)), { name: "RangeError", message: /at least as long/ });
    assert.throws(() => foldInto("ÄÄ", new Uint8Array(3)), { name: "RangeError", message: /at least 4 bytes/ });
    const shared = new Uint8Array(16);
    assert.throws(() => foldInto(shared.subarray(0, 8), shared.subarray(4, 12)), { name: "RangeError", message: /overlaps/ });
    for (const out of [null, 8, "out", []]) {
      assert.throws(() => foldInto("AB", out), { name: "TypeError", message: /as out/ });
    }
  });

  test("restore() of bytes no stream can have saved: RangeError, the Folder left as it was", () => {
    const folder = new Folder();
    folder.fold("A!");
    for (const saved of [Uint8Array.of(1, 0, 0), Uint8Array.of(1, 0, 0, 0, 0), Uint8Array.of(2, 0, 0, 0),
      Uint8Array.of(1, 3, 4, 0), Uint8Array.of(1, 1, 0, 0), Uint8Array.of(1, 0, 0xff, 0x01)]) {
      assert.throws(() => folder.restore(saved), { name: "RangeError" });
    }
    assert.throws(() => folder.restore("1000"), { name: "TypeError", message: /save\(\) gave/ });
    assert.equal(folder.fold("AB"), "Ab", "still just after the '!'");
  });

  test("init with a wrong kernel or source: RangeError or TypeError", async () => {
    await assert.rejects(init({ kernel: "avx2" }), { name: "RangeError", message: /"simd128" or "scalar"/ });
    await assert.rejects(init(42), { name: "TypeError", message: /a URL, a Response/ });
    await assert.rejects(init(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])), { name: "TypeError", message: /exports no/ });
  });
});

describe("init takes a module in every form", () => {
  test("bytes, a Module and a Response", async () => {
    const { readFileSync } = await import("node:fs");
    const { packageDir } = await import("./package_dir.mjs");
    const file = readFileSync(`${packageDir}/casefold-scalar.wasm`);
    for (const source of [file, new Uint8Array(file).buffer, new WebAssembly.Module(file),
      new Response(file, { headers: { "Content-Type": "application/wasm" } }),
      Promise.resolve(new Response(file))]) {
      assert.equal((await init(source)).kernel, "scalar");
      assert.equal(fold("AB%C"), "ab%C");
    }
    await init();
    assert.equal(kernel(), WebAssembly.validate(Uint8Array.of(0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123,
      3, 2, 1, 0, 10, 8, 1, 6, 0, 65, 0, 253, 15, 11)) ? "simd128" : "scalar");
  });
});
