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
the parts' names go out and their byte counts come back. The client, the scheduler's workers and `dst` must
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
import concurrent.futures
import contextlib
import errno
import json
import os
import re
import signal
import socket
import threading
import time
import uuid

try:
    import fsspec
    from dask import config
    from dask.system import CPU_COUNT
    from dask.utils import parse_bytes
    from fsspec.core import url_to_fs
    from fsspec.implementations.local import LocalFileSystem
    from fsspec.implementations.memory import MemoryFileSystem
    from fsspec.utils import seek_delimiter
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
# temporary files (.casefold-RUN-NAME-RANDOM, and the probe for
# transactions): hidden, so that a glob such as `part-*` never takes one.
# The claim is the file a run holds `dst` by while it runs: made with
# exclusive create, so that a second run into the same `dst` cannot also
# take it.
_PART_NAME = re.compile(r"part-[0-9]+-[0-9]+")
_TEMPORARY_NAME = re.compile(r"\.casefold-[0-9a-f]{16}-(part-[0-9]+-[0-9]+-[0-9a-f]{8}|probe)")
_CLAIM_NAME = ".casefold-run"
_GLOB_MAGIC = re.compile(r"[*?[]")

# What stores list of a file that changes with its bytes, or when they change.
_VERSION_FIELDS = ("ETag", "etag", "Content-MD5", "Digest", "md5Hash", "crc32c", "mtime", "LastModified",
                   "last_modified", "modified", "modify", "updated", "generation", "unique")

# How long fold() waits, after stopping a run, for tasks already running to
# end: each looks at its run between two pieces, so this is ample unless the
# store itself hangs.
_STOP_WAIT = 120

# The runs stopped in this process (a worker's, or fold()'s own for its
# threads): a task of a stopped run writes no more, and one that has not
# begun does nothing. fold() forgets its run here once every task of it
# has ended. A set's add and discard are each one step under the GIL.
_stopped: set = set()


class _Stopped(Exception):
    """The task's run was stopped before the task could finish; it left nothing."""


def _stop(run):
    _stopped.add(run)


def _forget(run):
    _stopped.discard(run)


def _check_not_stopped(run):
    if run in _stopped:
        raise _Stopped(run)


def _identity(fs, path):
    """The size of a file and what tells this version of it from any other,
    as its store tells them now, not as a cache remembers: for a local file
    its device, inode and times of change (a file moved over it has another
    inode; one written in place, its times then put back, another ctime),
    else the store's ukey and whatever checksum and time of change its
    listing gives (http's ukey is the URL alone, its listing an ETag)."""
    if _is_local(fs):
        status = os.stat(path)
        return status.st_size, (status.st_dev, status.st_ino, status.st_mtime_ns, status.st_ctime_ns)
    fs.invalidate_cache(path)
    info = fs.info(path)
    told = tuple(str(info.get(field)) for field in _VERSION_FIELDS)
    return None if info.get("size") is None else int(info["size"]), (fs.ukey(path), told)


def _check_unchanged(fs, path, identity):
    if _identity(fs, path) != identity:
        raise RuntimeError(f"casefold.dask.fold(): {path!r} changed while it was being folded (it is no longer the "
                           "file, of the size and version, that the job was planned on)")


def _line_start(file, offset):
    """Where the first line of `file` that starts after `offset` starts: 0 for 0, the end if none does."""
    file.seek(offset)
    seek_delimiter(file, b"\n", _NEWLINE_SEARCH)
    return file.tell()


