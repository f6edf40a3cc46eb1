"""fold_file at the edges of the filesystem: what the caller may not write,
owners, extended attributes, long names, /proc, bind mounts, destinations
that are no file, an mmap of dst as src, and what interrupts and kills
leave behind."""
import errno
import functools
import io
import mmap
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

import casefold
from chunk_model import fold_stream

TEXT = (b'Some TEXT "KEPT" % AND THIS\nSHOUT !QUIET\n' * 40_000)[: 3 * casefold.FILE_BLOCK_SIZE + 5]
FOLDED = fold_stream(TEXT)
NOBODY, OTHER = 65534, 65533  # two users without a privilege
WAIT = 60


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if ".casefold-" in name)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def shared_folder():
    """A folder that users other than root may enter and write, removed after."""
    folder = Path(tempfile.mkdtemp(prefix="casefold-edges-"))
    os.chmod(folder, 0o777)
    try:
        yield folder
    finally:
        shutil.rmtree(folder)


def run_python(code, *, user=None, timeout=WAIT, check=True):
    """Runs `code` in a fresh Debian python3 with this module, as `user`."""
    def become():
        os.setgroups([])
        os.setgid(user)
        os.setuid(user)

    ran = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=timeout,
                         check=False, env=dict(os.environ), preexec_fn=become if user is not None else None)
    if check:
        assert ran.returncode == 0, ran.stderr.decode()
    return ran


def needs_root(what="making files of other users"):
    if os.geteuid() != 0:
        pytest.skip(f"{what} needs root")


@functools.cache
def importable_by(user):
    return run_python("import casefold", user=user, check=False).returncode == 0


def needs_module_for(user):
    """Skips where `user` cannot reach this module: a build under root's home (mode 0700)."""
    if not importable_by(user):
        pytest.skip(f"user {user} cannot import the module from where it was built")


class CountingReader(io.RawIOBase):
    """A source that counts its reads."""

    def __init__(self, data=TEXT):
        self.inner = io.BytesIO(data)
        self.reads = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        self.reads += 1
        return self.inner.readinto(buffer)


# ---- what the caller may not write, and whose file it stays ----------------

# Each case: the dst's owner and mode, the folder's owner and mode; what a
# fold by NOBODY must give: PermissionError with dst untouched, or dst
# folded in place, its owner and mode kept (as open(dst, "wb") would).
PERMISSION_CASES = {
    "own read-only file": (NOBODY, 0o444, NOBODY, 0o755, "refused"),
    "root's file in the user's folder": (0, 0o644, NOBODY, 0o755, "refused"),
    "another user's writable file in the user's folder": (OTHER, 0o666, NOBODY, 0o755, "in place"),
    "another user's writable file in a sticky folder": (OTHER, 0o666, 0, 0o1777, "in place"),
}


