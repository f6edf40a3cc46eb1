#!/usr/bin/env python3
"""Two builds of the kernel benchmark, side by side in one run.

Runs each benchmark of binary A, then the same one of B, then A, ... for
the given number of rounds
and prints, for every benchmark both have, the median of A's and B's speed in
GB/s and the median over the rounds of B's speed over A's in the same round,
so that a slow spell of a shared machine hits both sides of a ratio alike.

    python3 bench/kernels_ab.py OLD_BENCH NEW_BENCH [--rounds 9] [--filter avx2]
"""
import argparse
import json
import re
import statistics
import subprocess
import sys


def speeds(binary, pattern, min_time):
    """GB/s of each benchmark in one run of `binary`."""
    result = subprocess.run([binary, f"--benchmark_filter={pattern}", f"--benchmark_min_time={min_time}",
                             "--benchmark_format=json"], check=True, capture_output=True, text=True)
    return {b["name"]: b["bytes_per_second"] / 1e9 for b in json.loads(result.stdout)["benchmarks"]
            if "bytes_per_second" in b and not b.get("error_occurred")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("a", help="benchmark binary A (the baseline)")
    parser.add_argument("b", help="benchmark binary B")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--filter", default=".", help="benchmark name pattern (default: all)")
    parser.add_argument("--min-time", default="0.2", help="seconds per benchmark and run (default 0.2)")
    args = parser.parse_args()

    # Each benchmark on its own, A then B right after it, so that the two
    # sides of a ratio are measured within a second of each other.
    names = list(speeds(args.a, args.filter, "0.01"))
    runs = {"a": [{} for _ in range(args.rounds)], "b": [{} for _ in range(args.rounds)]}
    for round_ in range(args.rounds):
        for name in names:
            for side in ("a", "b"):
                runs[side][round_].update(speeds(getattr(args, side), f"^{re.escape(name)}$", args.min_time))
    names = [name for name in names if all(name in r for r in runs["a"] + runs["b"])]
    print(f"{args.rounds} rounds, A = {args.a}, B = {args.b}\n")
    print(f"{'benchmark':<18} {'A GB/s':>8} {'B GB/s':>8} {'B / A':>7}")
    for name in names:
        a = statistics.median(r[name] for r in runs["a"])
        b = statistics.median(r[name] for r in runs["b"])
        ratio = statistics.median(rb[name] / ra[name] for ra, rb in zip(runs["a"], runs["b"]))
        print(f"{name:<18} {a:>8.2f} {b:>8.2f} {ratio:>7.2f}")


if __name__ == "__main__":
    sys.exit(main())
