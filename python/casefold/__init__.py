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

fold(data) and fold_inplace(buffer) fold one whole stream; protected(data)
says which of its bytes folding leaves alone; Stream() folds (or marks) one
stream that arrives in pieces; fold_file(src, dst) folds a file in fixed
memory; kernel() names the kernel in use. casefold.dask folds files on a
dask cluster.
"""
import errno
import io
import os
import stat

from ._casefold import Stream, __version__, fold, fold_inplace, kernel, protected

__all__ = ["Stream", "fold", "fold_file", "fold_inplace", "kernel", "protected", "__version__"]

# fold_file reads, folds and writes this much at a time, whatever the
# file's size.
FILE_BLOCK_SIZE = 1 << 20


def _is_path(value):
    return isinstance(value, (str, bytes, os.PathLike))


def _check_file(file, role, method):
    if isinstance(file, io.TextIOBase):
        raise TypeError(f"fold_file() needs {role} opened in binary mode ('rb' or 'wb'), not a text file")
    if not any(callable(getattr(file, name, None)) for name in method):
        raise TypeError(f"fold_file() needs {role} as a path (str, bytes or os.PathLike) or a binary file object "
                        f"with {' or '.join(name + '()' for name in method)}, not {type(file).__name__}")


def _write_all(dst, view):
    """Writes all of `view` to `dst`, however many calls it takes.

    A write() that returns None is taken to have written everything, as
    shutil.copyfileobj takes it: buffered files and stores' files say so."""
    while view:
        written = dst.write(view)
        if written is None or written >= len(view):
            return
        if written <= 0:
            raise OSError(errno.EIO, f"write() took none of the {len(view)} bytes it was given")
        view = view[written:]


def _copy_folded(src, dst, block_size, length=None, stop=None):
    """Folds `src`, from where it stands, into `dst`, `block_size` bytes at a
    time; returns the number of bytes folded.

    With `length`, folds that many bytes and raises EOFError if `src` ends
    sooner; without, folds to the end. `stop`, if given, is called before
    each block and may raise to end the copy early."""
    stream = Stream()
    total = 0
    left = length
    readinto = getattr(src, "readinto", None)
    block = memoryview(bytearray(block_size if length is None else min(block_size, max(length, 1))))
    while left is None or left > 0:
        if stop is not None:
            stop()
        view = block if left is None or left >= len(block) else block[:left]
        if readinto is not None:
            got = readinto(view)
        else:
            data = src.read(len(view))
            got = None if data is None else len(data)
            if got:
                view[:got] = data
        if got is None:
            raise BlockingIOError(errno.EAGAIN, "cannot read from a non-blocking file that is not ready")
        if got == 0:
            if left is not None:
                raise EOFError(f"the input ended {left} bytes early (did it shrink while it was being folded?)")
            break
        piece = view[:got]
        stream.fold_inplace(piece)
        _write_all(dst, piece)
        total += got
        if left is not None:
            left -= got
    return total


def _fstat_of(file):
    """os.fstat of a file object's descriptor, or None where it has none."""
    fileno = getattr(file, "fileno", None)
    if fileno is None:
        return None
    try:
        return os.fstat(fileno())
    except (OSError, ValueError, io.UnsupportedOperation):
        return None


def _refuse_same(src_stat, dst_stat, dst):
    # Folding a regular file, FIFO or block device into itself reads what
    # was just written (or what truncating emptied); a terminal or a socket
    # may well be both ends of one conversation.
    if src_stat is None or dst_stat is None or not os.path.samestat(src_stat, dst_stat):
        return
    if stat.S_ISCHR(dst_stat.st_mode) or stat.S_ISSOCK(dst_stat.st_mode):
        return
    where = repr(os.fsdecode(dst)) if _is_path(dst) else f"the file object {dst!r}"
    raise ValueError(f"fold_file(): {where} is both the source and the destination: folding it would read its own output")


def _open_temporary(directory, name, mode):
    """Makes a new file beside `name` in `directory`, with `mode` (less the
    umask); returns its descriptor and path."""
    directory = directory or os.curdir
    while True:
        path = os.path.join(directory, f".{name}.casefold-{os.urandom(6).hex()}")
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode), path
        except FileExistsError:
            continue


