"""casefold.dask on a real dask.distributed cluster of four worker processes.

Every job is compared byte for byte with the command-line program folding
each input whole (`casefold < input`), whose path CASEFOLD_BINARY gives. The
cluster listens on the loopback only and is started and stopped here; every
wait on it is bounded.
"""
import errno
import hashlib
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from real_corpora import fetch

try:
    import dask
    import dask.bag
    import dask.bytes
    import distributed
    import fsspec
except ImportError as missing:
    DASK_MISSING = f"dask.distributed is not importable for {sys.executable} ({missing})"
else:
    DASK_MISSING = None

needs_dask = pytest.mark.skipif(DASK_MISSING is not None, reason=f"{DASK_MISSING}: install python3-distributed")

WAIT = 120  # seconds: the most any one job or cluster step may take here

# Text where every cut matters: lines around one chunk's length and far past
# it, CRLF ends, marks everywhere, blank lines, and no newline at the end.
LINE_LENGTHS = (0, 1, 2, 79, 509, 510, 511, 512, 513, 1022, 1023, 1024, 5000, 70_000, 300_000)


def cli_digest(path):
    """The length and SHA-256 of `casefold < path`."""
    binary = os.environ.get("CASEFOLD_BINARY")
    if not binary:
        pytest.fail("CASEFOLD_BINARY is not set: it names the casefold program the parts are compared with")
    with open(path, "rb") as source:
        folded = subprocess.run([binary], stdin=source, stdout=subprocess.PIPE, check=True, timeout=WAIT).stdout
    return len(folded), hashlib.sha256(folded).hexdigest()


def parts_digest(parts):
    digest, length = hashlib.sha256(), 0
    for part in parts:
        with open(part, "rb") as piece:
            while block := piece.read(1 << 22):
                digest.update(block)
                length += len(block)
    return length, digest.hexdigest()


