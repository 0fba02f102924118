#!/usr/bin/env python3
"""A scripted stand-in for yt-dlp.

The script is a JSON file named by VEL_FAKE_YTDLP_SCRIPT (passed through the service's environment).
Keys, all optional:
  log          a file to which one JSON line per run is appended: pid, argv, the bytecode variable,
               whether descriptor 3 is open, what descriptor 0 is
  stdout       text written to standard output;  stdout_bytes  that many "x" bytes instead
  stderr       text written to standard error;   stderr_bytes  that many "e" bytes instead
  grandchild   start a child that sleeps this many seconds with the pipes closed; its pid is logged
  sleep        seconds to sleep before exiting
  exit         exit code (default 0);  kill_self  end by SIGKILL instead
"""
import json
import os
import signal
import subprocess
import sys
import time


def main():
    path = os.environ.get("VEL_FAKE_YTDLP_SCRIPT")
    script = {}
    if path:
        with open(path) as f:
            script = json.load(f)
    record = {
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "argv": sys.argv[1:],
        "bytecode": os.environ.get("PYTHONDONTWRITEBYTECODE"),
        "fd3_open": os.path.exists("/proc/self/fd/3"),
        "stdin": os.readlink("/proc/self/fd/0") if os.path.exists("/proc/self/fd/0") else None,
    }
    if "grandchild" in script:
        child = subprocess.Popen(["sleep", str(script["grandchild"])], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        record["grandchild"] = child.pid
    if "log" in script:
        with open(script["log"], "a") as f:
            f.write(json.dumps(record) + "\n")
    out = sys.stdout.buffer
    err = sys.stderr.buffer
    if "stdout_bytes" in script:
        out.write(b"x" * script["stdout_bytes"])
    elif "stdout" in script:
        out.write(script["stdout"].encode("utf-8", "surrogateescape"))
    out.flush()
    if "stderr_bytes" in script:
        err.write(b"e" * script["stderr_bytes"])
    elif "stderr" in script:
        err.write(script["stderr"].encode("utf-8", "surrogateescape"))
    err.flush()
    if "sleep" in script:
        time.sleep(script["sleep"])
    if script.get("kill_self"):
        os.kill(os.getpid(), signal.SIGKILL)
    sys.exit(script.get("exit", 0))


if __name__ == "__main__":
    main()
