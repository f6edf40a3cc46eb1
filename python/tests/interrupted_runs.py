"""casefold.dask.fold interrupted as a terminal's Ctrl-C interrupts it: SIGINT
to the whole process group, this process and, on a cluster, the workers it
started. Run as

    python3 interrupted_runs.py SCHEDULER TIMES SOURCE DST

in a session of its own, and prints, as JSON, how fold() ended, how many
seconds it took to end after the first SIGINT, and what stood in DST a
moment after.

SCHEDULER  threads  dask's threaded scheduler, no Client
           cluster  a LocalCluster of two worker processes, on the loopback
TIMES      1: one SIGINT once 100 parts stand in DST; more: then one
           every 2 ms while fold() runs, TIMES at most, as a user who keeps
           pressing Ctrl-C while it cleans up
"""
import json
import os
import signal
import sys
import threading
import time

import casefold.dask

WAIT = 100  # seconds any one step may take here


def inside_fold(frame):
    while frame is not None:
        if frame.f_code is casefold.dask.fold.__code__:
            return True
        frame = frame.f_back
    return False


def terminal_interrupt(signum, frame):
    # A Ctrl-C that comes after fold() has ended is not one this run is about.
    if inside_fold(frame):
        raise KeyboardInterrupt


def main(scheduler, times, source, dst):
    times = int(times)
    client = cluster = None
    if scheduler == "cluster":
        import distributed  # pylint: disable=import-outside-toplevel
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                           dashboard_address="127.0.0.1:0", silence_logs=50)
        client = distributed.Client(cluster, timeout=WAIT)
        client.wait_for_workers(2, timeout=WAIT)
    signal.signal(signal.SIGINT, terminal_interrupt)
    first = []
    running = threading.Event()

    def interrupt():
        deadline = time.monotonic() + WAIT
        while not (os.path.isdir(dst) and sum(name.startswith("part-") for name in os.listdir(dst)) >= 100):
            if time.monotonic() > deadline or not running.is_set():
                return
            time.sleep(0.001)
        first.append(time.monotonic())
        for _ in range(times):
            if not running.is_set():
                return
            os.killpg(0, signal.SIGINT)
            time.sleep(0.002)

    running.set()
    sender = threading.Thread(target=interrupt, daemon=True)
    sender.start()
    outcome = {}
    try:
        outcome["parts"] = len(casefold.dask.fold(source, dst, 20_000))
    except BaseException as error:  # pylint: disable=broad-except
        outcome["error"] = f"{type(error).__name__}: {error}"
        outcome["notes"] = getattr(error, "__notes__", [])
    running.clear()
    outcome["seconds"] = time.monotonic() - first[0] if first else None
    sender.join(WAIT)
    time.sleep(0.5)  # anything a task still wrote would stand by now
    outcome["left"] = sorted(os.listdir(dst)) if os.path.isdir(dst) else []
    print(json.dumps(outcome), flush=True)
    # The workers took the Ctrl-C too: what is left of the cluster is not waited for.
    os._exit(0)  # pylint: disable=protected-access


if __name__ == "__main__":
    main(*sys.argv[1:])
