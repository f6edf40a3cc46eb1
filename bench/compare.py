#!/usr/bin/env python3
"""casefold against cat and tr, side by side in one run.

Builds casefold (Release), writes its own inputs, then times each command on
each input in alternating runs (A B C A B C ...) and prints casefold's wall
time as a ratio to cat's and to tr A-Z a-z's (the median over the rounds of
the ratio within each round, so that a slow spell of a shared machine hits
both sides of a ratio alike), plus peak RSS.

    python3 bench/compare.py [--size-mb 80] [--headers-mb 800] [--real-mb 800] [--runs 11]
                             [--no-huge] [--other NAME=PATH ...]

Besides the C headers and its own synthetic inputs it times real source
code with '%' comments (LaTeX and Erlang), taken from Debian packages by
bench/real_sources.py and repeated to --real-mb; a corpus whose package
archive cannot be reached is skipped with a message.

`--other` times further casefold binaries (an earlier build, say) in the same
rounds and prints their ratios too.

With --routes it times casefold on the C headers and the real LaTeX and
Erlang, each on every route its output can take: to /dev/null, to a pipe
(`casefold < f | cat` against `cat < f | cat`, and `cat f | casefold | cat`
against `cat f | cat | cat`) and file to file (against `cat < f > g`, g in
/dev/shm where there is one), and alone on one core; `--other before=PATH`
(today's program, say) runs in the same rounds. Every single-threaded
process (cat, and each --other) is pinned to a core of its own (--cores,
by default the last three this process may use); casefold, which folds a
file on several threads, runs on the cores left, except in the one-core
rows.

    python3 bench/compare.py --routes [--real-mb 800] [--headers-mb 800] [--runs 15] [--other before=PATH]

With --hardening it builds casefold twice, hardened (the default build) and
with -DCASEFOLD_HARDENING=OFF, and prints the hardened build's time as a ratio
to the other's, the two run alternately on each input.

    python3 bench/compare.py --hardening [--size-mb 80] [--runs 11]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir, *options):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DCASEFOLD_TESTS=OFF", *options], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "casefold", "-j", str(os.cpu_count() or 2)],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "casefold")


def words(rng, count):
    letters = "abcdefghijklmnopqrstuvwxyz"
    out = []
    for _ in range(count):
        word = "".join(rng.choice(letters) for _ in range(rng.randint(2, 9)))
        style = rng.random()
        out.append(word.upper() if style < 0.15 else word.capitalize() if style < 0.5 else word)
    return out


def source_lines(rng):
    """C-like code: mixed-case names, a few strings, comments and escapes per line."""
    names = words(rng, 400)
    def name():
        return "_".join(rng.choice(names) for _ in range(rng.randint(1, 3)))
    shapes = [
        lambda: f"    {name()} = {name()}({name()}, {name()});\n",
        lambda: f"    if (!{name()}) return {name().upper()};\n",
        lambda: f'    printf("{name()}: {name()} =", {name()}); % {" ".join(rng.sample(names, 4))}\n',
        lambda: f"#define {name().upper()} {rng.randint(0, 99999)}\n",
        lambda: f"% {' '.join(rng.sample(names, 6))}\n",
        lambda: f"static {name()} *{name()}(const {name()} *{name()}, size_t {name()});\n",
        lambda: "}\n",
        lambda: "\n",
    ]
    return [rng.choice(shapes)() for _ in range(20000)]


def prose_lines(rng):
    """Sentences wrapped at 72 columns; hardly a mark in them."""
    vocabulary = words(rng, 2000)
    lines, line = [], ""
    for _ in range(200000):
        word = rng.choice(vocabulary)
        if rng.random() < 0.08:
            word += rng.choice([".", ",", ";", "?"])
        if len(line) + len(word) + 1 > 72:
            lines.append(line + "\n")
            line = ""
        line += (" " if line else "") + word
    return lines


def dense_lines(rng):
    """A quarter of the bytes are %, ! or \"."""
    lines = []
    for _ in range(20000):
        chars = []
        for _ in range(rng.randint(20, 120)):
            roll = rng.random()
            chars.append(rng.choice('%!"') if roll < 0.25 else rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh  "))
        lines.append("".join(chars) + "\n")
    return lines


def write_headers(path, size):
    """Fills `path` with `size` bytes of this machine's C headers, repeated; False if there are none."""
    headers = []
    for folder, _, files in sorted(os.walk("/usr/include")):
        headers += [os.path.join(folder, name) for name in sorted(files) if name.endswith(".h")]
    if not headers:
        return False
    with open(path, "wb") as out:
        written = 0
        while written < size:
            for header in headers:
                with open(header, "rb") as source:
                    piece = source.read()[: size - written]
                out.write(piece)
                written += len(piece)
                if written >= size:
                    break
    return True


def write_repeated(path, data, size):
    """Fills `path` with `size` bytes of `data`, repeated as often as it takes."""
    with open(path, "wb") as out:
        written = 0
        while written < size:
            piece = data[: size - written]
            out.write(piece)
            written += len(piece)


def write_real_source(path, language, size):
    """Fills `path` with `size` bytes of real `language` source, repeated; False if there is none."""
    fetched = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "real_sources.py"), language],
                             stdout=subprocess.PIPE, text=True)
    if fetched.returncode != 0:
        print(f"skipping the {language} input: no package archive reachable", file=sys.stderr)
        return False
    with open(fetched.stdout.strip(), "rb") as source:
        write_repeated(path, source.read(), size)
    return True


