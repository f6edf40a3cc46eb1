// Folds one file at a time in large pieces, one Folder carrying the state
// across them, each piece folded in place while the next is being read.
//
// The folded pieces become Blobs in groups of up to 256 MiB: making a Blob
// while reads are still going slows them (both go through the browser), so a
// file up to that size becomes one Blob at its end, and a larger one is
// handed over group by group, which bounds what this worker holds.
import { init, Folder } from "./casefold/casefold.js";

const PIECE = 8 << 20;
const GROUP = 256 << 20;
const ready = init();

const read = (file, at) => file.slice(at, Math.min(at + PIECE, file.size)).arrayBuffer();

async function foldFile(file) {
  await ready;
  const folder = new Folder();
  const blobs = [];
  let group = [];
  let grouped = 0;
  let done = 0;
  let next = file.size > 0 ? read(file, 0) : null;
  while (next) {
    const piece = new Uint8Array(await next);
    if (piece.length === 0) throw new Error("the file got shorter while it was read");
    done += piece.length;
    next = done < file.size ? read(file, done) : null;
    folder.foldInto(piece, piece);
    group.push(piece);
    grouped += piece.length;
    if (grouped >= GROUP) {
      blobs.push(new Blob(group));
      group = [];
      grouped = 0;
    }
    self.postMessage({ type: "progress", done });
  }
  if (group.length > 0) blobs.push(new Blob(group));
  return new Blob(blobs, { type: file.type || "application/octet-stream" });
}

self.onmessage = async ({ data: { file } }) => {
  try {
    self.postMessage({ type: "done", blob: await foldFile(file) });
  } catch (error) {
    self.postMessage({ type: "error", message: error && error.message ? error.message : String(error) });
  }
};
