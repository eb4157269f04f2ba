"""Waiting for what happens in the background, and making things happen at once."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager

# Seconds after which any wait fails. Generous, for sanitised builds on busy machines: only failing tests spend it.
PATIENCE = 30


def eventually(check, timeout=PATIENCE):
    """Calls `check` until it gives something true, and returns that."""
    deadline = time.monotonic() + timeout
    pause = 0.005
    while not (result := check()):
        assert time.monotonic() < deadline, f"still {result!r} after {timeout} s"
        time.sleep(pause)
        pause = min(pause * 1.3, 0.1)
    return result


def background(call):
    """Starts `call` on a thread and returns its future."""
    executor = ThreadPoolExecutor(1)
    future = executor.submit(call)
    executor.shutdown(wait=False)
    return future


def concurrently(call, arguments):
    """Runs `call(argument)` for all arguments at the same moment, and returns the results in their order."""
    arguments = list(arguments)
    start = threading.Barrier(len(arguments))

    def run(argument):
        start.wait()
        return call(argument)

    with ThreadPoolExecutor(len(arguments)) as executor:
        return list(executor.map(run, arguments))


@contextmanager
def at_work(work, progressed):
    """Runs each of `work` on a thread of its own, passing it an event that is set when the block ends, and enters the
    block once `progressed()` has returned."""
    stop = threading.Event()
    workers = [background(lambda one=one: one(stop)) for one in work]
    try:
        progressed()
        yield
    finally:
        stop.set()
        for worker in workers:
            worker.result()