@pytest.mark.parametrize("case", PERMISSION_CASES)
def test_fold_file_replaces_only_what_the_caller_may_write_and_keeps_its_owner(shared_folder, case):
    needs_root()
    needs_module_for(NOBODY)
    file_owner, file_mode, folder_owner, folder_mode, outcome = PERMISSION_CASES[case]
    folder = shared_folder / "folder"
    folder.mkdir()
    source, dst = shared_folder / "in", folder / "out"
    source.write_bytes(TEXT)
    os.chmod(source, 0o644)
    dst.write_bytes(b"OLD\n")
    os.chown(dst, file_owner, file_owner)
    os.chmod(dst, file_mode)
    os.chown(folder, folder_owner, folder_owner)
    os.chmod(folder, folder_mode)
    before = dst.stat()
    ran = run_python(f"""
        import casefold
        try:
            casefold.fold_file({str(source)!r}, {str(dst)!r})
        except PermissionError as error:
            print("refused", error.filename)
        else:
            print("folded")
        """, user=NOBODY)
    after = dst.stat()
    if outcome == "refused":
        assert ran.stdout.decode().split() == ["refused", str(dst)]
        assert dst.read_bytes() == b"OLD\n"
    else:
        assert ran.stdout.decode().split() == ["folded"]
        assert dst.read_bytes() == FOLDED
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == (
        before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    assert os.listdir(folder) == ["out"]


def test_fold_file_refuses_its_own_read_only_file_unprivileged(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root may write any file; the case runs as another user above")
    dst = tmp_path / "out"
    dst.write_bytes(b"OLD\n")
    os.chmod(dst, 0o444)
    with pytest.raises(PermissionError):
        casefold.fold_file(io.BytesIO(TEXT), dst)
    assert dst.read_bytes() == b"OLD\n" and os.listdir(tmp_path) == ["out"]


def access_acl(*entries):
    """The bytes of a system.posix_acl_access attribute: (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in entries)


def test_fold_file_keeps_extended_attributes_and_acls_of_what_it_replaces(tmp_path):
    dst = tmp_path / "out"
    dst.write_bytes(b"OLD\n")
    os.chmod(dst, 0o640)
    # user::rw-, user:65534:r--, group::r--, mask::r--, other::---
    acl = access_acl((0x01, 6, 0xFFFFFFFF), (0x02, 4, NOBODY), (0x04, 4, 0xFFFFFFFF), (0x10, 4, 0xFFFFFFFF),
                     (0x20, 0, 0xFFFFFFFF))
    taken = []
    for name, value in (("user.origin", b"kept"), ("system.posix_acl_access", acl)):
        try:
            os.setxattr(dst, name, value)
            taken.append(name)
        except OSError:
            pass  # tmpfs before Linux 6.6 takes no user attributes, say
    if not taken:
        pytest.skip("this filesystem takes neither user attributes nor ACLs")
    wanted = {name: os.getxattr(dst, name) for name in os.listxattr(dst)}
    old_inode = dst.stat().st_ino
    assert casefold.fold_file(io.BytesIO(TEXT), dst) == len(TEXT)
    assert dst.read_bytes() == FOLDED
    assert {name: os.getxattr(dst, name) for name in os.listxattr(dst)} == wanted
    assert stat.S_IMODE(dst.stat().st_mode) == 0o640
    assert dst.stat().st_ino != old_inode, "dst was written in place, not replaced whole"
    assert os.listdir(tmp_path) == ["out"]


# ---- where open(dst, "wb") works, fold_file works -----------------------------


@pytest.mark.parametrize("length", [200, 232, 233, 240, 254, 255])
def test_fold_file_takes_a_name_as_long_as_the_folder_allows(tmp_path, length):
    dst = tmp_path / ("N" * length)
    for existing in (False, True):  # made new, then replaced
        assert casefold.fold_file(io.BytesIO(TEXT), dst) == len(TEXT), existing
        assert dst.read_bytes() == FOLDED
    assert os.listdir(tmp_path) == [dst.name]


def test_fold_file_writes_a_file_of_proc_as_open_would():
    ran = run_python("""
        import io, casefold
        casefold.fold_file(io.BytesIO(b"FOLDED-NAME"), "/proc/self/comm")
        print(open("/proc/self/comm").read().strip())
        """)
    assert ran.stdout.decode().strip() == "folded-name"


@pytest.fixture
def bind_mounted_file(tmp_path):
    needs_root("a bind mount")
    original, mounted = tmp_path / "original", tmp_path / "mounted"
    original.write_bytes(b"OLD\n")
    mounted.write_bytes(b"")
    if subprocess.run(["mount", "--bind", str(original), str(mounted)], capture_output=True, timeout=WAIT,
                      check=False).returncode != 0:
        pytest.skip("this machine does not let a test bind-mount a file")
    try:
        yield original, mounted
    finally:
        subprocess.run(["umount", str(mounted)], check=True, timeout=WAIT)


def test_fold_file_writes_a_bind_mounted_file_in_place(bind_mounted_file):
    original, mounted = bind_mounted_file
    assert casefold.fold_file(io.BytesIO(TEXT), mounted) == len(TEXT)
    assert mounted.read_bytes() == original.read_bytes() == FOLDED
    assert leftovers(mounted.parent) == []


def make_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return server


# Destinations no new file can replace and open(dst, "wb") cannot open:
# refused with the error open() gives, before a byte of src is read.
REFUSED_DESTINATIONS = {
    "empty name": (lambda folder: "", FileNotFoundError),
    "folder": (lambda folder: folder, IsADirectoryError),
    "missing name with a slash": (lambda folder: f"{folder}/new/", IsADirectoryError),
    "file with a slash": (lambda folder: f"{folder}/file/", IsADirectoryError),
    "socket": (lambda folder: folder / "socket", OSError),
}


@pytest.mark.parametrize("case", REFUSED_DESTINATIONS)
def test_fold_file_refuses_what_it_cannot_write_before_reading_a_byte(tmp_path, monkeypatch, case):
    here = tmp_path / "here"
    here.mkdir()
    (here / "file").write_bytes(b"OLD\n")
    server = make_socket(here / "socket")
    monkeypatch.chdir(here)
    make, error = REFUSED_DESTINATIONS[case]
    dst = make(here)
    try:
        with open(dst, "wb"):
            pass
    except OSError as opened:
        assert isinstance(opened, error)
    else:
        pytest.fail("open(dst, 'wb') took it")
    reader = CountingReader()
    try:
        with pytest.raises(error):
            casefold.fold_file(reader, dst)
    finally:
        server.close()
    assert reader.reads == 0
    assert sorted(os.listdir(here)) == ["file", "socket"] and (here / "file").read_bytes() == b"OLD\n"
    assert os.listdir(tmp_path) == ["here"]


# ---- an mmap of dst as src -----------------------------------------------------

MMAP_SCRIPT = """
import casefold, errno, mmap, sys
dst, route, which = sys.argv[1:]
if route == "written in place":
    def refuse(directory, name, mode):
        raise PermissionError(errno.EACCES, "Permission denied", name)
    casefold._open_temporary = refuse
with open(dst if which == "dst" else dst + ".other", "rb") as file:
    mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
try:
    casefold.fold_file(mapped, dst)
except ValueError as error:
    print("refused:", error)
else:
    print("folded")
"""


@pytest.mark.parametrize("route", ["replaced", "written in place"])
@pytest.mark.parametrize("which", ["dst", "another file"])
def test_an_mmap_of_dst_as_src_is_refused_and_dst_kept(tmp_path, route, which):
    dst = tmp_path / "out"
    dst.write_bytes(TEXT)
    Path(f"{dst}.other").write_bytes(TEXT)
    ran = subprocess.run([sys.executable, "-c", MMAP_SCRIPT, str(dst), route, which], capture_output=True,
                         timeout=WAIT, check=False, env=dict(os.environ))
    assert ran.returncode == 0, (ran.returncode, ran.stderr.decode())
    if which == "dst":
        assert ran.stdout.startswith(b"refused:") and b"both the source and the destination" in ran.stdout
        assert dst.read_bytes() == TEXT
    else:
        assert ran.stdout == b"folded\n"
        assert dst.read_bytes() == FOLDED
    assert leftovers(tmp_path) == []


def test_an_anonymous_mmap_as_src_folds():
    mapped = mmap.mmap(-1, len(TEXT))
    mapped.write(TEXT)
    mapped.seek(0)
    sink = io.BytesIO()
    assert casefold.fold_file(mapped, sink) == len(TEXT)
    assert sink.getvalue() == FOLDED


# ---- interrupts and kills -----------------------------------------------------

# Makes fold_file use named temporary files, as on a filesystem that makes
# no file without a name.
NAMED_ONLY = """
import casefold, errno, os
_open_file = casefold._casefold._open_file
def no_unnamed(path, flags, mode, lock):
    if flags & os.O_TMPFILE == os.O_TMPFILE:
        raise OSError(errno.EOPNOTSUPP, "Operation not supported", path)
    return _open_file(path, flags, mode, lock)
casefold._casefold._open_file = no_unnamed
"""


class Interrupting(CountingReader):
    def readinto(self, buffer):
        if self.reads == 2:
            raise KeyboardInterrupt
        return super().readinto(buffer)


@pytest.mark.parametrize("files", ["unnamed", "named"])
@pytest.mark.parametrize("dst_exists", [False, True])
def test_an_interrupt_while_folding_leaves_no_file_and_no_descriptor(tmp_path, monkeypatch, files, dst_exists):
    if files == "named":
        namespace = {}
        exec(NAMED_ONLY, namespace)  # pylint: disable=exec-used
        monkeypatch.setattr(casefold._casefold, "_open_file", namespace["no_unnamed"])
    dst = tmp_path / "out"
    if dst_exists:
        dst.write_bytes(b"OLD\n")
    descriptors = open_descriptors()
    with pytest.raises(KeyboardInterrupt):
        casefold.fold_file(Interrupting(), dst)
    assert open_descriptors() == descriptors
    assert os.listdir(tmp_path) == (["out"] if dst_exists else [])


STORM = """
import casefold, os, signal, sys, time
{named}
src, dst, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
interrupts = 0
# Ctrl-C is raised only inside the try around fold_file, at most once each
# time round, so that none lands in this script's own counting, which would
# end the run without saying anything about fold_file.
armed = False
def interrupt(signum, frame):
    global armed
    if armed:
        armed = False
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, interrupt)
descriptors = len(os.listdir("/proc/self/fd"))
print("ready", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        armed = True
        casefold.fold_file(src, dst)
        armed = False
    except KeyboardInterrupt:
        interrupts += 1
signal.signal(signal.SIGINT, signal.SIG_IGN)
print(interrupts, len(os.listdir("/proc/self/fd")) - descriptors, flush=True)
"""


@pytest.mark.parametrize("files", ["unnamed", "named"])
def test_interrupts_at_any_moment_leave_dst_whole_and_no_descriptor(tmp_path, files):
    source, dst = tmp_path / "in", tmp_path / "out"
    source.write_bytes(TEXT[:200_000])
    dst.write_bytes(b"OLD\n")
    script = STORM.format(named=NAMED_ONLY if files == "named" else "")
    child = subprocess.Popen([sys.executable, "-c", script, str(source), str(dst), "3"],  # pylint: disable=consider-using-with
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ))
    try:
        assert child.stdout.readline() == b"ready\n"
        sent, end = 0, time.monotonic() + 2.5
        while time.monotonic() < end:
            child.send_signal(signal.SIGINT)
            sent += 1
            time.sleep(0.002 + (sent % 7) * 0.0005)
        out, err = child.communicate(timeout=WAIT)
    finally:
        child.kill()
        child.wait(timeout=WAIT)
    interrupts, leaked = map(int, out.split())
    assert child.returncode == 0, err.decode()
    assert interrupts > 100, "too few interrupts landed to show anything"
    assert leaked == 0, f"{leaked} descriptors leaked over {interrupts} interrupts"
    assert dst.read_bytes() in (b"OLD\n", fold_stream(TEXT[:200_000]))
    left = leftovers(tmp_path)
    if files == "unnamed":
        assert left == [], f"{len(left)} temporary files left over {interrupts} interrupts"
    else:
        # An interrupt in the clean-up itself may leave a named file; the next
        # call for this dst removes it once no fold holds it.
        for name in left:
            os.utime(tmp_path / name, (time.time() - 10, time.time() - 10))
        casefold.fold_file(source, dst)
        assert leftovers(tmp_path) == []


KILLED = """
import casefold, sys, time
{named}
class Slow:
    def __init__(self):
        self.sent = 0
    def read(self, size):
        if self.sent >= 3:
            print("folding", flush=True)
            time.sleep(600)
        self.sent += 1
        return b"SOME TEXT\\n" * (size // 10)
casefold.fold_file(Slow(), sys.argv[1])
"""


@pytest.mark.parametrize("files", ["unnamed", "named"])
def test_a_killed_fold_leaves_dst_whole_and_the_next_one_removes_what_it_left(tmp_path, files):
    dst = tmp_path / "out"
    dst.write_bytes(b"OLD\n")
    child = subprocess.Popen([sys.executable, "-c", KILLED.format(named=NAMED_ONLY if files == "named" else ""),  # pylint: disable=consider-using-with
                              str(dst)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ))
    try:
        assert child.stdout.readline() == b"folding\n", child.stderr.read()
        left = leftovers(tmp_path)
        if files == "named":
            assert len(left) == 1 and os.path.getsize(tmp_path / left[0]) > 0
            # While its fold runs, the next call for dst leaves its file alone, however old.
            os.utime(tmp_path / left[0], (time.time() - 10, time.time() - 10))
            casefold.fold_file(io.BytesIO(b"A\n"), dst)
            assert leftovers(tmp_path) == left
        else:
            assert left == []
    finally:
        child.kill()
        child.wait(timeout=WAIT)
    assert dst.read_bytes() == (b"a\n" if files == "named" else b"OLD\n")
    for name in leftovers(tmp_path):
        os.utime(tmp_path / name, (time.time() - 10, time.time() - 10))
    assert leftovers(tmp_path) == left
    casefold.fold_file(io.BytesIO(b"NEW\n"), tmp_path / "another")
    assert leftovers(tmp_path) == left, "a call for another dst removed this one's"
    casefold.fold_file(io.BytesIO(b"NEW\n"), dst)
    assert dst.read_bytes() == b"new\n"
    assert leftovers(tmp_path) == []


def test_leftovers_of_another_dst_and_files_named_alike_are_left_alone(tmp_path):
    old = time.time() - 10
    names = [".out.casefold-0123456789ab", ".other.casefold-0123456789ab", ".out.casefold-NOTHEX123456",
             ".out.casefold-0123456789abc"]
    for name in names:
        (tmp_path / name).write_bytes(b"x")
        os.utime(tmp_path / name, (old, old))
    # One left by a fold into a dst whose mode let its owner write it, not read it.
    write_only = tmp_path / ".out.casefold-ba9876543210"
    write_only.write_bytes(b"x")
    os.chmod(write_only, 0o200)
    os.utime(write_only, (old, old))
    casefold.fold_file(io.BytesIO(b"A\n"), tmp_path / "out")
    assert sorted(os.listdir(tmp_path)) == sorted(["out"] + names[1:])


def test_a_socket_as_dst_is_named_in_its_error(tmp_path):
    server = make_socket(tmp_path / "socket")
    try:
        with pytest.raises(OSError) as raised:
            casefold.fold_file(io.BytesIO(b"A"), tmp_path / "socket")
    finally:
        server.close()
    assert raised.value.errno == errno.ENXIO and raised.value.filename == str(tmp_path / "socket")
