#!/usr/bin/env python3
"""Real source code with '%' comments, from Debian packages, for the benchmarks.

    python3 bench/real_sources.py latex|erlang

prints the path of one file holding the package's sources of that language,
concatenated in a fixed order. The package is fetched with `apt-get download`
and unpacked with `dpkg-deb -x` (nothing is installed), once: the result is
kept in ~/.cache/casefold-bench (or $XDG_CACHE_HOME/casefold-bench) for later
runs. Where no package archive is reachable it says so on stderr and exits
with status 2, so that the benchmarks can skip the corpus.
"""
import os
import shutil
import subprocess
import sys
import tempfile

# Corpus name: (Debian package, file name endings of its sources).
CORPORA = {
    "latex": ("texlive-latex-base", (".sty", ".cls", ".ltx", ".def", ".fd", ".cfg", ".tex")),
    "erlang": ("erlang-src", (".erl",)),
}


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "casefold-bench")


def fetch(name):
    """The corpus file, made now if it is not in the cache; None with a message if it cannot be."""
    package, endings = CORPORA[name]
    corpus = os.path.join(cache_dir(), name + ".txt")
    if os.path.exists(corpus):
        return corpus
    for tool in ("apt-get", "dpkg-deb"):
        if shutil.which(tool) is None:
            print(f"real_sources: no {tool} here, so no {name} corpus ({package})", file=sys.stderr)
            return None
    os.makedirs(cache_dir(), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache_dir()) as work:
        try:
            subprocess.run(["apt-get", "download", package], cwd=work, check=True, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as failure:
            detail = failure.stderr.decode(errors="replace").strip().splitlines() if failure.stderr else []
            print(f"real_sources: cannot download {package} ({detail[-1] if detail else 'timed out'}),"
                  f" so no {name} corpus", file=sys.stderr)
            return None
        archives = [entry for entry in os.listdir(work) if entry.endswith(".deb")]
        tree = os.path.join(work, "tree")
        for archive in archives:
            subprocess.run(["dpkg-deb", "-x", os.path.join(work, archive), tree], check=True, timeout=300)
        sources = []
        for folder, _, files in os.walk(tree):
            sources += [os.path.join(folder, entry) for entry in files if entry.endswith(endings)]
        sources.sort(key=lambda path: os.path.relpath(path, tree))
        partial = os.path.join(work, name + ".txt")
        with open(partial, "wb") as out:
            for source in sources:
                if os.path.isfile(source) and not os.path.islink(source):
                    with open(source, "rb") as piece:
                        shutil.copyfileobj(piece, out)
        if os.path.getsize(partial) == 0:
            print(f"real_sources: {package} holds no {name} sources", file=sys.stderr)
            return None
        os.replace(partial, corpus)
    return corpus


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CORPORA:
        print(f"usage: {sys.argv[0]} {'|'.join(CORPORA)}", file=sys.stderr)
        return 64
    corpus = fetch(sys.argv[1])
    if corpus is None:
        return 2
    print(corpus)
    return 0


if __name__ == "__main__":
    sys.exit(main())
