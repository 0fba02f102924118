#!/usr/bin/env python3
"""Plays the worker's side of the bridge's two input channels.

Starts the bridge with one Unix socket pair per input on descriptors 3 (video) and 4 (audio),
serves each from a local file, logs every request, and can inject faults: a channel that breaks
after N data bytes, a reply with a wrong count, an unknown size (-1) and slow replies.

Used as a module by the black-box tests and the benchmark, and from the command line:

  channel_harness.py --video v.mp4 --audio a.m4a --output out.ts [--offset MS]
      [--video-fault FAULTS] [--audio-fault FAULTS] [--log FILE] -- BRIDGE [ARGS...]

FAULTS is a comma-separated list of break=N, wrong-count=K (the K-th read request, 1-based),
size-unknown, slow=MS. A JSON summary (exit status, CPU time, peak memory, per-input request
counts) goes to standard output.
"""

import argparse
import fcntl
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import List, Optional

MAX_READ = 65536


@dataclass
class Fault:
    break_after: Optional[int] = None   # close the channel once this many data bytes went out
    wrong_count_at: Optional[int] = None  # this read request (1-based) gets length+1 and no data
    size_unknown: bool = False          # size queries answer -1
    slow_ms: int = 0                    # delay before every reply

    @staticmethod
    def parse(text: str) -> "Fault":
        fault = Fault()
        for item in filter(None, (s.strip() for s in text.split(","))):
            key, _, value = item.partition("=")
            if key == "break":
                fault.break_after = int(value)
            elif key == "wrong-count":
                fault.wrong_count_at = int(value)
            elif key == "size-unknown":
                fault.size_unknown = True
            elif key == "slow":
                fault.slow_ms = int(value)
            else:
                raise ValueError("unknown fault: " + item)
        return fault


@dataclass
class ChannelLog:
    requests: List[tuple] = field(default_factory=list)  # (position, length) as received
    reads: int = 0
    size_queries: int = 0
    jumps: int = 0          # reads not at the end of the previous read (the first expected at 0)
    bytes_served: int = 0
    closed_by: str = ""     # "bridge", "break", "refused"

    def summary(self) -> dict:
        return {"requests": len(self.requests), "reads": self.reads,
                "size_queries": self.size_queries, "jumps": self.jumps,
                "bytes": self.bytes_served, "closed_by": self.closed_by}


def _recv_exact(sock: socket.socket, n: int) -> Optional[bytes]:
    data = bytearray()
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return bytes(data)


class ChannelServer(threading.Thread):
    """Serves one file over the worker's end of one input channel until either side closes it."""

    def __init__(self, sock: socket.socket, path: str, fault: Optional[Fault] = None):
        super().__init__(daemon=True)
        self.sock = sock
        self.path = path
        self.fault = fault or Fault()
        self.log = ChannelLog()

    def run(self):
        try:
            with open(self.path, "rb") as f:
                self._serve(f, os.fstat(f.fileno()).st_size)
        finally:
            self.sock.close()

    def _serve(self, f, size: int):
        expected = 0
        while True:
            request = _recv_exact(self.sock, 12)
            if request is None:
                self.log.closed_by = "bridge"
                return
            position, length = struct.unpack("<qI", request)
            self.log.requests.append((position, length))
            if self.fault.slow_ms:
                time.sleep(self.fault.slow_ms / 1000.0)
            if length == 0:
                self.log.size_queries += 1
                value = -1 if self.fault.size_unknown else size
                if not self._send(struct.pack("<q", value)):
                    return
                continue
            self.log.reads += 1
            if length > MAX_READ or position < 0:
                self.log.closed_by = "refused"
                return
            if position != expected:
                self.log.jumps += 1
            if self.fault.wrong_count_at == self.log.reads:
                if not self._send(struct.pack("<q", length + 1)):
                    return
                continue
            f.seek(position)
            data = f.read(length)
            expected = position + len(data)
            reply = struct.pack("<q", len(data)) + data
            if self.fault.break_after is not None:
                room = self.fault.break_after - self.log.bytes_served
                if room < len(data):
                    # The channel dies in the middle of this reply.
                    self._send(reply[:8 + max(room, 0)])
                    self.log.bytes_served += max(room, 0)
                    self.log.closed_by = "break"
                    return
            if not self._send(reply):
                return
            self.log.bytes_served += len(data)

    def _send(self, data: bytes) -> bool:
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            self.log.closed_by = "bridge"
            return False