class _Destination:
    """Where fold_file writes: for a regular file (or none yet) at a path, a
    new file beside it that takes its name only once everything is written;
    for anything else, the file itself."""

    def __init__(self, dst, src_stat):
        self.file = self.temporary = None
        self.target = dst
        if not _is_path(dst):
            _check_file(dst, "dst", ("write",))
            _refuse_same(src_stat, _fstat_of(dst), dst)
            self.writer = dst
            return
        path = os.fsdecode(dst)
        try:
            existing = os.stat(path)
        except FileNotFoundError:
            existing = None  # or a dangling symlink, which open(dst, "wb") would follow
        if existing is not None:
            _refuse_same(src_stat, existing, dst)
        # Written where its symlinks lead, so that they stay links; a path
        # such as /dev/stdout leads nowhere a new file could stand beside.
        self.target = os.path.realpath(path)
        replace = existing is None or (stat.S_ISREG(existing.st_mode) and self._leads_to(existing))
        if replace:
            directory, name = os.path.split(self.target)
            try:
                fd, self.temporary = _open_temporary(directory, name, 0o666 if existing is None else 0o600)
            except OSError as error:
                # A file the caller may write, in a folder that takes no new
                # file, is written in place as open(dst, "wb") would: folding
                # into it goes on working, only without the old bytes kept
                # until the end.
                if existing is None or error.errno not in (errno.EACCES, errno.EPERM):
                    # Named for what the caller gave: the new name is this call's own.
                    raise OSError(error.errno, error.strerror, path) from error
                replace = False
        if replace:
            try:
                if existing is not None:
                    self._keep_owner_and_mode(fd, existing)
            except BaseException:
                os.close(fd)
                os.unlink(self.temporary)
                raise
        else:
            self.target = path
            fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC | (os.O_TRUNC if stat.S_ISREG(existing.st_mode) else 0))
            try:
                _refuse_same(src_stat, os.fstat(fd), dst)
            except BaseException:
                os.close(fd)
                raise
        self.file = open(fd, "wb", buffering=0, closefd=True)  # pylint: disable=consider-using-with
        self.writer = self.file

    def _leads_to(self, existing):
        try:
            return os.path.samestat(os.stat(self.target), existing)
        except OSError:
            return False

    @staticmethod
    def _keep_owner_and_mode(fd, existing):
        if (existing.st_uid, existing.st_gid) != (os.geteuid(), os.getegid()):
            try:
                os.fchown(fd, existing.st_uid, existing.st_gid)
            except PermissionError:
                pass
        os.fchmod(fd, stat.S_IMODE(existing.st_mode))

    def finish(self):
        if self.file is None:
            flush = getattr(self.writer, "flush", None)
            if flush is not None:
                flush()
            return
        # No fsync, as cp and sed -i do none: a fold that fails leaves dst
        # whole, but a machine that crashes just after the rename may keep
        # the new name without all of its bytes, where the filesystem does
        # not order the two itself (ext4 and btrfs do, for a rename over a
        # file). fsync cost more than the fold itself.
        self.file.close()
        if self.temporary is not None:
            os.replace(self.temporary, self.target)
            self.temporary = None

    def abandon(self):
        if self.file is not None:
            self.file.close()
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass


def fold_file(src, dst):
    """fold_file(src, dst) -> int

    Fold the whole of `src` into `dst`, in fixed memory, and return the number
    of bytes folded. Each of `src` and `dst` is a path (str, bytes or
    os.PathLike) or a binary file object (with readinto() or read(), and
    write()); file objects are left open, at their end.

    A `dst` path that is a regular file, or none yet, is written under a new
    name beside it that takes its place only when the whole fold has
    succeeded, keeping its permission bits: when folding fails, `dst` is as it
    was. (Where its folder takes no new file, an existing `dst` is written in
    place, as open(dst, "wb") would.) A symlink is followed to the file it names; a FIFO or a device is
    written directly. The same file at both ends (a path, a file object,
    a hard link or a symlink to it) raises ValueError before anything is
    written. Other errors are the system's OSError (a missing `src`, a
    directory as `dst`, a full disk...); a wrong type raises TypeError.
    """
    src_file = None
    if _is_path(src):
        src_file = open(src, "rb", buffering=0)  # pylint: disable=consider-using-with
        reader = src_file
    else:
        _check_file(src, "src", ("readinto", "read"))
        reader = src
    try:
        destination = _Destination(dst, _fstat_of(reader))
        try:
            total = _copy_folded(reader, destination.writer, FILE_BLOCK_SIZE)
            destination.finish()
        except BaseException:
            destination.abandon()
            raise
        return total
    finally:
        if src_file is not None:
            src_file.close()
