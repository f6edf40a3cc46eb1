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
import errno
import os
import re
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

from . import Stream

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
_PART_NAME = re.compile(r"part-[0-9]+-[0-9]+")
_TEMPORARY_PREFIX = ".casefold-"
_GLOB_MAGIC = re.compile(r"[*?[]")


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


def _copy_folded(src, dst, length):
    """Folds `length` bytes of `src`, from where it stands, into `dst`."""
    stream = Stream()
    piece = bytearray(min(PIECE_SIZE, max(length, 1)))
    whole = memoryview(piece)
    readinto = getattr(src, "readinto", None)
    while length > 0:
        view = whole[:min(length, len(piece))]
        if readinto is not None:
            got = readinto(view)
        else:
            data = src.read(len(view))
            got = len(data)
            view[:got] = data
        if not got:
            raise EOFError(f"the input ended {length} bytes early (did it shrink while it was being folded?)")
        view = view[:got]
        stream.fold_inplace(view)
        _write_all(dst, view)
        length -= got


def _write_all(dst, view):
    """Writes all of `view`: an unbuffered local file may take less in one call."""
    while view:
        written = dst.write(view)
        # A store's buffered file takes it all, and some say so with None.
        if written is None or written >= len(view):
            return
        view = view[written:]


def _fold_block(src_fs, src_path, size, low, high, dst_fs, dst_dir, name, run):
    """Folds the lines of one input that start in [low, high) into the part `name`.

    Runs in a worker. The part is written under a temporary name and renamed,
    so that it never stands under its own name incomplete."""
    with _open(src_fs, src_path, "rb") as src:
        start = _line_start(src, low, size)
        end = _line_start(src, high, size)
        src.seek(start)
        temporary = f"{dst_dir}/{_TEMPORARY_PREFIX}{run}-{uuid.uuid4().hex}-{name}"
        try:
            with _open(dst_fs, temporary, "wb") as dst:
                _copy_folded(src, dst, end - start)
            _rename(dst_fs, temporary, f"{dst_dir}/{name}")
        except BaseException:
            _remove_quietly(dst_fs, temporary)
            raise


def _open(fs, path, mode):
    # Local files go unbuffered: each piece is one read or one write.
    if isinstance(fs, LocalFileSystem):
        return open(path, mode, buffering=0)  # pylint: disable=consider-using-with
    return fs.open(path, mode)


def _rename(fs, old, new):
    # fsspec's mv copies and deletes; a local file is renamed in place, at once.
    if isinstance(fs, LocalFileSystem):
        os.replace(old, new)
    else:
        fs.mv(old, new)


def _remove_quietly(fs, path):
    try:
        fs.rm(path)
    except (OSError, ValueError):
        pass


def _inputs(src):
    """Each input as (file system, path, size), in order; raises before any work for a missing one."""
    entries = [src] if isinstance(src, (str, bytes, os.PathLike)) else list(src)
    if not entries:
        raise ValueError("casefold.dask.fold() needs at least one input")
    found = []
    for entry in entries:
        url = os.fsdecode(entry)
        fs, path = url_to_fs(url)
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
            if info.get("size") is None:
                raise ValueError(f"{match!r}: its store does not tell its size, so it cannot be cut into blocks")
            found.append((fs, match, int(info["size"])))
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


def _our_files(fs, directory):
    """The files in `directory` that fold() writes, parts and temporary files: {name: size}, sorted by name."""
    found = {}
    for entry in fs.ls(directory, detail=True):
        name = entry["name"].rstrip("/").rsplit("/", 1)[-1]
        if _PART_NAME.fullmatch(name) or name.startswith(_TEMPORARY_PREFIX):
            found[name] = entry.get("size")
    return dict(sorted(found.items()))


def _current_client():
    try:
        from distributed import default_client  # pylint: disable=import-outside-toplevel
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


def _run(blocks, keys, timeout):
    """Folds `blocks` (_fold_block's arguments) on the current Client, else on dask's scheduler.

    Returns when every block is written; raises the error of one that failed."""
    client = _current_client()
    if client is None:
        dask.compute(*[dask.delayed(_fold_block, pure=False)(*block, dask_key_name=key)
                       for block, key in zip(blocks, keys)])
        return
    from distributed import wait  # pylint: disable=import-outside-toplevel
    # One graph for the whole job: the Client does its work per call.
    futures = client.map(_fold_block, *zip(*blocks), key=keys, pure=False)
    try:
        # Every task has ended, done or failed, before an error is raised,
        # so that none is still writing when a failure is cleaned up.
        wait(futures, timeout=timeout)
        for future in futures:
            if future.status != "finished":
                future.result()
                raise RuntimeError(f"casefold.dask.fold(): task {future.key} ended {future.status}")
    finally:
        unfinished = [future for future in futures if not future.done()]
        if unfinished:
            client.cancel(unfinished)


