#!/usr/bin/env bash
# The engine of another source tree (an earlier commit, say) against this
# one's, in one process (bench/engines_ab.cpp): builds both with the same
# compiler and flags and runs the comparison, of each kernel folding in place
# and of each copying while it folds (against memcpy and folding in place,
# where the engine before has no copying kernels).
#
#   bash bench/engines_ab.sh BEFORE_TREE [ROUNDS [KERNEL,...]]
#   CXX=clang++ bash bench/engines_ab.sh ...
#   AFTER_FLAGS=-DCASEFOLD_SPAN_BLOCKS=1 bash bench/engines_ab.sh ...   (flags for this tree's kernels only)
#
# e.g. git worktree add /tmp/before COMMIT && bash bench/engines_ab.sh /tmp/before 41
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "${1:?usage: engines_ab.sh BEFORE_TREE [ROUNDS [KERNELS]]}" && pwd)
shift
cxx=${CXX:-g++}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
flags=(-O3 -DNDEBUG -std=c++20 -falign-functions=64)
renamed=()
for kernel in scalar sse2 avx2 avx512; do
    renamed+=("-Dfold_stream_$kernel=before_fold_stream_$kernel" "-Dfold_stream_copy_$kernel=before_fold_stream_copy_$kernel")
done
before_copies=()
grep -q fold_copy_kernel "$before/lib/fold_stream.hpp" && before_copies=(-DCASEFOLD_BEFORE_COPIES)
# The tree's own flags for each kernel's file (see CMakeLists.txt).
kernel_flags() {
    case $1 in
    */fold_avx2.cpp) echo -mavx2 -mpclmul -mbmi ;;
    */fold_avx512.cpp) echo -mavx512f -mavx512bw -mpclmul -mbmi ;;
    *) ;;
    esac
}
objects=()
compile() {  # tree, source, object, extra flags...
    local tree=$1 source=$2 object=$3
    shift 3
    # shellcheck disable=SC2046
    "$cxx" "${flags[@]}" "$@" $(kernel_flags "$source") -I"$tree/lib" -I"$tree/include" -c "$tree/$source" -o "$object"
    objects+=("$object")
}
kernels=(lib/fold_scalar.cpp)
[[ $(uname -m) == x86_64 ]] && kernels+=(lib/x86/fold_sse2.cpp lib/x86/fold_avx2.cpp lib/x86/fold_avx512.cpp)
for source in "${kernels[@]}"; do
    name=$(basename "$source" .cpp)
    compile "$before" "$source" "$out/before_$name.o" "${renamed[@]}"
    # shellcheck disable=SC2086
    compile "$here" "$source" "$out/after_$name.o" ${AFTER_FLAGS:-}
done
compile "$here" lib/fold_stream.cpp "$out/fold_stream.o"
compile "$here" lib/fold.cpp "$out/fold.o"
compile "$here" bench/engines_ab.cpp "$out/engines_ab.o" -I"$here/bench" "${before_copies[@]}" \
    "-DCASEFOLD_REAL_SOURCES=\"$here/bench/real_sources.py\""
"$cxx" "${objects[@]}" -o "$out/engines_ab"
"$out/engines_ab" "$@"
