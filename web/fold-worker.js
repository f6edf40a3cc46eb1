// Folds one file in large pieces, one Folder carrying the state across them.
// While a piece is folded the next one is already being read; each folded
// piece becomes a Blob at once, so the browser can move it out of this
// worker's memory while the rest is folded, and the result is a Blob of Blobs
// that is never copied again.
import { init, Folder } from "./casefold/index.js";

const PIECE = 8 << 20;
const ready = init();

const read = (file, at) => file.slice(at, Math.min(at + PIECE, file.size)).arrayBuffer();

self.onmessage = async ({ data: { file } }) => {
  try {
    await ready;
    const folder = new Folder();
    const parts = [];
    let next = file.size > 0 ? read(file, 0) : null;
    let done = 0;
    while (next) {
      const piece = new Uint8Array(await next);
      if (piece.length === 0) throw new Error("the file got shorter while it was read");
      done += piece.length;
      next = done < file.size ? read(file, done) : null;
      folder.foldInto(piece, piece);
      parts.push(new Blob([piece]));
      self.postMessage({ type: "progress", done });
    }
    const blob = new Blob(parts, { type: file.type || "application/octet-stream" });
    self.postMessage({ type: "done", blob });
  } catch (error) {
    self.postMessage({ type: "error", message: error && error.message ? error.message : String(error) });
  }
};
