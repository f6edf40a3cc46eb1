// casefold for JavaScript: folds upper-case ASCII letters to lower case,
// leaving protected text byte for byte as it is, with the C library built
// to WebAssembly. A stream is cut into chunks: the bytes up to and
// including a newline, or 511 bytes. Inside a chunk a comment span ('%' to
// the chunk's end), a quoted span ('"' up to and including the next '"')
// and an escape pair ('!' and the byte after it) are protected.
//
// Runs in Node.js, browsers, workers and edge runtimes alike: nothing here
// imports a platform module. Both modules are inlined (modules.js), so the
// package works without init(); init() takes a module from elsewhere where
// a policy forbids compiling from bytes, or chooses the kernel.
import * as inlined from "./modules.js";

export const version = inlined.version;

// The smallest module with a SIMD instruction, (func (result v128)
// i32.const 0 i8x16.splat): an engine that validates it runs the simd128
// module.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, 0x03, 0x02, 0x01, 0x00,
  0x0a, 0x08, 0x01, 0x06, 0x00, 0x41, 0x00, 0xfd, 0x0f, 0x0b,
]);

const SAVED_SIZE = 4;
const KERNELS = ["simd128", "scalar"];

// The instance every call folds with, and views of its memory, which has a
// fixed size and so is never detached.
let engine = null;

function supportsSimd() {
  try {
    return WebAssembly.validate(SIMD_PROBE);
  } catch {
    return false;
  }
}

function decodeBase64(text) {
  if (typeof atob === "function") {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }
  // Node.js before atob was global.
  return new Uint8Array(globalThis.Buffer.from(text, "base64"));
}

function chooseKernel(kernel) {
  if (kernel === undefined) return supportsSimd() ? "simd128" : "scalar";
  if (!KERNELS.includes(kernel)) {
    throw new RangeError(`casefold.init: kernel must be "simd128" or "scalar", not ${describe(kernel)}`);
  }
  if (kernel === "simd128" && !supportsSimd()) {
    throw new RangeError('casefold.init: this engine has no WebAssembly SIMD; pass kernel: "scalar"');
  }
  return kernel;
}

function makeEngine(module) {
  const instance = new WebAssembly.Instance(module, {});
  const x = instance.exports;
  const needed = ["memory", "casefold_fold", "casefold_fold_copy", "casefold_protected", "casefold_stream_init",
    "casefold_stream_save", "casefold_stream_restore", "casefold_kernel", "casefold_version", "casefold_wasm_stream",
    "casefold_wasm_saved", "casefold_wasm_buffer", "casefold_wasm_buffer_size"];
  for (const name of needed) {
    if (!(name in x)) throw new TypeError(`casefold.init: the module is not casefold's: it exports no ${name}`);
  }
  const heap = new Uint8Array(x.memory.buffer);
  const cString = (at) => {
    let end = at;
    while (heap[end] !== 0) end++;
    let text = "";
    for (let i = at; i < end; i++) text += String.fromCharCode(heap[i]);
    return text;
  };
  return {
    exports: x,
    heap,
    stream: x.casefold_wasm_stream(),
    saved: x.casefold_wasm_saved(),
    buffer: x.casefold_wasm_buffer(),
    bufferSize: x.casefold_wasm_buffer_size(),
    kernel: cString(x.casefold_kernel()),
    version: cString(x.casefold_version()),
  };
}

function ready() {
  if (engine === null) {
    const kernel = chooseKernel(undefined);
    engine = makeEngine(new WebAssembly.Module(decodeBase64(inlined[kernel])));
  }
  return engine;
}

function isPlainOptions(value) {
  return value !== null && typeof value === "object" && Object.getPrototypeOf(value) === Object.prototype;
}

// A module from any of the forms init() takes.
async function compile(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (typeof source === "string" || (typeof URL === "function" && source instanceof URL)) {
    source = fetch(source);
  }
  if (source && typeof source.then === "function") source = await source;
  if (typeof Response === "function" && source instanceof Response) {
    if (!source.ok) throw new TypeError(`casefold.init: fetching the module failed: ${source.status} ${source.url}`);
    const type = source.headers.get("Content-Type") || "";
    if (typeof WebAssembly.compileStreaming === "function" && type.startsWith("application/wasm")) {
      return WebAssembly.compileStreaming(source);
    }
    return WebAssembly.compile(await source.arrayBuffer());
  }
  const bytes = viewOf(source, "casefold.init", "a URL, a Response, the module's bytes or a WebAssembly.Module");
  return WebAssembly.compile(bytes);
}

/**
 * Makes the functions here fold with the module given, or, with none, with
 * the inlined one for this engine. `source` is a URL (string or URL), a
 * Response or a promise of one, the module's bytes, or a compiled
 * WebAssembly.Module; `options.kernel` ("simd128" or "scalar") chooses the
 * inlined module instead, e.g. to test the scalar one where SIMD runs.
 * Called again, it replaces the module; Folders carry on where they were.
 */