def edge_text(seed, size, crlf=True, last_newline=False):
    rng = random.Random(seed)
    # Lines are drawn from a small stock, so that a hundred MB is made quickly.
    stock = [bytes(rng.choice(b'AaZz%"! \tQx\r') for _ in range(length))
             for length in LINE_LENGTHS for _ in range(3)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(stock)
        out += b"\r\n" if crlf and rng.random() < 0.5 else b"\n"
    if not last_newline:
        out += b'LAST LINE "WITHOUT" A NEWLINE % HERE'
    return bytes(out)


@pytest.fixture(scope="module")
def client():
    if DASK_MISSING is not None:
        pytest.skip(DASK_MISSING)
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0", silence_logs=40)
    connection = distributed.Client(cluster, timeout=WAIT)
    try:
        connection.wait_for_workers(4, timeout=WAIT)
        yield connection
    finally:
        connection.close(timeout=WAIT)
        cluster.close(timeout=WAIT)


@pytest.fixture(scope="module")
def edge_inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("edge")
    texts = {
        "mixed": edge_text(1, 1_000_000),
        "lf-ending": edge_text(2, 300_000, crlf=False, last_newline=True),
        "one-long-line": b"A%B" * 100_000,
        "newlines-only": b"\n" * 20_000,
        "crlf-only": b"\r\n" * 10_000,
        "empty": b"",
    }
    paths = []
    for name, text in texts.items():
        path = folder / name
        path.write_bytes(text)
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def real_inputs(tmp_path_factory):
    """A few hundred MB of real LaTeX and Erlang source, each corpus repeated into one file."""
    folder = tmp_path_factory.mktemp("real")
    paths = []
    for name, copies in (("latex", 12), ("erlang", 5)):
        corpus = fetch(name)
        if corpus is None:
            continue
        data = Path(corpus).read_bytes()
        path = folder / f"{name}.txt"
        with open(path, "wb") as out:
            for _ in range(copies):
                out.write(data)
        paths.append(str(path))
    if not paths:
        pytest.skip("no real LaTeX or Erlang source: bench/real_sources.py could not fetch texlive-latex-base "
                    "or erlang-src with apt-get download")
    return paths


def computed(client, collections):
    """The values of `collections`, computed on the cluster within WAIT seconds."""
    futures = client.compute(collections)
    distributed.wait(futures, timeout=WAIT)
    return client.gather(futures)


def assert_exact(parts, inputs):
    """Each input's parts, concatenated, are that input folded whole."""
    names = [os.path.basename(part) for part in parts]
    assert names == sorted(names)
    for number, path in enumerate(inputs):
        own = [part for part in parts if os.path.basename(part).split("-")[1] == f"{number:05d}"]
        assert own, f"no part for input {number} ({path})"
        assert parts_digest(own) == cli_digest(path), f"the parts of {path} differ from casefold < {path}"
    assert parts_digest(parts)[0] == sum(os.path.getsize(path) for path in inputs)


def leftovers(folder, parts):
    return sorted(set(os.listdir(folder)) - {os.path.basename(part) for part in parts})


@needs_dask
def test_real_sources_fold_to_the_bytes_of_the_cli(client, real_inputs, tmp_path):
    for blocksize in ("64 MiB", 7_000_000):
        dst = tmp_path / str(blocksize).replace(" ", "")
        parts = casefold_dask().fold(real_inputs, str(dst), blocksize, timeout=WAIT)
        assert len(parts) > len(real_inputs)
        assert_exact(parts, real_inputs)
        assert leftovers(dst, parts) == []


@needs_dask
@pytest.mark.parametrize("blocksize", [1000, 65_536, "64 MiB"])
def test_long_lines_crlf_and_a_last_line_without_newline(client, edge_inputs, tmp_path, blocksize):
    parts = casefold_dask().fold(edge_inputs, str(tmp_path / "out"), blocksize, timeout=WAIT)
    assert_exact(parts, edge_inputs)
    assert leftovers(tmp_path / "out", parts) == []


@needs_dask
def test_one_worker_gives_the_same_parts(client, edge_inputs, tmp_path):
    # A cluster of its own, made current only here, so that the other tests
    # keep the four workers of the module's cluster.
    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0", silence_logs=40)
    alone = distributed.Client(cluster, timeout=WAIT, set_as_default=False)
    try:
        alone.wait_for_workers(1, timeout=WAIT)
        with alone.as_current():
            assert distributed.default_client() is alone
            parts = casefold_dask().fold(edge_inputs, str(tmp_path / "out"), 65_536, timeout=WAIT)
    finally:
        alone.close(timeout=WAIT)
        cluster.close(timeout=WAIT)
    assert_exact(parts, edge_inputs)
    assert leftovers(tmp_path / "out", parts) == []
    assert distributed.default_client() is client


@needs_dask
def test_a_glob_folds_its_files_in_sorted_order(client, edge_inputs, tmp_path):
    folder = os.path.dirname(edge_inputs[0])
    parts = casefold_dask().fold(os.path.join(folder, "*"), str(tmp_path), 500_000, timeout=WAIT)
    assert_exact(parts, sorted(edge_inputs))


@needs_dask
def test_a_worker_killed_mid_job_leaves_exact_parts_or_an_error(client, tmp_path):
    source = tmp_path / "source"
    text = edge_text(0, 4_000_000, last_newline=True)
    with open(source, "wb") as out:
        for _ in range(40):
            out.write(text)
    dst = tmp_path / "out"
    outcome = {}

    def job():
        try:
            outcome["parts"] = casefold_dask().fold(str(source), str(dst), "256 KiB", timeout=WAIT)
        except Exception as failure:  # pylint: disable=broad-except
            outcome["error"] = failure

    pids = client.run(os.getpid)
    running = threading.Thread(target=job)
    running.start()
    victim = None
    deadline = time.monotonic() + WAIT
    while victim is None and running.is_alive() and time.monotonic() < deadline:
        busy = [address for address, tasks in client.processing().items() if tasks]
        if busy and dst.exists() and any(name.startswith("part-") for name in os.listdir(dst)):
            victim = pids[busy[0]]
            os.kill(victim, signal.SIGKILL)
        else:
            time.sleep(0.005)
    running.join(WAIT)
    assert not running.is_alive()
    assert victim is not None, "the job ended before a worker could be killed in its middle"
    print("after SIGKILL to worker", victim, ":", outcome.get("error") or f"{len(outcome['parts'])} parts")
    if "error" in outcome:
        assert [name for name in os.listdir(dst) if name.startswith("part-")] == []
    else:
        assert_exact(outcome["parts"], [str(source)])
        assert leftovers(dst, outcome["parts"]) == []
    client.wait_for_workers(4, timeout=WAIT)


@needs_dask
def test_a_missing_input_raises_before_any_work(client, edge_inputs, tmp_path):
    fold = casefold_dask().fold
    for src in (str(tmp_path / "missing"), [edge_inputs[0], str(tmp_path / "missing")],
                str(tmp_path / "missing-*.txt")):
        with pytest.raises(FileNotFoundError):
            fold(src, str(tmp_path / "out"), timeout=WAIT)
        assert not (tmp_path / "out").exists()


@needs_dask
def test_a_dst_that_cannot_be_written_raises(client, edge_inputs, tmp_path):
    fold = casefold_dask().fold
    regular = tmp_path / "regular"
    regular.write_bytes(b"")
    # Root writes through any mode bits; no one makes a folder under a
    # regular file, nor files in /proc or /sys.
    for dst in (regular / "out", "/proc/casefold-test-out"):
        with pytest.raises(OSError):
            fold(edge_inputs, str(dst), timeout=WAIT)
    if os.path.ismount("/sys"):
        # sysfs exists and is listed, so each worker meets the error itself;
        # in a chroot without sysfs, /sys is a plain folder.
        with pytest.raises(OSError):
            fold(edge_inputs, "/sys", timeout=WAIT)
        assert not [name for name in os.listdir("/sys") if name.startswith((".casefold-", "part-"))]


@needs_dask
def test_parts_of_an_earlier_run_are_refused_or_removed(client, edge_inputs, tmp_path):
    fold = casefold_dask().fold
    mine = tmp_path / "mine.txt"
    mine.write_bytes(b"NOT OURS\n")
    many = fold(edge_inputs, str(tmp_path), 4096, timeout=WAIT)
    with pytest.raises(FileExistsError):
        fold(edge_inputs[:1], str(tmp_path), timeout=WAIT)
    few = fold(edge_inputs[:1], str(tmp_path), "64 MiB", overwrite=True, timeout=WAIT)
    assert len(few) < len(many)
    assert sorted(str(path) for path in tmp_path.glob("part-*")) == few
    assert mine.read_bytes() == b"NOT OURS\n"
    assert_exact(few, edge_inputs[:1])


@needs_dask
def test_without_a_client_it_runs_on_the_default_scheduler(edge_inputs, tmp_path):
    script = ("import sys, casefold.dask; "
              "print('\\n'.join(casefold.dask.fold(sys.argv[1:-1], sys.argv[-1], 100_000)))")
    listed = subprocess.run([sys.executable, "-c", script, *edge_inputs, str(tmp_path)], check=True,
                            stdout=subprocess.PIPE, timeout=WAIT, text=True).stdout.split()
    assert_exact(listed, edge_inputs)


@needs_dask
def test_read_bytes_blocks_and_a_bag_fold_with_casefold_fold(client, edge_inputs):
    import casefold  # pylint: disable=import-outside-toplevel
    for blocksize in (1000, 65_536, 1_000_000):
        _, blocks = dask.bytes.read_bytes(edge_inputs, delimiter=b"\n", blocksize=blocksize, sample=False)
        for path, own in zip(edge_inputs, blocks):
            data = Path(path).read_bytes()
            pieces = computed(client, own)
            assert b"".join(pieces) == data, f"read_bytes does not cut {path} right after newlines"
            filled = [piece for piece in pieces if piece]
            assert all(piece.endswith(b"\n") for piece in filled[:-1])
            folded = computed(client, [dask.delayed(casefold.fold)(block) for block in own])
            assert cli_digest(path) == (len(data), hashlib.sha256(b"".join(folded)).hexdigest())
    # A bag of lines: cut at b"\n" alone, as a lone \r ends no line here.
    lines = [line + b"\n" for line in Path(edge_inputs[0]).read_bytes().split(b"\n")]
    lines[-1] = lines[-1][:-1]
    bag = dask.bag.from_sequence(lines, npartitions=8).map(casefold.fold)
    assert b"".join(client.compute(bag).result(timeout=WAIT)) == casefold.fold(b"".join(lines))


def test_import_casefold_does_not_import_dask():
    check = "import sys, casefold; assert 'dask' not in sys.modules and 'distributed' not in sys.modules"
    subprocess.run([sys.executable, "-c", check], check=True, timeout=WAIT)
    blocked = ("import sys; sys.modules['dask'] = None\n"
               "try:\n    import casefold.dask\n"
               "except ImportError as error:\n    assert 'python3-distributed' in str(error), error\n"
               "else:\n    raise SystemExit('casefold.dask imported without dask')")
    subprocess.run([sys.executable, "-c", blocked], check=True, timeout=WAIT)


def casefold_dask():
    import casefold.dask  # pylint: disable=import-outside-toplevel
    return casefold.dask


def threaded_run(mode, source, dst):
    """How threaded_runs.py MODE ended, in a process of its own: see there."""
    script = Path(__file__).resolve().parent / "threaded_runs.py"
    ran = subprocess.run([sys.executable, str(script), mode, str(source), str(dst)], capture_output=True, text=True,
                         timeout=WAIT, check=False)
    assert ran.returncode == 0, ran.stderr
    return json.loads(ran.stdout)


@pytest.fixture(scope="module")
def big_input(tmp_path_factory):
    """8 MB of lines of every length, with marks."""
    path = tmp_path_factory.mktemp("big") / "source"
    path.write_bytes(edge_text(3, 8_000_000, last_newline=True))
    return path


@needs_dask
@pytest.mark.parametrize("mode", ["full", "interrupt"])
def test_a_failed_or_interrupted_threaded_run_leaves_nothing(big_input, tmp_path, mode):
    # On dask's threaded scheduler fold() used to return at the first failed
    # task, or at Ctrl-C, while others still wrote: parts stood after it had
    # raised.
    outcome = threaded_run(mode, big_input, tmp_path / "out")
    assert "error" in outcome, outcome
    if mode == "full":
        assert outcome["errno"] == errno.ENOSPC, outcome
    else:
        assert outcome["error"].startswith("KeyboardInterrupt"), outcome
    assert outcome["left"] == [], outcome


@needs_dask
def test_a_store_that_caches_listings_gives_a_clean_success(big_input, tmp_path):
    outcome = threaded_run("cached", big_input, tmp_path / "out")
    assert "parts" in outcome, outcome
    parts = [part.split("://", 1)[-1] for part in outcome["parts"]]
    assert outcome["left"] == sorted(os.path.basename(part) for part in parts)
    assert_exact(parts, [str(big_input)])


@needs_dask
def test_a_second_run_into_the_same_dst_is_refused_and_the_first_is_exact(client, big_input, tmp_path):
    dst = tmp_path / "out"
    first = {}

    def job():
        try:
            first["parts"] = casefold_dask().fold(str(big_input), str(dst), 20_000, timeout=WAIT)
        except Exception as failure:  # pylint: disable=broad-except
            first["error"] = failure

    running = threading.Thread(target=job)
    running.start()
    deadline = time.monotonic() + WAIT
    while not (dst / ".casefold-run").exists() and running.is_alive() and time.monotonic() < deadline:
        time.sleep(0.001)
    try:
        with pytest.raises(FileExistsError, match="another casefold.dask.fold run is writing into it"):
            casefold_dask().fold(str(big_input), str(dst), 20_000, overwrite=True, timeout=WAIT)
    finally:
        running.join(WAIT)
    assert "parts" in first, first
    assert_exact(first["parts"], [str(big_input)])
    assert leftovers(dst, first["parts"]) == []


@needs_dask
def test_a_store_with_one_shared_file_object_is_refused(client, tmp_path):
    # fsspec's memory:// hands every open the same file object: tasks
    # reading it at once would move each other's place.
    memory = fsspec.filesystem("memory")
    memory.pipe_file("/casefold-test/in", edge_text(4, 300_000))
    try:
        with pytest.raises(ValueError, match="one shared file object"):
            casefold_dask().fold("memory://casefold-test/in", str(tmp_path / "out"), 10_000, timeout=WAIT)
    finally:
        memory.rm("/casefold-test", recursive=True)
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


@needs_dask
def test_a_timeout_names_its_value_and_leaves_nothing(client, big_input, tmp_path):
    dst = tmp_path / "out"
    with pytest.raises(TimeoutError, match=r"timeout=0\.05 seconds"):
        casefold_dask().fold(str(big_input), str(dst), 10_000, timeout=0.05)
    time.sleep(0.5)
    assert os.listdir(dst) == []


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@needs_dask
def test_a_lost_scheduler_is_named_and_the_claim_stays(big_input, tmp_path):
    # A scheduler and a worker of their own, so that the scheduler can be
    # killed; the Client gives up reconnecting after its timeout.
    port = free_loopback_port()
    address = f"tcp://127.0.0.1:{port}"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", str(port), "--dashboard-address", "127.0.0.1:0"], **quiet)
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--host", "127.0.0.1",
                               "--nthreads", "1", "--no-dashboard", "--death-timeout", "10"], **quiet)
    dst = tmp_path / "out"
    try:
        alone = distributed.Client(address, timeout=10, set_as_default=False)
        alone.wait_for_workers(1, timeout=WAIT)

        def kill_when_written():
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline and not (dst.exists() and any(
                    name.startswith("part-") for name in os.listdir(dst))):
                time.sleep(0.001)
            scheduler.kill()

        killer = threading.Thread(target=kill_when_written)
        killer.start()
        with alone.as_current(), pytest.raises(ConnectionError, match="lost its dask scheduler"):
            casefold_dask().fold(str(big_input), str(dst), 20_000, timeout=WAIT)
        killer.join(WAIT)
    finally:
        scheduler.kill()
        worker.kill()
        scheduler.wait(WAIT)
        worker.wait(WAIT)
    # The worker may have gone on writing: the claim keeps any other run out.
    assert (dst / ".casefold-run").exists()