def _fold_block(src_fs, src_path, identity, low, high, dst_fs, dst_dir, name, run, transactions):
    """Folds the lines of one input that start in (low, high] (and the first, for low 0) into the part `name`.

    Runs in a worker, with a file of its own opened here. Returns how many
    bytes it folded, which fold() checks the part's listed size by. The part
    never stands under its own name incomplete: it is written under a
    temporary name and renamed, or committed, on stores with transactions."""
    try:
        _check_not_stopped(run)
        _check_unchanged(src_fs, src_path, identity)
        with _open(src_fs, src_path, "rb") as src:
            start, end = _line_start(src, low), _line_start(src, high)
            if not start <= end <= identity[0]:
                raise RuntimeError(f"casefold.dask.fold(): {src_path!r} does not read as its store lists it (its lines "
                                   f"after bytes {low} and {high} start at {start} and {end}, of {identity[0]})")
            src.seek(start)
            folded = _write_part(src, end - start, dst_fs, dst_dir, name, run, transactions)
        _check_unchanged(src_fs, src_path, identity)
        return folded
    except Exception:
        # The run has failed: this process's other tasks of it stop too.
        _stop(run)
        raise


def _write_part(src, length, fs, directory, name, run, transactions):
    # Closed, the file of a transaction keeps its bytes aside until commit()
    # shows them or discard() drops them; any other is written under a
    # temporary name, then renamed.
    final = f"{directory}/{name}"
    temporary = final if transactions else f"{directory}/.casefold-{run}-{name}-{uuid.uuid4().hex[:8]}"
    dst = fs.open(final, "wb", autocommit=False) if transactions else _open(fs, temporary, "wb")
    try:
        try:
            folded = _copy_folded(src, dst, PIECE_SIZE, length, lambda: _check_not_stopped(run))
            _check_not_stopped(run)
        finally:
            dst.close()
        if transactions:
            dst.commit()
        else:
            _rename(fs, temporary, final)
    except BaseException:
        if transactions:
            dst.discard()
        else:
            _remove_quietly(fs, temporary)
        raise
    return folded


def _is_local(fs):
    # Exactly fsspec's local driver: a subclass may do its own thing.
    return type(fs) is LocalFileSystem  # pylint: disable=unidiomatic-typecheck


def _open(fs, path, mode):
    # Local files go unbuffered: each piece is one read or one write.
    if _is_local(fs):
        return open(path, mode, buffering=0)  # pylint: disable=consider-using-with
    return fs.open(path, mode)


def _rename(fs, old, new):
    # A local file is renamed in place, at once; elsewhere mv may copy and delete.
    if _is_local(fs):
        os.replace(old, new)
    else:
        fs.mv(old, new)


def _remove_quietly(fs, path):
    with contextlib.suppress(OSError, ValueError):
        fs.rm(path)


def _has_transactions(fs, directory, run):
    """Whether a file opened on `fs` with autocommit=False stays out of sight
    until commit(): tried on a probe, whatever the store's open makes of it."""
    if _is_local(fs):
        return False
    probe = f"{directory}/.casefold-{run}-probe"
    try:
        file = fs.open(probe, "wb", autocommit=False)
    except (TypeError, ValueError, NotImplementedError):
        return False
    try:
        file.write(b"?")
        file.close()
        fs.invalidate_cache(directory)
        held = not fs.exists(probe)
        if held:
            file.discard()
        return held
    finally:
        _remove_quietly(fs, probe)


def _store_of(protocol):
    try:
        return fsspec.get_filesystem_class(protocol)
    except (ImportError, ValueError):
        return ()


def _unreadable_at_once(fs):
    """Why tasks reading a file of `fs` at once would move each other's place, or None."""
    if isinstance(fs, MemoryFileSystem):
        return "hands every open of a file one shared file object"
    if isinstance(fs, (_store_of("tar"), _store_of("libarchive"))):
        return "reads every member through the one file of its archive"
    return None


