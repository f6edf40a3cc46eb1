#!/usr/bin/python3
"""The Python module against bytes.lower() and against the C API, side by side.

Every round times each contender once on the same data, in an order that
turns round every other round, and the ratios are taken within a round; the
medians over the rounds are printed. Run with Debian's interpreter and the
module built (cmake --build build):

    PYTHONPATH=build/python taskset -c 5 /usr/bin/python3 bench/python_ratios.py [--rounds 15]

Pinned to one core, the threads' figure shows only what the GIL allows on
one core; give it four (taskset -c 4-7) for that one:

    PYTHONPATH=build/python taskset -c 4-7 /usr/bin/python3 bench/python_ratios.py --only threads

Figures:
  pieces     casefold.Stream().fold over 1 MiB pieces / x.lower() over them,
             on the real LaTeX and Erlang sources (bench/real_sources.py)
  whole      casefold.fold(x) / x.lower(), 100 MB at once
  inplace    casefold.fold_inplace(b) / x.lower(), 100 MB
  c_api      casefold.fold_inplace(b) / casefold_fold through ctypes on the
             same buffer (the shared library of the same build)
  threads    four threads each folding its own 50 MB in place / the same
             four folds one after another
  protected  casefold.protected(x) / casefold.fold(x), 100 MB at once: the
             mask of protected bytes against the folded bytes; and the same
             through a Stream in 1 MiB pieces
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import casefold

HERE = Path(__file__).resolve().parent
MEGABYTE = 1 << 20


def real_source(name):
    found = subprocess.run([sys.executable, str(HERE / "real_sources.py"), name], capture_output=True, text=True,
                           check=False)
    if found.returncode != 0:
        print(f"{name}: not available ({found.stderr.strip()})", file=sys.stderr)
        return None
    return Path(found.stdout.strip()).read_bytes()


def timed(job):
    start = time.perf_counter()
    job()
    return time.perf_counter() - start


def rounds_of(contenders, rounds):
    """Times each contender once per round, alternating the order; returns
    each one's times."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for number in range(rounds):
        for name in names if number % 2 == 0 else reversed(names):
            times[name].append(timed(contenders[name]))
    return times


def median_ratio(times, over, under):
    return statistics.median(a / b for a, b in zip(times[over], times[under]))


def sized(text, size):
    return (text * (size // len(text) + 1))[:size]


def c_fold():
    library_dir = os.environ.get("CASEFOLD_LIBRARY_DIR", str(HERE.parent / "build"))
    library = ctypes.CDLL(os.path.join(library_dir, "libcasefold.so.1"))
    library.casefold_fold.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    library.casefold_fold.restype = None

    def fold(buffer):
        stream = (ctypes.c_uint * 4)()
        library.casefold_fold(ctypes.addressof(stream), ctypes.addressof(ctypes.c_char.from_buffer(buffer)),
                              len(buffer))
    return fold


def bench_pieces(texts, rounds):
    for name, text in texts.items():
        text = sized(text, 64 * MEGABYTE)
        pieces = [text[at:at + MEGABYTE] for at in range(0, len(text), MEGABYTE)]

        def fold_pieces():
            stream = casefold.Stream()
            for piece in pieces:
                stream.fold(piece)

        def lower_pieces():
            for piece in pieces:
                piece.lower()
        times = rounds_of({"fold": fold_pieces, "lower": lower_pieces}, rounds)
        print(f"pieces  {name:8} Stream.fold / lower over 1 MiB pieces: {median_ratio(times, 'fold', 'lower'):.2f}"
              f"   ({len(text) / statistics.median(times['fold']) / 1e9:.1f} GB/s)")


def bench_whole(texts, rounds):
    fold_in_c = c_fold()
    for name, text in texts.items():
        text = sized(text, 100 * 1000 * 1000)
        buffer = bytearray(text)
        contenders = {
            "fold": lambda: casefold.fold(text),
            "lower": text.lower,
            "inplace": lambda: casefold.fold_inplace(buffer),
            "c_api": lambda: fold_in_c(buffer),
        }
        times = rounds_of(contenders, rounds)
        print(f"whole   {name:8} fold / lower: {median_ratio(times, 'fold', 'lower'):.2f}"
              f"   fold_inplace / lower: {median_ratio(times, 'inplace', 'lower'):.3f}"
              f"   fold_inplace / C API: {median_ratio(times, 'inplace', 'c_api'):.3f}")


def bench_protected(texts, rounds):
    for name, text in texts.items():
        text = sized(text, 100 * 1000 * 1000)
        times = rounds_of({"protected": lambda: casefold.protected(text), "fold": lambda: casefold.fold(text)}, rounds)
        print(f"protected {name:8} protected / fold: {median_ratio(times, 'protected', 'fold'):.2f}"
              f"   ({len(text) / statistics.median(times['protected']) / 1e9:.1f} GB/s)")
        # The same in 1 MiB pieces through one stream, where the new bytes
        # each call returns stay in the cache.
        pieces = [text[at:at + MEGABYTE] for at in range(0, 64 * MEGABYTE, MEGABYTE)]

        def pieces_with(job):
            def run():
                stream = casefold.Stream()
                for piece in pieces:
                    getattr(stream, job)(piece)
            return run
        times = rounds_of({"protected": pieces_with("protected"), "fold": pieces_with("fold")}, rounds)
        print(f"protected {name:8} Stream.protected / Stream.fold over 1 MiB pieces: "
              f"{median_ratio(times, 'protected', 'fold'):.2f}"
              f"   ({len(pieces) * MEGABYTE / statistics.median(times['protected']) / 1e9:.1f} GB/s)")


def bench_threads(texts, rounds):
    text = sized(b"".join(texts.values()), 50 * 1000 * 1000)
    buffers = [bytearray(text) for _ in range(4)]

    def one_after_another():
        for buffer in buffers:
            casefold.fold_inplace(buffer)

    def at_once():
        threads = [threading.Thread(target=casefold.fold_inplace, args=(buffer,)) for buffer in buffers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    times = rounds_of({"threads": at_once, "serial": one_after_another}, rounds)
    print(f"threads four threads / one after another, 4 x 50 MB: {median_ratio(times, 'threads', 'serial'):.2f}"
          f"   (on {len(os.sched_getaffinity(0))} cores)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--only", default="pieces,whole,protected,threads")
    args = parser.parse_args()
    texts = {name: text for name in ("latex", "erlang") if (text := real_source(name)) is not None}
    if not texts:
        sys.exit("no real sources to fold")
    print(f"casefold {casefold.__version__}, kernel {casefold.kernel()}, {args.rounds} rounds, medians of ratios")
    jobs = {"pieces": bench_pieces, "whole": bench_whole, "protected": bench_protected, "threads": bench_threads}
    for name in args.only.split(","):
        jobs[name](texts, args.rounds)


if __name__ == "__main__":
    main()
