// A size as the page says it: "1 byte", "512 bytes", "1.0 GiB". Shared by the
// page and the worker that folds files, which both name sizes.
export function formatBytes(n) {
  if (n === 1) return "1 byte";
  if (n < 1024) return `${n} bytes`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let u = -1;
  do {
    v /= 1024;
    u++;
  } while (v >= 1024 && u < units.length - 1);
  return `${v.toFixed(1)} ${units[u]}`;
}