def _inputs(src):
    """Each input as (file system, path, identity), in order; raises before
    any work for a missing one, or one tasks cannot read at once."""
    entries = [src] if isinstance(src, (str, bytes, os.PathLike)) else list(src)
    if not entries:
        raise ValueError("casefold.dask.fold() needs at least one input")
    found = []
    for entry in entries:
        url = os.fsdecode(entry)
        fs, path = url_to_fs(url)
        # Each byte is read once, by one task: a cache over the input
        # (blockcache::, filecache::, simplecache::) is read past.
        while isinstance(fs, _store_of("blockcache")):
            fs = fs.fs
        why = _unreadable_at_once(fs)
        if why:
            raise ValueError(f"casefold.dask.fold(): the store of {url!r} ({type(fs).__name__}) {why}, so tasks reading "
                             "it at once would fold the wrong bytes: copy the input to a store that opens each file "
                             "afresh (for an archive, extract it)")
        fs.invalidate_cache()
        if _GLOB_MAGIC.search(path) and not fs.exists(path):
            matches = sorted(match for match, info in fs.glob(path, detail=True).items()
                             if info.get("type") != "directory")
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no file matches", url)
        else:
            matches = [path]
        for match in matches:
            if fs.info(match).get("type") == "directory":
                raise IsADirectoryError(errno.EISDIR, "an input is a directory", match)
            identity = _identity(fs, match)
            if identity[0] is None:
                raise ValueError(f"{match!r}: its store does not tell its size, so it cannot be cut into blocks")
            found.append((fs, match, identity))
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


def _listing(fs, directory):
    """A fresh listing of `directory`: {name: entry}. A file renamed away
    between reading the folder and asking its size is listed again."""
    for attempt in range(5):
        fs.invalidate_cache(directory)
        try:
            entries = fs.ls(directory, detail=True)
            break
        except FileNotFoundError:
            if attempt == 4:
                raise
    return {entry["name"].rstrip("/").rsplit("/", 1)[-1]: entry for entry in entries}


def _earlier_files(fs, directory):
    """The parts and temporary files of earlier runs in `directory`, sorted
    by name; raises, before anything is removed, for anything so named that
    is not a file, which no run made."""
    found = []
    for name, entry in _listing(fs, directory).items():
        if _PART_NAME.fullmatch(name) or _TEMPORARY_NAME.fullmatch(name):
            if entry.get("type", "file") != "file":
                raise FileExistsError(errno.EEXIST, f"it holds {name!r}, named as a part but not a file (move it away)",
                                      _url(fs, directory))
            found.append(name)
    return sorted(found)


