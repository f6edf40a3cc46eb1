/** The library's version, "MAJOR.MINOR.PATCH". */
export declare const version: string;

// The platform's own types, where the program's libraries declare them: a
// Node.js program with @types/node and no DOM library has no WebAssembly
// namespace, and never holds a WebAssembly.Module there.
type GlobalInstance<Name extends string> =
  typeof globalThis extends Record<Name, abstract new (...args: any[]) => infer Instance> ? Instance : never;
type WasmModule =
  typeof globalThis extends { WebAssembly: { Module: abstract new (...args: any[]) => infer Module } } ? Module : never;

/** What init() can load a module from, besides a compiled WebAssembly.Module. */
export type ModuleSource =
  | string
  | GlobalInstance<"URL">
  | GlobalInstance<"Response">
  | PromiseLike<GlobalInstance<"Response">>
  | ArrayBuffer
  | SharedArrayBuffer
  | Uint8Array;

// The DOM library declares WebAssembly.Module with no members, which any
// object would match: a value is taken as one only if it has no members either.
type Checked<Source> = Source extends ModuleSource ? unknown
  : [keyof Source] extends [never] ? (Source extends WasmModule ? unknown : never) : never;

export interface InitOptions {
  /** The inlined module to use: "simd128" (throws where SIMD is missing) or "scalar". */
  kernel?: "simd128" | "scalar";
}

/** What init() took: the module's kernel and the library's version. */
export interface InitResult {
  kernel: "simd128" | "scalar";
  version: string;
}

/**
 * Chooses the module every call folds with: one loaded from `source`, or with
 * none the inlined one for this engine (or the kernel `options` names).
 * Calling it is optional: without it the inlined module is loaded on first use.
 * Of calls that overlap, the last one made is the one whose module stays.
 */
export declare function init(options?: InitOptions): Promise<InitResult>;
export declare function init(source: null | undefined, options?: InitOptions): Promise<InitResult>;
export declare function init<Source extends object | string>(source: Source & Checked<Source>): Promise<InitResult>;

/** The kernel that folds: "simd128" or "scalar". */
export declare function kernel(): "simd128" | "scalar";

/** The bytes the functions take: a Uint8Array (a Buffer is one), an ArrayBuffer or a SharedArrayBuffer. */
export type Bytes = Uint8Array | ArrayBuffer | SharedArrayBuffer;

/** `data` folded, as a new value of the same kind (a string is folded as its UTF-8). */
export declare function fold(data: Uint8Array): Uint8Array;
export declare function fold(data: ArrayBuffer | SharedArrayBuffer): ArrayBuffer;
export declare function fold(data: string): string;
export declare function fold(data: Bytes | string): Uint8Array | ArrayBuffer | string;

/** `data` folded into `out` (at least as long; `data` itself folds in place); the bytes written. */
export declare function foldInto(data: Bytes | string, out: Bytes): number;

/** 1 for each protected byte of `data` (of its UTF-8, for a string), 0 for the others. */
export declare function protectedMask(data: Bytes | string): Uint8Array;

/** One stream folded in pieces cut anywhere. */
export declare class Folder {
  constructor();
  fold(data: Uint8Array): Uint8Array;
  fold(data: ArrayBuffer | SharedArrayBuffer): ArrayBuffer;
  fold(data: string): string;
  fold(data: Bytes | string): Uint8Array | ArrayBuffer | string;
  foldInto(data: Bytes | string, out: Bytes): number;
  protectedMask(data: Bytes | string): Uint8Array;
  /**
   * What foldInto() or protectedMask() still holds back once the stream ends:
   * U+FFFD's 3 bytes (folded or marked) where the last string piece ended in
   * the first half of a surrogate pair, else nothing.
   */
  flush(): Uint8Array;
  /** Where the stream stands: the library's 4-byte saved form. */
  save(): Uint8Array;
  /** Makes the stream stand where `saved` says; RangeError for bytes no stream can have saved. */
  restore(saved: Bytes): void;
}

/** A Web Streams TransformStream folding its chunks as one stream; each comes out as the same kind. */
export declare class FoldTransformStream extends TransformStream<Uint8Array | ArrayBuffer | string, Uint8Array | ArrayBuffer | string> {
  constructor();
}
