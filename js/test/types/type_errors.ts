// Calls the types must refuse, as the code does at run time: tsc --strict
// over this file must report each line marked "// error", and no other.
import { Folder, fold, foldInto, init, protectedMask } from "casefold";
import { createFoldStream } from "casefold/node";

void init(new Date()); // error
void init({ kernel: "avx2" }); // error
void init({ kernal: "scalar" }); // error
void init("casefold.wasm", { kernel: "scalar" }); // error
void init(42); // error
fold(42); // error
fold([65, 66]); // error
fold(new Uint16Array(2)); // error
fold(new DataView(new ArrayBuffer(2))); // error
foldInto("AB", "out"); // error
protectedMask(null); // error
new Folder().restore("1000"); // error
createFoldStream({ transform() {} }); // error
