import type { Transform, TransformOptions } from "node:stream";

export * from "./casefold.js";

/** A Transform folding the bytes piped through it as one stream; it gives out Buffers. Its options are the Transform's. */
export declare function createFoldStream(options?: Omit<TransformOptions, "transform" | "flush" | "final">): Transform;
