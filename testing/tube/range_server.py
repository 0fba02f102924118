#!/usr/bin/env python3
"""Loopback HTTP/1.1 file server with byte ranges, a request log and scripted faults.

Written by hand (standard library only) because the tests check exact Range/Content-Range answers
and need faults a packaged server does not have.

Usage: range_server.py ROOT LOG_FILE [FAULTS_FILE]
Prints the port on the first line of stdout. Every request is appended to LOG_FILE as one JSON
object: {"t", "method", "path", "range", "status", "user_agent", "x_test"}. FAULTS_FILE (re-read on every request, may be
missing) is a JSON object:
  "refuse": [paths]            answer 503 to every request of these paths
  "fail": {path: n}            answer 503 to the first n requests of the path
  "fail_after": {path: n}      answer 503 to every request of the path after the first n
  "cut": {path: bytes}         send at most this many body bytes of each reply, then close
  "no_range": [paths]          ignore Range and answer 200 with the whole file
  "delay": {path: seconds}     start every reply of the path this many seconds late
"""
import http.server
import json
import os
import re
import sys
import threading
import time

ROOT, LOG = sys.argv[1], sys.argv[2]
FAULTS = sys.argv[3] if len(sys.argv) > 3 else None
lock = threading.Lock()
counts = {}


def faults():
    if not FAULTS:
        return {}
    try:
        with open(FAULTS) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, status):
        entry = {"t": time.time(), "method": self.command, "path": self.path,
                 "range": self.headers.get("Range"), "status": status,
                 "user_agent": self.headers.get("User-Agent"), "x_test": self.headers.get("X-Test")}
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def plain(self, status, text=b""):
        self.record(status)
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        f = faults()
        path = self.path.split("?")[0]
        with lock:
            counts[path] = counts.get(path, 0) + 1
            n = counts[path]
        after = f.get("fail_after", {}).get(path)
        if path in f.get("refuse", []) or n <= f.get("fail", {}).get(path, 0) or (after is not None and n > after):
            return self.plain(503, b"unavailable")
        delay = f.get("delay", {}).get(path)
        if delay:
            time.sleep(delay)  # a slow server: the reply starts this many seconds late
        full = os.path.join(ROOT, path.lstrip("/"))
        if ".." in path or not os.path.isfile(full):
            return self.plain(404, b"not found")
        size = os.path.getsize(full)
        start, end = 0, size - 1
        status = 200
        rng = self.headers.get("Range")
        if rng and path not in f.get("no_range", []):
            m = re.fullmatch(r"bytes=(\d*)-(\d*)", rng.strip())
            if not m or (m.group(1) == "" and m.group(2) == ""):
                return self.plain(416)
            if m.group(1) == "":
                start = max(0, size - int(m.group(2)))
            else:
                start = int(m.group(1))
                if m.group(2) != "":
                    end = min(int(m.group(2)), size - 1)
            if start >= size or start > end:
                self.record(416)
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        length = end - start + 1
        self.record(status)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(length))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = f.get("cut", {}).get(path)
        limit = length if cut is None else min(length, cut)
        try:
            with open(full, "rb") as src:
                src.seek(start)
                left = limit
                while left > 0:
                    chunk = src.read(min(65536, left))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    left -= len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            return
        if limit < length:
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
