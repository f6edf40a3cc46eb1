// A Node.js program with Node.js's types and no DOM library: the package's
// types must need nothing more, and take every call below.
import { readFileSync } from "node:fs";
import { pipeline } from "node:stream/promises";

import { Folder, FoldTransformStream, fold, foldInto, init, kernel, protectedMask, version } from "casefold";
import { createFoldStream } from "casefold/node";
import { init as initLean } from "casefold/lean";

const text: string = fold("ABC");
const bytes: Uint8Array = fold(new Uint8Array([65]));
const buffer: ArrayBuffer = fold(new ArrayBuffer(2));
const shared: ArrayBuffer = fold(new SharedArrayBuffer(2));
const mask: Uint8Array = protectedMask(Buffer.from("A!B"));
const written: number = foldInto("AB", new Uint8Array(6)) + foldInto(bytes, new SharedArrayBuffer(4));
const folder = new Folder();
const piece: string = folder.fold("\uD83D");
const rest: Uint8Array = folder.flush();
folder.restore(folder.save());
const which: "simd128" | "scalar" = kernel();
const loaded: Promise<{ kernel: string; version: string }> = init(readFileSync("casefold-scalar.wasm"));
void init();
void init(null, { kernel: "scalar" });
void init({ kernel: "simd128" });
void init(new URL("file:///casefold-simd128.wasm"));
void init(Promise.resolve(new Response(new Uint8Array(8))));
void initLean(readFileSync("casefold-scalar.wasm"));
const transform: TransformStream<Uint8Array | ArrayBuffer | string, Uint8Array | ArrayBuffer | string> = new FoldTransformStream();
void pipeline(process.stdin, createFoldStream({ highWaterMark: 1 << 16, writableObjectMode: true }), process.stdout);
console.log(text, bytes, buffer, shared, mask, written, piece, rest, which, loaded, transform, version);
