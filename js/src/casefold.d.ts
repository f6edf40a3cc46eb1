/** The library's version, "MAJOR.MINOR.PATCH". */
export declare const version: string;

/** What init() can load a module from. */
export type ModuleSource =
  | string
  | URL
  | Response
  | PromiseLike<Response>
  | ArrayBuffer
  | Uint8Array
  | WebAssembly.Module;

export interface InitOptions {
  /** The inlined module to use: "simd128" (throws where SIMD is missing) or "scalar". */
  kernel?: "simd128" | "scalar";
}

/**
 * Chooses the module every call folds with: one loaded from `source`, or with
 * none the inlined one for this engine (or the kernel `options` names).
 * Calling it is optional: without it the inlined module is loaded on first use.
 */
export declare function init(source?: ModuleSource | null, options?: InitOptions): Promise<{ kernel: string; version: string }>;
export declare function init(options: InitOptions): Promise<{ kernel: string; version: string }>;

/** The kernel that folds: "simd128" or "scalar". */
export declare function kernel(): "simd128" | "scalar";

/** `data` folded, as a new value of the same kind (a string is folded as its UTF-8). */
export declare function fold(data: Uint8Array): Uint8Array;
export declare function fold(data: ArrayBuffer): ArrayBuffer;
export declare function fold(data: string): string;
export declare function fold(data: Uint8Array | ArrayBuffer | string): Uint8Array | ArrayBuffer | string;

/** `data` folded into `out` (at least as long; `data` itself folds in place); the bytes written. */
export declare function foldInto(data: Uint8Array | ArrayBuffer | string, out: Uint8Array | ArrayBuffer): number;

/** 1 for each protected byte of `data` (of its UTF-8, for a string), 0 for the others. */
export declare function protectedMask(data: Uint8Array | ArrayBuffer | string): Uint8Array;

/** One stream folded in pieces cut anywhere. */
export declare class Folder {
  constructor();
  fold(data: Uint8Array): Uint8Array;
  fold(data: ArrayBuffer): ArrayBuffer;
  fold(data: string): string;
  fold(data: Uint8Array | ArrayBuffer | string): Uint8Array | ArrayBuffer | string;
  foldInto(data: Uint8Array | ArrayBuffer | string, out: Uint8Array | ArrayBuffer): number;
  protectedMask(data: Uint8Array | ArrayBuffer | string): Uint8Array;
  /** Where the stream stands: the library's 4-byte saved form. */
  save(): Uint8Array;
  /** Makes the stream stand where `saved` says; RangeError for bytes no stream can have saved. */
  restore(saved: Uint8Array | ArrayBuffer): void;
}

/** A Web Streams TransformStream folding its chunks as one stream; each comes out as the same kind. */
export declare class FoldTransformStream extends TransformStream<Uint8Array | ArrayBuffer | string, Uint8Array | ArrayBuffer | string> {
  constructor();
}
