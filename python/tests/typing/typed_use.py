"""The module used as a typed program uses it: `mypy --strict` over this file
must pass, with the package's stubs (CI runs it so)."""
import copy
import io
import mmap
import pickle
import sys
from pathlib import Path

import casefold
import casefold.dask


def fold_all(paths: list[Path]) -> int:
    total = 0
    for path in paths:
        total += casefold.fold_file(path, path.with_suffix(".folded"))
    return total


def pieces(chunks: list[bytes]) -> tuple[bytes, bytes]:
    stream = casefold.Stream()
    folded = b"".join(stream.fold(chunk) for chunk in chunks)
    mask = stream.protected(memoryview(b"%X"))
    held = bytearray(b'"Y"')
    stream.fold_inplace(held)
    again: casefold.Stream = pickle.loads(pickle.dumps(copy.copy(stream)))
    state: tuple[int, bytes] = again.__getstate__()
    again.__setstate__(state)
    return folded, mask


def buffers() -> list[bytes]:
    mapped = mmap.mmap(-1, 4)
    writable = bytearray(b"ABC")
    casefold.fold_inplace(writable)
    casefold.fold_inplace(mapped)
    return [casefold.fold(b"ABC"), casefold.fold(writable), casefold.fold(memoryview(writable)),
            casefold.protected(mapped), casefold.kernel().encode(), casefold.__version__.encode()]


def files() -> int:
    sink = io.BytesIO()
    return casefold.fold_file(io.BytesIO(b"ABC"), sink) + casefold.fold_file(sys.stdin.buffer, sys.stdout.buffer)


def cluster(src: str, dst: str) -> list[str]:
    return casefold.dask.fold([src, Path(src)], dst, "64 MiB", overwrite=True, timeout=60.0)
