#!/usr/bin/env python3
"""casefold on more than one process, against one process, on ~800 MB of real source.

    taskset -c 0-11 env PYTHONPATH=build/python /usr/bin/python3 bench/cluster_bench.py build/casefold

The input is Debian's LaTeX and Erlang sources (bench/real_sources.py),
concatenated and repeated to about --size MB: once as one file, and once as
the same bytes cut at newlines into --files files. Every way below writes
its output to files on the same file system as the input, with the page
cache warm, and they take turns, round after round (A B C ... A B C ...);
the medians and their ratios are printed at the end.

    one process        casefold < big > big.out
    files in turn      xargs -0 -P 1 over the files, one casefold each (out next to each input)
    files, 4 at once   the same with xargs -P 4
    parallel --pipe    GNU parallel --pipe --keep-order casefold < big > out (with --parallel)
    parallel --pipepart   GNU parallel --pipepart -a big --keep-order casefold > out (with --parallel)
    dask, N workers    casefold.dask.fold(big, dir) on a LocalCluster of N worker
                       processes, started before the rounds (loopback only)

Every output is checked once against one process's bytes. Run it under
`taskset -c ...` to keep it to the cores given: the workers and the
casefold processes inherit the affinity.
"""
import argparse
import warnings
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import real_sources  # noqa: E402  pylint: disable=wrong-import-position

# One file at a time, its output beside it, a failure named on stderr and
# counted in xargs' exit status (123), as the README's recipe does it.
PER_FILE = 'casefold < "$1" > "$1.lc" || { echo "casefold: $1 failed" >&2; exit 1; }'


def digest_of(paths):
    digest = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as piece:
            while block := piece.read(1 << 22):
                digest.update(block)
    return digest.hexdigest()


