// The page: live views of a text's protected runs and folded form, and files
// folded in a worker straight to disk. The views show at most the first
// VIEW_LIMIT characters, so that no text, however long, holds up the page;
// the whole folded text is there to download.
import { init, fold, foldInto, protectedMask, kernel, version } from "./casefold/casefold.js";
import { formatBytes } from "./format-bytes.js";

const $ = (id) => document.getElementById(id);
const text = $("text");
const textNote = $("text-note");
const marked = $("marked");
const folded = $("folded");
const viewNote = $("view-note");
const viewLimitText = $("view-limit");
const downloadText = $("download-text");
const fileInput = $("file");
const drop = $("drop");
const progress = $("progress");
const fileStatus = $("file-status");
const download = $("download");
const saveAs = $("save-as");

const encoder = new TextEncoder();
const CHUNK = 511; // the longest chunk the rules read, in bytes
const NEWLINE = 0x0a;

// The views hold this many characters at most. Laying them out is what
// takes time (about a millisecond per kilobyte), not folding, so they are
// laid out in pieces of lines, one piece a frame, each in a block of its own.
const VIEW_LIMIT = 65_536;
const PIECE = 8_192;
// A text longer than this is shown again once typing pauses rather than at
// every key, so that typing stays smooth.
const LONG_TEXT = 50_000;
const PAUSE_MS = 250;

const isHigh = (u) => u >= 0xd800 && u <= 0xdbff;

// Where to cut `s` near `at` without parting a surrogate pair.
function cutAt(s, at) {
  if (at >= s.length) return s.length;
  return isHigh(s.charCodeAt(at - 1)) ? at + 1 : at;
}

// UTF-8 length of the character at unit i of s: a surrogate pair is one
// 4-byte character of two units; a lone surrogate is encoded as U+FFFD, 3
// bytes, as TextEncoder does.
function utf8Size(s, i) {
  const u = s.charCodeAt(i);
  if (u < 0x80) return 1;
  if (u < 0x800) return 2;
  if (isHigh(u) && i + 1 < s.length) {
    const v = s.charCodeAt(i + 1);
    if (v >= 0xdc00 && v <= 0xdfff) return 4;
  }
  return 3;
}

// The first `shown` units of `s`, each protected run in a <mark>, as pieces
// of whole lines of PIECE units or more: [{ end, nodes }]. A character
// counts as protected when any of its bytes is (an escape pair can take just
// the first byte of a multi-byte character). A run that a 511-byte cut ends
// in the middle of a line is its own <mark class="cut">: what follows the
// cut starts afresh.
function markPieces(s, shown, bytes, mask) {
  const pieces = [];
  let out = document.createDocumentFragment();
  let pieceStart = 0;
  let runStart = 0;
  let runProtected = false;
  let at = 0; // byte offset of the character at i
  let seen = 0; // bytes of the current chunk
  const flush = (end, cut = false) => {
    if (end === runStart) return;
    const piece = document.createTextNode(s.slice(runStart, end));
    if (runProtected) {
      const mark = document.createElement("mark");
      if (cut) {
        mark.className = "cut";
        mark.title = "A 511-byte chunk ends here: what follows starts afresh";
      }
      mark.append(piece);
      out.append(mark);
    } else {
      out.append(piece);
    }
    runStart = end;
  };
  for (let i = 0; i < shown; ) {
    const size = utf8Size(s, i);
    const units = size === 4 ? 2 : 1;
    let p = false;
    let cut = false;
    for (let k = at; k < at + size; k++) {
      const isProtected = mask[k] === 1;
      p ||= isProtected;
      seen++;
      if (bytes[k] === NEWLINE || seen === CHUNK) {
        cut ||= bytes[k] !== NEWLINE && isProtected;
        seen = 0;
      }
    }
    if (p !== runProtected) {
      flush(i);
      runProtected = p;
    }
    at += size;
    i += units;
    if (cut) flush(i, true);
    if (i - pieceStart >= PIECE && s.charCodeAt(i - 1) === 0x0a) {
      flush(i);
      pieces.push({ end: i, nodes: out });
      out = document.createDocumentFragment();
      pieceStart = i;
    }
  }
  flush(shown);
  if (shown > pieceStart || pieces.length === 0) pieces.push({ end: shown, nodes: out });
  return pieces;
}

