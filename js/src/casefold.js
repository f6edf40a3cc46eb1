// casefold for JavaScript: folds upper-case ASCII letters to lower case,
// leaving protected text byte for byte as it is, with the C library built
// to WebAssembly. A stream is cut into chunks: the bytes up to and
// including a newline, or 511 bytes. Inside a chunk a comment span ('%' to
// the chunk's end), a quoted span ('"' up to and including the next '"')
// and an escape pair ('!' and the byte after it) are protected.
//
// Runs in Node.js, browsers, workers and edge runtimes alike: nothing here
// imports a platform module. Both modules are inlined (modules.js), so the
// package works without init(); init() takes a module from elsewhere, or
// chooses the kernel. The lean entry (casefold/lean) is this same file beside
// a modules.js with the version alone: it inlines no module, and init(source)
// comes first.
import * as inlined from "./modules.js";

export const version = inlined.version;

// The smallest module with a SIMD instruction, (func (result v128)
// i32.const 0 i8x16.splat): an engine that validates it runs the simd128
// module.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, 0x03, 0x02, 0x01, 0x00,
  0x0a, 0x08, 0x01, 0x06, 0x00, 0x41, 0x00, 0xfd, 0x0f, 0x0b,
]);

const KERNELS = ["simd128", "scalar"];
const INIT_OPTIONS = ["kernel"];

// The instance every call folds with, and views of its memory, which has a
// fixed size and so is never detached.
let engine = null;
// How many times init() was called: the last call is the one whose module stays.
let initCalls = 0;
// Set while a call uses the module's one stream and work buffer.
let busy = false;

// What a value is, asked of the engine's own getters, which read internal
// slots: an object can set its Symbol.toStringTag, its constructor, or its
// own `buffer`, `length` and `subarray`, but not these.
const typedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype);
const getterOf = (prototype, name) => Object.getOwnPropertyDescriptor(prototype, name)?.get;
const typedArrayName = getterOf(typedArrayPrototype, Symbol.toStringTag);
const typedArrayBuffer = getterOf(typedArrayPrototype, "buffer");
const typedArrayOffset = getterOf(typedArrayPrototype, "byteOffset");
const typedArrayLength = getterOf(typedArrayPrototype, "length");
const arrayBufferLength = getterOf(ArrayBuffer.prototype, "byteLength");
const arrayBufferDetached = getterOf(ArrayBuffer.prototype, "detached");
const sharedBufferLength = typeof SharedArrayBuffer === "function"
  ? getterOf(SharedArrayBuffer.prototype, "byteLength") : undefined;

function hasSlot(getter, value) {
  if (getter === undefined) return false;
  try {
    getter.call(value);
    return true;
  } catch {
    return false;
  }
}

// "ArrayBuffer", "SharedArrayBuffer" or null. The slot is asked of what
// instanceof suggests first, since asking an object that has none throws,
// which costs more than a small fold; then of the other kind, for a buffer
// of another realm.
function bufferKind(value) {
  if (value === null || typeof value !== "object") return null;
  if (value instanceof ArrayBuffer && hasSlot(arrayBufferLength, value)) return "ArrayBuffer";
  if (sharedBufferLength !== undefined && value instanceof SharedArrayBuffer && hasSlot(sharedBufferLength, value)) {
    return "SharedArrayBuffer";
  }
  if (hasSlot(arrayBufferLength, value)) return "ArrayBuffer";
  if (hasSlot(sharedBufferLength, value)) return "SharedArrayBuffer";
  return null;
}

const isArrayBuffer = (value) => bufferKind(value) === "ArrayBuffer";
const isSharedBuffer = (value) => bufferKind(value) === "SharedArrayBuffer";
const isTypedArray = (value) => ArrayBuffer.isView(value) && typedArrayName.call(value) !== undefined;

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
    const given = typeof kernel === "string" ? JSON.stringify(kernel) : describe(kernel);
    throw new RangeError(`casefold.init: kernel must be "simd128" or "scalar", not ${given}`);
  }
  if (kernel === "simd128" && !supportsSimd()) {
    throw new RangeError('casefold.init: this engine has no WebAssembly SIMD; pass kernel: "scalar"');
  }
  return kernel;
}

