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
import fcntl
import io
import os
import stat
import time

from . import _casefold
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


class _MappedFile:
    """The file an mmap maps, as /proc/self/maps names it: by its inode
    number alone, as the device there is the filesystem's own, which on
    btrfs or overlayfs is not the one os.stat gives."""

    def __init__(self, inode):
        self.inode = inode


def _mapped_file(buffer):
    """The file whose pages `buffer` (an mmap, say) lends, or None: a
    source with no descriptor that reads from a mapping of dst would lose
    its pages, and crash, when dst is truncated."""
    lent = _casefold._buffer_address(buffer)
    if lent is None or lent[1] == 0:
        return None
    address = lent[0]
    try:
        with open("/proc/self/maps", "rb") as maps:
            for line in maps:
                fields = line.split(maxsplit=5)
                start, _, end = fields[0].partition(b"-")
                if int(start, 16) <= address < int(end, 16):
                    inode = int(fields[4])
                    return _MappedFile(inode) if inode else None
    except (OSError, ValueError, IndexError):
        pass
    return None


def _identity_of(reader):
    """What tells the source's file apart: its os.fstat, the file it maps,
    or None where nothing can."""
    identity = _fstat_of(reader)
    if identity is None and not callable(getattr(reader, "fileno", None)):
        identity = _mapped_file(reader)
    return identity


def _refuse_same(src_identity, dst_stat, dst):
    # Folding a regular file, FIFO or block device into itself reads what
    # was just written (or what truncating emptied); a terminal or a socket
    # may well be both ends of one conversation.
    if src_identity is None or dst_stat is None:
        return
    if stat.S_ISCHR(dst_stat.st_mode) or stat.S_ISSOCK(dst_stat.st_mode):
        return
    if isinstance(src_identity, _MappedFile):
        if src_identity.inode != dst_stat.st_ino:
            return
    elif not os.path.samestat(src_identity, dst_stat):
        return
    where = repr(os.fsdecode(dst)) if _is_path(dst) else f"the file object {dst!r}"
    raise ValueError(f"fold_file(): {where} is both the source and the destination: folding it would read its own output")


# A new file fold_file writes beside dst while it folds is named
# .NAME.casefold-XXXXXXXXXXXX (NAME shortened where the whole would pass the
# folder's limit on a name); where the filesystem makes files with no name,
# it has that name only for the moment of renaming it over dst.
_TEMPORARY_MARK = b".casefold-"
_RANDOM_DIGITS = 12
# A file of that name younger than this may have been made by a fold that
# has not locked it yet, a step later.
_LEFTOVER_MIN_AGE = 1.0


def _temporary_prefix(directory, name):
    """The start of the temporary names for `name` in `directory` (bytes),
    short enough for the folder's limit on a name."""
    try:
        limit = os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        limit = 255
    room = max(1, limit - 1 - len(_TEMPORARY_MARK) - _RANDOM_DIGITS)
    return b"." + os.fsencode(name)[:room] + _TEMPORARY_MARK


