// Each module's kernel held to the plain rules through the module's own
// exports, in every form the C API has: folding in place, copying, copying
// onto the input itself, and marking the protected bytes to another buffer
// or over the input; the stream carried across random cuts, and saved and
// restored between pieces.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { packageDir } from "./package_dir.mjs";
import { foldBytes, protectedBytes } from "./rules_model.mjs";
import { randomCuts, randomSource, randomText } from "./random_text.mjs";

function load(kernel) {
  const module = new WebAssembly.Module(readFileSync(join(packageDir, `casefold-${kernel}.wasm`)));
  assert.deepEqual(WebAssembly.Module.imports(module), [], "the module imports nothing");
  const x = new WebAssembly.Instance(module, {}).exports;
  const heap = new Uint8Array(x.memory.buffer);
  const cString = (at) => new TextDecoder().decode(heap.subarray(at, heap.indexOf(0, at)));
  return { x, heap, cString, stream: x.casefold_wasm_stream(), saved: x.casefold_wasm_saved(),
    buffer: x.casefold_wasm_buffer(), half: x.casefold_wasm_buffer_size() / 2 };
}

// The forms: each takes the piece `input` and returns what the C function
// wrote for it, the piece having been copied into the module's memory.
const FORMS = {
  "casefold_fold in place": (m, input) => {
    m.heap.set(input, m.buffer);
    m.x.casefold_fold(m.stream, m.buffer, input.length);
    return m.heap.slice(m.buffer, m.buffer + input.length);
  },
  "casefold_fold_copy to another buffer": (m, input) => {
    const out = m.buffer + m.half;
    m.heap.set(input, m.buffer);
    m.heap.fill(0xee, out, out + input.length);
    m.x.casefold_fold_copy(m.stream, m.buffer, out, input.length);
    assert.deepEqual(m.heap.subarray(m.buffer, m.buffer + input.length), input, "the input is left as it was");
    return m.heap.slice(out, out + input.length);
  },
  "casefold_fold_copy onto its input": (m, input) => {
    m.heap.set(input, m.buffer);
    m.x.casefold_fold_copy(m.stream, m.buffer, m.buffer, input.length);
    return m.heap.slice(m.buffer, m.buffer + input.length);
  },
  "casefold_protected to another buffer": (m, input) => {
    const mask = m.buffer + m.half;
    m.heap.set(input, m.buffer);
    m.heap.fill(0xee, mask, mask + input.length);
    m.x.casefold_protected(m.stream, m.buffer, mask, input.length);
    return m.heap.slice(mask, mask + input.length);
  },
  "casefold_protected over its input": (m, input) => {
    m.heap.set(input, m.buffer);
    m.x.casefold_protected(m.stream, m.buffer, m.buffer, input.length);
    return m.heap.slice(m.buffer, m.buffer + input.length);
  },
};

// Runs `form` over `text` cut into `cuts`, pieces longer than half the work
// buffer cut again; with `resave`, the stream goes through its saved form
// between every two pieces.
function runForm(m, form, text, cuts, resave) {
  const out = new Uint8Array(text.length);
  m.x.casefold_stream_init(m.stream);
  for (const [start, end] of cuts) {
    for (let at = start; at < end || (at === start && start === end); at += m.half) {
      const piece = text.subarray(at, Math.min(end, at + m.half));
      out.set(FORMS[form](m, piece), at);
      if (resave) {
        m.x.casefold_stream_save(m.stream, m.saved);
        m.x.casefold_stream_init(m.stream);
        assert.equal(m.x.casefold_stream_restore(m.stream, m.saved), 0);
      }
      if (piece.length === 0) break;
    }
  }
  return out;
}

for (const kernel of ["simd128", "scalar"]) {
  describe(`the ${kernel} module`, () => {
    const m = load(kernel);

    test("names its kernel and the library's version", () => {
      assert.equal(m.cString(m.x.casefold_kernel()), kernel);
      assert.match(m.cString(m.x.casefold_version()), /^\d+\.\d+\.\d+$/);
    });

    for (const form of Object.keys(FORMS)) {
      test(`${form}: the plain rules' bytes, whole and in random pieces`, () => {
        const marks = form.startsWith("casefold_protected");
        for (let seed = 1; seed <= 12; seed++) {
          const random = randomSource(seed * 7919 + kernel.length);
          const text = randomText(random, seed === 1 ? 200_000 : random.pick(0, 40_000));
          const wanted = marks ? protectedBytes(text) : foldBytes(text);
          const whole = runForm(m, form, text, [[0, text.length]], false);
          assert.deepEqual(whole, wanted, `seed ${seed}, whole`);
          const pieces = runForm(m, form, text, randomCuts(random, text.length), seed % 2 === 0);
          assert.deepEqual(pieces, wanted, `seed ${seed}, in pieces`);
        }
      });
    }

    test("its memory has a fixed size and cannot grow", () => {
      assert.equal(m.x.memory.buffer.byteLength, 320 * 1024);
      assert.throws(() => m.x.memory.grow(1), RangeError);
      assert.ok(m.buffer + 2 * m.half <= m.x.memory.buffer.byteLength);
    });

    test("restoring refuses a saved form no stream can reach, and leaves the stream as it was", () => {
      m.x.casefold_stream_init(m.stream);
      m.heap.set([0x41, 0x42], m.buffer);
      m.x.casefold_fold(m.stream, m.buffer, 1);
      for (const bad of [[0, 0, 0, 0], [2, 0, 0, 0], [1, 8, 0, 0], [1, 3, 5, 0], [1, 0, 255, 1], [1, 4, 0, 0]]) {
        m.heap.set(bad, m.saved);
        assert.equal(m.x.casefold_stream_restore(m.stream, m.saved), -1, `saved form ${bad}`);
      }
      m.x.casefold_stream_save(m.stream, m.saved);
      assert.deepEqual([...m.heap.subarray(m.saved, m.saved + 4)], [1, 0, 1, 0]);
    });
  });
}
