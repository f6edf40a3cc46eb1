// This machine's C headers, joined in name order up to `limit` bytes: real
// source text, dense in quotes and '!', that every machine with a compiler
// has. A folder that cannot be read is passed over.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

export function headerText(limit) {
  const paths = [];
  const walk = (folder) => {
    let entries;
    try {
      entries = readdirSync(folder, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile() && entry.name.endsWith(".h")) paths.push(path);
    }
  };
  walk("/usr/include");
  paths.sort();
  const parts = [];
  let size = 0;
  for (const path of paths) {
    if (size >= limit) break;
    const part = readFileSync(path);
    parts.push(part);
    size += part.length;
  }
  return new Uint8Array(Buffer.concat(parts).subarray(0, limit));
}