function makeEngine(module) {
  const instance = new WebAssembly.Instance(module, {});
  const x = instance.exports;
  // What the package calls, and nothing else.
  const needed = ["memory", "casefold_stream_init", "casefold_fold", "casefold_protected", "casefold_stream_save",
    "casefold_stream_restore", "casefold_kernel", "casefold_version", "casefold_wasm_stream", "casefold_wasm_saved",
    "casefold_wasm_saved_size", "casefold_wasm_buffer", "casefold_wasm_buffer_size"];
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
  const stream = x.casefold_wasm_stream();
  const saved = x.casefold_wasm_saved();
  const savedSize = x.casefold_wasm_saved_size();
  // A fresh stream's saved form, as the library makes it.
  x.casefold_stream_init(stream);
  x.casefold_stream_save(stream, saved);
  return {
    exports: x,
    heap,
    stream,
    saved,
    savedSize,
    fresh: heap.slice(saved, saved + savedSize),
    buffer: x.casefold_wasm_buffer(),
    bufferSize: x.casefold_wasm_buffer_size(),
    kernel: cString(x.casefold_kernel()),
    version: cString(x.casefold_version()),
  };
}

const LEAN = inlined.simd128 === undefined;

function ready() {
  if (engine === null) {
    if (LEAN) {
      throw new Error("casefold/lean inlines no module: await init(source) first, with a URL, a Response, " +
        "the module's bytes or a WebAssembly.Module");
    }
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
 * Called again, it replaces the module; of calls that overlap, the last one
 * made is the one whose module stays. Folders carry on where they were.
 */
export async function init(source, options) {
  const call = ++initCalls;
  if (options === undefined && isPlainOptions(source)) {
    options = source;
    source = undefined;
  }
  if (options !== undefined && !isPlainOptions(options)) {
    throw new TypeError(`casefold.init: options must be an object such as { kernel: "scalar" }, not ${describe(options)}`);
  }
  for (const key of Object.keys(options ?? {})) {
    if (!INIT_OPTIONS.includes(key)) {
      throw new TypeError(`casefold.init: no option ${JSON.stringify(key)}; the one option is kernel`);
    }
  }
  const kernel = options?.kernel;
  let module;
  if (source === undefined || source === null) {
    if (LEAN) {
      throw new TypeError("casefold/lean inlines no module: pass init a URL, a Response, the module's bytes " +
        "or a WebAssembly.Module (casefold-simd128.wasm or casefold-scalar.wasm)");
    }
    module = await WebAssembly.compile(decodeBase64(inlined[chooseKernel(kernel)]));
  } else {
    if (kernel !== undefined) {
      throw new TypeError("casefold.init: pass either a module or a kernel to choose, not both");
    }
    module = await compile(source);
  }
  const made = makeEngine(module);
  // A later call replaces this one's module, whichever finishes first.
  if (call === initCalls) engine = made;
  return { kernel: made.kernel, version: made.version };
}

/** The kernel that folds: "simd128" or "scalar". */
export function kernel() {
  return ready().kernel;
}

// "a Uint8Array", "an Int8Array", "an Object".
const withArticle = (name) => `${/^[AEIO]/i.test(name) ? "an" : "a"} ${name}`;

// What a value is, for a message: "a Uint16Array", "the number 42", "null".
function describe(value) {
  if (value === null) return "null";
  switch (typeof value) {
    case "undefined":
      return "undefined";
    case "string":
      return "a string";
    case "number":
      return `the number ${String(value)}`;
    case "bigint":
      return `the bigint ${String(value)}n`;
    case "boolean":
      return String(value);
    case "symbol":
      return "a symbol";
    case "function":
      return "a function";
    default:
      break;
  }
  if (ArrayBuffer.isView(value)) return withArticle(typedArrayName.call(value) ?? "DataView");
  if (Array.isArray(value)) return "an Array";
  let name;
  try {
    name = value.constructor?.name;
  } catch {
    name = undefined;
  }
  return typeof name === "string" && name !== "" ? withArticle(name) : "an object";
}

function isDetached(buffer) {
  if (arrayBufferDetached !== undefined && isArrayBuffer(buffer)) return arrayBufferDetached.call(buffer);
  if (!isArrayBuffer(buffer) || arrayBufferLength.call(buffer) !== 0) return false;
  try {
    new Uint8Array(buffer);
    return false;
  } catch {
    return true;
  }
}

// The bytes of a Uint8Array (a Buffer, or any subclass), an ArrayBuffer or a
// SharedArrayBuffer, as a plain Uint8Array over the same memory, so that
// nothing the caller's object defines runs while the module is in use; a
// TypeError saying what to pass for anything else.
function viewOf(data, where, wanted = "a Uint8Array, an ArrayBuffer or a string") {
  if (isTypedArray(data)) {
    if (typedArrayName.call(data) !== "Uint8Array") throw new TypeError(`${where}: pass ${wanted}, not ${describe(data)}`);
    const buffer = typedArrayBuffer.call(data);
    if (isDetached(buffer)) {
      throw new TypeError(`${where}: the Uint8Array's buffer is detached (transferred); pass bytes still in use`);
    }
    return new Uint8Array(buffer, typedArrayOffset.call(data), typedArrayLength.call(data));
  }
  if (bufferKind(data) !== null) {
    if (isDetached(data)) {
      throw new TypeError(`${where}: the ArrayBuffer is detached (transferred); pass bytes still in use`);
    }
    return new Uint8Array(data);
  }
  if (data instanceof Uint8Array) {
    throw new TypeError(`${where}: pass ${wanted}, not an object that only passes for a Uint8Array (a Proxy of one, ` +
      "or one made with Object.create); pass the Uint8Array itself");
  }
  throw new TypeError(`${where}: pass ${wanted}, not ${describe(data)}`);
}

const encoder = new TextEncoder();
// A string's first character may be U+FEFF, which a decoder drops by default
// as a byte order mark.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

// A surrogate without its other half, which has no UTF-8: the encoder writes
// U+FFFD for it, as long in UTF-8 (3 bytes) and in the string (one unit).
// The pattern for finding each one is global, and so keeps where it stopped;
// the one that only tests is not, and keeps nothing.
const LONE_SURROGATES = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
const HAS_LONE_SURROGATE = new RegExp(LONE_SURROGATES.source);
// U+FFFD in UTF-8: what the encoder writes for a lone surrogate.
const REPLACEMENT_BYTES = Uint8Array.of(0xef, 0xbf, 0xbd);

function isWellFormed(text) {
  if (typeof text.isWellFormed === "function") return text.isWellFormed();
  return !HAS_LONE_SURROGATE.test(text);
}

const isHighSurrogate = (unit) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

// The number of bytes of the UTF-8 the encoder makes of `text`.
function utf8Length(text) {
  let length = text.length;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) continue;
    if (unit < 0x800) {
      length += 1;
    } else if (isHighSurrogate(unit) && i + 1 < text.length && isLowSurrogate(text.charCodeAt(i + 1))) {
      length += 2;
      i++;
    } else {
      length += 2;
    }
  }
  return length;
}

