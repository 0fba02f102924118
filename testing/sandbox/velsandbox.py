"""The stand-in internet for black-box tests.

A test that needs the network runs inside a private network, mount and PID namespace (see `run`):
only the loopback interface exists, it also carries public-looking addresses, a hosts file maps the
real service host names (and test names) to them, and a tmpfs stands in for the SD card. Inside, the
test starts fake HTTPS origins (`Origins`) with a certificate from a CA made at test time (`TestCA`),
scripts their routes and reads their request log. Nothing here can send a packet off the machine:
the namespace has no interface but lo, and `setup_namespace` refuses to go on when it sees another.

Typical use at the top of a test driver:

    import velsandbox
    velsandbox.reexec_inside(__file__)        # re-runs this script inside a fresh sandbox
    ca = velsandbox.TestCA(workdir)
    origins = velsandbox.Origins(ca)
    origins.route("cdn.vel.test", "/clip.mp4", velsandbox.serve_bytes(data, "video/mp4"))

Only the Python standard library and the openssl and ip programs are used.
"""

import http.server
import os
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

# Addresses lo carries inside the sandbox. 203.0.113.0/24 and 2001:db8::/32 are documentation
# ranges: they count as public for the programs under test and are never routed anywhere.
PUBLIC_V4 = "203.0.113.10"
PUBLIC_V6 = "2001:db8::10"
PRIVATE_V4 = "192.168.1.5"
PUBLIC = (PUBLIC_V4, PUBLIC_V6)

# Real host names that our builds use, mapped to the public-looking addresses.
REAL_HOSTS = [
    # the video site, its music site and its short-link hosts
    "youtube.com", "www.youtube.com", "m.youtube.com", "music.youtube.com",
    "youtu.be", "www.youtu.be",
    # SoundCloud pages, API and media
    "soundcloud.com", "www.soundcloud.com", "m.soundcloud.com", "on.soundcloud.com",
    "api-v2.soundcloud.com", "api.soundcloud.com", "api-widget.soundcloud.com",
    "sndcdn.com", "cf-hls-media.sndcdn.com", "cf-hls-opus-media.sndcdn.com", "cf-media.sndcdn.com",
    "i1.sndcdn.com", "a1.sndcdn.com", "playback.media-streaming.soundcloud.cloud",
    # synced lyrics
    "lrclib.net",
]

# Names for tests. "*.vel.test" names resolve to the public addresses unless listed here otherwise.
TEST_PUBLIC_NAMES = [
    "vel.test", "cdn.vel.test", "media.vel.test", "page.vel.test", "hop.vel.test", "slow.vel.test",
    "other.vel.test", "untrusted.vel.test",
]
TEST_PRIVATE_NAMES = {
    "private.vel.test": [PRIVATE_V4],
    "mixed.vel.test": [PRIVATE_V4, PUBLIC_V4],
    "loopback.vel.test": ["127.0.0.1", "::1"],
}
# Names whose certificate comes from a CA that nobody trusts.
UNTRUSTED_NAMES = ["untrusted.vel.test"]

ENV_INSIDE = "VEL_SANDBOX"
HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run")


def inside():
    """True inside a sandbox made by `run`."""
    return os.environ.get(ENV_INSIDE) == "1"


def default_hosts():
    """Host name -> list of addresses, as the sandbox's hosts file writes them."""
    hosts = {}
    for name in REAL_HOSTS + TEST_PUBLIC_NAMES:
        hosts[name] = list(PUBLIC)
    hosts.update({k: list(v) for k, v in TEST_PRIVATE_NAMES.items()})
    return hosts


def hosts_file_text(hosts):
    lines = ["127.0.0.1 localhost", "::1 localhost"]
    for name, addrs in hosts.items():
        for addr in addrs:
            lines.append("%s %s" % (addr, name))
    return "\n".join(lines) + "\n"


def interfaces():
    """Names of the network interfaces of this process's network namespace."""
    names = []
    with open("/proc/self/net/dev") as f:
        for line in f.readlines()[2:]:
            names.append(line.split(":", 1)[0].strip())
    return names


