// A page's program, with the DOM library: a compiled module, a fetch and
// the Web Streams the page has.
import { FoldTransformStream, init, fold } from "casefold";

const module: WebAssembly.Module = new WebAssembly.Module(new Uint8Array(8));
void init(module);
void init(fetch("casefold-simd128.wasm"));
void init(new URL("casefold-simd128.wasm", document.baseURI));
const body: ReadableStream<Uint8Array | ArrayBuffer | string> = new Response("ABC").body!.pipeThrough(new FoldTransformStream());
console.log(fold("ABC"), body);