@needs_dask
def test_an_input_that_changes_mid_job_fails_it_and_leaves_nothing(client, big_input, tmp_path):
    # Each task checks its input's size and time of change before and after
    # it folds; the first to see the change fails the job, the others stop.
    source = tmp_path / "source"
    source.write_bytes(big_input.read_bytes())
    dst = tmp_path / "out"

    def append_when_written():
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not (dst.exists() and any(
                name.startswith("part-") for name in os.listdir(dst))):
            time.sleep(0.001)
        with open(source, "ab") as more:
            more.write(b"A LINE ADDED WHILE THE JOB RAN\n")

    changer = threading.Thread(target=append_when_written)
    changer.start()
    try:
        with pytest.raises(RuntimeError, match="changed while it was being folded"):
            casefold_dask().fold(str(source), str(dst), 20_000, timeout=WAIT)
    finally:
        changer.join(WAIT)
    time.sleep(0.5)
    assert os.listdir(dst) == []


def interrupted_run(scheduler, times, source, dst):
    """How interrupted_runs.py ended, in a session of its own, so that its
    process-group SIGINT reaches it and its workers alone: see there."""
    script = Path(__file__).resolve().parent / "interrupted_runs.py"
    ran = subprocess.run([sys.executable, str(script), scheduler, str(times), str(source), str(dst)],
                         capture_output=True, text=True, timeout=WAIT, check=False, start_new_session=True)
    assert ran.returncode == 0, ran.stderr[-3000:]
    return json.loads(ran.stdout.splitlines()[-1])


