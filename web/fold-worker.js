// Folds the files the page hands over, one at a time, straight to disk: each
// is read in slices, several in flight, folded in place in order with one
// Folder carrying the state across them, and handed as it comes to a worker
// of its own (write-worker.js) that writes it into a file of the origin's
// private file system. What is offered for download is that
// file, so no result is ever held whole in memory, whatever its size.
//
// The worker lives as long as the page: after it has started, nothing is
// fetched again, so the page goes on folding offline. A job ends when it is
// done, fails, or is told to cancel.
//
// Messages in:  { type: "fold", id, file, name }   fold `file`, offer it as `name`
//               { type: "cancel", id }             give up job `id`
//               { type: "save", id, handle }       copy the offered result into a file the person chose
// Messages out: { type: "ready" } once the module is compiled,
//               { type: "progress", id, done }, { type: "done", id, file },
//               { type: "saved", id }, { type: "error", id, message, cancelled? }
import { init, Folder } from "./casefold/casefold.js";
import { formatBytes } from "./format-bytes.js";

const SLICE = 8 << 20;
const IN_FLIGHT = 4;
const RESULTS = "folded";
// Each result is locked for as long as some page offers it, so that a page
// cleaning up never takes a result from another tab of the same site.
const lockName = (entry) => `casefold result ${entry}`;

// The writer, started with this worker and kept as long: made from a blob:
// URL, as this one is, so that it keeps the page's policy.
const writer = new Worker(
  URL.createObjectURL(
    new Blob([`import(${JSON.stringify(new URL("write-worker.js", import.meta.url).href)});\n`], { type: "text/javascript" }),
  ),
  { type: "module" },
);
const answers = new Map(); // seq -> { done, fail }
let lastSeq = 0;
let writerReady;
const writerStarted = new Promise((done, fail) => {
  writerReady = { done, fail };
});
writer.onmessage = ({ data }) => {
  if (data.seq === 0) {
    writerReady.done();
    return;
  }
  const answer = answers.get(data.seq);
  answers.delete(data.seq);
  if (!data.error) {
    answer.done(data.value);
    return;
  }
  const error = new Error(data.error.message);
  error.name = data.error.name;
  answer.fail(error);
};
writer.onerror = (event) => {
  event.preventDefault();
  writerReady.fail(new Error(`its writer could not start: ${event.message || "no reason given"}`));
};
function ask(message, transfer = []) {
  const seq = ++lastSeq;
  const answer = new Promise((done, fail) => answers.set(seq, { done, fail }));
  answer.catch(() => {}); // a failure is taken where it is awaited, or by the next step
  writer.postMessage({ ...message, seq }, transfer);
  return answer;
}

const ready = Promise.all([init(), writerStarted]);
ready.then(
  () => {
    self.postMessage({ type: "ready" });
    // Results left by pages closed before, which no page offers any more.
    removeUnheld().catch(() => {});
  },
  (error) => self.postMessage({ type: "error", id: null, message: describe(error) }),
);

function describe(error) {
  if (error && error.name === "QuotaExceededError") return "this site may not use that much of the disk";
  return error && error.message ? error.message : String(error);
}

class Cancelled extends Error {}

let results = null; // the folder of results, once opened
async function resultsFolder() {
  results ??= (await navigator.storage.getDirectory()).getDirectoryHandle(RESULTS, { create: true });
  return results;
}

// The result this page offers: its entry's name, and the release of its lock.
let offered = null;
function withdraw() {
  offered?.release();
  offered = null;
}

// Removes every result no page holds: those of earlier folds of this page,
// and those left by pages closed before.
async function removeUnheld() {
  const folder = await resultsFolder();
  const names = [];
  for await (const name of folder.keys()) names.push(name);
  for (const name of names) {
    // Without Web Locks no page can say what it holds: all but this page's
    // own result goes.
    if (!navigator.locks) {
      if (name !== offered?.entry) await folder.removeEntry(name).catch(() => {});
      continue;
    }
    await navigator.locks.request(lockName(name), { ifAvailable: true }, async (lock) => {
      if (!lock) return;
      await folder.removeEntry(name).catch(() => {});
    });
  }
}

// Holds the lock of `name` until the returned release is called.
function hold(name) {
  if (!navigator.locks) return Promise.resolve(() => {});
  return new Promise((held, failed) => {
    navigator.locks
      .request(lockName(name), { ifAvailable: true }, (lock) => {
        if (!lock) throw new Error("another page holds that result");
        return new Promise((release) => held(release));
      })
      .catch(failed);
  });
}

async function checkRoom(size) {
  if (!navigator.storage.estimate) return;
  const { quota, usage } = await navigator.storage.estimate();
  if (quota === undefined || usage === undefined) return;
  const free = Math.max(quota - usage, 0);
  if (free < size) {
    throw new Error(
      `its folded copy needs ${formatBytes(size)} of disk space, and the browser lets this site use only ` +
        `${formatBytes(free)} more. Free some disk space, or fold a smaller file.`,
    );
  }
}