def _url(fs, path):
    return path if isinstance(fs, LocalFileSystem) else fs.unstrip_protocol(path)


def fold(src, dst, blocksize="64 MiB", *, overwrite=False, timeout=None):
    """fold(src, dst, blocksize="64 MiB", *, overwrite=False, timeout=None) -> list[str]

    Fold each input file into part files under `dst`, in dask's workers, and
    return the parts' URLs in order: concatenated, they are each input folded
    as `casefold < input` folds it, input after input (`cat` them, or read
    them in turn).

    src        a path or URL, a glob, or a list of them: local files, or any
               store that fsspec has a driver for here (s3://, hdfs://, ...).
               Globs expand in sorted order; a list keeps its order.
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
               it is given up with TimeoutError (None: no limit). The tasks
               not yet begun are cancelled; one already writing may still
               leave its part after fold() has raised.

    It runs on the current dask.distributed Client where there is one, else on
    dask's default scheduler (threads). A part is written under a temporary
    hidden name and renamed when complete, where the store can rename; after
    success no temporary file of this run is left in `dst`. A missing input
    raises FileNotFoundError (or the store's OSError) before any work starts.
    A `dst` that cannot be made or written, or a task that fails past dask's
    own retries (a worker that dies is retried on another), raises that error,
    after removing what this run wrote: no list of wrong parts is returned.
    """
    blocksize = _block_size(blocksize)
    inputs = _inputs(src)
    dst_fs, dst_dir = url_to_fs(os.fsdecode(dst))
    dst_dir = dst_dir.rstrip("/") or dst_dir
    dst_fs.makedirs(dst_dir, exist_ok=True)
    earlier = _our_files(dst_fs, dst_dir)
    if earlier and not overwrite:
        raise FileExistsError(errno.EEXIST, f"it holds {len(earlier)} files of an earlier run, such as "
                              f"{next(iter(earlier))!r} (remove them, or pass overwrite=True)", _url(dst_fs, dst_dir))
    for name in earlier:
        dst_fs.rm(f"{dst_dir}/{name}")

    cuts = [_cuts(size, blocksize) for _, _, size in inputs]
    input_width = max(5, len(str(len(inputs) - 1)))
    block_width = max(5, len(str(max(len(offsets) for offsets in cuts) - 2)))
    run = uuid.uuid4().hex[:16]
    blocks, names = [], []
    for number, ((src_fs, path, size), offsets) in enumerate(zip(inputs, cuts)):
        for block, (low, high) in enumerate(zip(offsets, offsets[1:])):
            name = f"part-{number:0{input_width}d}-{block:0{block_width}d}"
            names.append(name)
            blocks.append((src_fs, path, size, low, high, dst_fs, dst_dir, name, run))
    try:
        _run(blocks, [f"casefold-{name}-{run}" for name in names], timeout)
        written = _our_files(dst_fs, dst_dir)
        _check_coverage(inputs, cuts, names, written)
    except BaseException:
        _remove_run(dst_fs, dst_dir, set(names), run)
        raise
    # A worker killed while it wrote leaves its temporary file behind; the
    # task ran again elsewhere under another one.
    for name in written:
        if name.startswith(_TEMPORARY_PREFIX + run):
            _remove_quietly(dst_fs, f"{dst_dir}/{name}")
    return [_url(dst_fs, f"{dst_dir}/{name}") for name in names]


def _remove_run(fs, directory, names, run):
    """Removes what this run wrote, as far as it can: the error that brought it here is the one to raise."""
    try:
        found = _our_files(fs, directory)
    except OSError:
        return
    for name in found:
        if name in names or name.startswith(_TEMPORARY_PREFIX + run):
            _remove_quietly(fs, f"{directory}/{name}")


def _check_coverage(inputs, cuts, names, written):
    """Raises unless the parts stand in `dst` and took each input whole.

    Folding keeps every byte in its place, so an input's parts add up to
    its size exactly when its blocks met end to end and each was written
    whole."""
    missing = [name for name in names if name not in written]
    if missing:
        raise RuntimeError(f"casefold.dask.fold(): the parts {missing[:3]} are missing after their tasks ended")
    place = 0
    for (_, path, size), offsets in zip(inputs, cuts):
        own = names[place:place + len(offsets) - 1]
        place += len(own)
        sizes = [written[name] for name in own]
        if None in sizes:
            continue  # a store that does not tell sizes
        if sum(sizes) != size:
            raise RuntimeError(f"casefold.dask.fold(): {path!r} was {size} bytes when the job was planned and "
                               f"its parts hold {sum(sizes)}: it changed while it was being folded")