def _random_name(prefix):
    return prefix + os.urandom(_RANDOM_DIGITS // 2).hex().encode()


def _remove_leftovers(directory, prefix):
    """Removes the temporary files for this dst that an earlier fold left in
    `directory` when it was killed (or interrupted in its clean-up): those
    that no running fold holds locked. Any it cannot tell, it leaves."""
    try:
        with os.scandir(directory) as entries:
            names = [entry.name for entry in entries if entry.name.startswith(prefix)
                     and len(entry.name) == len(prefix) + _RANDOM_DIGITS and entry.is_file(follow_symlinks=False)]
    except OSError:
        return
    for name in names:
        if not all(digit in b"0123456789abcdef" for digit in name[len(prefix):]):
            continue
        path = os.path.join(directory, name)
        try:
            # Opened for writing, which the files a fold makes always allow
            # their maker (dst's mode may allow no reading), and changed by nothing.
            flags = os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
            with _casefold._open_file(path, flags, 0, False) as leftover:
                found = os.fstat(leftover.fileno())
                if not stat.S_ISREG(found.st_mode) or time.time() - found.st_mtime < _LEFTOVER_MIN_AGE:
                    continue
                try:
                    fcntl.flock(leftover.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue  # a fold that still runs holds it, or this filesystem cannot tell
                if os.path.samestat(os.lstat(path), found):
                    os.unlink(path)
        except OSError:
            continue


def _open_temporary(directory, name, mode):
    """Makes a new file for `name` in `directory` (bytes), with `mode` (less
    the umask); returns it as an unbuffered file object, holding a lock, and
    its path, or None where the file has no name."""
    unnamed = getattr(os, "O_TMPFILE", None)
    if unnamed is not None and os.path.isdir("/proc/self/fd"):
        try:
            return _casefold._open_file(directory, unnamed | os.O_WRONLY | os.O_CLOEXEC, mode, True), None
        except OSError:
            pass  # not on this filesystem: a named file, then
    prefix = _temporary_prefix(directory, name)
    while True:
        path = os.path.join(directory, _random_name(prefix))
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            return _casefold._open_file(path, flags, mode, True), path
        except FileExistsError:
            continue


def _mount_of(fd):
    """The id of the mount the file open at `fd` is reached through, from
    /proc/self/fdinfo; None where that is not to be had."""
    try:
        with open(f"/proc/self/fdinfo/{fd}", "rb", buffering=0) as info:
            for line in info.read(4096).splitlines():
                if line.startswith(b"mnt_id:"):
                    return int(line[7:])
    except (OSError, ValueError):
        pass
    return None


def _same_mount(old, new):
    """Whether the files open at `old` and `new` are reached through one
    mount, as a rename of the one over the other needs: a file mounted on
    its name (a bind mount) is not, though it may be on the same
    filesystem."""
    old_mount, new_mount = _mount_of(old), _mount_of(new)
    if old_mount is not None and new_mount is not None:
        return old_mount == new_mount
    return os.fstat(old).st_dev == os.fstat(new).st_dev


def _copy_extended_attributes(old, new):
    """Gives the file open at `new` the extended attributes (ACLs among
    them) of the one open at `old`, and no others; False where that cannot
    be done."""
    if not hasattr(os, "listxattr"):
        return True
    try:
        names = os.listxattr(old)
    except OSError as error:
        return error.errno in (errno.ENOTSUP, errno.EOPNOTSUPP)  # a filesystem without them
    try:
        wanted = {name: os.getxattr(old, name) for name in names}
        for name in os.listxattr(new):
            if name not in wanted:
                os.removexattr(new, name)  # a default ACL of the folder, say
        for name, value in wanted.items():
            os.setxattr(new, name, value)
    except OSError:
        return False
    return True


class _Destination:
    """Where fold_file writes. For a regular file at a path (or none yet),
    a new file beside it that takes its name only once everything is
    written, with the old one's owner, group, mode and extended attributes;
    where that cannot be, and for anything else, the file itself, as
    open(dst, "wb") would write it. Everything that can be refused is
    refused here, before a byte is read."""

    def __init__(self, dst, src_identity):
        self.file = self.temporary = None
        self.unnamed = False
        self.target = dst
        if not _is_path(dst):
            _check_file(dst, "dst", ("write",))
            _refuse_same(src_identity, _fstat_of(dst), dst)
            self.writer = dst
            return
        path = os.fspath(dst)
        if not path:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        if os.path.basename(path) in ("", ".", "..", b"", b".", b".."):
            # A name only a folder can have: open(dst, "wb") says why not.
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o666))
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        existing = self._open_existing(path)
        if existing is None:
            self._make_new(path)
        else:
            try:
                self._take_existing(path, existing, src_identity)
            finally:
                if self.file is not existing:
                    existing.close()
        self.writer = self.file

    @staticmethod
    def _open_existing(path):
        """The file at `path` opened for writing, without changing it (this
        is the check that the caller may write it); None where there is
        none. A FIFO is opened as open(dst, "wb") opens it, waiting for a
        reader."""
        flags = os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY
        try:
            found = _casefold._open_file(path, flags | os.O_NONBLOCK, 0, False)
        except FileNotFoundError:
            return None  # or a dangling symlink, which open(dst, "wb") would follow
        except OSError as error:
            if error.errno != errno.ENXIO or not stat.S_ISFIFO(os.stat(path).st_mode):
                raise
            return _casefold._open_file(path, flags, 0, False)
        if not stat.S_ISREG(os.fstat(found.fileno()).st_mode):
            return found
        # Opened again as open() opens it, with O_CREAT, for the rules the
        # system keeps for that alone: where fs.protected_regular is set,
        # another user's file in a sticky folder is refused.
        with found:
            return _casefold._open_file(path, flags | os.O_NONBLOCK | os.O_CREAT, 0o666, False)

    def _make_new(self, path):
        # Made where the symlinks lead, so that they stay links.
        self.target = os.fsencode(os.path.realpath(path))
        directory, name = os.path.split(self.target)
        directory = directory or os.fsencode(os.curdir)
        _remove_leftovers(directory, _temporary_prefix(directory, name))
        try:
            self.file, self.temporary = _open_temporary(directory, name, 0o666)
        except OSError as error:
            # Named for what the caller gave: the new name is this call's own.
            raise OSError(error.errno, error.strerror, path) from error
        self.unnamed = self.temporary is None

    def _take_existing(self, path, existing, src_identity):
        found = os.fstat(existing.fileno())
        _refuse_same(src_identity, found, path)
        if stat.S_ISREG(found.st_mode):
            self.target = os.fsencode(os.path.realpath(path))
            if self._leads_to(found) and self._replacement(existing, found):
                return
            # Written in place, as open(dst, "wb") would: the caller may write
            # it, but a new file could not take its place (a folder that takes
            # no new file, a bind mount, /proc, an owner or attributes this
            # process cannot give a new file).
            self.target = path
            try:
                os.ftruncate(existing.fileno(), 0)
            except OSError:
                if found.st_size != 0:
                    raise  # /proc's files take no truncating, but have nothing to truncate
        os.set_blocking(existing.fileno(), True)
        self.file = existing

    def _leads_to(self, found):
        try:
            return os.path.samestat(os.stat(self.target), found)
        except OSError:
            return False

    def _replacement(self, existing, found):
        """Makes the new file that is to replace the one open as `existing`,
        as that one is but for its bytes; False where it cannot be."""
        directory, name = os.path.split(self.target)
        directory = directory or os.fsencode(os.curdir)
        _remove_leftovers(directory, _temporary_prefix(directory, name))
        try:
            made, temporary = _open_temporary(directory, name, 0o600)
        except OSError:
            return False
        kept = False
        try:
            kept = (_same_mount(existing.fileno(), made.fileno())
                    and self._keep_what_the_old_file_has(existing.fileno(), made.fileno(), found))
        finally:
            if not kept:  # (unset too when an error is on its way out)
                made.close()
                if temporary is not None:
                    os.unlink(temporary)
        if not kept:
            return False
        self.file, self.temporary, self.unnamed = made, temporary, temporary is None
        return True

    @staticmethod
    def _keep_what_the_old_file_has(old, new, found):
        made = os.fstat(new)
        if (made.st_uid, made.st_gid) != (found.st_uid, found.st_gid):
            try:
                os.fchown(new, found.st_uid if made.st_uid != found.st_uid else -1,
                          found.st_gid if made.st_gid != found.st_gid else -1)
            except PermissionError:
                return False  # replacing it would give it to this process's user
        if not _copy_extended_attributes(old, new):
            return False
        os.fchmod(new, stat.S_IMODE(found.st_mode))
        return True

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
        if self.unnamed:
            directory, name = os.path.split(self.target)
            prefix = _temporary_prefix(directory, name)
            while True:
                try:
                    _casefold._publish(self.file.fileno(), os.path.join(directory, _random_name(prefix)), self.target)
                    break
                except FileExistsError:
                    continue
            self.unnamed = False
        if self.temporary is not None:
            # Between its closing, which lets its lock go, and its renaming,
            # only its age tells it from what a killed fold left.
            os.utime(self.file.fileno())
        self.file.close()
        if self.temporary is not None:
            os.replace(self.temporary, self.target)
            self.temporary = None

    def abandon(self):
        if self.file is not None:
            try:
                self.file.close()
            except OSError:
                pass
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
            self.temporary = None


