// The streams: the Web Streams FoldTransformStream and the Node.js
// Transform from casefold/node, each fed a random stream in random pieces.
import assert from "node:assert/strict";
import { Readable } from "node:stream";
import { pipeline } from "node:stream/promises";
import { test } from "node:test";

import { importPackage } from "./package_dir.mjs";
import { foldBytes } from "./rules_model.mjs";
import { randomCuts, randomSource, randomText } from "./random_text.mjs";

const casefold = await importPackage();
const node = await importPackage("node.js");

function pieces(seed, size) {
  const random = randomSource(seed);
  const text = randomText(random, size);
  return { text, pieces: randomCuts(random, text.length).map(([start, end]) => text.slice(start, end)) };
}

const joined = (chunks) => {
  const out = new Uint8Array(chunks.reduce((sum, chunk) => sum + chunk.length, 0));
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
};

test("FoldTransformStream folds a stream in pieces; each piece comes out as the kind it went in", async () => {
  for (const seed of [1, 2, 3]) {
    const { text, pieces: parts } = pieces(seed, 400_000);
    const folding = new casefold.FoldTransformStream();
    const writer = folding.writable.getWriter();
    const written = (async () => {
      for (const [index, part] of parts.entries()) await writer.write(index % 3 === 0 ? part.buffer : part);
      await writer.close();
    })();
    const out = [];
    for await (const chunk of folding.readable) {
      out.push(chunk instanceof ArrayBuffer ? new Uint8Array(chunk) : chunk);
    }
    await written;
    assert.deepEqual(joined(out), foldBytes(text), `seed ${seed}`);
  }
  const strings = new casefold.FoldTransformStream();
  const writer = strings.writable.getWriter();
  writer.write("AB %C");
  writer.write("D\nEF");
  writer.close();
  const out = [];
  for await (const chunk of strings.readable) out.push(chunk);
  assert.deepEqual(out, ["ab %C", "D\nef"]);
});

test("FoldTransformStream errors the stream on a chunk it cannot fold", async () => {
  const folding = new casefold.FoldTransformStream();
  const reading = folding.readable.getReader().read();
  const writer = folding.writable.getWriter();
  await assert.rejects(writer.write(42), { name: "TypeError", message: /pass a Uint8Array/ });
  await assert.rejects(reading, { name: "TypeError" });
});

test("createFoldStream folds what is piped through it, as one stream", async () => {
  for (const seed of [4, 5]) {
    const { text, pieces: parts } = pieces(seed, 600_000);
    const out = [];
    await pipeline(Readable.from(parts.map((part) => Buffer.from(part)), { objectMode: false }),
      node.createFoldStream(), async function* (source) {
        for await (const chunk of source) {
          assert.ok(Buffer.isBuffer(chunk));
          out.push(chunk);
        }
      });
    assert.deepEqual(new Uint8Array(Buffer.concat(out)), foldBytes(text), `seed ${seed}`);
  }
  const strings = node.createFoldStream();
  strings.end("AB %C\nD");
  const out = [];
  for await (const chunk of strings) out.push(chunk);
  assert.equal(Buffer.concat(out).toString(), "ab %C\nd");
});

test("createFoldStream: bad options throw, bad chunks error the stream", async () => {
  assert.throws(() => node.createFoldStream(42), { name: "TypeError" });
  const folding = node.createFoldStream({ objectMode: true });
  const failed = new Promise((resolve) => folding.on("error", resolve));
  folding.write(Buffer.from("AB"));
  assert.throws(() => folding.write(42), { name: "TypeError" });
  folding.destroy();
  await Promise.race([failed, new Promise((resolve) => setTimeout(resolve, 100))]);
});

test("casefold/node gives the package's other functions too", () => {
  assert.equal(node.fold, casefold.fold);
  assert.equal(node.Folder, casefold.Folder);
});
