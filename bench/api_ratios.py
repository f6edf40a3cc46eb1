#!/usr/bin/env python3
"""The public API against the kernel under it, side by side in one run.

Runs the kernel benchmark (built with -DCASEFOLD_BENCHMARKS=ON) for the given
number of rounds, each round running, on each corpus, the kernel the library
chooses on this CPU, casefold_fold, casefold_fold_copy and memcpy followed by
casefold_fold, one after the other, each in a process of its own and in the
opposite order in every other round. Prints the median GB/s of each and the
median over the rounds of two ratios within a round: casefold_fold's speed
over the kernel's (the API's cost, 1.00 if none) and the time
casefold_fold_copy takes over the time memcpy then casefold_fold takes (below
1.00 where copying while folding saves the separate copy). The real sources
(latex, erlang) are left out where no package archive is reachable.

    taskset -c 5 python3 bench/api_ratios.py build/bench/casefold_kernels_bench [--rounds 9]
"""
import argparse
import json
import statistics
import subprocess


def one_round(binary, pattern, min_time):
    result = subprocess.run([binary, f"--benchmark_filter={pattern}", f"--benchmark_min_time={min_time}",
                             "--benchmark_format=json"], check=True, capture_output=True, text=True)
    benchmarks = [b for b in json.loads(result.stdout)["benchmarks"] if not b.get("error_occurred")]
    return {b["name"]: b["bytes_per_second"] / 1e9 for b in benchmarks}, \
        {b["name"]: b.get("label", "") for b in benchmarks}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the kernel benchmark, casefold_kernels_bench")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--min-time", default="0.2", help="seconds per benchmark and round (default 0.2)")
    args = parser.parse_args()

    _, labels = one_round(args.binary, "^api_fold/prose$", "0.01")
    kernel = labels["api_fold/prose"]
    kinds = ["headers", "latex", "erlang", "source", "prose", "dense"]
    rounds = []
    for number in range(args.rounds):
        speeds = {}
        for kind in list(kinds):
            names = [f"{kernel}/{kind}", f"api_fold/{kind}", f"api_fold_copy/{kind}", f"memcpy_then_api_fold/{kind}"]
            for name in names if number % 2 == 0 else reversed(names):
                speeds.update(one_round(args.binary, f"^{name}$", args.min_time)[0])
            if f"api_fold/{kind}" not in speeds:
                kinds.remove(kind)
        rounds.append(speeds)

    def median(name):
        return statistics.median(r[name] for r in rounds)

    def ratio(top, bottom):
        return statistics.median(r[top] / r[bottom] for r in rounds)

    print(f"{args.rounds} rounds, the {kernel} kernel; GB/s, medians\n")
    print(f"{'corpus':<8} {'kernel':>7} {'fold':>7} {'fold/kernel':>12} {'copy':>7} {'memcpy+fold':>12}"
          f" {'time, copy/(memcpy+fold)':>25}")
    for kind in kinds:
        print(f"{kind:<8} {median(f'{kernel}/{kind}'):>7.2f} {median(f'api_fold/{kind}'):>7.2f}"
              f" {ratio(f'api_fold/{kind}', f'{kernel}/{kind}'):>12.3f} {median(f'api_fold_copy/{kind}'):>7.2f}"
              f" {median(f'memcpy_then_api_fold/{kind}'):>12.2f}"
              f" {ratio(f'memcpy_then_api_fold/{kind}', f'api_fold_copy/{kind}'):>25.3f}")


if __name__ == "__main__":
    main()