def fold_file(src, dst):
    """fold_file(src, dst) -> int

    Fold the whole of `src` into `dst`, in fixed memory, and return the number
    of bytes folded. Each of `src` and `dst` is a path (str, bytes or
    os.PathLike) or a binary file object (with readinto() or read(), and
    write()); file objects are left open, at their end.

    A `dst` path is first opened for writing, unchanged: what open(dst, "wb")
    would refuse ("", a folder, a file this process may not write, ...) is
    refused with the same OSError before a byte of `src` is read. A regular
    file, or none yet, is then written as a new file beside it (with no name
    where the filesystem allows) that takes its place only when the whole
    fold has succeeded, with its owner, group, mode and extended attributes:
    when folding fails, `dst` is as it was. Where a new file cannot take its
    place so (a folder that takes no new file, a bind mount, /proc, another
    user's file), `dst` is written in place, as open(dst, "wb") would. A
    symlink is followed to the file it names; a FIFO or a device is written
    directly. The same file at both ends (a path, a file object, a hard link,
    a symlink, an mmap of it) raises ValueError before anything is written.
    A new file that a killed fold left beside `dst` is removed by the next
    fold into `dst`. Other errors are the system's OSError; a wrong type
    raises TypeError.
    """
    src_file = None
    if _is_path(src):
        src_file = open(src, "rb", buffering=0)  # pylint: disable=consider-using-with
        reader = src_file
    else:
        _check_file(src, "src", ("readinto", "read"))
        reader = src
    try:
        destination = _Destination(dst, _identity_of(reader))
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
