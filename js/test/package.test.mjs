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

    test("a string cut between the halves of a surrogate pair folds as the whole, by every method", () => {
      // A random text of ASCII, marks, two- and three-byte characters, pairs
      // and lone halves; cut at random, and also at every pair.
      const random = randomSource(77);
      const alphabet = ["A", "b", "%", "!", '"', "\n", "É", "日", "\u{1F600}", "\u{10FFFF}", "\uD800", "\uDFFF", " "];
      const texts = [`\u{1F600}${"a".repeat(506)}%AB`, "\uD83D", "\uD83D\uD83D\uDE00", `!\u{1F600}AB${"\u{1F600}".repeat(300)}!AB`];
      for (let i = 0; i < 30; i++) {
        let text = "";
        while (text.length < random.pick(1, 3000)) text += alphabet[random.pick(0, alphabet.length - 1)];
        texts.push(text);
      }
      for (const text of texts) {
        const wanted = bytes(fold(text));
        const wantedMask = protectedMask(text);
        const pairCuts = [];
        for (let i = 1; i < text.length; i++) {
          if (/[\uD800-\uDBFF]/.test(text[i - 1]) && /[\uDC00-\uDFFF]/.test(text[i])) pairCuts.push(i);
        }
        const cutSets = [pairCuts, pairCuts.filter((_, i) => i % 3 === 0)];
        for (let c = 0; c < 3; c++) {
          cutSets.push([...new Set([...pairCuts.slice(0, 5), ...Array.from({ length: 8 }, () => random.pick(0, text.length))])]);
        }
        for (const cutSet of cutSets) {
          const cuts = [0, ...cutSet.sort((a, b) => a - b), text.length];
          const pieces = cuts.slice(1).map((end, i) => text.slice(cuts[i], end));
          const folder = new Folder();
          assert.equal(pieces.map((piece) => folder.fold(piece)).join(""), fold(text), JSON.stringify(cuts));
          const into = new Folder();
          const out = new Uint8Array(wanted.length + 8);
          let at = 0;
          for (const piece of pieces) at += into.foldInto(piece, out.subarray(at));
          const rest = into.flush();
          out.set(rest, at);
          at += rest.length;
          assert.deepEqual(out.subarray(0, at), wanted, `foldInto at ${JSON.stringify(cuts)}`);
          const marker = new Folder();
          const marks = [...pieces.map((piece) => marker.protectedMask(piece)), marker.flush()];
          assert.deepEqual(new Uint8Array(marks.flatMap((mark) => [...mark])), wantedMask, `protectedMask at ${JSON.stringify(cuts)}`);
          assert.deepEqual(folder.save(), into.save());
          assert.deepEqual(folder.save(), marker.save());
        }
      }
    });

    test("a half held from a string piece, then bytes or another kind: each its own, nothing lost", () => {
      // [what, pieces (strings, or arrays of bytes), what the bytes out join to]
      const cases = [
        ["a lone half, then bytes", ["AB\uD83D", [0x21, 0x41]], "ab\uFFFD!A"],
        ["a lone half, then a string without the second half", ["\uD83D", "!AB"], "\uFFFD!Ab"],
        ["an empty piece between the halves", ["X\uD83D", "", "\uDE00Y"], "x\u{1F600}y"],
        ["an empty piece of bytes between the halves", ["X\uD83D", [], "\uDE00Y"], "x\u{1F600}y"],
        ["a half after an escape", ["!\uD83D", "\uDE00A"], "!\u{1F600}a"],
        ["a lone half at the end, given by flush()", ["AB", "C\uD83D"], "abc\uFFFD"],
      ];
      for (const [what, pieces, joined] of cases) {
        const into = new Folder();
        const out = new Uint8Array(64);
        let at = 0;
        const marker = new Folder();
        const marks = [];
        for (const piece of pieces) {
          const data = typeof piece === "string" ? piece : Uint8Array.from(piece);
          at += into.foldInto(data, out.subarray(at));
          marks.push(...marker.protectedMask(data));
        }
        const rest = into.flush();
        out.set(rest, at);
        at += rest.length;
        marks.push(...marker.flush());
        assert.equal(into.flush().length, 0, `${what}: flush() gives what is held once`);
        assert.deepEqual(out.subarray(0, at), bytes(joined), what);
        assert.deepEqual(Uint8Array.from(marks), protectedMask(joined), what);
        const folder = new Folder();
        // fold() gives each string piece's characters at once: strings in a
        // row (empty pieces aside) join to one, whose UTF-8 is that of the whole.
        const parts = [];
        for (const piece of pieces) {
          const folded = folder.fold(typeof piece === "string" ? piece : Uint8Array.from(piece));
          if (folded.length === 0) continue;
          if (typeof folded === "string" && typeof parts.at(-1) === "string") parts[parts.length - 1] += folded;
          else parts.push(folded);
        }
        assert.deepEqual(parts.flatMap((part) => [...(typeof part === "string" ? bytes(part) : part)]),
          [...bytes(joined)], what);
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

describe("what a value is, told by what it is", () => {
  const fakes = () => {
    const tagged = new Uint16Array([0x141, 0x242]);
    Object.defineProperty(tagged, Symbol.toStringTag, { value: "Uint8Array" });
    const fakeBuffer = { byteLength: 4, [Symbol.toStringTag]: "ArrayBuffer" };
    return [
      ["a Uint16Array that says it is a Uint8Array", tagged, /not a Uint16Array/],
      ["an object that says it is an ArrayBuffer", fakeBuffer, /not an Object/],
      ["a Proxy of a Uint8Array", new Proxy(new Uint8Array(2), {}), /only passes for a Uint8Array.*Proxy/],
      ["an object made from Uint8Array.prototype", Object.create(Uint8Array.prototype), /only passes for a Uint8Array/],
    ];
  };

  test("what only says it is bytes, or only looks like them: TypeError, saying so", () => {
    for (const [what, data, message] of fakes()) {
      for (const call of [() => fold(data), () => protectedMask(data), () => foldInto(data, new Uint8Array(8)),
        () => foldInto("AB", data), () => new Folder().fold(data)]) {
        assert.throws(call, { name: "TypeError", message }, what);
      }
    }
  });

  test("a Uint8Array's subclass is folded as the bytes it holds; none of its own methods run", () => {
    let calls = 0;
    class Tricky extends Uint8Array {
      subarray(...args) {
        calls++;
        fold("REENTERED %X");
        return super.subarray(...args);
      }
      set(...args) {
        calls++;
        return super.set(...args);
      }
      get length() {
        calls++;
        return 1;
      }
    }
    const text = bytes(`${"AB%C\n".repeat(60_000)}Q`);
    const data = new Tricky(text.length);
    Uint8Array.prototype.set.call(data, text);
    const folder = new Folder();
    folder.fold("A!");
    assert.deepEqual(folder.fold(data), fold(bytes(`A!${new TextDecoder().decode(text)}`)).subarray(2));
    const out = new Tricky(text.length);
    assert.equal(foldInto(data, out), text.length);
    assert.deepEqual(new Uint8Array(out.buffer), fold(text));
    assert.deepEqual(protectedMask(data), protectedMask(text));
    assert.equal(calls, 0);
    assert.equal(folder.fold("AB"), "ab", "the Folder went on after the whole of the data");
  });

  test("out on the same memory as data through another SharedArrayBuffer object: judged on the memory", () => {
    const memory = new SharedArrayBuffer(400_000);
    const text = randomText(randomSource(3), 300_000);
    new Uint8Array(memory).set(text);
    const other = structuredClone(memory);
    assert.notEqual(other, memory);
    const data = new Uint8Array(memory, 0, text.length);
    // out one byte on from data, and one byte before it.
    assert.throws(() => foldInto(data, new Uint8Array(other, 1, text.length)), { name: "RangeError", message: /overlaps/ });
    assert.throws(() => foldInto(new Uint8Array(memory, 1, 1000), new Uint8Array(other, 0, 1000)),
      { name: "RangeError", message: /overlaps/ });
    assert.deepEqual(new Uint8Array(memory, 0, text.length), text, "nothing written");
    // In place through the other object, and into memory of its own: both fold.
    assert.equal(foldInto(data, new Uint8Array(other, 0, text.length)), text.length);
    assert.deepEqual(new Uint8Array(memory, 0, text.length), foldBytes(text));
    const apart = new SharedArrayBuffer(text.length);
    new Uint8Array(memory).set(text);
    assert.equal(foldInto(data, new Uint8Array(apart)), text.length);
    assert.deepEqual(new Uint8Array(apart), foldBytes(text));
    assert.deepEqual(new Uint8Array(memory, 0, text.length), text, "data left as it was");
    assert.deepEqual(new Uint8Array(fold(other).slice(0, text.length)), foldBytes(text));
  });
});

describe("strings at their edges, under any engine", () => {
  // Node.js 18 has no String.prototype.isWellFormed: the package then finds
  // lone surrogates itself. Each case runs both ways.
  const ways = [["the engine's isWellFormed", () => () => {}], ["a search of its own", () => {
    const own = Object.getOwnPropertyDescriptor(String.prototype, "isWellFormed");
    delete String.prototype.isWellFormed;
    return () => {
      if (own) Object.defineProperty(String.prototype, "isWellFormed", own);
    };
  }]];
  const cases = [
    ["A\uD800B", "a\uD800b"],
    ["\uDC00A\uD83D", "\uDC00a\uD83D"],
    ['"\uD800A" \uDFFFB \u{1F600}C', '"\uD800A" \uDFFFb \u{1F600}c'],
    ["\uD800\uD800A\uDC00\uDC00", "\uD800\uD800a\uDC00\uDC00"],
  ];
  for (const [way, take] of ways) {
    test(`lone surrogates come back as they were, with ${way}`, () => {
      const put = take();
      try {
        for (let round = 0; round < 2; round++) {
          for (const [text, folded] of cases) assert.equal(fold(text), folded, JSON.stringify(text));
        }
      } finally {
        put();
      }
    });
  }

  test("foldInto a string into too short an out: RangeError, and nothing written", () => {
    for (const [text, size] of [["ABCD", 3], ["ÄÄ", 3], ["AB\u{1F600}", 5], ["日本", 5]]) {
      const out = new Uint8Array(size).fill(7);
      assert.throws(() => foldInto(text, out), { name: "RangeError", message: new RegExp(`at least ${bytes(text).length} bytes`) });
      assert.deepEqual([...out], new Array(size).fill(7), JSON.stringify(text));
      const folder = new Folder();
      folder.fold("A!");
      assert.throws(() => folder.foldInto(text, out), { name: "RangeError" });
      assert.deepEqual([...out], new Array(size).fill(7), JSON.stringify(text));
      assert.equal(folder.fold("BC"), "Bc", "the Folder is where it was");
    }
  });

  test("a string whose UTF-8 is longer than the longest string folds whole", () => {
    // 0x1fffffe8 is the longest string V8 makes; the UTF-8 of this one is 3
    // bytes for each of its characters.
    const count = Math.ceil(0x1fffffe8 / 3) + 10;
    const text = `${"日".repeat(count - 2)}AB`;
    const folded = fold(text);
    assert.equal(folded.length, text.length);
    assert.equal(folded.slice(-3), "日ab");
    assert.equal(folded.indexOf("日".repeat(8), count - 20), count - 20);
  });
});

describe("messages name what was passed", () => {
  const cases = [
    [[65, 66], "not an Array"],
    [undefined, "not undefined"],
    [42, "not the number 42"],
    [true, "not true"],
    [Symbol("x"), "not a symbol"],
    [10n, "not the bigint 10n"],
    [new DataView(new ArrayBuffer(2)), "not a DataView"],
    [new Int8Array(2), "not an Int8Array"],
    [Object.create(null), "not an object"],
  ];
  test("data of the wrong kind", () => {
    for (const [data, message] of cases) {
      assert.throws(() => fold(data), (error) => error instanceof TypeError && error.message.endsWith(message),
        message);
    }
  });

  test("init's kernel and options", async () => {
    await assert.rejects(init({ kernel: "avx2" }), { name: "RangeError", message: /not "avx2"$/ });
    await assert.rejects(init({ kernel: 3 }), { name: "RangeError", message: /not the number 3$/ });
    await assert.rejects(init({ kernal: "scalar" }), { name: "TypeError", message: /no option "kernal"/ });
    await init();
  });
});

describe("init: the last call made is the one that stays", () => {
  test("a slow source, then a kernel: the kernel's module stays", async () => {
    const { readFileSync } = await import("node:fs");
    const { packageDir } = await import("./package_dir.mjs");
    const scalar = readFileSync(`${packageDir}/casefold-scalar.wasm`);
    const simd = readFileSync(`${packageDir}/casefold-simd128.wasm`);
    for (const [first, second, wanted] of [[scalar, "simd128", "simd128"], [simd, "scalar", "scalar"]]) {
      let deliver;
      const slow = init(new Promise((resolve) => { deliver = resolve; }));
      const fast = init({ kernel: second });
      assert.equal((await fast).kernel, wanted);
      deliver(new Response(first));
      await slow;
      assert.equal(kernel(), wanted, "the earlier call, finishing last, did not replace it");
    }
    await init();
  });
});

describe("the package's README", () => {
  test("its example gives what its comments say", async () => {
    const { readFileSync } = await import("node:fs");
    const { packageDir } = await import("./package_dir.mjs");
    const readme = readFileSync(`${packageDir}/README.md`, "utf8");
    const block = readme.match(/```js\n([\s\S]*?)```/)[1];
    const lines = block.split("\n").filter((line) => line.trim() !== "" && !line.startsWith("import "));
    // Each line runs in turn, in one scope; a line whose comment starts with
    // a value must give that value.
    const scope = { fold, protectedMask, Folder };
    let program = "";
    let checked = 0;
    for (const line of lines) {
      const [code, comment = ""] = line.split(/\s*\/\/\s*/, 2);
      const shown = comment.match(/^(['"]).*?(?<!\\)\1|^Uint8Array \[[^\]]*\]/)?.[0];
      const statement = code.replace(/;\s*$/, "");
      if (shown === undefined || statement.startsWith("const ")) {
        program += `${code}\n`;
        continue;
      }
      const wanted = shown.startsWith("Uint8Array") ? Uint8Array.from(JSON.parse(shown.slice(11))) : eval(shown);
      const run = new Function(...Object.keys(scope), `${program}return (${statement});`);
      // The lines before are run again for each value, from a fresh start.
      assert.deepEqual(run(...Object.values(scope)), wanted, line);
      program += `${code}\n`;
      checked++;
    }
    assert.ok(checked >= 4, `${checked} values checked`);
  });
});

describe("init asks of a module only what the package calls", () => {
  test("a module without the exports the package never calls folds", async () => {
    const { readFileSync } = await import("node:fs");
    const { packageDir } = await import("./package_dir.mjs");
    const file = new Uint8Array(readFileSync(`${packageDir}/casefold-scalar.wasm`));
    // An export renamed in place, its name as long as before, leaves a valid
    // module without it.
    const renamed = (bytes, from, to) => {
      const name = new TextEncoder().encode(from);
      const at = Buffer.from(bytes).indexOf(Buffer.from(name));
      assert.ok(at > 0, `${from} is exported`);
      const out = bytes.slice();
      out.set(new TextEncoder().encode(to), at);
      return out;
    };
    const withoutCopy = renamed(file, "casefold_fold_copy", "casefold_fold_cop_");
    assert.equal((await init(withoutCopy)).kernel, "scalar");
    const folder = new Folder();
    assert.equal(folder.fold("AB!CD%E"), "ab!Cd%E");
    const saved = folder.save();
    await init();
    const inlined = new Folder();
    inlined.fold("AB!CD%E");
    assert.deepEqual(saved, inlined.save());
    await assert.rejects(init(renamed(file, "casefold_protected", "casefold_protecte_")),
      { name: "TypeError", message: /exports no casefold_protected$/ });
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