@needs_dask
@pytest.mark.parametrize("scheduler, times", [("threads", 1), ("threads", 1000), ("cluster", 1), ("cluster", 1000)])
def test_ctrl_c_to_the_process_group_ends_soon_and_leaves_nothing(big_input, tmp_path, scheduler, times):
    # A terminal's Ctrl-C reaches the workers of a LocalCluster too; a second
    # one, and a third, land while fold() cleans up.
    outcome = interrupted_run(scheduler, times, big_input, tmp_path / "out")
    assert outcome.get("error", "").startswith("KeyboardInterrupt"), outcome
    assert outcome["seconds"] < 60, outcome
    assert outcome["left"] == [], outcome


def replace_keeping_size_and_mtime(path, how):
    """`path` given other bytes of its length, its mtime put back, as `cp -p`,
    `rsync -t` or `tar x` then `mv` leave it."""
    before = os.stat(path)
    data = Path(path).read_bytes()
    other = data.swapcase()
    assert len(other) == len(data) and other != data
    if how == "moved over it":
        fresh = f"{path}.new"
        Path(fresh).write_bytes(other)
        os.utime(fresh, ns=(before.st_atime_ns, before.st_mtime_ns))
        os.replace(fresh, path)
    else:
        with open(path, "r+b") as file:
            file.write(other)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)


