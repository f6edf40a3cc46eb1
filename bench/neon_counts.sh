#!/usr/bin/env bash
# Instructions per 64 bytes of the NEON kernel and of the portable kernel
# built for AArch64, of the engine of another source tree and of this one,
# on the first 256 KiB of each benchmark text, folded once. Cross-built with
# Debian's aarch64-linux-gnu-g++ (.ci/cross installs it), run under
# qemu-aarch64, which logs each translated block's instructions once and each
# run of a block; only blocks inside the kernels' own functions are counted.
#
#   bash bench/neon_counts.sh BEFORE_TREE
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "${1:?usage: neon_counts.sh BEFORE_TREE}" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cross=aarch64-linux-gnu-g++
flags=(-O3 -DNDEBUG -std=c++20 -falign-functions=64)

"${CXX:-g++}" "${flags[@]}" -I"$here/lib" -I"$here/bench" "-DCASEFOLD_REAL_SOURCES=\"$here/bench/real_sources.py\"" \
    "$here/bench/neon_texts.cpp" -o "$out/neon_texts"
"$out/neon_texts" "$out"

renamed=()
for entry in fold_stream fold_stream_copy mark_stream; do
    for kernel in neon scalar; do
        renamed+=("-D${entry}_${kernel}=before_${entry}_${kernel}")
    done
done
for source in lib/arm/fold_neon.cpp lib/fold_scalar.cpp; do
    name=$(basename "$source" .cpp)
    "$cross" "${flags[@]}" "${renamed[@]}" -I"$before/lib" -c "$before/$source" -o "$out/before_$name.o"
    "$cross" "${flags[@]}" -I"$here/lib" -c "$here/$source" -o "$out/after_$name.o"
done
"$cross" "${flags[@]}" -I"$here/lib" -c "$here/bench/neon_count.cpp" -o "$out/neon_count.o"
# Not position-independent, so that the addresses qemu logs are the symbols'.
"$cross" -no-pie "$out"/*.o -o "$out/neon_count"

printf '%-8s %12s %12s %16s %16s\n' text "neon before" "neon after" "portable before" "portable after"
for text in "$out"/*.txt; do
    kind=$(basename "$text" .txt)
    row=()
    for run in "before neon" "after neon" "before scalar" "after scalar"; do
        # shellcheck disable=SC2086
        qemu-aarch64 -L /usr/aarch64-linux-gnu -d in_asm,exec,nochain -D "$out/qemu.log" \
            "$out/neon_count" $run "$text" || true
        row+=("$(python3 - "$out/neon_count" "$out/qemu.log" "$text" <<'PYTHON'
import os, re, subprocess, sys
binary, log, text = sys.argv[1:]
ranges = []
for line in subprocess.run(["aarch64-linux-gnu-nm", "-C", "-S", binary], capture_output=True, text=True,
                           check=True).stdout.splitlines():
    fields = line.split(None, 3)
    if len(fields) == 4 and re.search(r"neon_bytes|fold_stream_neon|scalar_bytes|fold_stream_scalar", fields[3]):
        start = int(fields[0], 16)
        ranges.append((start, start + int(fields[1], 16)))
sizes, runs, block = {}, {}, None
with open(log) as lines:
    for line in lines:
        instruction = re.match(r"0x([0-9a-f]+):\s", line)
        if instruction:
            if block is None:
                block = int(instruction.group(1), 16)
                sizes[block] = 0
            sizes[block] += 1
            continue
        block = None
        run = re.match(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
        if run:
            start = int(run.group(1), 16)
            runs[start] = runs.get(start, 0) + 1
total = sum(sizes.get(start, 0) * count for start, count in runs.items() if any(a <= start < b for a, b in ranges))
print(round(total / (os.path.getsize(text) / 64)))
PYTHON
)")
    done
    printf '%-8s %12s %12s %16s %16s\n' "$kind" "${row[@]}"
done
