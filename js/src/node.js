// casefold's Node.js stream: a Transform that folds what is piped through
// it. Kept apart from the package's "." entry, which browsers load, so that
// they never see an import of node:stream.
import { Transform } from "node:stream";

import { Folder } from "./casefold.js";

export * from "./casefold.js";

/**
 * A Transform stream folding the bytes written to it as one stream, cut
 * anywhere: strings written are taken as UTF-8 (or the encoding given with
 * them), and what it gives out are Buffers. `options` go to the Transform,
 * except the transform and flush functions, which are its own.
 */
export function createFoldStream(options = {}) {
  if (options === null || typeof options !== "object") {
    throw new TypeError(`createFoldStream: options must be an object, not ${options === null ? "null" : typeof options}`);
  }
  const folder = new Folder();
  return new Transform({
    ...options,
    decodeStrings: true,
    objectMode: false,
    transform(chunk, encoding, callback) {
      let folded;
      try {
        folded = folder.fold(chunk);
      } catch (error) {
        callback(error);
        return;
      }
      callback(null, Buffer.from(folded.buffer, folded.byteOffset, folded.byteLength));
    },
  });
}
