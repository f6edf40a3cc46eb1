"""Fold files on a dask cluster, part by part, into the bytes `casefold` gives.

    >>> from dask.distributed import Client           # doctest: +SKIP
    >>> import casefold.dask
    >>> client = Client("tcp://scheduler:8786")        # doctest: +SKIP
    >>> parts = casefold.dask.fold("s3://corpus/*.tex", "s3://corpus-folded/")  # doctest: +SKIP

fold(src, dst) cuts each input file at newlines into blocks of about
`blocksize` bytes, folds each block in a worker and writes it to a part file
of its own under `dst`. Folding never looks across a newline, so each block
folds to the very bytes it has in the whole file folded at once: the parts,
concatenated in the order fold() returns them, are each input folded as
`casefold < input` would fold it, input after input.

Each worker reads its own byte range of the input and writes its own part,
so no input or output bytes pass through the scheduler or the client: only
the part names come back. The client, the scheduler's workers and `dst` must
therefore see the same storage: an object store or HDFS (through the fsspec
driver for it, such as s3fs), or for local paths a file system that every
worker mounts at the same path.

Any dask collection of byte blocks folds with casefold.fold itself, which
pickles by name as every function of the casefold module does; so does a
casefold.Stream, with its state:

    >>> import dask, dask.bag, dask.bytes, casefold
    >>> _, blocks = dask.bytes.read_bytes("big.txt", delimiter=b"\\n", sample=False)  # doctest: +SKIP
    >>> folded = dask.compute(*[dask.delayed(casefold.fold)(b) for b in blocks[0]])  # doctest: +SKIP
    >>> dask.bag.from_sequence([b"ONE\\n", b"TWO % TWO\\n"]).map(casefold.fold).compute()
    [b'one\\n', b'two % TWO\\n']

read_bytes with delimiter=b"\\n" cuts right after a newline, so such blocks
too fold, one by one, to the bytes of the whole.
"""
import asyncio
import concurrent.futures
import contextlib
import errno
import json
import os
import re
import socket
import threading
import time
import uuid

try:
    import dask
    from dask.utils import parse_bytes
    from fsspec.core import url_to_fs
    from fsspec.implementations.local import LocalFileSystem
except ImportError as missing:
    raise ImportError(
        f"casefold.dask needs dask and fsspec, which this Python cannot import ({missing}): install them "
        "(on Debian: apt-get install python3-distributed, which brings python3-dask and python3-fsspec)"
    ) from missing

from . import _copy_folded

__all__ = ["fold"]

# A worker reads, folds and writes its block this much at a time, so that
# its memory stays the same whatever the block size. Pieces that stay in a
# core's own cache matter once workers share a machine: with 1 MiB pieces
# four workers took a quarter to a half longer than with 128 KiB ones.
PIECE_SIZE = 1 << 17

# How far a worker reads at a time while looking for the newline that ends
# its block.
_NEWLINE_SEARCH = 1 << 16

# The names fold() gives its parts and, while they are written, their
# temporary files: hidden, so that a glob such as `part-*` never takes one.
# The claim is the file a run holds `dst` by while it runs: made with
# exclusive create, so that a second run into the same `dst` cannot also
# take it.
_PART_NAME = re.compile(r"part-[0-9]+-[0-9]+")
_TEMPORARY_PREFIX = ".casefold-"
_CLAIM_NAME = ".casefold-run"
_GLOB_MAGIC = re.compile(r"[*?[]")

# How long fold() waits, after stopping a run, for tasks already running to
# end: each looks at its run between two pieces, so this is ample unless the
# store itself hangs.
_STOP_WAIT = 120

# The runs with tasks in this process, and the runs stopped here: a task of
# a stopped run writes no more, and one that has not begun does nothing.
_runs = threading.Condition()
_running: dict = {}
_stopped: set = set()


class _Stopped(Exception):
    """The task's run was stopped before the task could finish; it left nothing."""


def _stop_run(run):
    with _runs:
        _stopped.add(run)


def _check_not_stopped(run):
    if run in _stopped:
        raise _Stopped(run)


@contextlib.contextmanager
def _task_of(run):
    with _runs:
        _check_not_stopped(run)
        _running[run] = _running.get(run, 0) + 1
    try:
        yield
    finally:
        with _runs:
            _running[run] -= 1
            if not _running[run]:
                del _running[run]
                _runs.notify_all()