// Jobs asked for and not yet ended, by id: { cancelled }.
const jobs = new Map();
let queue = Promise.resolve();

async function foldFile(id, file, name, state) {
  await ready;
  if (!navigator.storage || typeof navigator.storage.getDirectory !== "function") {
    throw new Error("this browser gives the page no storage of its own to fold the file into");
  }
  withdraw();
  await removeUnheld();
  await checkRoom(file.size);
  const folder = await resultsFolder();
  const entry = `${crypto.randomUUID()}.bin`;
  const release = await hold(entry);
  let open = false;
  try {
    const target = await folder.getFileHandle(entry, { create: true });
    await ask({ type: "open", folder: RESULTS, entry });
    open = true;
    const folding = new Folder();
    const read = (at) => {
      const bytes = file.slice(at, Math.min(at + SLICE, file.size)).arrayBuffer();
      bytes.catch(() => {}); // taken where it is awaited; those still in flight when a job ends are dropped
      return bytes;
    };
    // At most IN_FLIGHT slices being read and IN_FLIGHT being written:
    // what this job holds is bounded whatever the file's size.
    const reads = [];
    const writes = [];
    let asked = 0;
    const readMore = () => {
      while (reads.length < IN_FLIGHT && asked < file.size) {
        reads.push(read(asked));
        asked = Math.min(asked + SLICE, file.size);
      }
    };
    readMore();
    let done = 0;
    while (reads.length > 0) {
      const piece = new Uint8Array(await reads.shift());
      if (state.cancelled) throw new Cancelled();
      const expected = Math.min(SLICE, file.size - done);
      if (piece.length !== expected) throw new Error("the file changed while it was read");
      readMore();
      folding.foldInto(piece, piece);
      const at = done;
      done += piece.length;
      const write = ask({ type: "write", at, bytes: piece }, [piece.buffer]).then(() =>
        self.postMessage({ type: "progress", id, done: at + expected }),
      );
      write.catch(() => {}); // taken where it is awaited, or by the abort after a failure
      writes.push(write);
      if (writes.length >= IN_FLIGHT) await writes.shift();
    }
    for (const write of writes) await write;
    const size = await ask({ type: "close" });
    open = false;
    if (size !== file.size) {
      throw new Error(`the folded file on disk holds ${formatBytes(size)}, not the ${formatBytes(file.size)} read`);
    }
    const result = await target.getFile();
    if (result.size !== file.size) {
      throw new Error(`the folded file on disk holds ${formatBytes(result.size)}, not the ${formatBytes(file.size)} read`);
    }
    offered = { entry, release };
    // Always bytes to save: a folded page or image opened from its link
    // must not run as one of this site's own.
    return new File([result], name, { type: "application/octet-stream" });
  } catch (error) {
    if (open) await ask({ type: "abort" });
    await folder.removeEntry(entry).catch(() => {});
    release();
    if (error && error.name === "QuotaExceededError") {
      throw new Error(
        `its folded copy needs ${formatBytes(file.size)} of disk space, more than the browser lets this site use. ` +
          "Free some disk space, or fold a smaller file.",
      );
    }
    throw error;
  }
}

// Copies the offered result into a file the person picked with a save dialog.
async function save(id, handle) {
  if (!offered) throw new Error("there is no folded file to save");
  const folder = await resultsFolder();
  const result = await (await folder.getFileHandle(offered.entry)).getFile();
  const writable = await handle.createWritable();
  // pipeTo closes the file when the copy is whole, and aborts it otherwise.
  await result.stream().pipeTo(writable);
  self.postMessage({ type: "saved", id });
}

self.onmessage = ({ data }) => {
  if (data.type === "cancel") {
    const state = jobs.get(data.id);
    if (state) state.cancelled = true;
    return;
  }
  if (data.type === "save") {
    save(data.id, data.handle).catch((error) => self.postMessage({ type: "error", id: data.id, message: describe(error) }));
    return;
  }
  if (data.type !== "fold") return;
  // A new file ends the ones before it, whose results are then never offered.
  for (const earlier of jobs.values()) earlier.cancelled = true;
  const state = { cancelled: false };
  jobs.set(data.id, state);
  const previous = queue;
  queue = (async () => {
    await previous;
    try {
      if (state.cancelled) throw new Cancelled();
      const file = await foldFile(data.id, data.file, data.name, state);
      if (state.cancelled) {
        withdraw();
        await removeUnheld();
        throw new Cancelled();
      }
      self.postMessage({ type: "done", id: data.id, file });
    } catch (error) {
      self.postMessage({ type: "error", id: data.id, message: describe(error), cancelled: error instanceof Cancelled });
    } finally {
      jobs.delete(data.id);
    }
  })();
};
