// Where the built package is: CASEFOLD_JS_PACKAGE, which ctest sets to the
// build's js/package/ folder.
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";

export const packageDir = resolve(process.env.CASEFOLD_JS_PACKAGE ?? "build/js/package");

export function importPackage(entry = "casefold.js") {
  return import(pathToFileURL(resolve(packageDir, entry)).href);
}