def _line_start(file, offset, size):
    """The offset of the first line of `file` that starts at `offset` or after it."""
    if offset == 0 or offset >= size:
        return min(offset, size)
    file.seek(offset - 1)
    place = offset - 1
    while True:
        data = file.read(_NEWLINE_SEARCH)
        if not data:
            return size
        found = data.find(b"\n")
        if found >= 0:
            return place + found + 1
        place += len(data)


def _version(fs, path):
    """A file's size and time of change as its store tells them now, not as a cache remembers."""
    fs.invalidate_cache(path)
    info = fs.info(path)
    changed = next((info[key] for key in ("mtime", "LastModified", "last_modified", "modified", "updated",
                                          "ETag", "etag") if info.get(key) is not None), None)
    size = info.get("size")
    return (None if size is None else int(size), None if changed is None else str(changed))


def _changed_error(path, before, after):
    return RuntimeError(f"casefold.dask.fold(): {path!r} changed while it was being folded (size and time "
                        f"{before[0]}, {before[1]} when the job was planned, {after[0]}, {after[1]} later)")


def _fold_block(src_fs, src_path, version, low, high, dst_fs, dst_dir, name, run, transactions):
    """Folds the lines of one input that start in [low, high) into the part `name`.

    Runs in a worker, with a file of its own opened here. Returns where the
    lines it took start and end and how many bytes it folded, which fold()
    checks the parts by. The part never stands under its own name
    incomplete: it is written under a temporary name and renamed, or
    committed, on filesystems with transactions."""
    try:
        with _task_of(run):
            before = _version(src_fs, src_path)
            if before != version:
                raise _changed_error(src_path, version, before)
            size = version[0]
            with _open(src_fs, src_path, "rb") as src:
                start = _line_start(src, low, size)
                end = _line_start(src, high, size)
                src.seek(start)
                folded = _write_part(src, end - start, dst_fs, dst_dir, name, run, transactions)
            after = _version(src_fs, src_path)
            if after != version:
                raise _changed_error(src_path, version, after)
            return start, end, folded
    except Exception:
        # The run has failed: this process's other tasks of it stop too.
        _stop_run(run)
        raise


def _write_part(src, length, fs, directory, name, run, transactions):
    stop = lambda: _check_not_stopped(run)  # noqa: E731
    final = f"{directory}/{name}"
    if transactions:
        dst = fs.open(final, "wb", autocommit=False)
        try:
            folded = _copy_folded(src, dst, PIECE_SIZE, length, stop)
            dst.close()
            _check_not_stopped(run)
            dst.commit()
        except BaseException:
            dst.discard()
            with contextlib.suppress(AttributeError):
                dst.closed = True
            raise
        return folded
    temporary = f"{directory}/{_TEMPORARY_PREFIX}{run}-{name}-{uuid.uuid4().hex[:8]}"
    try:
        with _open(fs, temporary, "wb") as dst:
            folded = _copy_folded(src, dst, PIECE_SIZE, length, stop)
        _check_not_stopped(run)
        _rename(fs, temporary, final)
    except BaseException:
        _remove_quietly(fs, temporary)
        raise
    return folded


def _threaded_task(*block):
    """_fold_block for dask's threaded scheduler, which gives up waiting at
    the first task that raises: this one never raises, but says how it ended."""
    try:
        return "done", _fold_block(*block)
    except _Stopped:
        return "stopped", None
    except Exception as error:  # pylint: disable=broad-except
        return "failed", error


def _is_local(fs):
    # Exactly fsspec's local driver: a subclass may do its own thing.
    return type(fs) is LocalFileSystem  # pylint: disable=unidiomatic-typecheck


def _open(fs, path, mode):
    # Local files go unbuffered: each piece is one read or one write.
    if _is_local(fs):
        return open(path, mode, buffering=0)  # pylint: disable=consider-using-with
    return fs.open(path, mode)


def _rename(fs, old, new):
    # fsspec's mv copies and deletes; a local file is renamed in place, at once.
    if _is_local(fs):
        os.replace(old, new)
    else:
        fs.mv(old, new)


def _remove_quietly(fs, path):
    try:
        fs.rm(path)
    except (OSError, ValueError):
        pass