def _current_client():
    try:
        from distributed import default_client  # pylint: disable=import-outside-toplevel
        return default_client()
    except (ImportError, ValueError):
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
        for attempt in range(3):
            try:
                self._create(record)
                return
            except FileExistsError:
                holder = self._holder()
            # A claim that went while it was read was a run's that ended: the
            # next one may be this run's own.
            if holder is not None or attempt == 2:
                break
        holder = holder or "runs that kept ending as another began"
        raise FileExistsError(errno.EEXIST, f"another casefold.dask.fold run is writing into it ({holder}); if none "
                              f"is, the claim {_url(fs, self.path)!r} was left by one that was stopped short: remove it",
                              _url(fs, directory))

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
        # A claim is made, then written: a run that made it a moment ago is
        # given a moment to say which it is.
        for _ in range(40):
            try:
                record = json.loads(self.fs.cat_file(self.path))
                return f"run {record['run']} of process {record['pid']} on {record['host']}, since {record['since']}"
            except FileNotFoundError:
                return None
            except (OSError, ValueError, KeyError, TypeError):
                time.sleep(0.025)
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
               whose opens of a file share one place (fsspec's memory://,
               tar:// and libarchive://) is refused with ValueError.
    dst        a directory path or URL, made if missing. Part names sort in
               the order of the list: part-IIIII-BBBBB, input number and block
               number, zero-padded to one width in a run. memory:// is taken
               without a Client only: each worker process has its own.
    blocksize  about how many bytes of input each part takes (an int, or a
               string such as "64 MiB"). Blocks end right after a newline; a
               line longer than a block makes the next part empty. An empty
               input makes one empty part.
    overwrite  a `dst` that holds parts (files named part-N-N) or temporary
               files of an earlier run (.casefold-RUN-part-N-N-X) is refused
               with FileExistsError, as a glob such as `part-*` would
               otherwise mix old parts in with new ones; with overwrite=True
               they are removed first. Other files in `dst` are left alone;
               anything else named like a part, or an input among the files
               to remove, is refused before anything is removed.
    timeout    seconds to wait for the job before it is stopped and
               TimeoutError raised (None: no limit).

    It runs on the current dask.distributed Client where there is one, else in
    threads of this process, as many as dask's threaded scheduler uses. While
    it runs, it holds `dst` by a claim, the file .casefold-run made with
    exclusive create: a second run into the same `dst` meanwhile is refused
    with FileExistsError, naming the run that holds it. A part is written
    under a temporary hidden name and renamed when complete (committed, on a
    store with transactions). Each task reads with a file object of its own,
    and checks before and after that its input is still the file it was
    planned on: the same size, device, inode and times of change for a local
    file, elsewhere the same size, ukey, and checksum and time of change as
    the store lists them (such as s3's ETag). fold() then checks that
    each part is listed with the bytes its task folded. A missing input raises
    FileNotFoundError (or the store's OSError) before any work starts. When a
    task fails past dask's own retries (a worker that dies is retried on
    another), or the job is interrupted or times out, the run's other tasks
    are stopped, and fold() waits for every one to end (or for the Client's
    workers to be gone) and removes what this run wrote before it raises, with
    Ctrl-C held off meanwhile: no list of wrong parts is returned and no part
    is left. Where tasks may still be writing, or the clean-up did not end,
    the claim stays, and the error's note says how to recover.
    """
    blocksize = _block_size(blocksize)
    client = _current_client()
    inputs = _inputs(src)
    dst_fs, dst_dir = url_to_fs(os.fsdecode(dst))
    dst_dir = dst_dir.rstrip("/") or dst_dir
    if client is not None and isinstance(dst_fs, MemoryFileSystem):
        raise ValueError(f"casefold.dask.fold(): {os.fsdecode(dst)!r} is in memory:// of this process, which each worker "
                         "of the Client has a memory:// of its own instead of: write the parts to a store they share")
    dst_fs.makedirs(dst_dir, exist_ok=True)
    run = uuid.uuid4().hex[:16]
    claim = _Claim(dst_fs, dst_dir, run)
    job, names, finished = None, [], False
    try:
        earlier = _earlier_files(dst_fs, dst_dir)
        if earlier and not overwrite:
            raise FileExistsError(errno.EEXIST, f"it holds {len(earlier)} files of an earlier run, such as "
                                  f"{earlier[0]!r} (remove them, or pass overwrite=True)", _url(dst_fs, dst_dir))
        doomed = {_url(dst_fs, f"{dst_dir}/{name}") for name in earlier}
        taken = [path for fs, path, _ in inputs if _url(fs, path) in doomed]
        if taken:
            raise ValueError(f"casefold.dask.fold(): the input {taken[0]!r} is a file of an earlier run in dst, which "
                             "overwrite=True would remove: keep the inputs apart from dst")
        for name in earlier:
            dst_fs.rm(f"{dst_dir}/{name}")
        transactions = _has_transactions(dst_fs, dst_dir, run)

        input_width = max(5, len(str(len(inputs) - 1)))
        cuts = [_cuts(identity[0], blocksize) for _, _, identity in inputs]
        block_width = max(5, len(str(max(len(offsets) for offsets in cuts) - 2)))
        blocks = []
        for number, ((src_fs, path, identity), offsets) in enumerate(zip(inputs, cuts)):
            for block, (low, high) in enumerate(zip(offsets, offsets[1:])):
                names.append(f"part-{number:0{input_width}d}-{block:0{block_width}d}")
                blocks.append((src_fs, path, identity, low, high, dst_fs, dst_dir, names[-1], run, transactions))
        job = _Job(client, run)
        job.start(blocks, [f"casefold-{name}-{run}" for name in names])
        sizes = job.results(timeout)
        listed = _listing(dst_fs, dst_dir)
        for name, folded in zip(names, sizes):
            entry = listed.get(name)
            if entry is None:
                raise RuntimeError(f"casefold.dask.fold(): the part {name} is missing after its task ended")
            if entry.get("size") is not None and int(entry["size"]) != folded:
                raise RuntimeError(f"casefold.dask.fold(): the part {name} holds {entry['size']} bytes where its task "
                                   f"wrote {folded}: something else wrote into dst")
        with _interrupts_held():
            # A worker killed while it wrote leaves its temporary file behind;
            # the task ran again elsewhere under another one.
            _remove_run(dst_fs, dst_dir, [], run)
            claim.release()
            finished = True
    except BaseException as error:
        if not finished:
            _end_failed_run(error, job, claim, dst_fs, dst_dir, names, run)
        raise
    return [_url(dst_fs, f"{dst_dir}/{name}") for name in names]


class _TasksMayStillWrite(RuntimeError):
    """The run ended with tasks that may still be writing into dst."""


class _SchedulerLost(_TasksMayStillWrite, ConnectionError):
    """The Client lost its scheduler while the job ran."""


@contextlib.contextmanager
def _interrupts_held():
    """Ctrl-C held off until the block ends, then raised: a clean-up stopped
    half way would leave parts behind. Only the main thread takes Ctrl-C,
    and only there can its handler be set."""
    held = []
    try:
        previous = signal.signal(signal.SIGINT, lambda signum, frame: held.append(signum))
    except ValueError:
        previous = None
    if previous is None:
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if held:
            signal.raise_signal(signal.SIGINT)


def _end_failed_run(error, job, claim, fs, directory, names, run):
    """Stops the run's tasks, waits for them to end, removes what the run
    wrote and releases the claim, with Ctrl-C held off. The claim stays, and
    `error` says so, where tasks may still write or this did not finish."""
    still = error if isinstance(error, _TasksMayStillWrite) else None
    finished = False
    try:
        with _interrupts_held():
            if job is not None and still is None:
                try:
                    job.stop_and_wait()
                except _TasksMayStillWrite as late:
                    still = late
            _remove_run(fs, directory, names, run)
            if still is None:
                claim.release()
            finished = True
    except BaseException as stopped:
        if not finished:
            _note_claim_kept(stopped, "its clean-up was itself stopped before it ended", claim, run)
        raise
    if still is not None and still is not error:
        _note_claim_kept(error, str(still), claim, run)


def _note_claim_kept(error, why, claim, run):
    if hasattr(error, "add_note"):
        error.add_note(f"casefold.dask.fold(): {why}. The claim {_url(claim.fs, claim.path)!r} is left in place, so "
                       f"that no other run mixes its parts with this one's: once no task of run {run} runs, remove it "
                       "and run again with overwrite=True, which removes the parts and temporary files left")


def _remove_run(fs, directory, names, run):
    """Removes what this run wrote: its parts by name, then whatever
    temporary files of it a fresh listing shows (a worker killed while it
    wrote leaves one). As far as it can: the error that brought it here is
    the one to raise."""
    for name in names:
        _remove_quietly(fs, f"{directory}/{name}")
    try:
        listed = _listing(fs, directory)
    except OSError:
        return
    for name in listed:
        if name.startswith(f".casefold-{run}-"):
            _remove_quietly(fs, f"{directory}/{name}")


class _Job:
    """The run's tasks as concurrent.futures futures, which one wait serves
    in both places they run: in a pool of threads here, or on the Client's
    workers, whose futures pass their end on to them."""

    def __init__(self, client, run):
        self.client, self.run, self.futures, self.remote, self.pool = client, run, [], None, None

    def start(self, blocks, keys):
        if self.client is None:
            self.pool = concurrent.futures.ThreadPoolExecutor(config.get("num_workers", None) or CPU_COUNT,
                                                              thread_name_prefix="casefold-dask")
            for block in blocks:
                self.futures.append(self.pool.submit(_fold_block, *block))
            self.pool.shutdown(wait=False)
        else:
            # One graph for the whole job: the Client does its work per call.
            remote = self.client.map(_fold_block, *zip(*blocks), key=keys, pure=False)
            self.futures = [_passed_on(future) for future in remote]
            self.remote = remote

    def results(self, timeout):
        """What each task returned; raises at the first task that failed, or at the timeout."""
        deadline = None if timeout is None else time.monotonic() + timeout
        pending = self.futures
        while pending:
            left = None if deadline is None else max(0, deadline - time.monotonic())
            done, pending = concurrent.futures.wait(pending, left, concurrent.futures.FIRST_EXCEPTION)
            for future in done:
                # A task stopped by another one's failure waits for that one.
                if future.exception() is not None and not isinstance(future.exception(), _Stopped):
                    raise future.exception()
            if pending and left == 0:
                raise TimeoutError(f"casefold.dask.fold(): the job had not finished after timeout={timeout} seconds; "
                                   "its tasks were stopped and what it wrote removed")
        if self.client is None:
            return [future.result() for future in self.futures]
        return self.client.gather(self.remote)

    def stop_and_wait(self):
        """Stops the run's tasks and waits for every one to end; raises _TasksMayStillWrite if some had not, in time."""
        _stop(self.run)
        deadline = time.monotonic() + _STOP_WAIT
        if self.client is None:
            # The pool's own shutdown cancels every queued task, even one whose
            # future Ctrl-C kept from the list, and waits for those running: in a
            # thread of its own, so that the wait ends in time.
            pending = []
            if self.pool is not None:
                ending = threading.Thread(target=self.pool.shutdown, kwargs={"cancel_futures": True}, daemon=True)
                ending.start()
                ending.join(_STOP_WAIT)
                pending = [ending] if ending.is_alive() else []
        else:
            with contextlib.suppress(Exception):
                self.client.run(_stop, self.run, on_error="ignore")
            if self.remote is None:
                raise _TasksMayStillWrite(f"the job was stopped while it was handed to the scheduler, so fold() cannot "
                                          f"wait for the tasks of run {self.run} that had begun")
            pending = [future for future in self.futures if not future.done()]
        while pending:
            if time.monotonic() >= deadline or self.client is None:
                raise _TasksMayStillWrite(f"tasks of run {self.run} were still writing {_STOP_WAIT} seconds after the "
                                          "run was stopped")
            if not self.client.scheduler_info().get("workers"):
                # No worker is left to run them (a terminal's Ctrl-C reaches a
                # LocalCluster's workers too): the scheduler would keep them
                # for one that joins later, which is not waited for.
                with contextlib.suppress(Exception):
                    self.client.cancel(self.remote)
                break
            _, pending = concurrent.futures.wait(pending, min(1, max(0, deadline - time.monotonic())))
        _forget(self.run)
        if self.client is not None:
            with contextlib.suppress(Exception):
                self.client.run(_forget, self.run, on_error="ignore")


def _passed_on(future):
    """A concurrent.futures future that ends as the Client's `future` does.
    One the Client cancelled lost its scheduler: fold() cancels futures only
    once it has stopped waiting for them."""
    passed = concurrent.futures.Future()
    passed.set_running_or_notify_cancel()

    def end(_):
        # Told a moment after the fact: a result held by a worker that died
        # since is lost, and the task runs again.
        status = future.status
        if status == "finished":
            passed.set_result(None)
        elif status == "error":
            passed.set_exception(future.exception())
        elif status == "cancelled":
            passed.set_exception(_SchedulerLost(
                f"casefold.dask.fold(): the Client lost its dask scheduler (Client status {future.client.status!r}); "
                f"tasks may still be writing, so the claim on dst ({_CLAIM_NAME}) is left in place: remove it once no "
                "worker of that job runs"))
        else:
            future.add_done_callback(end)
    future.add_done_callback(end)
    return passed