export async function init(source, options) {
  if (options === undefined && isPlainOptions(source)) {
    options = source;
    source = undefined;
  }
  if (options !== undefined && !isPlainOptions(options)) {
    throw new TypeError(`casefold.init: options must be an object such as { kernel: "scalar" }, not ${describe(options)}`);
  }
  const kernel = options?.kernel;
  let module;
  if (source === undefined || source === null) {
    module = await WebAssembly.compile(decodeBase64(inlined[chooseKernel(kernel)]));
  } else {
    if (kernel !== undefined) {
      throw new TypeError("casefold.init: pass either a module or a kernel to choose, not both");
    }
    module = await compile(source);
  }
  engine = makeEngine(module);
  return { kernel: engine.kernel, version: engine.version };
}

/** The kernel that folds: "simd128" or "scalar". */
export function kernel() {
  return ready().kernel;
}

function describe(value) {
  if (value === null) return "null";
  if (typeof value === "string") return "a string";
  if (typeof value !== "object" && typeof value !== "function") return `${typeof value} ${String(value)}`;
  return value.constructor?.name ? `a ${value.constructor.name}` : "an object";
}

function isDetached(buffer) {
  if (typeof buffer.detached === "boolean") return buffer.detached;
  if (buffer.byteLength !== 0) return false;
  try {
    new Uint8Array(buffer);
    return false;
  } catch {
    return true;
  }
}

const tagOf = (value) => Object.prototype.toString.call(value);

// The bytes of a Uint8Array or an ArrayBuffer, as a Uint8Array; a TypeError
// saying what to pass for anything else.
function viewOf(data, where, wanted = "a Uint8Array, an ArrayBuffer or a string") {
  if (ArrayBuffer.isView(data) && data[Symbol.toStringTag] === "Uint8Array") {
    if (isDetached(data.buffer)) {
      throw new TypeError(`${where}: the Uint8Array's buffer is detached (transferred); pass bytes still in use`);
    }
    return data;
  }
  const tag = tagOf(data);
  if (tag === "[object ArrayBuffer]" || tag === "[object SharedArrayBuffer]") {
    if (isDetached(data)) {
      throw new TypeError(`${where}: the ArrayBuffer is detached (transferred); pass bytes still in use`);
    }
    return new Uint8Array(data);
  }
  throw new TypeError(`${where}: pass ${wanted}, not ${describe(data)}`);
}

const encoder = new TextEncoder();
// A string's first character may be U+FEFF, which a decoder drops by default
// as a byte order mark.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

// A surrogate without its other half, which has no UTF-8: the encoder writes
// U+FFFD for it, as long in UTF-8 (3 bytes) and in the string (one unit).
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

function isWellFormed(text) {
  if (typeof text.isWellFormed === "function") return text.isWellFormed();
  LONE_SURROGATE.lastIndex = 0;
  return !LONE_SURROGATE.test(text);
}

// The folded UTF-8 of `text` as a string again. Folding changes no byte
// outside ASCII, so each U+FFFD that stood for a lone surrogate is still in
// its place and the surrogate is put back there: nothing but ASCII capitals
// changes, whatever the string holds.
function decodeFolded(bytes, text) {
  const folded = decoder.decode(bytes);
  if (isWellFormed(text)) return folded;
  let out = "";
  let from = 0;
  for (const lone of text.matchAll(LONE_SURROGATE)) {
    out += folded.slice(from, lone.index) + lone[0];
    from = lone.index + 1;
  }
  return out + folded.slice(from);
}

// Runs `operation(stream, buffer, size)` over `input` piece by piece in the
// module's work buffer, in place there, each piece copied in first and its
// result copied to `output` at the same place: the stream restored from
// `saved` first and saved back to it after.
function run(operation, saved, input, output) {
  const e = ready();
  const { heap, exports: x } = e;
  heap.set(saved, e.saved);
  if (x.casefold_stream_restore(e.stream, e.saved) !== 0) {
    throw new RangeError("casefold: the saved form is no state a stream can reach");
  }
  const size = input.length;
  for (let offset = 0; offset < size; offset += e.bufferSize) {
    const length = Math.min(e.bufferSize, size - offset);
    heap.set(input.subarray(offset, offset + length), e.buffer);
    operation(x, e.stream, e.buffer, length);
    output.set(heap.subarray(e.buffer, e.buffer + length), offset);
  }
  x.casefold_stream_save(e.stream, e.saved);
  saved.set(heap.subarray(e.saved, e.saved + SAVED_SIZE));
}

const foldPiece = (x, stream, at, length) => x.casefold_fold(stream, at, length);
const markPiece = (x, stream, at, length) => x.casefold_protected(stream, at, at, length);

function fresh() {
  return new Uint8Array([1, 0, 0, 0]);
}