// The largest piece of UTF-8 decoded at once: an engine may refuse to decode
// more than its longest string at a time, though the string decoded from
// all of it is no longer than the one the bytes were encoded from.
const DECODE_PIECE = 1 << 26;

function decodeUtf8(bytes) {
  if (bytes.length <= DECODE_PIECE) return decoder.decode(bytes);
  let text = "";
  let from = 0;
  while (from < bytes.length) {
    let to = Math.min(from + DECODE_PIECE, bytes.length);
    // Cut before a character's first byte, never inside a character.
    while (to < bytes.length && (bytes[to] & 0xc0) === 0x80) to--;
    text += decoder.decode(bytes.subarray(from, to));
    from = to;
  }
  return text;
}

// The folded UTF-8 of `text` as a string again. Folding changes no byte
// outside ASCII, so each U+FFFD that stood for a lone surrogate is still in
// its place and the surrogate is put back there: nothing but ASCII capitals
// changes, whatever the string holds.
function decodeFolded(bytes, text) {
  const folded = decodeUtf8(bytes);
  if (isWellFormed(text)) return folded;
  let out = "";
  let from = 0;
  LONE_SURROGATES.lastIndex = 0;
  for (const lone of text.matchAll(LONE_SURROGATES)) {
    out += folded.slice(from, lone.index) + lone[0];
    from = lone.index + 1;
  }
  return out + folded.slice(from);
}