const block = (nodes) => {
  const piece = document.createElement("span");
  piece.className = "piece";
  piece.append(nodes);
  return piece;
};

// A textarea turns each carriage return into a line end. A pasted text
// that holds them is kept here as it was, and the textarea shows it; edits
// are carried over to it, so its carriage returns stay.
let exact = null; // { text, shown }: the text with its carriage returns, and what the textarea showed of it

const countCR = (s) => {
  let n = 0;
  for (let i = s.indexOf("\r"); i !== -1; i = s.indexOf("\r", i + 1)) n++;
  return n;
};

// Index into `full` (with carriage returns) of index `at` of how a textarea
// shows it, where "\r\n" and "\r" are each one "\n".
function exactIndex(full, at) {
  let i = 0;
  for (let shownAt = 0; shownAt < at && i < full.length; shownAt++) {
    i += full.charCodeAt(i) === 0x0d && full.charCodeAt(i + 1) === 0x0a ? 2 : 1;
  }
  return i;
}

// The textarea changed from exact.shown: the same change made to exact.text.
function carryEdit() {
  const before = exact.shown;
  const now = text.value;
  let head = 0;
  const most = Math.min(before.length, now.length);
  while (head < most && before.charCodeAt(head) === now.charCodeAt(head)) head++;
  let tail = 0;
  while (tail < most - head && before.charCodeAt(before.length - 1 - tail) === now.charCodeAt(now.length - 1 - tail)) tail++;
  const start = exactIndex(exact.text, head);
  const end = exactIndex(exact.text, before.length - tail);
  exact.text = exact.text.slice(0, start) + now.slice(head, now.length - tail) + exact.text.slice(end);
  exact.shown = now;
  if (!exact.text.includes("\r")) exact = null;
}

// Sets element[property] to value only where it differs: each change below
// the textarea costs a layout of it.
function change(element, property, value) {
  if (element[property] !== value) element[property] = value;
}

function showTextNote() {
  const returns = exact ? countCR(exact.text) : 0;
  change(textNote, "hidden", returns === 0);
  if (returns === 0) return;
  change(
    textNote,
    "textContent",
    returns === 1
      ? "This text holds a carriage return, which the text box shows as a line end; it is folded as the carriage return it is."
      : `This text holds ${returns} carriage returns, which the text box shows as line ends; they are folded as the carriage returns they are.`,
  );
}

text.addEventListener("paste", (event) => {
  const pasted = event.clipboardData?.getData("text/plain") ?? "";
  if (!pasted.includes("\r")) return; // the textarea takes it as it is
  event.preventDefault();
  if (exact && exact.shown !== text.value) carryEdit();
  const full = exact ? exact.text : text.value;
  const start = exactIndex(full, text.selectionStart);
  const end = exactIndex(full, text.selectionEnd);
  text.setRangeText(pasted, text.selectionStart, text.selectionEnd, "end");
  exact = { text: full.slice(0, start) + pasted + full.slice(end), shown: text.value };
  scheduleRender();
});

const currentText = () => {
  if (exact && exact.shown !== text.value) carryEdit();
  return exact ? exact.text : text.value;
};