def make_inputs(work, size_mb, files):
    """big.txt of about size_mb MB, and the same bytes cut at newlines into `files` files."""
    corpora = [real_sources.fetch(name) for name in ("latex", "erlang")]
    if None in corpora:
        sys.exit("cluster_bench: the LaTeX or Erlang corpus cannot be fetched (see real_sources.py)")
    whole = b"".join(open(corpus, "rb").read() for corpus in corpora)
    copies = max(1, round(size_mb * 1e6 / len(whole)))
    big = os.path.join(work, "big.txt")
    if not os.path.exists(big) or os.path.getsize(big) != copies * len(whole):
        with open(big, "wb") as out:
            for _ in range(copies):
                out.write(whole)
    tree = os.path.join(work, "files")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    data = open(big, "rb").read()
    names, start = [], 0
    for number in range(files):
        end = len(data) if number == files - 1 else data.index(b"\n", len(data) * (number + 1) // files) + 1
        name = os.path.join(tree, f"source {number:04d}.txt")  # a space, as real names have
        with open(name, "wb") as out:
            out.write(data[start:end])
        names.append(name)
        start = end
    return big, names


def remove(paths):
    for path in paths:
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.unlink(path)


def timed(run, clear):
    # The output of the round before is removed first, untimed, for every
    # way alike: freeing the page cache of 800 MB takes a third of a second.
    clear()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the casefold program")
    parser.add_argument("--size", type=int, default=800, help="MB of input (default 800)")
    parser.add_argument("--files", type=int, default=200, help="files for the many-files rows (default 200)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--workers", default="1,2,4,8", help="dask cluster sizes (default 1,2,4,8)")
    parser.add_argument("--blocksize", default="64 MiB", help="casefold.dask.fold's blocksize (default 64 MiB)")
    parser.add_argument("--no-parallel", action="store_true", help="leave GNU parallel out")
    parser.add_argument("--parallel-rounds", type=int, default=3,
                        help="rounds that GNU parallel takes part in (default 3: it is slow)")
    parser.add_argument("--work", default=os.path.join(real_sources.cache_dir(), "cluster"))
    options = parser.parse_args()

    binary = os.path.abspath(options.binary)
    env = dict(os.environ, PATH=os.path.dirname(binary) + os.pathsep + os.environ.get("PATH", ""))
    os.makedirs(options.work, exist_ok=True)
    big, files = make_inputs(options.work, options.size, options.files)
    total = os.path.getsize(big)
    cores = sorted(os.sched_getaffinity(0))
    print(f"input: {total / 1e6:.0f} MB of LaTeX and Erlang source, one file and {len(files)} files; "
          f"cores {cores[0]}-{cores[-1]} ({len(cores)}); {options.rounds} rounds")
    subprocess.run(["cat", big, *files], stdout=subprocess.DEVNULL, check=True)

    one_out = os.path.join(options.work, "big.out")
    pipe_out = os.path.join(options.work, "parallel.out")
    ways = {}

    def one_process():
        with open(big, "rb") as source, open(one_out, "wb") as out:
            subprocess.run([binary], stdin=source, stdout=out, check=True)
    ways["one process"] = (one_process, lambda: [one_out], lambda: remove([one_out]))

    def files_with(processes):
        def run():
            names = b"".join(os.fsencode(name) + b"\0" for name in files)
            subprocess.run(["xargs", "-0", "-n", "1", "-P", str(processes), "sh", "-c", PER_FILE, "sh"],
                           input=names, env=env, check=True)
        return run
    folded_files = lambda: [name + ".lc" for name in files]  # noqa: E731
    ways["files in turn (xargs -P 1)"] = (files_with(1), folded_files, lambda: remove(folded_files()))
    ways["files, 4 at once (xargs -P 4)"] = (files_with(4), folded_files, lambda: remove(folded_files()))

    if not options.no_parallel and shutil.which("parallel"):
        def pipe():
            with open(big, "rb") as source, open(pipe_out, "wb") as out:
                subprocess.run(["parallel", "--will-cite", "--pipe", "--keep-order", binary], stdin=source,
                               stdout=out, check=True)

        def pipepart():
            with open(pipe_out, "wb") as out:
                subprocess.run(["parallel", "--will-cite", "--pipepart", "-a", big, "--keep-order", binary],
                               stdout=out, check=True)
        ways["parallel --pipe --keep-order"] = (pipe, lambda: [pipe_out], lambda: remove([pipe_out]))
        ways["parallel --pipepart --keep-order"] = (pipepart, lambda: [pipe_out], lambda: remove([pipe_out]))

    # A second cluster's scheduler finds the HTTP port 8787 taken and says so.
    warnings.filterwarnings("ignore", message="Port 8787 is already in use")
    import casefold.dask  # pylint: disable=import-outside-toplevel
    import distributed  # pylint: disable=import-outside-toplevel
    clusters = []
    try:
        for workers in (int(count) for count in options.workers.split(",")):
            cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address=None, silence_logs=40)
            client = distributed.Client(cluster, set_as_default=False, timeout=120)
            client.wait_for_workers(workers, timeout=120)
            clusters.append((cluster, client))
            dst = os.path.join(options.work, f"dask-{workers}")
            listed = {}

            def on_cluster(client=client, dst=dst, listed=listed):
                with client.as_current():
                    listed["parts"] = casefold.dask.fold(big, dst, options.blocksize, overwrite=True, timeout=600)
            ways[f"casefold.dask, {workers} worker{'s' if workers > 1 else ''}"] = (
                on_cluster, lambda listed=listed: listed["parts"], lambda dst=dst: remove([dst]))
        # The largest cluster again, its parts then put into one file as
        # one process writes it.
        joined = os.path.join(options.work, "dask-joined.out")

        def on_cluster_then_cat(client=client, dst=dst):
            with client.as_current():
                parts = casefold.dask.fold(big, dst, options.blocksize, overwrite=True, timeout=600)
            with open(joined, "wb") as out:
                subprocess.run(["cat", *parts], stdout=out, check=True)
        ways[f"casefold.dask, {workers} workers, then cat"] = (
            on_cluster_then_cat, lambda: [joined], lambda dst=dst: remove([dst, joined]))

        times = {name: [] for name in ways}
        for number in range(options.rounds):
            for name, (run, _, clear) in ways.items():
                if name.startswith("parallel") and number >= options.parallel_rounds:
                    continue
                times[name].append(timed(run, clear))
        expected = digest_of([one_out])
        for name, (_, outputs, _) in ways.items():
            if digest_of(outputs()) != expected:
                sys.exit(f"cluster_bench: {name} did not give the bytes of one casefold process")
    finally:
        for cluster, client in clusters:
            client.close(timeout=60)
            cluster.close(timeout=60)

    medians = {name: statistics.median(values) for name, values in times.items()}
    base = medians["one process"]
    print(f"{'way':36} {'median s':>9} {'MB/s':>7} {'/ one process':>14}  rounds (s)")
    for name, median in medians.items():
        rounds = " ".join(f"{value:.2f}" for value in times[name])
        print(f"{name:36} {median:9.3f} {total / 1e6 / median:7.0f} {median / base:14.2f}  {rounds}")
    print("ratios, each from this run's medians:")
    print(f"  files 4 at once / files in turn: "
          f"{medians['files, 4 at once (xargs -P 4)'] / medians['files in turn (xargs -P 1)']:.2f}")
    dask_rows = {int(name.split()[1]): median for name, median in medians.items()
                 if name.startswith("casefold.dask") and not name.endswith("cat")}
    if 1 in dask_rows:
        for workers, median in sorted(dask_rows.items()):
            print(f"  dask {workers} worker{'s' if workers > 1 else ''} / dask 1 worker: {median / dask_rows[1]:.2f}")
    for workers, median in sorted(dask_rows.items()):
        print(f"  dask {workers} worker{'s' if workers > 1 else ''} / one process: {median / base:.2f}")
    for name, median in medians.items():
        if name.endswith("then cat"):
            print(f"  {name[len('casefold.dask, '):]} / one process: {median / base:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