def write_input(path, lines, size, rng, newlines=True):
    """Fills `path` with `size` bytes of lines drawn from `lines`."""
    block = "".join(rng.choice(lines) for _ in range(len(lines) * 4))
    if not newlines:
        block = block.replace("\n", " ")
    write_repeated(path, block.encode(), size)


def time_once(command, stdin_path, stdout_path=os.devnull):
    with open(stdin_path, "rb") as stdin, open(stdout_path, "wb") as stdout:
        start = time.perf_counter()
        subprocess.run(command, stdin=stdin, stdout=stdout, check=True)
        return time.perf_counter() - start


def peak_rss_kib(command, stdin_path):
    with open(stdin_path, "rb") as stdin, open(os.devnull, "wb") as devnull:
        result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdin=stdin, stdout=devnull,
                                stderr=subprocess.PIPE, check=True, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def compare(commands, stdin_path, runs, stdout_path=os.devnull):
    """Seconds of each command in each round, rounds alternating between them."""
    times = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            times[name].append(time_once(command, stdin_path, stdout_path))
    return times


def spread(times, name, other):
    """The lowest and highest of name's time over other's across the rounds."""
    ratios = [a / b for a, b in zip(times[name], times[other])]
    return min(ratios), max(ratios)


def compare_routes(casefold, others, inputs, args):
    """casefold on each route its output can take, against cat and the --other programs."""
    usable = sorted(os.sched_getaffinity(0))
    cores = [int(core) for core in args.cores.split(",")] if args.cores else usable[-3:]
    if len(cores) < 3:
        print("--routes needs three cores to pin to", file=sys.stderr)
        return 1
    first, second, third = (str(core) for core in cores[:3])
    rest = ",".join(str(core) for core in usable if core not in cores[:3])
    if not rest:
        print("--routes needs a core besides the three it pins to", file=sys.stderr)
        return 1
    pin = lambda core, command: ["taskset", "-c", core, *command]
    shell = lambda command: ["sh", "-c", command]
    cat = shutil.which("cat")
    out_dir = "/dev/shm" if os.path.isdir("/dev/shm") else os.path.dirname(next(iter(inputs.values())))
    out_file = os.path.join(out_dir, f"casefold-bench-out-{os.getpid()}")
    programs = {"casefold": casefold, **others}
    print(f"{args.runs} rounds, each command once a round in turn; median of the ratio within each round"
          f" [lowest, highest]; cat and {', '.join(others) or 'nothing else'} pinned to core {first},"
          f" the other end of a pipe to {second}, a pipeline's first cat to {third}; casefold to the other cores"
          f" ({rest}); file to file into {out_dir}\n")
    print(f"{'input':<8} {'route':<28} " + " ".join(f"{name + ' / cat':>22}" for name in programs)
          + (" " + " ".join(f"{'casefold / ' + name:>22}" for name in others)))
    try:
        for name in ("headers", "latex", "erlang"):
            if name not in inputs:
                continue
            path = inputs[name]
            routes = []
            # casefold folds a file on as many threads as it may, on cores
            # the pinned processes leave; the others get one core.
            single = {program: pin(first, [binary]) for program, binary in others.items()}
            threaded = pin(rest, [casefold])
            routes.append(("to /dev/null", {"casefold": threaded, **single, "cat": pin(first, [cat])}, os.devnull))
            routes.append(("file to file", {"casefold": threaded, **single, "cat": pin(first, [cat])}, out_file))
            to_pipe = {program: shell(f"{' '.join(command)} | taskset -c {second} {cat} >/dev/null")
                       for program, command in {"casefold": threaded, **single, "cat": pin(first, [cat])}.items()}
            routes.append(("to a pipe: X < f | cat", to_pipe, os.devnull))
            through = {program: shell(f"taskset -c {third} {cat} | {' '.join(command)}"
                                      f" | taskset -c {second} {cat} >/dev/null")
                       for program, command in {"casefold": pin(first, [casefold]), **single,
                                                "cat": pin(first, [cat])}.items()}
            routes.append(("cat | X | cat", through, os.devnull))
            one_core = {program: pin(first, [binary]) for program, binary in programs.items()}
            routes.append(("one core, to /dev/null", {**one_core, "cat": pin(first, [cat])}, os.devnull))
            for route, commands, stdout_path in routes:
                times = compare(commands, path, args.runs, stdout_path)
                cells = []
                for program in programs:
                    low, high = spread(times, program, "cat")
                    cells.append(f"{ratio(times, program, 'cat'):.2f} [{low:.2f}, {high:.2f}]")
                for other in others:
                    low, high = spread(times, "casefold", other)
                    cells.append(f"{ratio(times, 'casefold', other):.3f} [{low:.2f}, {high:.2f}]")
                print(f"{name:<8} {route:<28} " + " ".join(f"{cell:>22}" for cell in cells), flush=True)
        # Peak memory, to /dev/null, of a smaller input and the whole one.
        first_input = next(iter(inputs.values()))
        small = os.path.join(os.path.dirname(first_input), "first-80-mb")
        with open(first_input, "rb") as source, open(small, "wb") as out:
            out.write(source.read(80 * 1000 * 1000))
        print(f"\n{'peak RSS (KiB)':<24} " + " ".join(f"{name:>9}" for name in [*programs, "cat"]))
        for label, path in ((f"80 MB of {os.path.basename(first_input)}", small),
                            (f"{os.path.getsize(first_input) // 1000000} MB of {os.path.basename(first_input)}",
                             first_input)):
            print(f"{label:<24} " + " ".join(f"{peak_rss_kib([binary], path):>9}"
                                             for binary in [*programs.values(), cat]))
    finally:
        if os.path.exists(out_file):
            os.remove(out_file)
    return 0