@needs_dask
@pytest.mark.parametrize("how", ["moved over it", "rewritten in place"])
def test_an_input_replaced_with_its_size_and_mtime_kept_fails_the_job(client, big_input, tmp_path, how):
    source = tmp_path / "source"
    source.write_bytes(big_input.read_bytes())
    dst = tmp_path / "out"

    def replace_when_written():
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not (dst.exists() and any(
                name.startswith("part-") for name in os.listdir(dst))):
            time.sleep(0.001)
        replace_keeping_size_and_mtime(source, how)

    changer = threading.Thread(target=replace_when_written)
    changer.start()
    try:
        with pytest.raises(RuntimeError, match="changed while it was being folded"):
            casefold_dask().fold(str(source), str(dst), 20_000, timeout=WAIT)
    finally:
        changer.join(WAIT)
    time.sleep(0.5)
    assert os.listdir(dst) == []


@needs_dask
@pytest.mark.parametrize("mode", ["norename", "norename-full"])
def test_a_store_without_rename_gets_its_parts_by_copy_and_delete(big_input, tmp_path, mode):
    outcome = threaded_run(mode, big_input, tmp_path / "out")
    if mode == "norename":
        parts = [part.split("://", 1)[-1] for part in outcome["parts"]]
        assert outcome["left"] == sorted(os.path.basename(part) for part in parts)
        assert_exact(parts, [str(big_input)])
    else:
        assert outcome["errno"] == errno.ENOSPC, outcome
        assert outcome["left"] == [], outcome