// Runs `operation(exports, stream, buffer, size)` over `input` piece by piece
// in the module's work buffer, in place there, each piece copied in first and
// its result copied to `output` at the same place: the stream restored from
// `saved` first and saved back to it after. `input` and `output` are plain
// Uint8Arrays (viewOf's), so no code of the caller's runs meanwhile.
function run(operation, saved, input, output) {
  const e = ready();
  if (busy) throw new Error("casefold: called again while a call was folding");
  busy = true;
  try {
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
    saved.set(heap.subarray(e.saved, e.saved + e.savedSize));
  } finally {
    busy = false;
  }
}

const foldPiece = (x, stream, at, length) => x.casefold_fold(stream, at, length);
const markPiece = (x, stream, at, length) => x.casefold_protected(stream, at, at, length);

// A stream of pieces: its saved form, and, when the last piece was a string
// that ended in the first half of a surrogate pair, that half. Its UTF-8
// depends on the next piece: with the second half the two are one character,
// 4 bytes, and otherwise it is a lone surrogate, U+FFFD's 3 bytes. The saved
// form counts it as lone, which holds if nothing follows; `before` is where
// the stream stood before it, to go back to when the second half comes.
// `given` says whether the half went out already: fold() gives a string
// piece's characters at once; foldInto() and protectedMask(), whose bytes
// depend on what it turns out to be, give it with the next piece.
function newStream() {
  return { saved: null, held: null };
}

// The stream's saved form, made fresh by the module on first use (so that a
// Folder made before init() takes the module init() gives).
function savedOf(stream) {
  if (stream.saved === null) stream.saved = ready().fresh.slice();
  return stream.saved;
}

// What a piece does with a half held back, decided before anything changes:
// `units`, the string to encode (the half put back in front of its second
// half), `dropUnits` (1 where that half went out already), `lone` (the held
// half, found lone and not yet given, whose bytes go out first), and
// whether the piece itself ends in a half to hold.
function planPiece(stream, data, folder) {
  const plan = { units: data, dropUnits: 0, lone: null, continued: null, holds: false };
  const held = stream.held;
  const isString = typeof data === "string";
  if (held !== null && data.length > 0) {
    if (isString && isLowSurrogate(data.charCodeAt(0))) {
      plan.continued = held;
      plan.units = held.unit + data;
      plan.dropUnits = held.given ? 1 : 0;
    } else if (!held.given) {
      plan.lone = held;
    }
  }
  plan.holds = folder && isString && plan.units.length > 0 &&
    isHighSurrogate(plan.units.charCodeAt(plan.units.length - 1));
  return plan;
}

// Carries out what planPiece decided, before the piece itself is run: the
// bytes that go out first (a lone half's U+FFFD, folded or marked), if any.
function settleHeld(stream, plan, operation) {
  if (plan.continued === null && plan.lone === null) {
    if (plan.units.length > 0) stream.held = null;
    return EMPTY;
  }
  stream.held = null;
  if (plan.continued !== null) {
    savedOf(stream).set(plan.continued.before);
    return EMPTY;
  }
  // The stream already stands after the lone half; its bytes are made again
  // from where it stood before.
  const out = new Uint8Array(REPLACEMENT_BYTES.length);
  const saved = plan.lone.before.slice();
  run(operation, saved, REPLACEMENT_BYTES, out);
  return out;
}

const EMPTY = new Uint8Array(0);

// Runs the UTF-8 `bytes` of a string piece into `output`; where the piece
// ends in a half to hold, that half (the last 3 bytes, U+FFFD) is run apart,
// where the stream stood before it kept, and written out only if `given`.
function runString(operation, stream, plan, bytes, output, given) {
  if (!plan.holds) {
    run(operation, savedOf(stream), bytes, output);
    return;
  }
  const split = bytes.length - REPLACEMENT_BYTES.length;
  run(operation, savedOf(stream), bytes.subarray(0, split), output.subarray(0, split));
  const before = savedOf(stream).slice();
  run(operation, savedOf(stream), bytes.subarray(split), given ? output.subarray(split) : new Uint8Array(3));
  stream.held = { unit: plan.units.slice(-1), before, given, operation };
}

