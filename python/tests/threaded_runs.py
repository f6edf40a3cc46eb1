"""casefold.dask.fold on dask's threaded scheduler, in a process of its own
(the cluster tests' Client would otherwise be the current one), on local
filesystems that misbehave as stores do. Run as

    python3 threaded_runs.py MODE SOURCE DST

and prints, as JSON, how fold() ended and what stood in DST a moment after.

MODE  full       writes fail with ENOSPC once 3 MB have been written
      interrupt  SIGINT (Ctrl-C) once the first part stands in DST
      cached     listings are cached until invalidate_cache, as s3fs's are
"""
import errno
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


def main(mode, source, dst):
    fsspec.register_implementation(FullFileSystem.protocol, FullFileSystem)
    fsspec.register_implementation(CachedFileSystem.protocol, CachedFileSystem)
    url = {"full": f"casefold-full://{dst}", "cached": f"casefold-cached://{dst}"}.get(mode, dst)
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
    except (Exception, KeyboardInterrupt) as error:  # pylint: disable=broad-except
        outcome["error"] = f"{type(error).__name__}: {error}"
        outcome["errno"] = getattr(error, "errno", None)
    finally:
        running.clear()
    time.sleep(0.5)  # anything a task still wrote would stand by now
    outcome["left"] = sorted(os.listdir(dst)) if os.path.isdir(dst) else []
    print(json.dumps(outcome))


if __name__ == "__main__":
    main(*sys.argv[1:])