def ratio(times, name, other):
    """Median over the rounds of name's time over other's in the same round."""
    return statistics.median(a / b for a, b in zip(times[name], times[other]))


def compare_hardening(hardened, plain, inputs, args):
    """The hardened build against the unhardened one, same sources, run alternately."""
    print(f"{args.size_mb} MB per input ({args.headers_mb} MB of headers), {args.runs} rounds of alternating runs,"
          " output to /dev/null\n")
    print(f"{'input':<10} {'hardened/plain':>15} {'hardened MB/s':>14} {'plain MB/s':>11}")
    for name, path in inputs.items():
        times = compare({"hardened": [hardened], "plain": [plain]}, path, args.runs)
        input_size = os.path.getsize(path)
        print(f"{name:<10} {ratio(times, 'hardened', 'plain'):>15.3f}"
              f" {input_size / statistics.median(times['hardened']) / 1e6:>14.0f}"
              f" {input_size / statistics.median(times['plain']) / 1e6:>11.0f}")
    print(f"\n{'peak RSS (KiB)':<22} {'hardened':>9} {'plain':>9}")
    print(f"{str(args.size_mb) + ' MB source':<22} {peak_rss_kib([hardened], inputs['source']):>9}"
          f" {peak_rss_kib([plain], inputs['source']):>9}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=int, default=80, help="size of each input (default 80)")
    parser.add_argument("--runs", type=int, default=11, help="runs of each command (default 11)")
    parser.add_argument("--headers-mb", type=int, default=800, help="size of the C headers input (default 800)")
    parser.add_argument("--real-mb", type=int, default=800,
                        help="size of each real source input, LaTeX and Erlang (default 800)")
    parser.add_argument("--only", default="", metavar="NAME,...",
                        help="time only these inputs (headers, latex, erlang, source, prose, dense, one-line)")
    parser.add_argument("--no-huge", action="store_true", help="skip the 10x input used for peak RSS")
    parser.add_argument("--other", action="append", default=[], metavar="NAME=PATH",
                        help="another casefold binary to time alongside")
    parser.add_argument("--routes", action="store_true",
                        help="time the headers, LaTeX and Erlang on every route: /dev/null, pipes, file, one core")
    parser.add_argument("--cores", default="", metavar="A,B,C",
                        help="the three cores --routes pins single-threaded processes to")
    parser.add_argument("--hardening", action="store_true",
                        help="compare the hardened build with one built -DCASEFOLD_HARDENING=OFF")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="casefold-bench-")
    try:
        casefold = build(os.path.join(work, "build"))
        plain = build(os.path.join(work, "build-plain"), "-DCASEFOLD_HARDENING=OFF") if args.hardening else None
        rng = random.Random(1)
        size = args.size_mb * 1000 * 1000
        inputs = {}
        headers = os.path.join(work, "headers")
        if write_headers(headers, args.headers_mb * 1000 * 1000):
            inputs["headers"] = headers
        for language in ("latex", "erlang"):
            path = os.path.join(work, language)
            if write_real_source(path, language, args.real_mb * 1000 * 1000):
                inputs[language] = path
        others = dict(other.split("=", 1) for other in args.other)
        if args.routes:
            return compare_routes(casefold, others, inputs, args)
        for name, lines, newlines in [("source", source_lines(rng), True), ("prose", prose_lines(rng), True),
                                      ("dense", dense_lines(rng), True), ("one-line", prose_lines(rng), False)]:
            inputs[name] = os.path.join(work, name)
            write_input(inputs[name], lines, size, rng, newlines)

        if args.hardening:
            compare_hardening(casefold, plain, inputs, args)
            return 0

        cat = shutil.which("cat")
        tr = [shutil.which("tr"), "A-Z", "a-z"]
        print(f"{args.size_mb} MB per input ({args.headers_mb} MB of headers, {args.real_mb} MB of each real source),"
              f" {args.runs} rounds of alternating runs, output to /dev/null\n")
        print(f"{'input':<10} {'program':<10} {'/cat':>6} {'/tr':>6} {'MB/s':>6}")
        chosen = [name for name in args.only.split(",") if name] or list(inputs)
        for name, path in inputs.items():
            if name not in chosen:
                continue
            commands = {"casefold": [casefold], **{other: [binary] for other, binary in others.items()}}
            times = compare({**commands, "cat": [cat], "tr": tr}, path, args.runs)
            input_size = os.path.getsize(path)
            for program in commands:
                print(f"{name:<10} {program:<10} {ratio(times, program, 'cat'):>6.2f} {ratio(times, program, 'tr'):>6.3f}"
                      f" {input_size / statistics.median(times[program]) / 1e6:>6.0f}")

        pipe = {"cat|casefold|cat": ["sh", "-c", f'"{cat}" | "{casefold}" | "{cat}"'],
                "cat|cat|cat": ["sh", "-c", f'"{cat}" | "{cat}" | "{cat}"']}
        pipe_input = "headers" if "headers" in inputs else "source"
        times = compare(pipe, inputs[pipe_input], args.runs)
        print(f"\npipeline, {pipe_input}: (cat | casefold | cat) / (cat | cat | cat) = "
              f"{ratio(times, 'cat|casefold|cat', 'cat|cat|cat'):.2f}")

        print(f"\n{'peak RSS (KiB)':<22} {'casefold':>9} {'cat':>9} {'difference':>11}")
        sizes = [(f"{args.size_mb} MB source", inputs["source"])]
        if not args.no_huge:
            huge = os.path.join(work, "huge")
            with open(huge, "wb") as out:
                for _ in range(10):
                    with open(inputs["source"], "rb") as piece:
                        shutil.copyfileobj(piece, out, 1 << 20)
            sizes.append((f"{args.size_mb * 10} MB source", huge))
        sizes.append((f"{args.size_mb} MB one line", inputs["one-line"]))
        if "headers" in inputs:
            sizes.append((f"{args.headers_mb} MB headers", inputs["headers"]))
        for label, path in sizes:
            ours, theirs = peak_rss_kib([casefold], path), peak_rss_kib([cat], path)
            print(f"{label:<22} {ours:>9} {theirs:>9} {ours - theirs:>+11}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
