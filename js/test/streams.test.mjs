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

test("FoldTransformStream fed strings cut between the halves of a surrogate pair gives the whole's characters", async () => {
  const text = `\u{1F600}${"a".repeat(506)}%AB\n${"\u{1F600}B".repeat(400)}%C`;
  const wanted = casefold.fold(text);
  for (const cuts of [[1], [1, 509, 512], Array.from({ length: 40 }, (_, i) => 513 + 2 * i * 7)]) {
    const bounds = [0, ...cuts, text.length];
    const folding = new casefold.FoldTransformStream();
    const writer = folding.writable.getWriter();
    for (let i = 1; i < bounds.length; i++) writer.write(text.slice(bounds[i - 1], bounds[i]));
    writer.close();
    let out = "";
    for await (const chunk of folding.readable) out += chunk;
    assert.equal(out, wanted, JSON.stringify(cuts));
  }
});

// Each chunk kind through a stream of the options given, as Buffers out.
async function throughStream(options, chunks) {
  const stream = node.createFoldStream(options);
  const out = [];
  const read = (async () => {
    for await (const chunk of stream) out.push(chunk);
  })();
  for (const chunk of chunks) stream.write(chunk);
  stream.end();
  await read;
  return out;
}

test("createFoldStream takes the Transform's options as given, and every chunk kind they let in", async () => {
  const chunks = () => ["AB %C\n", Buffer.from("DE!F"), new Uint8Array([0x47, 0x48]), new TextEncoder().encode("\nIJ").buffer];
  const wanted = 'ab %C\nde!Fgh\nij';
  for (const options of [{ writableObjectMode: true }, { objectMode: true }, { decodeStrings: false, writableObjectMode: true },
    { readableObjectMode: true, writableObjectMode: true }]) {
    const out = await throughStream(options, chunks());
    assert.ok(out.every((chunk) => Buffer.isBuffer(chunk)), JSON.stringify(options));
    assert.equal(Buffer.concat(out).toString(), wanted, JSON.stringify(options));
    const objects = options.objectMode || options.readableObjectMode;
    assert.equal(node.createFoldStream(options).readableObjectMode, Boolean(objects), JSON.stringify(options));
  }
  const strings = await throughStream({ decodeStrings: false }, ["ÄB", "C"]);
  assert.equal(Buffer.concat(strings).toString(), "Äbc");
  const encoded = node.createFoldStream({ decodeStrings: false });
  const collected = [];
  encoded.on("data", (chunk) => collected.push(chunk));
  encoded.write("c4420a", "hex");
  encoded.end();
  await new Promise((resolve) => encoded.on("end", resolve));
  assert.deepEqual([...Buffer.concat(collected)], [0xc4, 0x62, 0x0a]);
});

test("createFoldStream in object mode: a chunk it cannot fold errors the stream, and pipeline() reports it", async () => {
  for (const bad of [42, { length: 2 }, null === null ? [65] : 0]) {
    await assert.rejects(pipeline(Readable.from(["AB", bad], { objectMode: true }),
      node.createFoldStream({ writableObjectMode: true }), async function* (source) {
        for await (const chunk of source) yield chunk;
      }), { name: "TypeError", message: /pass a Uint8Array/ });
  }
});

test("createFoldStream: its own functions cannot be replaced", () => {
  for (const name of ["transform", "flush", "final"]) {
    assert.throws(() => node.createFoldStream({ [name]: () => {} }), { name: "TypeError", message: new RegExp(name) });
  }
});

test("createFoldStream: bad options throw, bad chunks error the stream", async () => {
  assert.throws(() => node.createFoldStream(42), { name: "TypeError" });
  // A byte stream refuses a number as it is written; one in object mode
  // takes it, and errors with the Folder's TypeError.
  const bytes = node.createFoldStream();
  bytes.on("error", () => {});
  bytes.write(Buffer.from("AB"));
  assert.throws(() => bytes.write(42), { name: "TypeError" });
  bytes.destroy();
  const folding = node.createFoldStream({ objectMode: true });
  const failed = new Promise((resolve) => folding.on("error", resolve));
  folding.write(Buffer.from("AB"));
  folding.write(42);
  let timer;
  const error = await Promise.race([failed, new Promise((resolve) => { timer = setTimeout(resolve, 5000); })]);
  clearTimeout(timer);
  assert.ok(error instanceof TypeError && /pass a Uint8Array/.test(error.message), String(error));
});

test("casefold/node gives the package's other functions too", () => {
  assert.equal(node.fold, casefold.fold);
  assert.equal(node.Folder, casefold.Folder);
});
