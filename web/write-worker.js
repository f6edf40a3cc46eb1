// Writes the folded slices into a file of the site's private storage, in a
// thread of its own. A write through a sync access handle holds its thread
// until it is done, and the thread that reads a file must stay free while
// the browser hands it the slices read, or reading waits on writing.
//
// Messages in, each answered with { seq, value } or { seq, error }, in order:
//   { type: "open", seq, folder, entry }  open folder/entry of the storage, emptied
//   { type: "write", seq, at, bytes }      write bytes at offset at, all of them
//   { type: "close", seq }                 flush and close; the value is the file's size
//   { type: "abort", seq }                 close without more
let handle = null;

const steps = {
  async open({ folder, entry }) {
    const root = await navigator.storage.getDirectory();
    const file = await (await root.getDirectoryHandle(folder)).getFileHandle(entry);
    if (typeof file.createSyncAccessHandle !== "function") {
      throw new Error("this browser cannot write a file of the site's own storage from a worker, which the page folds into");
    }
    handle = await file.createSyncAccessHandle();
    handle.truncate(0);
  },
  write({ at, bytes }) {
    const written = handle.write(bytes, { at });
    if (written !== bytes.byteLength) {
      throw new Error(`only ${at + written} bytes of the folded file could be written`);
    }
  },
  close() {
    handle.flush();
    const size = handle.getSize();
    handle.close();
    handle = null;
    return size;
  },
  abort() {
    try {
      handle?.close();
    } catch {}
    handle = null;
  },
};

let chain = Promise.resolve();
self.onmessage = ({ data }) => {
  chain = chain.then(async () => {
    try {
      self.postMessage({ seq: data.seq, value: await steps[data.type](data) });
    } catch (error) {
      self.postMessage({ seq: data.seq, error: { name: error && error.name, message: error && error.message ? error.message : String(error) } });
    }
  });
};
self.postMessage({ seq: 0, value: "ready" });