function foldWith(stream, data, where, folder) {
  if (typeof data === "string") {
    const plan = planPiece(stream, data, folder);
    const bytes = encoder.encode(plan.units);
    settleHeld(stream, plan, foldPiece);
    runString(foldPiece, stream, plan, bytes, bytes, true);
    const folded = decodeFolded(bytes, plan.units).slice(plan.dropUnits);
    return plan.lone === null ? folded : plan.lone.unit + folded;
  }
  const input = viewOf(data, where);
  const plan = planPiece(stream, input, folder);
  const prefix = settleHeld(stream, plan, foldPiece);
  const output = new Uint8Array(prefix.length + input.length);
  output.set(prefix);
  run(foldPiece, savedOf(stream), input, output.subarray(prefix.length));
  return ArrayBuffer.isView(data) ? output : output.buffer;
}

// Whether two views can share memory: the same buffer, or two
// SharedArrayBuffer objects over one memory (as a message or
// structuredClone makes), which a byte written through one shows in the
// other. `b` is an out about to be written, so writing its first byte and
// putting it back changes nothing that the call would not.
function sameMemory(a, b) {
  if (a.buffer === b.buffer) return true;
  if (b.length === 0 || !isSharedBuffer(a.buffer) || !isSharedBuffer(b.buffer)) return false;
  if (b.byteOffset >= a.buffer.byteLength) return false;
  const there = new Uint8Array(a.buffer, b.byteOffset, 1);
  const old = b[0];
  if (there[0] !== old) return false;
  b[0] = old ^ 0xff;
  const same = there[0] !== old;
  b[0] = old;
  return same;
}

const rangesMeet = (a, b) => a.byteOffset < b.byteOffset + b.byteLength && b.byteOffset < a.byteOffset + a.byteLength;

function foldIntoWith(stream, data, out, where, folder) {
  const target = viewOf(out, where, "a Uint8Array or an ArrayBuffer as out");
  if (typeof data === "string") {
    const plan = planPiece(stream, data, folder);
    const units = plan.holds ? plan.units.slice(0, -1) : plan.units;
    const prefixLength = plan.lone === null ? 0 : REPLACEMENT_BYTES.length;
    // Measured only where it may not fit, and before anything is written.
    if (target.length < prefixLength + 3 * units.length) {
      const needed = prefixLength + utf8Length(units);
      if (target.length < needed) {
        throw new RangeError(`${where}: out holds ${target.length} bytes, too few for the string's UTF-8; ` +
          `pass one of at least ${needed} bytes (3 per character always do)`);
      }
    }
    const prefix = settleHeld(stream, plan, foldPiece);
    target.set(prefix);
    const { written } = encoder.encodeInto(units, target.subarray(prefix.length));
    const bytes = target.subarray(prefix.length, prefix.length + written);
    if (plan.holds) {
      run(foldPiece, savedOf(stream), bytes, bytes);
      const before = savedOf(stream).slice();
      run(foldPiece, savedOf(stream), REPLACEMENT_BYTES, new Uint8Array(REPLACEMENT_BYTES.length));
      stream.held = { unit: plan.units.slice(-1), before, given: false, operation: foldPiece };
    } else {
      run(foldPiece, savedOf(stream), bytes, bytes);
    }
    return prefix.length + written;
  }
  const input = viewOf(data, where);
  const plan = planPiece(stream, input, folder);
  const prefixLength = plan.lone === null ? 0 : REPLACEMENT_BYTES.length;
  const room = prefixLength + input.length;
  if (target.length < room) {
    throw new RangeError(`${where}: out holds ${target.length} bytes, fewer than the ${room} of data` +
      `${prefixLength ? " and of the character the last piece ended in" : ""}; pass one at least as long`);
  }
  if (input.length > 0 && target.length > 0 && sameMemory(input, target) && rangesMeet(input, target) &&
    (prefixLength > 0 || input.byteOffset !== target.byteOffset)) {
    throw new RangeError(`${where}: out overlaps data without being the same bytes; pass separate memory, or data itself` +
      `${prefixLength ? " (the character the last piece ended in goes first, so not data itself either)" : ""}`);
  }
  const prefix = settleHeld(stream, plan, foldPiece);
  target.set(prefix);
  run(foldPiece, savedOf(stream), input, target.subarray(prefix.length));
  return prefix.length + input.length;
}

