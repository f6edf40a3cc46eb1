"""casefold.dask.fold without a Client, in threads of a process of its own
(the cluster tests' Client would otherwise be the current one), on local
filesystems that misbehave as stores do. Run as

    python3 threaded_runs.py MODE SOURCE DST

and prints, as JSON, how fold() ended and what stood in DST a moment after.

MODE  full       writes fail with ENOSPC once 3 MB have been written
      interrupt  SIGINT (Ctrl-C) once the first part stands in DST
      cached     listings are cached until invalidate_cache, as s3fs's are
      norename   a store without rename or transactions: a move copies, then
                 deletes, as fsspec's own mv does
      norename-full  the same store, full after 3 MB
      hung       the first part fails to be written, while opening any other
                 hangs for 3 s, past fold()'s wait for stopped tasks (made 1 s)
      url        SOURCE and DST as they are, URLs of any store fsspec has; what
                 stood is listed from the local folder at the end of DST
"""
import errno
import hashlib
import json
import os
import signal
import sys
import threading
import time

import fsspec
from fsspec.implementations.local import LocalFileSystem

import casefold.dask

FULL_AFTER = 3_000_000
running = threading.Event()  # set while fold() runs


class TestFileSystem(LocalFileSystem):
    """Local files under a protocol name of their own."""

    @classmethod
    def _strip_protocol(cls, path):
        path = str(path)
        if path.startswith(cls.protocol + "://"):
            path = path[len(cls.protocol) + 3:]
        return super()._strip_protocol(path)


class FullFileSystem(TestFileSystem):
    """Local files that take FULL_AFTER bytes in all, then fail as a full disk does."""

    protocol = "casefold-full"
    room = [FULL_AFTER]
    lock = threading.Lock()

    def _open(self, path, mode="rb", **kwargs):
        file = super()._open(path, mode, **kwargs)
        if "w" in mode:
            write = file.write

            def limited(data):
                with self.lock:
                    if self.room[0] < len(data):
                        raise OSError(errno.ENOSPC, "No space left on device", path)
                    self.room[0] -= len(data)
                return write(data)
            file.write = limited
        return file


class CachedFileSystem(TestFileSystem):
    """Local files whose listings are kept until invalidate_cache is called."""

    protocol = "casefold-cached"
    listings: dict = {}

    def ls(self, path, detail=False, **kwargs):
        key = (self._strip_protocol(path), detail)
        if key not in self.listings:
            self.listings[key] = super().ls(path, detail=detail, **kwargs)
        return self.listings[key]

    def invalidate_cache(self, path=None):
        self.listings.clear()


class NoRenameFileSystem(TestFileSystem):
    """Local files as a store without rename or transactions has them: a
    file stands under its name from its first byte, and a move is a copy and
    a delete."""

    protocol = "casefold-norename"

    def _open(self, path, mode="rb", **kwargs):
        kwargs["autocommit"] = True
        return super()._open(path, mode, **kwargs)

    def mv(self, path1, path2, **kwargs):  # pylint: disable=arguments-differ
        self.copy(path1, path2)
        self.rm(path1)


class HungFileSystem(TestFileSystem):
    """Local files whose first part fails half a second after it is opened,
    while opening any other part hangs for 3 s."""

    protocol = "casefold-hung"

    def _open(self, path, mode="rb", **kwargs):
        if "w" in mode and "part-" in path:
            time.sleep(0.5 if "part-00000-00000" in path else 3)
            if "part-00000-00000" in path:
                raise OSError(errno.EIO, "Input/output error", path)
        return super()._open(path, mode, **kwargs)


class FullNoRenameFileSystem(NoRenameFileSystem, FullFileSystem):
    protocol = "casefold-norename-full"


def main(mode, source, dst):
    for store in (FullFileSystem, CachedFileSystem, NoRenameFileSystem, FullNoRenameFileSystem, HungFileSystem):
        fsspec.register_implementation(store.protocol, store)
    url = {"full": f"casefold-full://{dst}", "cached": f"casefold-cached://{dst}",
           "norename": f"casefold-norename://{dst}", "hung": f"casefold-hung://{dst}", "norename-full": f"casefold-norename-full://{dst}"}.get(mode, dst)
    if mode == "hung":
        casefold.dask._STOP_WAIT = 1  # pylint: disable=protected-access
    if mode == "url":
        dst = dst.rsplit("://", 1)[-1]
    if mode == "cached":
        os.makedirs(dst, exist_ok=True)
        CachedFileSystem().ls(dst)  # a listing taken before the run, empty
    if mode == "interrupt":
        def interrupt():
            while not (os.path.isdir(dst) and any(name.startswith("part-") for name in os.listdir(dst))):
                time.sleep(0.001)
            if running.is_set():
                os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
    outcome = {}
    running.set()
    try:
        outcome["parts"] = casefold.dask.fold(source, url, 20_000)
        if url.startswith("memory://"):
            # Only this process sees its memory://: the parts' length and
            # SHA-256, concatenated.
            joined = b"".join(fsspec.open(part, "rb").open().read() for part in outcome["parts"])
            outcome["joined"] = [len(joined), hashlib.sha256(joined).hexdigest()]
    except (Exception, KeyboardInterrupt) as error:  # pylint: disable=broad-except
        outcome["error"] = f"{type(error).__name__}: {error}"
        outcome["errno"] = getattr(error, "errno", None)
        outcome["notes"] = getattr(error, "__notes__", [])
    finally:
        running.clear()
    time.sleep(0.5)  # anything a task still wrote would stand by now
    outcome["left"] = sorted(os.listdir(dst)) if os.path.isdir(dst) else []
    print(json.dumps(outcome))


if __name__ == "__main__":
    main(*sys.argv[1:])
