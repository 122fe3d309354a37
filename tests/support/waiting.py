"""Waiting in the end-to-end scripts: for what a test reads, with a deadline
generous enough for a loaded machine, never for a fixed time."""

import time


def wait_for(predicate, timeout, what="condition", every=0.05):
    """The first true value of `predicate`, asked every `every` seconds;
    fails the test once `timeout` seconds have passed without one."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(every)