let pendingFrame = 0;
let pendingTimer = 0;
let rendering = 0; // which render is laying out its pieces
function render() {
  pendingFrame = 0;
  pendingTimer = 0;
  const current = ++rendering;
  const s = currentText();
  const shown = s.length > VIEW_LIMIT ? cutAt(s, VIEW_LIMIT) : s.length;
  // The shown part with the rest of its last chunk: the chunks of a text
  // are fixed from its start, so this much is enough to fold and mark it.
  const part = s.slice(0, cutAt(s, shown + CHUNK));
  const bytes = encoder.encode(part);
  const pieces = markPieces(part, shown, bytes, protectedMask(bytes));
  const foldedText = fold(part);
  marked.replaceChildren();
  folded.replaceChildren();
  let start = 0;
  const layOut = (k) => {
    if (current !== rendering) return;
    const { end, nodes } = pieces[k];
    marked.append(block(nodes));
    folded.append(block(foldedText.slice(start, end)));
    start = end;
    // The next piece after this one has been laid out and drawn.
    const next = (then) => requestAnimationFrame(() => setTimeout(then));
    if (k + 1 < pieces.length) {
      next(() => layOut(k + 1));
      return;
    }
    // The notes last, in a task of their own: a change below the textarea
    // lays it out again, which for a long text takes long.
    next(() => {
      if (current !== rendering) return;
      change(viewNote, "hidden", shown === s.length);
      if (shown < s.length) {
        change(viewLimitText, "textContent", `The views show the first ${shown.toLocaleString("en")} of its ${s.length.toLocaleString("en")} characters.`);
      }
      showTextNote();
      marked.removeAttribute("aria-busy");
      folded.removeAttribute("aria-busy");
    });
  };
  layOut(0);
}
function scheduleRender() {
  marked.setAttribute("aria-busy", "true");
  folded.setAttribute("aria-busy", "true");
  if (text.textLength > LONG_TEXT) {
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

let textUrl = null;
downloadText.addEventListener("click", () => {
  const bytes = encoder.encode(currentText());
  foldInto(bytes, bytes);
  if (textUrl) URL.revokeObjectURL(textUrl);
  textUrl = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
  const link = document.createElement("a");
  link.href = textUrl;
  link.download = "text.folded.txt";
  link.click();
});

// Files: folded by a worker started with the page and kept for as long as
// it lives, so that nothing is fetched after the page has loaded. It is made
// from a blob: URL, whose worker keeps this page's policy and so can reach
// nothing on the network.
let worker = null;
let job = null; // { id, file, started } while a file is being folded
let offered = null; // { id, name } of the folded file offered
let nextId = 1;
let downloadUrl = null;

// notes.tex -> notes.folded.tex; README -> README.folded
function foldedName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? `${name.slice(0, dot)}.folded${name.slice(dot)}` : `${name}.folded`;
}

// Sets `element` to a sentence whose parts are text or, as [name], a file
// name set apart so that its own writing direction cannot turn the sentence.
function say(element, ...parts) {
  element.replaceChildren(
    ...parts.map((part) => {
      if (typeof part === "string") return part;
      const name = document.createElement("bdi");
      name.textContent = part[0];
      return name;
    }),
  );
}

function resetDownload() {
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = null;
  offered = null;
  download.hidden = true;
  download.removeAttribute("href");
  saveAs.hidden = true;
  delete download.dataset.ms;
}

function onWorkerMessage({ data }) {
  if (data.type === "ready") {
    document.body.dataset.ready = "";
    return;
  }
  if (data.type === "saved" && offered && data.id === offered.id) {
    say(fileStatus, "Saved ", [offered.name], ".");
    return;
  }
  if (data.type === "error" && data.id === null) {
    say(fileStatus, `Nothing can be folded here: ${data.message}`);
    return;
  }
  if (data.type === "error" && offered && data.id === offered.id) {
    say(fileStatus, "Could not save ", [offered.name], `: ${data.message}`);
    return;
  }
  if (!job || data.id !== job.id) return;
  const { file, note, started } = job;
  if (data.type === "progress") {
    progress.value = data.done;
  } else if (data.type === "done") {
    const ms = performance.now() - started;
    job = null;
    progress.value = progress.max;
    offered = { id: data.id, name: data.file.name };
    downloadUrl = URL.createObjectURL(data.file);
    download.href = downloadUrl;
    download.download = data.file.name;
    say(download, "Download ", [data.file.name], ` (${formatBytes(data.file.size)})`);
    download.dataset.ms = ms.toFixed(1);
    download.hidden = false;
    saveAs.hidden = typeof window.showSaveFilePicker !== "function";
    say(fileStatus, "Folded ", [file.name], ` in ${(ms / 1000).toFixed(2)} s: its download is ready.`, ...note);
  } else if (data.type === "error") {
    job = null;
    if (!data.cancelled) say(fileStatus, "Could not fold ", [file.name], `: ${data.message}`, ...note);
  }
}

function startWorker() {
  const script = new URL("fold-worker.js", import.meta.url).href;
  // A dynamic import: Chromium refuses a static one here under the policy.
  const source = new Blob(
    [
      `import(${JSON.stringify(script)}).catch((error) =>\n` +
        `  self.postMessage({ type: "error", id: null, message: "its worker could not start: " + error.message }));\n`,
    ],
    { type: "text/javascript" },
  );
  const url = URL.createObjectURL(source);
  const started = new Worker(url, { type: "module" });
  started.onmessage = onWorkerMessage;
  started.onerror = (event) => {
    event.preventDefault();
    const why = event.message || "its worker could not start";
    if (job) say(fileStatus, "Could not fold ", [job.file.name], `: ${why}`);
    else say(fileStatus, `Nothing can be folded here: ${why}`);
    job = null;
    document.body.dataset.ready = "";
  };
  return started;
}

// `note` is said after what becomes of the file.
function foldFile(file, note = []) {
  if (job) worker.postMessage({ type: "cancel", id: job.id });
  resetDownload();
  progress.max = Math.max(file.size, 1);
  progress.value = 0;
  say(fileStatus, "Folding ", [file.name], ` (${formatBytes(file.size)})…`, ...note);
  job = { id: nextId++, file, note, started: performance.now() };
  worker.postMessage({ type: "fold", id: job.id, file, name: foldedName(file.name) });
}

fileInput.addEventListener("change", () => {
  const file = fileInput.files && fileInput.files[0];
  // Cleared, so that choosing the same file again, edited or not, folds it again.
  fileInput.value = "";
  if (file) foldFile(file);
});

saveAs.addEventListener("click", async () => {
  if (!offered) return;
  const { id, name } = offered;
  let handle;
  try {
    handle = await window.showSaveFilePicker({ suggestedName: name });
  } catch (error) {
    if (error && error.name === "AbortError") return; // the person closed the dialog
    say(fileStatus, "Could not save ", [name], `: ${error && error.message ? error.message : error}`);
    return;
  }
  if (!offered || offered.id !== id) return;
  say(fileStatus, "Saving ", [name], "…");
  worker.postMessage({ type: "save", id, handle });
});

// Drops anywhere on the page land here, so that a file missing the drop zone
// is folded rather than opened in place of the page.
const hasFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes("Files");
document.addEventListener("dragover", (event) => {
  if (!hasFiles(event)) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = worker ? "copy" : "none";
  drop.classList.add("dragging");
});
document.addEventListener("dragleave", (event) => {
  if (event.relatedTarget === null) drop.classList.remove("dragging");
});
document.addEventListener("drop", (event) => {
  if (!hasFiles(event)) return;
  event.preventDefault();
  drop.classList.remove("dragging");
  if (!worker) return; // nothing can be folded here, and the page has said why
  const files = [...event.dataTransfer.files];
  if (files.length === 0) return;
  const others = files.slice(1);
  const note = [];
  if (others.length > 0) {
    note.push(` Of the ${files.length} files dropped, this page folds one at a time: drop `);
    others.forEach((other, i) => {
      if (i > 0) note.push(i === others.length - 1 ? " and " : ", ");
      note.push([other.name]);
    });
    note.push(others.length === 1 ? " by itself." : " by themselves, one by one.");
  }
  foldFile(files[0], note);
});

async function start() {
  try {
    if (typeof WebAssembly !== "object") throw new Error("it has no WebAssembly");
    await init();
  } catch (error) {
    const why = `this browser cannot run casefold's WebAssembly: ${error && error.message ? error.message : error}`;
    $("kernel").textContent = "none";
    $("version").textContent = `(${why})`;
    fileStatus.textContent = `Nothing can be folded here: ${why}`;
    document.body.dataset.ready = "";
    return;
  }
  worker = startWorker();
  $("kernel").textContent = kernel();
  $("version").textContent = `(casefold ${version})`;
  text.addEventListener("input", scheduleRender);
  text.disabled = false;
  fileInput.disabled = false;
  render();
}
start();
