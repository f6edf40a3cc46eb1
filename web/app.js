// The page: live view of a text's protected runs and folded form, and files
// folded in a worker. Text goes through the package as UTF-8 bytes, the form
// the rules are defined on, and is mapped back to characters only for display.
import { init, fold, protectedMask, kernel, version } from "./casefold/casefold.js";

const $ = (id) => document.getElementById(id);
const text = $("text");
const marked = $("marked");
const folded = $("folded");
const fileInput = $("file");
const drop = $("drop");
const progress = $("progress");
const fileStatus = $("file-status");
const download = $("download");

const encoder = new TextEncoder();
// A text may begin with U+FEFF, which is shown, not dropped as a byte order mark.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

// UTF-8 length of the UTF-16 code unit at i of s, and how many units it
// takes: a surrogate pair is one 4-byte character; a lone surrogate is
// encoded as U+FFFD, 3 bytes, as TextEncoder does.
function utf8Step(s, i) {
  const u = s.charCodeAt(i);
  if (u < 0x80) return [1, 1];
  if (u < 0x800) return [2, 1];
  if (u >= 0xd800 && u <= 0xdbff && i + 1 < s.length) {
    const v = s.charCodeAt(i + 1);
    if (v >= 0xdc00 && v <= 0xdfff) return [4, 2];
  }
  return [3, 1];
}

// Fills `view` with `s`, each protected run in a <mark>. A character counts as
// protected when any of its bytes is (an escape pair can take just the first
// byte of a multi-byte character).
function renderMarked(view, s, mask) {
  const out = document.createDocumentFragment();
  let runStart = 0;
  let runProtected = false;
  let at = 0; // byte offset of the character at i
  const flush = (end) => {
    if (end === runStart) return;
    const piece = document.createTextNode(s.slice(runStart, end));
    if (runProtected) {
      const mark = document.createElement("mark");
      mark.append(piece);
      out.append(mark);
    } else {
      out.append(piece);
    }
    runStart = end;
  };
  for (let i = 0; i < s.length; ) {
    const [bytes, units] = utf8Step(s, i);
    let p = false;
    for (let k = 0; k < bytes; k++) p ||= mask[at + k] === 1;
    if (p !== runProtected) {
      flush(i);
      runProtected = p;
    }
    at += bytes;
    i += units;
  }
  flush(s.length);
  view.replaceChildren(out);
}

// Folding is quick; laying out the two views is what takes time, about a
// millisecond per kilobyte. A text longer than this is shown again once
// typing pauses rather than at every key, so that typing stays smooth.
const LONG_TEXT = 50_000;
const PAUSE_MS = 250;

let pendingFrame = 0;
let pendingTimer = 0;
function render() {
  pendingFrame = 0;
  pendingTimer = 0;
  const s = text.value;
  const bytes = encoder.encode(s);
  renderMarked(marked, s, protectedMask(bytes));
  folded.textContent = decoder.decode(fold(bytes));
  marked.removeAttribute("aria-busy");
  folded.removeAttribute("aria-busy");
}
function scheduleRender() {
  marked.setAttribute("aria-busy", "true");
  folded.setAttribute("aria-busy", "true");
  if (text.value.length > LONG_TEXT) {
    if (pendingFrame) cancelAnimationFrame(pendingFrame);
    pendingFrame = 0;
    clearTimeout(pendingTimer);
    pendingTimer = setTimeout(render, PAUSE_MS);
  } else if (!pendingFrame) {
    clearTimeout(pendingTimer);
    pendingTimer = 0;
    pendingFrame = requestAnimationFrame(render);
  }
}

// Files: folded in a worker started with the page, so that its module is
// compiled before a file comes. A file chosen while another is being folded
// ends that job by ending its worker; a new one takes over.
let worker = null;
let job = null; // { file, started } while a file is being folded
let downloadUrl = null;

function formatBytes(n) {
  if (n < 1024) return `${n} bytes`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let u = -1;
  do {
    v /= 1024;
    u++;
  } while (v >= 1024 && u < units.length - 1);
  return `${v.toFixed(1)} ${units[u]}`;
}

// notes.tex -> notes.folded.tex; README -> README.folded
function foldedName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? `${name.slice(0, dot)}.folded${name.slice(dot)}` : `${name}.folded`;
}

function resetDownload() {
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = null;
  download.hidden = true;
  download.removeAttribute("href");
  delete download.dataset.ms;
}

function finished(message) {
  fileStatus.textContent = message;
  job = null;
}

function onWorkerMessage({ data }) {
  if (!job) return;
  const { file, started } = job;
  if (data.type === "progress") {
    progress.value = data.done;
  } else if (data.type === "done") {
    const ms = performance.now() - started;
    progress.value = progress.max;
    downloadUrl = URL.createObjectURL(data.blob);
    download.href = downloadUrl;
    download.download = foldedName(file.name);
    download.textContent = `Download ${download.download} (${formatBytes(data.blob.size)})`;
    download.dataset.ms = ms.toFixed(1);
    download.hidden = false;
    finished(`Folded ${file.name} in ${(ms / 1000).toFixed(2)} s: its download is ready.`);
  } else if (data.type === "error") {
    finished(`Could not fold ${file.name}: ${data.message}`);
  }
}

function startWorker() {
  const started = new Worker(new URL("fold-worker.js", import.meta.url), { type: "module" });
  started.onmessage = (event) => {
    if (started === worker) onWorkerMessage(event);
  };
  started.onerror = (event) => {
    event.preventDefault();
    if (started !== worker) return;
    worker = null;
    if (job) finished(`Could not fold ${job.file.name}: ${event.message || "the worker failed"}`);
  };
  return started;
}

function foldFile(file) {
  if (job || !worker) {
    worker?.terminate();
    worker = startWorker();
  }
  resetDownload();
  progress.max = Math.max(file.size, 1);
  progress.value = 0;
  fileStatus.textContent = `Folding ${file.name} (${formatBytes(file.size)})…`;
  job = { file, started: performance.now() };
  worker.postMessage({ file });
}

fileInput.addEventListener("change", () => {
  const file = fileInput.files && fileInput.files[0];
  if (file) foldFile(file);
});

// Drops anywhere on the page land here, so that a file missing the drop zone
// is folded rather than opened in place of the page.
const hasFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes("Files");
document.addEventListener("dragover", (event) => {
  if (!hasFiles(event)) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = "copy";
  drop.classList.add("dragging");
});
document.addEventListener("dragleave", (event) => {
  if (event.relatedTarget === null) drop.classList.remove("dragging");
});
document.addEventListener("drop", (event) => {
  if (!hasFiles(event)) return;
  event.preventDefault();
  drop.classList.remove("dragging");
  const file = event.dataTransfer.files[0];
  if (file) foldFile(file);
});

async function start() {
  try {
    await init();
  } catch (error) {
    const why = `this browser cannot run casefold's WebAssembly: ${error && error.message ? error.message : error}`;
    $("kernel").textContent = "none";
    $("version").textContent = `(${why})`;
    fileStatus.textContent = `Nothing can be folded here: ${why}`;
    text.disabled = true;
    fileInput.disabled = true;
    document.body.dataset.ready = "";
    return;
  }
  worker ??= startWorker();
  $("kernel").textContent = kernel();
  $("version").textContent = `(casefold ${version})`;
  text.addEventListener("input", scheduleRender);
  render();
  document.body.dataset.ready = "";
}
start();