function foldWith(saved, data, where) {
  if (typeof data === "string") {
    const bytes = encoder.encode(data);
    run(foldPiece, saved, bytes, bytes);
    return decodeFolded(bytes, data);
  }
  const input = viewOf(data, where);
  const output = new Uint8Array(input.length);
  run(foldPiece, saved, input, output);
  return ArrayBuffer.isView(data) ? output : output.buffer;
}

function overlapsApart(a, b) {
  if (a.buffer !== b.buffer) return false;
  const aEnd = a.byteOffset + a.byteLength;
  const bEnd = b.byteOffset + b.byteLength;
  return a.byteOffset < bEnd && b.byteOffset < aEnd && a.byteOffset !== b.byteOffset;
}

function foldIntoWith(saved, data, out, where) {
  const target = viewOf(out, where, "a Uint8Array or an ArrayBuffer as out");
  if (typeof data === "string") {
    const { read, written } = encoder.encodeInto(data, target);
    if (read < data.length) {
      throw new RangeError(`${where}: out holds ${target.length} bytes, too few for the string's UTF-8; ` +
        `pass one of at least ${encoder.encode(data).length} bytes (3 per character always do)`);
    }
    const bytes = target.subarray(0, written);
    run(foldPiece, saved, bytes, bytes);
    return written;
  }
  const input = viewOf(data, where);
  if (target.length < input.length) {
    throw new RangeError(`${where}: out holds ${target.length} bytes, fewer than the ${input.length} of data; ` +
      "pass one at least as long");
  }
  if (overlapsApart(input, target)) {
    throw new RangeError(`${where}: out overlaps data without being the same bytes; pass separate memory, or data itself`);
  }
  run(foldPiece, saved, input, target);
  return input.length;
}

function maskWith(saved, data, where) {
  const input = typeof data === "string" ? encoder.encode(data) : viewOf(data, where);
  const mask = new Uint8Array(input.length);
  run(markPiece, saved, input, mask);
  return mask;
}

/**
 * `data` folded, as a new value of the same kind: a Uint8Array (also for a
 * Buffer), an ArrayBuffer, or a string, which is folded as its UTF-8 bytes
 * (no character outside ASCII changes; a lone surrogate, which has no UTF-8,
 * counts as the 3 bytes of U+FFFD and is given back as it was).
 */
export function fold(data) {
  return foldWith(fresh(), data, "casefold.fold");
}

/**
 * `data` folded into `out` (a Uint8Array or ArrayBuffer at least as long;
 * `data` itself folds in place), with nothing allocated; the number of
 * bytes written. A string is written as UTF-8.
 */
export function foldInto(data, out) {
  return foldIntoWith(fresh(), data, out, "casefold.foldInto");
}

/**
 * One byte for each byte of `data` (of its UTF-8, for a string): 1 where it
 * is protected, the marks that open and close a span included, 0 elsewhere.
 */
export function protectedMask(data) {
  return maskWith(fresh(), data, "casefold.protectedMask");
}

/**
 * One stream folded in pieces cut anywhere: each call goes on where the
 * last left off, and the bytes out are those of folding the whole at once.
 */
export class Folder {
  #saved = fresh();

  fold(data) {
    return foldWith(this.#saved, data, "Folder.fold");
  }

  foldInto(data, out) {
    return foldIntoWith(this.#saved, data, out, "Folder.foldInto");
  }

  /** Marks the next bytes as protectedMask does, and goes on past them. */
  protectedMask(data) {
    return maskWith(this.#saved, data, "Folder.protectedMask");
  }

  /** Where the stream stands, as the library's 4-byte saved form. */
  save() {
    return this.#saved.slice();
  }

  /** Makes the stream stand where a saved form says; RangeError for one no stream can have. */
  restore(saved) {
    const bytes = viewOf(saved, "Folder.restore", "the 4-byte Uint8Array that save() gave");
    if (bytes.length !== SAVED_SIZE) {
      throw new RangeError(`Folder.restore: a saved form has ${SAVED_SIZE} bytes, not ${bytes.length}`);
    }
    const e = ready();
    e.heap.set(bytes, e.saved);
    if (e.exports.casefold_stream_restore(e.stream, e.saved) !== 0) {
      throw new RangeError("Folder.restore: those bytes are no state a stream can reach; pass what save() gave");
    }
    this.#saved.set(bytes);
  }
}

// The base class where the runtime has Web Streams; elsewhere one that says
// it has not, so that importing this module works everywhere.
const TransformBase = typeof TransformStream === "function" ? TransformStream : class {
  constructor() {
    throw new TypeError("FoldTransformStream: this runtime has no TransformStream (Web Streams)");
  }
};

/**
 * A Web Streams TransformStream that folds a stream of chunks (Uint8Array,
 * ArrayBuffer or string), each given out folded as the same kind.
 */
export class FoldTransformStream extends TransformBase {
  constructor() {
    const folder = new Folder();
    super({
      transform(chunk, controller) {
        controller.enqueue(folder.fold(chunk));
      },
    });
  }
}