@needs_dask
def test_tasks_that_outlast_the_stop_keep_the_claim_and_say_how_to_recover(big_input, tmp_path):
    outcome = threaded_run("hung", big_input, tmp_path / "out")
    assert outcome["errno"] == errno.EIO, outcome
    assert ".casefold-run" in outcome["left"], outcome
    assert any("still writing" in note and "remove it and run again with overwrite=True" in note
               for note in outcome["notes"]), outcome


@pytest.fixture(scope="module")
def small_input(tmp_path_factory):
    """300 kB of lines, and the same file as the one member of a tar archive."""
    import tarfile  # pylint: disable=import-outside-toplevel
    folder = tmp_path_factory.mktemp("small")
    path = folder / "source"
    path.write_bytes(edge_text(5, 300_000, last_newline=True))
    with tarfile.open(folder / "source.tar", "w") as archive:
        archive.add(path, arcname="source")
    return path


# Stores that fsspec layers over local files, each as source or destination
# on dask's threaded scheduler: the run is exact, or refused before a byte
# is written with a message that says why.
LAYERED_STORES = [
    ("a tar member as input", "tar://source::file://{folder}/source.tar", "{out}", r"ValueError: .*archive"),
    ("a blockcache over the input", "blockcache::file://{folder}/source", "{out}", None),
    ("a simplecache over dst", "{folder}/source", "simplecache::file://{out}", None),
    ("memory:// as dst", "{folder}/source", "memory://casefold-test-out", None),
]