def _has_transactions(fs, directory, run):
    """Whether files on `fs` opened with autocommit=False wait for commit() to appear."""
    if _is_local(fs):
        return False
    probe = f"{directory}/{_TEMPORARY_PREFIX}{run}-probe"
    try:
        file = fs.open(probe, "wb", autocommit=False)
    except (TypeError, ValueError, NotImplementedError):
        return False
    # fsspec's own buffered file only pretends to commit; a store with real
    # transactions gives its files a commit of their own.
    overridden = getattr(type(file).commit, "__qualname__", "") != "AbstractBufferedFile.commit"
    try:
        file.discard()
        if overridden:
            # Discarded is done with: closing would upload what it holds.
            with contextlib.suppress(AttributeError):
                file.closed = True
        else:
            file.close()
    finally:
        _remove_quietly(fs, probe)
    return overridden


def _refuse_shared_readers(fs, path, url):
    """Raises if `fs` hands two opens of `path` one file object, whose place
    tasks reading at once would move under each other (fsspec's memory://)."""
    first = fs.open(path, "rb")
    second = fs.open(path, "rb")
    try:
        shared = first is second
        if not shared:
            first.read(1)
            shared = second.tell() != 0
    finally:
        if first is not second:
            first.close()
            second.close()
    if shared:
        raise ValueError(f"casefold.dask.fold(): the filesystem of {url!r} ({type(fs).__name__}) hands every open of a "
                         "file one shared file object, so tasks reading it at once would move each other's place and "
                         "fold the wrong bytes: copy the input to a filesystem that opens each file afresh")


def _inputs(src):
    """Each input as (file system, path, (size, time of change)), in order;
    raises before any work for a missing one, or one tasks cannot read at once."""
    entries = [src] if isinstance(src, (str, bytes, os.PathLike)) else list(src)
    if not entries:
        raise ValueError("casefold.dask.fold() needs at least one input")
    found = []
    checked = set()
    for entry in entries:
        url = os.fsdecode(entry)
        fs, path = url_to_fs(url)
        fs.invalidate_cache()
        if _GLOB_MAGIC.search(path) and not fs.exists(path):
            matches = sorted(match for match, info in fs.glob(path, detail=True).items()
                             if info.get("type") != "directory")
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no file matches", url)
        else:
            matches = [path]
        for match in matches:
            info = fs.info(match)
            if info.get("type") == "directory":
                raise IsADirectoryError(errno.EISDIR, "an input is a directory", match)
            version = _version(fs, match)
            if version[0] is None:
                raise ValueError(f"{match!r}: its store does not tell its size, so it cannot be cut into blocks")
            if id(fs) not in checked and not _is_local(fs):
                _refuse_shared_readers(fs, match, url)
                checked.add(id(fs))
            found.append((fs, match, version))
    return found


def _block_size(blocksize):
    size = parse_bytes(blocksize) if isinstance(blocksize, str) else blocksize
    if isinstance(size, bool) or not isinstance(size, int) or size <= 0:
        raise ValueError(f"blocksize must be a positive number of bytes, not {blocksize!r}")
    return size


