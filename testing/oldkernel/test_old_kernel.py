#!/usr/bin/env python3
"""The old-kernel wrapper: which calls it takes away, that children and exec'd programs keep the
filter, that the C library's fallbacks carry a program through, and how it reports its own failures."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import built  # noqa: E402

OLD_KERNEL = built.path("old-kernel")
PROBE = built.path("syscall-probe")
NEW_CALLS = ["statx", "rseq", "pidfd_open", "clone3", "close_range"]


def probe(*prefix):
    out = subprocess.run([*prefix, PROBE], capture_output=True, text=True, timeout=60, check=True).stdout
    return dict(line.split() for line in out.splitlines())


class OldKernel(unittest.TestCase):
    def test_calls_newer_than_4_9_answer_enosys_and_older_ones_reach_the_kernel(self):
        plain = probe()
        for name, errno in plain.items():
            self.assertNotEqual(errno, "ENOSYS", f"{name} is missing on this kernel: the probe cannot tell")
        wrapped = probe(OLD_KERNEL)
        self.assertEqual(wrapped["pkey_free"], plain["pkey_free"])
        for name in NEW_CALLS:
            self.assertEqual(wrapped[name], "ENOSYS", name)

    def test_children_and_exec_keep_the_filter(self):
        # The shell forks and each child executes the probe anew.
        out = subprocess.run([OLD_KERNEL, "/bin/sh", "-c", f"{PROBE}; ({PROBE})"], capture_output=True,
                             text=True, timeout=60, check=True).stdout.splitlines()
        self.assertEqual(len(out), 12)
        for line in out:
            name, errno = line.split()
            self.assertEqual(errno == "ENOSYS", name in NEW_CALLS, line)

    def test_first_number_is_settable(self):
        wrapped = probe(OLD_KERNEL, "--first", "436")
        self.assertEqual(wrapped["close_range"], "ENOSYS")
        self.assertNotEqual(wrapped["clone3"], "ENOSYS")

    def test_the_c_library_falls_back(self):
        # Threads (clone3), file status (statx), child processes (close_range, pidfd) and rseq all
        # have older paths in the C library and in Python.
        script = ("import os, subprocess, threading\n"
                  "t = threading.Thread(target=lambda: None); t.start(); t.join()\n"
                  "os.stat('/'); os.lstat('/proc/self/exe')\n"
                  "print(subprocess.run(['/bin/echo', 'child'], capture_output=True, text=True,"
                  " close_fds=True).stdout.strip())\n")
        out = subprocess.run([OLD_KERNEL, sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.strip(), "child")

    def test_exit_status_and_own_failures(self):
        cases = [
            ([OLD_KERNEL, "/bin/sh", "-c", "exit 7"], 7, ""),
            ([OLD_KERNEL, "/nonexistent/program"], 127, "old-kernel: /nonexistent/program:"),
            ([OLD_KERNEL, "/dev/null"], 126, "old-kernel: /dev/null:"),
            ([OLD_KERNEL], 125, "usage:"),
            ([OLD_KERNEL, "--first", "x", "/bin/true"], 125, "usage:"),
        ]
        for argv, status, message in cases:
            with self.subTest(argv=argv[1:]):
                out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, status)
                self.assertIn(message, out.stderr)


if __name__ == "__main__":
    unittest.main()