@needs_dask
@pytest.mark.parametrize("src, dst, refused", [case[1:] for case in LAYERED_STORES],
                         ids=[case[0] for case in LAYERED_STORES])
def test_layered_stores_fold_exactly_or_are_refused_saying_why(small_input, tmp_path, src, dst, refused):
    out = tmp_path / "out"
    out.mkdir()
    src, dst = (url.format(folder=small_input.parent, out=out) for url in (src, dst))
    outcome = threaded_run("url", src, dst)
    if refused:
        assert re.match(refused, outcome.get("error", "")), outcome
        assert outcome["left"] == [], outcome
    elif dst.startswith("memory://"):
        assert outcome.get("parts"), outcome
        assert outcome["joined"] == list(cli_digest(small_input)), outcome
    else:
        parts = [str(out / part.rsplit("/", 1)[-1]) for part in outcome["parts"]]
        assert outcome["left"] == sorted(os.path.basename(part) for part in parts), outcome
        assert_exact(parts, [str(small_input)])


@needs_dask
def test_memory_as_dst_on_a_cluster_is_refused_before_any_work(client, small_input):
    # Each worker process has a memory:// of its own: the parts would stand
    # where fold() cannot see them.
    with pytest.raises(ValueError, match="memory"):
        casefold_dask().fold(str(small_input), "memory://casefold-test-cluster", 10_000, timeout=WAIT)
    assert not fsspec.filesystem("memory").exists("/casefold-test-cluster/part-00000-00000")


@needs_dask
def test_overwrite_with_a_glob_that_takes_earlier_parts_is_refused_first(client, small_input, tmp_path):
    earlier = casefold_dask().fold(str(small_input), str(tmp_path), 10_000, timeout=WAIT)
    with pytest.raises(ValueError, match="earlier run"):
        casefold_dask().fold(str(tmp_path / "*"), str(tmp_path), 10_000, overwrite=True, timeout=WAIT)
    assert_exact(earlier, [str(small_input)])


@needs_dask
def test_a_claim_still_being_written_is_named_by_its_run(client, small_input, tmp_path):
    # Two runs started at the same instant: the refused one finds the claim
    # made but not yet written.
    claim = tmp_path / ".casefold-run"
    claim.write_bytes(b"")

    def write_claim():
        time.sleep(0.2)
        claim.write_text(json.dumps({"run": "0123456789abcdef", "host": "here", "pid": 1, "since": "now"}))

    writer = threading.Thread(target=write_claim)
    writer.start()
    try:
        with pytest.raises(FileExistsError, match="run 0123456789abcdef of process 1"):
            casefold_dask().fold(str(small_input), str(tmp_path), 10_000, timeout=WAIT)
    finally:
        writer.join(WAIT)


@needs_dask
@pytest.mark.parametrize("other", ["a file of the user's, named like a temporary file",
                                   "a folder named like a part"])
def test_overwrite_removes_parts_and_temporary_files_alone(client, small_input, tmp_path, other):
    earlier = casefold_dask().fold(str(small_input), str(tmp_path), 10_000, timeout=WAIT)
    if other.startswith("a file"):
        mine = tmp_path / ".casefold-settings"
        mine.write_bytes(b"KEEP ME\n")
        again = casefold_dask().fold(str(small_input), str(tmp_path), 20_000, overwrite=True, timeout=WAIT)
        assert mine.read_bytes() == b"KEEP ME\n"
        assert_exact(again, [str(small_input)])
    else:
        (tmp_path / "part-00001-00000").mkdir()
        with pytest.raises(FileExistsError, match="part-00001-00000"):
            casefold_dask().fold(str(small_input), str(tmp_path), 20_000, overwrite=True, timeout=WAIT)
        # Refused before anything was removed.
        assert_exact(earlier, [str(small_input)])