def _sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def setup_namespace(hosts, state_dir):
    """Prepares a fresh namespace: lo with its addresses, hosts file, resolver, SD card."""
    others = [n for n in interfaces() if n != "lo"]
    if others:
        raise SystemExit("sandbox: refusing to run: network interfaces other than lo: %s" % others)
    _sh("ip", "link", "set", "lo", "up")
    _sh("ip", "addr", "add", PUBLIC_V4 + "/32", "dev", "lo")
    _sh("ip", "addr", "add", PUBLIC_V6 + "/128", "dev", "lo", "nodad")
    _sh("ip", "addr", "add", PRIVATE_V4 + "/32", "dev", "lo")
    os.makedirs(state_dir, exist_ok=True)
    hosts_path = os.path.join(state_dir, "hosts")
    with open(hosts_path, "w") as f:
        f.write(hosts_file_text(hosts))
    _sh("mount", "--bind", hosts_path, "/etc/hosts")
    # Names missing from the hosts file go to a resolver on lo that does not exist: they fail fast.
    resolv_path = os.path.join(state_dir, "resolv.conf")
    with open(resolv_path, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    if os.path.exists("/etc/resolv.conf"):
        _sh("mount", "--bind", resolv_path, "/etc/resolv.conf")
    _sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/mnt")
    os.mkdir("/mnt/SDCARD")


def _init_loop(argv):
    """PID 1 of the sandbox: runs the command, reaps every orphan, exits with the command's status."""
    child = os.fork()
    if child == 0:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        try:
            os.execvp(argv[0], argv)
        except OSError as e:
            sys.stderr.write("sandbox: cannot run %s: %s\n" % (argv[0], e))
            os._exit(127)

    def forward(sig, _frame):
        try:
            os.kill(child, sig)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            return 1
        except InterruptedError:
            continue
        if pid == child:
            return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def runner_argv(argv, extra_hosts=None):
    """The command line that runs `argv` inside a fresh sandbox."""
    out = [sys.executable, RUNNER]
    for name, addrs in (extra_hosts or {}).items():
        out += ["--host", "%s=%s" % (name, ",".join(addrs))]
    return out + ["--"] + list(argv)


def reexec_inside(script, extra_hosts=None):
    """Re-runs the calling script inside a sandbox unless it already runs in one. Exits 77 (skip)
    when not root, since namespaces need it."""
    if inside():
        return
    if os.geteuid() != 0:
        sys.stderr.write("sandbox: needs root (unshare); skipping\n")
        sys.exit(77)
    argv = runner_argv([sys.executable, os.path.abspath(script)] + sys.argv[1:], extra_hosts)
    os.execv(argv[0], argv)


def main(args):
    """Entry point of the `run` program (see README.md)."""
    hosts = default_hosts()
    inner = False
    state_dir = None
    while args and args[0] != "--":
        a = args.pop(0)
        if a == "--host" and args:
            name, _, addrs = args.pop(0).partition("=")
            hosts[name.strip().lower()] = [x for x in addrs.split(",") if x]
        elif a == "--inside":
            inner = True
        elif a == "--state" and args:
            state_dir = args.pop(0)
        else:
            sys.stderr.write("usage: run [--host NAME=ADDR[,ADDR]]... -- COMMAND [ARG]...\n")
            return 2
    if args and args[0] == "--":
        args.pop(0)
    if not args:
        sys.stderr.write("usage: run [--host NAME=ADDR[,ADDR]]... -- COMMAND [ARG]...\n")
        return 2
    if not inner:
        if os.geteuid() != 0:
            sys.stderr.write("sandbox: needs root (unshare)\n")
            return 77
        import tempfile
        state = tempfile.mkdtemp(prefix="vel-sandbox-")
        try:
            argv = ["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                    sys.executable, os.path.abspath(__file__), "--inside", "--state", state]
            for name, addrs in hosts.items():
                argv += ["--host", "%s=%s" % (name, ",".join(addrs))]
            return subprocess.call(argv + ["--"] + args)
        finally:
            subprocess.call(["rm", "-rf", state])
    setup_namespace(hosts, state_dir or "/tmp")
    os.environ[ENV_INSIDE] = "1"
    return _init_loop(args)


# ---------------------------------------------------------------------------------------------------
# Test certificates


class TestCA:
    """A CA made for one test run, a server certificate from it for every sandbox name, and a second
    ("rogue") CA that nobody trusts, which signs the certificate of the untrusted names."""

    def __init__(self, directory, names=None, untrusted=None):
        self.dir = os.path.join(directory, "ca")
        os.makedirs(self.dir, exist_ok=True)
        names = list(names or (REAL_HOSTS + TEST_PUBLIC_NAMES + list(TEST_PRIVATE_NAMES)))
        self.untrusted = list(untrusted if untrusted is not None else UNTRUSTED_NAMES)
        self.ca_pem, ca_key = self._make_ca("vel sandbox test CA")
        rogue_pem, rogue_key = self._make_ca("vel sandbox rogue CA", prefix="rogue")
        self.cert_pem, self.key_pem = self._make_leaf(
            "server", [n for n in names if n not in self.untrusted], self.ca_pem, ca_key,
            ips=[PUBLIC_V4, PUBLIC_V6, PRIVATE_V4])
        self.rogue_cert_pem, self.rogue_key_pem = self._make_leaf(
            "rogue-server", self.untrusted, rogue_pem, rogue_key)

    def _openssl(self, *args):
        subprocess.run(("openssl",) + args, check=True, cwd=self.dir,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def _make_ca(self, cn, prefix="ca"):
        key, pem = os.path.join(self.dir, prefix + ".key"), os.path.join(self.dir, prefix + ".pem")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", key, "-out", pem, "-days", "3", "-subj", "/CN=" + cn,
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return pem, key

    def _make_leaf(self, prefix, names, ca_pem, ca_key, ips=()):
        key = os.path.join(self.dir, prefix + ".key")
        csr = os.path.join(self.dir, prefix + ".csr")
        pem = os.path.join(self.dir, prefix + ".pem")
        ext = os.path.join(self.dir, prefix + ".ext")
        san = ["DNS:" + n for n in names] + ["IP:" + ip for ip in ips]
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % ",".join(san))
        self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", key, "-out", csr, "-subj", "/CN=" + (names[0] if names else prefix))
        self._openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
                      "-days", "2", "-extfile", ext, "-out", pem)
        return pem, key

    def server_context(self):
        """A TLS server context that presents the rogue certificate to the untrusted names (SNI)."""
        main = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        main.load_cert_chain(self.cert_pem, self.key_pem)
        rogue = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        rogue.load_cert_chain(self.rogue_cert_pem, self.rogue_key_pem)
        untrusted = set(self.untrusted)

        def pick(sslsock, server_name, _ctx):
            if server_name and server_name.lower() in untrusted:
                sslsock.context = rogue
        main.sni_callback = pick
        return main

    def install_system_bundle(self):
        """Inside the sandbox only: bind-mounts a copy of the system CA bundle with the test CA
        added, for outside programs that trust only the system roots."""
        if not inside():
            raise RuntimeError("install_system_bundle outside the sandbox")
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        copy = os.path.join(self.dir, "system-bundle.crt")
        with open(copy, "wb") as out:
            if os.path.exists(bundle):
                with open(bundle, "rb") as f:
                    out.write(f.read())
            with open(self.ca_pem, "rb") as f:
                out.write(b"\n" + f.read())
        os.makedirs(os.path.dirname(bundle), exist_ok=True)
        if not os.path.exists(bundle):
            open(bundle, "w").close()
        _sh("mount", "--bind", copy, bundle)
        return bundle


# ---------------------------------------------------------------------------------------------------
# Fake HTTPS origins


class Request:
    """One request as a route handler sees it."""

    def __init__(self, handler, conn_id):
        self.handler = handler            # the BaseHTTPRequestHandler, for raw writes
        self.conn_id = conn_id
        self.method = handler.command
        self.target = handler.path
        parsed = urllib.parse.urlsplit(handler.path)
        self.path = parsed.path
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.headers = handler.headers    # case-insensitive lookup
        self.host = (handler.headers.get("Host") or "").lower()
        if self.host.startswith("["):
            self.host = self.host[:self.host.find("]") + 1]
        else:
            self.host = self.host.split(":")[0]
        length = int(handler.headers.get("Content-Length") or 0)
        self.body = handler.rfile.read(length) if length > 0 else b""

    def header(self, name, default=None):
        return self.headers.get(name, default)


class Response:
    """A reply: status, headers (list of pairs) and body bytes."""

    def __init__(self, status=200, headers=None, body=b""):
        self.status = status
        self.headers = list(headers or [])
        self.body = body if isinstance(body, bytes) else body.encode()


def alive(pid):
    """True while `pid` runs; a zombie or a process that is gone counts as not alive."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def gone_within(pid, seconds):
    """True when `pid` has died (or is a zombie) within `seconds`: a SIGKILL is delivered a moment
    after kill() returns."""
    deadline = time.monotonic() + seconds
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def reply(status=200, body=b"", content_type="text/plain", headers=None):
    """A route handler that always gives the same reply."""
    def handle(req):
        return Response(status, [("Content-Type", content_type)] + list(headers or []), body)
    return handle


def redirect(location, status=302):
    return reply(status, b"", "text/plain", [("Location", location)])


def parse_range(value, size):
    """(start, end) of a single "bytes=a-b" range within size bytes, or None."""
    if not value or not value.startswith("bytes="):
        return None
    spec = value[len("bytes="):].split(",")[0].strip()
    a, _, b = spec.partition("-")
    try:
        if a == "":
            n = int(b)
            return (max(0, size - n), size - 1) if n > 0 else None
        start = int(a)
        end = int(b) if b else size - 1
    except ValueError:
        return None
    if start >= size or end < start:
        return None
    return start, min(end, size - 1)


def serve_bytes(data, content_type="video/mp4", honour_range=True, range_offset=0):
    """A file-like route: 206 with Content-Range for a byte range (when honour_range), else 200 with
    the whole body. range_offset shifts the answered range, to script a server that answers the
    wrong bytes."""
    def handle(req):
        rng = parse_range(req.header("Range"), len(data)) if honour_range else None
        if rng is None:
            return Response(200, [("Content-Type", content_type), ("Accept-Ranges", "bytes")], data)
        start, end = rng
        start, end = min(start + range_offset, len(data) - 1), min(end + range_offset, len(data) - 1)
        return Response(206, [("Content-Type", content_type), ("Accept-Ranges", "bytes"),
                              ("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))],
                        data[start:end + 1])
    return handle


def stall(first_bytes=b"", content_type="video/mp4", status=200, headers_first=False):
    """A route that never finishes: with headers_first it sends the status line, the headers and
    first_bytes, then holds the connection; otherwise it sends nothing at all. It returns when the
    client closes the connection (the origin logs "closed")."""
    def handle(req):
        h = req.handler
        if headers_first:
            h.send_response(status)
            h.send_header("Content-Type", content_type)
            h.send_header("Content-Length", str(len(first_bytes) + 100_000_000))
            h.end_headers()
            h.wfile.write(first_bytes)
            h.wfile.flush()
        wait_closed(h.connection)
        h.close_connection = True
        return None
    return handle


def wait_closed(sock, limit=120.0):
    """Blocks until the peer closes `sock` (or `limit` seconds pass)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            r, _, _ = select.select([sock], [], [], 0.05)
            if not r:
                continue
            if isinstance(sock, ssl.SSLSocket) and sock.pending() == 0:
                data = sock.recv(1)
            else:
                data = sock.recv(1)
            if not data:
                return
        except (ssl.SSLWantReadError, BlockingIOError):
            continue
        except (OSError, ValueError):
            return


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vel-origin"

    def log_message(self, *args):
        pass

    def _dispatch(self):
        origins = self.server.origins
        req = Request(self, self.conn_id)
        origins._log("request", conn=self.conn_id, method=req.method, host=req.host, path=req.path,
                     target=req.target, headers=dict(self.headers.items()), body=req.body)
        handler = origins._find(req.host, req.path)
        if handler is None:
            resp = Response(404, [("Content-Type", "text/plain")], b"no route\n")
        else:
            try:
                resp = handler(req)
            except Exception as e:  # a broken script must show in the test output
                sys.stderr.write("origin route %s%s failed: %r\n" % (req.host, req.path, e))
                resp = Response(500, [("Content-Type", "text/plain")], b"route failed\n")
        if resp is None:
            return
        if isinstance(resp, tuple):
            resp = Response(*resp)
        self.send_response(resp.status)
        names = {k.lower() for k, _ in resp.headers}
        for k, v in resp.headers:
            self.send_header(k, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(resp.body)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(resp.body)
            except OSError:
                self.close_connection = True

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = _dispatch


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, origins, family):
        self.address_family = family
        self.origins = origins
        super().__init__(address, _Handler, bind_and_activate=True)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow or failing client never
        # holds up the accept loop.
        origins = self.origins
        conn_id = origins._next_conn()
        local = request.getsockname()[0]
        origins._log("connection", conn=conn_id, local=local, peer=client_address[0])
        request.settimeout(30)
        try:
            tls = origins.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as e:
            origins._log("tls_error", conn=conn_id, error=str(e))
            origins._log("closed", conn=conn_id)
            return
        sni = getattr(tls, "server_hostname", None)
        try:
            handler_cls = type("H", (_Handler,), {"conn_id": conn_id})
            handler_cls(tls, client_address, self)
        except OSError:
            pass
        finally:
            origins._log("closed", conn=conn_id, sni=sni)
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


class Origins:
    """Fake HTTPS origins on port `port` of every sandbox address (public v4, v6 and the private
    address, so a test can show that nothing connected there). Routes are chosen by the Host header
    and the path without query; host "*" matches every host."""

    def __init__(self, ca, port=443, addresses=(PUBLIC_V4, PUBLIC_V6, PRIVATE_V4)):
        self.ca = ca
        self.port = port
        self.context = ca.server_context()
        self._mu = threading.Lock()
        self._cv = threading.Condition(self._mu)
        self._routes = {}
        self._prefixes = []  # (host, prefix, handler), longest prefix first
        self._events = []   # guarded by _mu
        self._conns = 0     # guarded by _mu
        self._servers = []
        for addr in addresses:
            family = socket.AF_INET6 if ":" in addr else socket.AF_INET
            srv = _Server((addr, port), self, family)
            t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
            t.start()
            self._servers.append(srv)

    def route(self, host, path, handler):
        with self._mu:
            self._routes[(host.lower(), path)] = handler

    def route_prefix(self, host, prefix, handler):
        """Routes every path that begins with `prefix` (exact routes win)."""
        with self._mu:
            self._prefixes.append((host.lower(), prefix, handler))
            self._prefixes.sort(key=lambda r: -len(r[1]))

    def _find(self, host, path):
        with self._mu:
            found = self._routes.get((host, path)) or self._routes.get(("*", path))
            if found:
                return found
            for h, prefix, handler in self._prefixes:
                if h in (host, "*") and path.startswith(prefix):
                    return handler
            return None

    def _next_conn(self):
        with self._mu:
            self._conns += 1
            return self._conns

    def _log(self, kind, **fields):
        fields["kind"] = kind
        fields["time"] = time.monotonic()
        with self._cv:
            self._events.append(fields)
            self._cv.notify_all()

    def events(self, kind=None, **match):
        """Logged events (dicts with "kind", "time", "conn", ...) in order."""
        with self._mu:
            out = list(self._events)
        return [e for e in out if (kind is None or e["kind"] == kind)
                and all(e.get(k) == v for k, v in match.items())]

    def requests(self, **match):
        return self.events("request", **match)

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(events) is true; returns its last value."""
        end = time.monotonic() + timeout
        with self._cv:
            while True:
                value = predicate(list(self._events))
                left = end - time.monotonic()
                if value or left <= 0:
                    return value
                self._cv.wait(left)

    def close(self):
        for srv in self._servers:
            srv.shutdown()
            srv.server_close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