def _cuts(size, blocksize):
    """Offsets cutting `size` bytes into blocks of about `blocksize`; an empty input still makes one block."""
    count = max(1, size // blocksize)
    return [size * number // count for number in range(count + 1)]


def _listing(fs, directory, detail):
    """A fresh listing of `directory`: {name: entry}. A file renamed away
    between reading the folder and asking its size is listed again."""
    for attempt in range(5):
        fs.invalidate_cache(directory)
        try:
            entries = fs.ls(directory, detail=detail)
        except FileNotFoundError:
            if attempt == 4:
                raise
            continue
        listed = {}
        for entry in entries:
            path = entry["name"] if detail else entry
            listed[path.rstrip("/").rsplit("/", 1)[-1]] = entry
        return listed
    raise AssertionError("unreachable")


def _earlier_files(fs, directory):
    """The parts and temporary files of earlier runs in `directory`, sorted by name."""
    return sorted(name for name in _listing(fs, directory, detail=False)
                  if name != _CLAIM_NAME and (_PART_NAME.fullmatch(name) or name.startswith(_TEMPORARY_PREFIX)))


def _current_client():
    try:
        from distributed import default_client  # pylint: disable=import-outside-toplevel
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


def _url(fs, path):
    return path if _is_local(fs) else fs.unstrip_protocol(path)


class _Claim:
    """The run's hold on `dst`: a small file made with exclusive create,
    naming the run, that a second run into the same `dst` cannot also make."""

    def __init__(self, fs, directory, run):
        self.fs, self.path = fs, f"{directory}/{_CLAIM_NAME}"
        record = json.dumps({"run": run, "host": socket.gethostname(), "pid": os.getpid(),
                             "since": time.strftime("%Y-%m-%d %H:%M:%S %Z")}).encode()
        try:
            self._create(record)
        except FileExistsError:
            raise FileExistsError(errno.EEXIST, f"another casefold.dask.fold run is writing into it ({self._holder()}); "
                                  f"if none is, the claim {_url(fs, self.path)!r} was left by one that was stopped "
                                  "short: remove it", _url(fs, directory)) from None

    def _create(self, record):
        if _is_local(self.fs):
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            with open(fd, "wb") as file:
                file.write(record)
            return
        try:
            with self.fs.open(self.path, "xb") as file:
                file.write(record)
            return
        except (ValueError, NotImplementedError, TypeError, AttributeError):
            pass
        # A store without exclusive create: the claim is written, then read
        # back, so that of two runs that wrote at once one at least sees the
        # other's.
        self.fs.invalidate_cache(self.path)
        if self.fs.exists(self.path):
            raise FileExistsError(self.path)
        self.fs.pipe_file(self.path, record)
        self.fs.invalidate_cache(self.path)
        if self.fs.cat_file(self.path) != record:
            raise FileExistsError(self.path)

    def _holder(self):
        try:
            record = json.loads(self.fs.cat_file(self.path))
            return f"run {record['run']} of process {record['pid']} on {record['host']}, since {record['since']}"
        except (OSError, ValueError, KeyError, TypeError):
            return "a run that has not said which"

    def release(self):
        _remove_quietly(self.fs, self.path)


def fold(src, dst, blocksize="64 MiB", *, overwrite=False, timeout=None):
    """fold(src, dst, blocksize="64 MiB", *, overwrite=False, timeout=None) -> list[str]

    Fold each input file into part files under `dst`, in dask's workers, and
    return the parts' URLs in order: concatenated, they are each input folded
    as `casefold < input` folds it, input after input (`cat` them, or read
    them in turn).

    src        a path or URL, a glob, or a list of them: local files, or any
               store that fsspec has a driver for here (s3://, hdfs://, ...).
               Globs expand in sorted order; a list keeps its order. A store
               that hands every open of a file one shared file object
               (fsspec's memory://) is refused with ValueError.
    dst        a directory path or URL, made if missing. Part names sort in
               the order of the list: part-IIIII-BBBBB, input number and block
               number, zero-padded to one width in a run.
    blocksize  about how many bytes of input each part takes (an int, or a
               string such as "64 MiB"). Blocks end right after a newline; a
               line longer than a block makes the next part empty. An empty
               input makes one empty part.
    overwrite  a `dst` that holds parts (files named part-N-N) or temporary
               files of an earlier run is refused with FileExistsError, as a
               glob such as `part-*` would otherwise mix old parts in with new
               ones; with overwrite=True they are removed first. Other files
               in `dst` are left alone.
    timeout    seconds to wait for the job on a dask.distributed Client before
               it is stopped and TimeoutError raised (None: no limit).

    It runs on the current dask.distributed Client where there is one, else on
    dask's threaded scheduler. While it runs, it holds `dst` by a claim, the
    file .casefold-run made with exclusive create: a second run into the same
    `dst` meanwhile is refused with FileExistsError, naming the run that holds
    it. A part is written under a temporary hidden name and renamed when
    complete (committed, on a store with transactions). Each task reads with
    a file object of its own, and checks that its input's size and time of
    change stayed as they were when the job was planned; fold() then checks
    that each input's blocks met end to end and that each part holds the bytes
    its task folded. A missing input raises FileNotFoundError (or the store's
    OSError) before any work starts. When a task fails past dask's own
    retries (a worker that dies is retried on another), or the job is
    interrupted or times out, the run's other tasks are stopped, and fold()
    waits for every one to end and removes what this run wrote before it
    raises: no list of wrong parts is returned and no part is left.
    """
    blocksize = _block_size(blocksize)
    inputs = _inputs(src)
    dst_fs, dst_dir = url_to_fs(os.fsdecode(dst))
    dst_dir = dst_dir.rstrip("/") or dst_dir
    dst_fs.makedirs(dst_dir, exist_ok=True)
    run = uuid.uuid4().hex[:16]
    claim = _Claim(dst_fs, dst_dir, run)
    released = True
    try:
        earlier = _earlier_files(dst_fs, dst_dir)
        if earlier and not overwrite:
            raise FileExistsError(errno.EEXIST, f"it holds {len(earlier)} files of an earlier run, such as "
                                  f"{earlier[0]!r} (remove them, or pass overwrite=True)", _url(dst_fs, dst_dir))
        for name in earlier:
            dst_fs.rm(f"{dst_dir}/{name}")
        transactions = _has_transactions(dst_fs, dst_dir, run)

        cuts = [_cuts(version[0], blocksize) for _, _, version in inputs]
        input_width = max(5, len(str(len(inputs) - 1)))
        block_width = max(5, len(str(max(len(offsets) for offsets in cuts) - 2)))
        blocks, names = [], []
        for number, ((src_fs, path, version), offsets) in enumerate(zip(inputs, cuts)):
            for block, (low, high) in enumerate(zip(offsets, offsets[1:])):
                name = f"part-{number:0{input_width}d}-{block:0{block_width}d}"
                names.append(name)
                blocks.append((src_fs, path, version, low, high, dst_fs, dst_dir, name, run, transactions))
        try:
            results = _run(blocks, [f"casefold-{name}-{run}" for name in names], timeout, run)
            _check_parts(inputs, cuts, names, results, _listing(dst_fs, dst_dir, detail=True))
        except _TasksMayStillWrite:
            # Tasks may still write: the claim stays, so that no other run
            # mixes its parts with theirs.
            released = False
            _remove_run(dst_fs, dst_dir, names, run)
            raise
        except BaseException:
            _remove_run(dst_fs, dst_dir, names, run)
            raise
        # A worker killed while it wrote leaves its temporary file behind; the
        # task ran again elsewhere under another one.
        _remove_run(dst_fs, dst_dir, [], run)
        return [_url(dst_fs, f"{dst_dir}/{name}") for name in names]
    finally:
        if released:
            claim.release()


# What distributed.wait raises for cancelled futures, whichever it is.
_CANCELLED = (concurrent.futures.CancelledError, asyncio.CancelledError)


class _TasksMayStillWrite(Exception):
    """The run ended with tasks that may still be writing into dst."""


class _SchedulerLost(_TasksMayStillWrite, ConnectionError):
    """The Client lost its scheduler while the job ran."""


class _StillWriting(_TasksMayStillWrite, RuntimeError):
    """Tasks went on writing long after their run was stopped."""


def _run(blocks, keys, timeout, run):
    """Folds `blocks` (_fold_block's arguments) on the current Client, else
    on dask's threaded scheduler, and returns what each task returned.

    Whatever happens, every task has ended before this returns or raises."""
    client = _current_client()
    if client is None:
        return _run_on_threads(blocks, keys, run)
    return _run_on_client(client, blocks, keys, timeout, run)


def _stop_and_wait_here(run):
    _stop_run(run)
    with _runs:
        if not _runs.wait_for(lambda: run not in _running, _STOP_WAIT):
            raise _StillWriting(f"casefold.dask.fold(): tasks of run {run} were still writing {_STOP_WAIT} seconds "
                                f"after the run was stopped; the claim on dst ({_CLAIM_NAME}) is left in place")


def _run_on_threads(blocks, keys, run):
    try:
        outcomes = dask.compute(*[dask.delayed(_threaded_task, pure=False)(*block, dask_key_name=key)
                                  for block, key in zip(blocks, keys)], scheduler="threads")
    except BaseException:
        # Interrupted (Ctrl-C): tasks already running go on in dask's threads.
        _stop_and_wait_here(run)
        raise
    failures = [result for outcome, result in outcomes if outcome == "failed"]
    if failures:
        raise failures[0]
    return [result for _, result in outcomes]


def _run_on_client(client, blocks, keys, timeout, run):
    from distributed import wait  # pylint: disable=import-outside-toplevel
    # One graph for the whole job: the Client does its work per call.
    futures = client.map(_fold_block, *zip(*blocks), key=keys, pure=False)
    deadline = None if timeout is None else time.monotonic() + timeout
    stopped_why = None
    try:
        while True:
            pending = [future for future in futures if not future.done()]
            if not pending:
                break
            if stopped_why is None:
                if any(future.status == "error" for future in futures):
                    stopped_why = "failed"
                elif deadline is not None and time.monotonic() >= deadline:
                    stopped_why = "timeout"
                if stopped_why is not None:
                    _stop_on_workers(client, run)
                    deadline = time.monotonic() + _STOP_WAIT
            elif deadline is not None and time.monotonic() >= deadline:
                raise _StillWriting(f"casefold.dask.fold(): {len(pending)} tasks had not ended {_STOP_WAIT} seconds "
                                    f"after the run was stopped; the claim on dst ({_CLAIM_NAME}) is left in place")
            if client.status not in ("running", "newly-created"):
                raise _scheduler_lost(client, futures)
            try:
                wait(pending, timeout=0.5 if deadline is None else max(0.01, min(0.5, deadline - time.monotonic())))
            except TimeoutError:
                pass
            except _CANCELLED:
                # fold() cancels nothing: the Client did, having lost its scheduler.
                raise _scheduler_lost(client, futures) from None
    except BaseException as error:
        if isinstance(error, _TasksMayStillWrite):
            raise
        # Interrupted: stop the tasks, and wait for them to end.
        _stop_on_workers(client, run)
        try:
            wait(futures, timeout=_STOP_WAIT)
        except Exception:  # pylint: disable=broad-except
            pass
        raise
    if any(future.status == "cancelled" for future in futures):
        raise _scheduler_lost(client, futures)
    for future in futures:
        if future.status == "error" and not _was_stopped(future):
            future.result()
    if stopped_why == "timeout":
        raise TimeoutError(f"casefold.dask.fold(): the job had not finished after timeout={timeout} seconds; "
                           "its tasks were stopped and what it wrote removed")
    return [future.result() for future in futures]


def _was_stopped(future):
    return isinstance(future.exception(), _Stopped)


def _stop_on_workers(client, run):
    _stop_run(run)  # workers in this process, if any
    try:
        client.run(_stop_run, run, on_error="ignore")
    except Exception:  # pylint: disable=broad-except
        # Workers that cannot be reached stop their tasks at the next error.
        pass


def _scheduler_lost(client, futures):
    unfinished = sum(1 for future in futures if future.status != "finished")
    return _SchedulerLost(f"casefold.dask.fold(): the Client lost its dask scheduler (Client status "
                          f"{client.status!r}) with {unfinished} of {len(futures)} tasks unfinished; tasks may still "
                          f"be writing, so the claim on dst ({_CLAIM_NAME}) is left in place: remove it once no worker "
                          "of that job runs")


def _remove_run(fs, directory, names, run):
    """Removes what this run wrote: its parts by name, then whatever
    temporary files of it a fresh listing shows (a worker killed while it
    wrote leaves one). As far as it can: the error that brought it here is
    the one to raise."""
    for name in names:
        _remove_quietly(fs, f"{directory}/{name}")
    try:
        listed = _listing(fs, directory, detail=False)
    except OSError:
        return
    for name in listed:
        if name.startswith(f"{_TEMPORARY_PREFIX}{run}-"):
            _remove_quietly(fs, f"{directory}/{name}")


def _check_parts(inputs, cuts, names, results, listed):
    """Raises unless each input's blocks, as its tasks read them, met end to
    end from its first byte to its last, and each part stands in `dst`
    holding the bytes its task folded."""
    place = 0
    for (_, path, version), offsets in zip(inputs, cuts):
        own = list(zip(names[place:place + len(offsets) - 1], results[place:place + len(offsets) - 1]))
        place += len(own)
        reached = 0
        for name, (start, end, folded) in own:
            if start != reached or folded != end - start:
                raise RuntimeError(f"casefold.dask.fold(): the part {name} of {path!r} took bytes {start} to {end} "
                                   f"and folded {folded} of them, where its block began at {reached}")
            reached = end
        if reached != version[0]:
            raise RuntimeError(f"casefold.dask.fold(): the parts of {path!r} end at byte {reached} of its "
                               f"{version[0]}")
        for name, (start, end, folded) in own:
            entry = listed.get(name)
            if entry is None:
                raise RuntimeError(f"casefold.dask.fold(): the part {name} is missing after its task ended")
            if entry.get("size") is not None and int(entry["size"]) != folded:
                raise RuntimeError(f"casefold.dask.fold(): the part {name} holds {entry['size']} bytes where its task "
                                   f"wrote {folded}: something else wrote into dst")
