"""Fold upper-case ASCII letters to lower case, leaving protected text alone.

A stream is cut into chunks: the bytes up to and including a newline, or 511
bytes, or the rest of the stream. Inside a chunk three kinds of text pass
through byte for byte:

    comment span   from '%' to the end of the chunk
    quoted span    from '"' up to and including the next '"' (or the chunk's end)
    escape pair    '!' and the one byte after it (if that byte is in the chunk)

Everywhere else b'A'..b'Z' become b'a'..b'z'; every other byte is left alone,
and each byte in gives one byte out, in its place. The folding is done by the
C library libcasefold, with the fastest kernel this CPU runs; long folds give
the GIL back, so threads folding their own buffers run at once.

    >>> import casefold
    >>> casefold.fold(b'Hello "WORLD" % KEEP THIS\\n')
    b'hello "WORLD" % KEEP THIS\\n'

fold(data) and fold_inplace(buffer) fold one whole stream; Stream() folds one
stream that arrives in pieces; fold_file(src, dst) folds a file in fixed
memory; kernel() names the kernel in use.
"""
import io
import os

from ._casefold import Stream, __version__, fold, fold_inplace, kernel

__all__ = ["Stream", "fold", "fold_file", "fold_inplace", "kernel", "__version__"]

# fold_file reads, folds and writes this much at a time, whatever the
# file's size.
FILE_BLOCK_SIZE = 1 << 20


def _is_path(value):
    return isinstance(value, (str, bytes, os.PathLike))


def _refuse_text(file, role):
    if isinstance(file, io.TextIOBase):
        raise TypeError(f"fold_file() needs {role} opened in binary mode ('rb' or 'wb'), not a text file")


def _write_all(dst, view):
    """Writes all of `view` to `dst`, however many calls it takes."""
    while view:
        written = dst.write(view)
        if written is None:
            raise BlockingIOError("fold_file() cannot write to a non-blocking file that is not ready")
        view = view[written:]


def _copy_folded(src, dst):
    stream = Stream()
    total = 0
    readinto = getattr(src, "readinto", None)
    if readinto is not None:
        block = bytearray(FILE_BLOCK_SIZE)
        whole = memoryview(block)
        while True:
            got = readinto(whole)
            if got is None:
                raise BlockingIOError("fold_file() cannot read from a non-blocking file that is not ready")
            if got == 0:
                return total
            piece = whole[:got]
            stream.fold_inplace(piece)
            _write_all(dst, piece)
            total += got
    while True:
        data = src.read(FILE_BLOCK_SIZE)
        if data is None:
            raise BlockingIOError("fold_file() cannot read from a non-blocking file that is not ready")
        if not data:
            return total
        _write_all(dst, memoryview(stream.fold(data)))
        total += len(data)


def _open_destination(path, source_stat):
    """Opens `path` for writing; says whether this call created the file.

    Refuses the source itself, which truncating would empty before a byte
    of it was read."""
    try:
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), True
    except FileExistsError:
        pass
    if source_stat is not None:
        try:
            if os.path.samestat(source_stat, os.stat(path)):
                raise ValueError(f"fold_file(): {os.fsdecode(path)!r} is both the source and the destination")
        except FileNotFoundError:
            pass
    return os.open(path, os.O_WRONLY | os.O_TRUNC | os.O_CLOEXEC), False


def fold_file(src, dst):
    """fold_file(src, dst) -> int

    Fold the whole of `src` into `dst`, in fixed memory, and return the number
    of bytes folded. Each of `src` and `dst` is a path (str, bytes or
    os.PathLike) or a binary file object (with readinto() or read(), and
    write()); file objects are left open, at their end. Errors are the
    system's OSError (a missing `src`, a directory as `dst`, a full disk...);
    a `dst` that this call created is removed again when folding fails.
    """
    src_file = dst_file = None
    created = None
    try:
        if _is_path(src):
            src_file = open(src, "rb", buffering=0)  # pylint: disable=consider-using-with
            reader = src_file
        else:
            _refuse_text(src, "src")
            reader = src
        if _is_path(dst):
            source_stat = os.fstat(src_file.fileno()) if src_file is not None else None
            fd, made = _open_destination(dst, source_stat)
            if made:
                created = dst
            dst_file = open(fd, "wb", buffering=0, closefd=True)  # pylint: disable=consider-using-with
            writer = dst_file
        else:
            _refuse_text(dst, "dst")
            writer = dst
        total = _copy_folded(reader, writer)
        if dst_file is not None:
            dst_file.close()
        else:
            flush = getattr(writer, "flush", None)
            if flush is not None:
                flush()
        created = None
        return total
    finally:
        if dst_file is not None:
            dst_file.close()
        if src_file is not None:
            src_file.close()
        if created is not None:
            try:
                os.unlink(created)
            except OSError:
                pass