function maskWith(stream, data, where, folder) {
  if (typeof data === "string") {
    const plan = planPiece(stream, data, folder);
    const bytes = encoder.encode(plan.units);
    const prefix = settleHeld(stream, plan, markPiece);
    const kept = plan.holds ? bytes.length - REPLACEMENT_BYTES.length : bytes.length;
    const mask = new Uint8Array(prefix.length + kept);
    mask.set(prefix);
    runString(markPiece, stream, plan, bytes, mask.subarray(prefix.length), false);
    return mask;
  }
  const input = viewOf(data, where);
  const plan = planPiece(stream, input, folder);
  const prefix = settleHeld(stream, plan, markPiece);
  const mask = new Uint8Array(prefix.length + input.length);
  mask.set(prefix);
  run(markPiece, savedOf(stream), input, mask.subarray(prefix.length));
  return mask;
}

/**
 * `data` folded, as a new value of the same kind: a Uint8Array (also for a
 * Buffer), an ArrayBuffer (also for a SharedArrayBuffer), or a string, which
 * is folded as its UTF-8 bytes (no character outside ASCII changes; a lone
 * surrogate, which has no UTF-8, counts as the 3 bytes of U+FFFD and is
 * given back as it was).
 */
export function fold(data) {
  return foldWith(newStream(), data, "casefold.fold", false);
}

/**
 * `data` folded into `out` (a Uint8Array or ArrayBuffer at least as long;
 * `data` itself folds in place), with nothing allocated; the number of
 * bytes written. A string is written as UTF-8.
 */
export function foldInto(data, out) {
  return foldIntoWith(newStream(), data, out, "casefold.foldInto", false);
}

/**
 * One byte for each byte of `data` (of its UTF-8, for a string): 1 where it
 * is protected, the marks that open and close a span included, 0 elsewhere.
 */
export function protectedMask(data) {
  return maskWith(newStream(), data, "casefold.protectedMask", false);
}

/**
 * One stream folded in pieces cut anywhere: each call goes on where the
 * last left off, and the bytes out are those of folding the whole at once.
 * A string may be cut between the two halves of a surrogate pair.
 */
export class Folder {
  #stream = newStream();

  fold(data) {
    return foldWith(this.#stream, data, "Folder.fold", true);
  }

  foldInto(data, out) {
    return foldIntoWith(this.#stream, data, out, "Folder.foldInto", true);
  }

  /** Marks the next bytes as protectedMask does, and goes on past them. */
  protectedMask(data) {
    return maskWith(this.#stream, data, "Folder.protectedMask", true);
  }

  /**
   * What is still held back once the stream ends: empty, unless the last
   * piece given to foldInto() or protectedMask() was a string ending in the
   * first half of a surrogate pair, whose bytes wait for the second half;
   * then that half is a lone surrogate, and this is its U+FFFD (3 bytes),
   * folded or marked as that call does.
   */
  flush() {
    const held = this.#stream.held;
    this.#stream.held = null;
    if (held === null || held.given) return new Uint8Array(0);
    const out = new Uint8Array(REPLACEMENT_BYTES.length);
    run(held.operation, held.before.slice(), REPLACEMENT_BYTES, out);
    return out;
  }

  /** Where the stream stands, as the library's 4-byte saved form. */
  save() {
    return savedOf(this.#stream).slice();
  }

  /** Makes the stream stand where a saved form says; RangeError for one no stream can have. */
  restore(saved) {
    const bytes = viewOf(saved, "Folder.restore", "the 4-byte Uint8Array that save() gave");
    const e = ready();
    if (bytes.length !== e.savedSize) {
      throw new RangeError(`Folder.restore: a saved form has ${e.savedSize} bytes, not ${bytes.length}`);
    }
    if (busy) throw new Error("casefold: called again while a call was folding");
    e.heap.set(bytes, e.saved);
    if (e.exports.casefold_stream_restore(e.stream, e.saved) !== 0) {
      throw new RangeError("Folder.restore: those bytes are no state a stream can reach; pass what save() gave");
    }
    this.#stream.saved = bytes.slice();
    this.#stream.held = null;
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
