"""Ending the programs a test started."""

import subprocess


def wait_or_kill(proc, timeout):
    """Gives `proc` (a Popen) `timeout` seconds to end by itself, then kills it; returns its exit
    status."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()