@dataclass
class BridgeRun:
    status: int               # exit status, or -signal when killed by a signal
    cpu_seconds: float        # user + system time of the bridge alone
    peak_rss_kib: int
    video: ChannelLog
    audio: ChannelLog
    output: Optional[bytes] = None  # the stream when it was captured in memory

    def summary(self) -> dict:
        return {"status": self.status, "cpu_seconds": round(self.cpu_seconds, 4),
                "peak_rss_kib": self.peak_rss_kib, "video": self.video.summary(),
                "audio": self.audio.summary()}


def _child_setup(video_fd: int, audio_fd: int, ignore_sigpipe: bool):
    def setup():
        # Move both ends to high numbers first so that placing one cannot clobber the other.
        v = fcntl.fcntl(video_fd, fcntl.F_DUPFD, 10)
        a = fcntl.fcntl(audio_fd, fcntl.F_DUPFD, 10)
        os.dup2(v, 3)
        os.dup2(a, 4)
        if ignore_sigpipe:
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    return setup


def start_bridge(command: List[str], video: str, audio: str, video_fault=None, audio_fault=None,
                 stdout=None, ignore_sigpipe=False):
    """Starts the bridge and both channel servers; returns (process, video server, audio server).

    stdout is a file object or subprocess.PIPE. With ignore_sigpipe the bridge starts with SIGPIPE
    ignored, the way a careless parent could leave it.
    """
    v_parent, v_child = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    a_parent, a_child = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=stdout, pass_fds=(3, 4),
            preexec_fn=_child_setup(v_child.fileno(), a_child.fileno(), ignore_sigpipe),
            restore_signals=not ignore_sigpipe)
    finally:
        v_child.close()
        a_child.close()
    servers = (ChannelServer(v_parent, video, video_fault), ChannelServer(a_parent, audio, audio_fault))
    for server in servers:
        server.start()
    return process, servers[0], servers[1]


def wait_bridge(process, servers, timeout: float = 120.0):
    """Reaps the bridge with its resource usage; returns (status, cpu seconds, peak RSS KiB)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, wait_status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            process.kill()
            pid, wait_status, usage = os.wait4(process.pid, 0)
            break
        time.sleep(0.005)
    status = os.waitstatus_to_exitcode(wait_status)
    process.returncode = status
    for server in servers:
        server.join(timeout=10)
    return status, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def run_bridge(command: List[str], video: str, audio: str, output_path: Optional[str] = None,
               video_fault=None, audio_fault=None, timeout: float = 120.0) -> BridgeRun:
    """Runs the bridge to its end, writing the stream to output_path (or capturing it)."""
    out = open(output_path, "wb") if output_path else subprocess.PIPE
    try:
        process, vs, as_ = start_bridge(command, video, audio, video_fault, audio_fault, stdout=out)
    finally:
        if output_path:
            out.close()
    captured = None
    if process.stdout is not None:
        captured = process.stdout.read()
        process.stdout.close()
    status, cpu, rss = wait_bridge(process, (vs, as_), timeout)
    return BridgeRun(status, cpu, rss, vs.log, as_.log, captured)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--video", required=True)
    parser.add_argument("--audio", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--offset")
    parser.add_argument("--video-fault", default="")
    parser.add_argument("--audio-fault", default="")
    parser.add_argument("--log", help="write every request as JSON lines to this file")
    parser.add_argument("bridge", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = [a for a in args.bridge if a != "--"]
    if not command:
        parser.error("no bridge command")
    if args.offset is not None:
        command.append(args.offset)
    run = run_bridge(command, args.video, args.audio, args.output,
                     Fault.parse(args.video_fault), Fault.parse(args.audio_fault))
    if args.log:
        with open(args.log, "w") as f:
            for name, log in (("video", run.video), ("audio", run.audio)):
                for position, length in log.requests:
                    f.write(json.dumps({"input": name, "position": position, "length": length}) + "\n")
    print(json.dumps(run.summary()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
