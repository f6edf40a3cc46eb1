// casefold's Node.js stream: a Transform that folds what is piped through
// it. Kept apart from the package's "." entry, which browsers load, so that
// they never see an import of node:stream.
import { Transform } from "node:stream";

import { Folder } from "./casefold.js";

export * from "./casefold.js";

const OWN_OPTIONS = ["transform", "flush", "final"];

// A chunk as bytes: strings in the encoding written with them (Node.js
// itself turns them into Buffers unless decodeStrings is false), bytes as
// they are; anything else is the Folder's to refuse.
function bytesOf(chunk, encoding) {
  if (typeof chunk === "string") return Buffer.from(chunk, encoding === "buffer" ? "utf8" : encoding);
  return chunk;
}

/**
 * A Transform stream folding the bytes written to it as one stream, cut
 * anywhere: strings written are taken as UTF-8 (or the encoding given with
 * them), Uint8Arrays and ArrayBuffers as their bytes (these in object mode),
 * and what it gives out are Buffers. `options` go to the Transform as they
 * are (objectMode, decodeStrings, highWaterMark, signal, ...); the
 * transform, flush and final functions are its own, and passing one is a
 * TypeError.
 */
export function createFoldStream(options = {}) {
  if (options === null || typeof options !== "object") {
    throw new TypeError(`createFoldStream: options must be an object, not ${options === null ? "null" : typeof options}`);
  }
  for (const name of OWN_OPTIONS) {
    if (options[name] !== undefined) {
      throw new TypeError(`createFoldStream: the stream's ${name} function is its own; pass options without ${name}`);
    }
  }
  const folder = new Folder();
  return new Transform({
    ...options,
    transform(chunk, encoding, callback) {
      // Whatever goes wrong errors the stream, through the callback: a throw
      // from here would be no error of the stream's, and would end the process.
      let out;
      try {
        const folded = folder.fold(bytesOf(chunk, encoding));
        out = ArrayBuffer.isView(folded)
          ? Buffer.from(folded.buffer, folded.byteOffset, folded.byteLength)
          : Buffer.from(folded);
      } catch (error) {
        callback(error);
        return;
      }
      callback(null, out);
    },
  });
}
