import type { Transform, TransformOptions } from "node:stream";

export * from "./casefold.js";

/** A Transform folding the bytes piped through it as one stream; it gives out Buffers. */
export declare function createFoldStream(options?: Omit<TransformOptions, "transform" | "flush">): Transform;
