#!/usr/bin/env python3
"""A loopback HTTP(S) server with scripted answers, for the client's tests.

Usage:
  https_server.py [--tls none|trusted|wrongname|untrusted] [--certs DIR] [--stall] [--proxy]
                  [--bind ADDR] [--port-file PATH] [--lifetime SECONDS] [--quiet]
                  [--root ROUTE] [--log PATH] [--nodelay]
  https_server.py make-certs DIR

The chosen port goes to the first line of stdout (not with --quiet) and to --port-file, written
whole at once.
When --port-file is given, removing that file stops the server: a test under wine cannot
signal a process on this side. --lifetime bounds every run whatever happens.

TLS certificates come from DIR (made there on first use, with the openssl command):
  ca.pem                 the test CA that the tests trust (SSL_CERT_FILE)
  trusted  localhost.pem localhost, 127.0.0.1 and ::1, from the test CA
  wrongname other.pem    other.example only, from the test CA
  untrusted rogue.pem    localhost, from a CA nobody trusts

Answers by path:
  /status/CODE           CODE with its standard reason phrase, body "status CODE\\n"
  /noreason/CODE         CODE with an empty reason phrase
  /redirect/N/CODE       N redirects (302) in a row, then CODE
  /loop                  redirects to itself forever
  /to/CODE?location=URL  answers CODE with that Location (URL percent-encoded), body empty
  /hang                  reads the request and never answers
  /close                 reads the request and closes without answering
  /bytes/N               N bytes of body with Content-Length
  /truncated/N           announces N bytes, sends half, closes
  /endless               a body without end (until the client goes, at most 120 s)
  /drip/N/MS             N bytes, one every MS milliseconds
  /hugeheaders/KB        KB kilobytes of headers
  /broken                a status line that is not HTTP
  /broken-code           "HTTP/1.1 2x0 OK"
  /echo                  the request back: "METHOD TARGET", the headers as received, a blank
                         line, then the body
  /answer/CODE[/...]     reads the request body, then answers CODE with the body and reason
                         phrase the query gives: ?body=TEXT&reason=TEXT&delay=MS (TEXT
                         percent-encoded, "+" is a space; without reason, the standard phrase;
                         delay waits before answering). Anything after CODE is ignored, so an
                         endpoint path can follow.
--root ROUTE answers "/" as if ROUTE had been asked (a check that always asks for "/" can
meet any answer above); other paths are unchanged.
--nodelay sends each write at once (TCP_NODELAY); without it a small answer written right after
the TLS 1.3 session tickets waits for the client's delayed ACK, some 40 ms, which would swamp a
timing of the client.
--log PATH appends one JSON line per request as soon as its head (and, for requests with a
Content-Length, its body) has arrived: {"method", "path", "requestline", "headers": [[name,
value], ...], "body_hex"}. A request line that does not parse is logged too, with method null,
and so is a CONNECT in --proxy mode.
--stall accepts connections and never reads or writes (a TLS handshake that stalls).
--proxy serves CONNECT to loopback targets only, and GET /count says how many it tunnelled.
"""

import http.server
import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

LIFETIME_DEFAULT = 600


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def _make_ca(cwd, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "30",
             "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)


def _make_leaf(cwd, name, ca, san):
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name, cwd=cwd)
    with open(os.path.join(cwd, name + ".ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % san)
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-CAcreateserial", "-out", name + ".pem", "-days", "30", "-extfile", name + ".ext",
             cwd=cwd)


def make_certs(directory):
    """Makes the certificates once; concurrent servers wait for the first one's work."""
    os.makedirs(directory, exist_ok=True)
    ready = os.path.join(directory, "ready")
    lock = os.path.join(directory, "lock")
    deadline = time.monotonic() + 60
    while not os.path.exists(ready):
        try:
            os.mkdir(lock)
        except FileExistsError:
            if time.monotonic() > deadline:
                raise RuntimeError("certificates in %s never became ready" % directory)
            time.sleep(0.05)
            continue
        if os.path.exists(ready):
            # Another server finished between the look and the lock: its certificates stand.
            os.rmdir(lock)
            break
        work = tempfile.mkdtemp(dir=directory)
        _make_ca(work, "ca", "/CN=VEK Test CA")
        _make_ca(work, "rogue-ca", "/CN=VEK Rogue CA")
        _make_leaf(work, "localhost", "ca", "DNS:localhost,IP:127.0.0.1,IP:::1")
        _make_leaf(work, "other", "ca", "DNS:other.example")
        _make_leaf(work, "rogue", "rogue-ca", "DNS:localhost,IP:127.0.0.1,IP:::1")
        for f in os.listdir(work):
            os.replace(os.path.join(work, f), os.path.join(directory, f))
        shutil.rmtree(work, ignore_errors=True)
        open(ready, "w").close()
        os.rmdir(lock)
    return directory


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vek-test-server"
    sys_version = ""

    def log_message(self, *args):
        pass

    def _body(self, code, body, reason=None, headers=()):
        self.send_response(code, reason)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _read_request_body(self):
        early = getattr(self, "_logged_body", None)
        if early is not None:
            self._logged_body = None
            return early
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def parse_request(self):
        ok = super().parse_request()
        if self.server.log_path:
            self._log_request(ok)
        return ok

    def _log_request(self, ok):
        # The body is taken here, once the head has parsed (and any "100 Continue" has gone),
        # so that the log line is complete before any answer is sent.
        body = b""
        self._logged_body = None
        if ok and self.headers.get("Content-Length"):
            body = self._logged_body = self._read_request_body()
        record = {
            "method": self.command if ok else None,
            "path": self.path if ok else None,
            "requestline": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()] if ok else [],
            "body_hex": body.hex(),
        }
        with self.server.lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(record) + "\n")

    def _wait_for_client_to_go(self, limit):
        end = time.monotonic() + limit
        sock = self.connection
        while time.monotonic() < end:
            readable, _, _ = select.select([sock], [], [], 0.2)
            if readable:
                try:
                    if not sock.recv(4096):
                        return
                except (OSError, ssl.SSLError):
                    return

    def do_POST(self):
        self.do_GET()

    def do_CONNECT(self):
        if not self.server.proxy:
            self._body(405, b"")
            return
        host, _, port = self.path.rpartition(":")
        if host.strip("[]") not in ("127.0.0.1", "localhost", "::1"):
            self._body(403, b"")
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
        except OSError:
            self._body(502, b"")
            return
        with self.server.lock:
            self.server.tunnels += 1
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        upstream.settimeout(None)
        client = self.connection
        end = time.monotonic() + 60
        try:
            while time.monotonic() < end:
                readable, _, _ = select.select([client, upstream], [], [], 0.5)
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()
            self.close_connection = True

    def do_GET(self):
        path = self.path
        if self.server.root and path.split("?")[0] == "/":
            path = self.server.root
        parts = [p for p in path.split("?")[0].split("/") if p]
        kind = parts[0] if parts else ""
        args = parts[1:]
        if self.server.proxy:
            if kind == "count":
                with self.server.lock:
                    self._body(200, str(self.server.tunnels).encode())
            else:
                self._body(404, b"")
            return
        if kind == "status":
            code = int(args[0])
            self._body(code, b"status %d\n" % code)
        elif kind == "noreason":
            code = int(args[0])
            self._body(code, b"status %d\n" % code, reason="")
        elif kind == "redirect":
            n, final = int(args[0]), int(args[1])
            if n > 0:
                self._body(302, b"", headers=[("Location", "/redirect/%d/%d" % (n - 1, final))])
            else:
                self._body(final, b"final %d\n" % final)
        elif kind == "loop":
            self._body(302, b"", headers=[("Location", "/loop")])
        elif kind == "to":
            self._read_request_body()
            query = urllib.parse.parse_qs(path.partition("?")[2], keep_blank_values=True)
            self._body(int(args[0]), b"", headers=[("Location", query["location"][0])])
        elif kind == "hang":
            self._wait_for_client_to_go(self.server.lifetime)
            self.close_connection = True
        elif kind == "close":
            self.close_connection = True
        elif kind == "bytes":
            n = int(args[0])
            self._body(200, bytes(ord("a") + i % 26 for i in range(n)))
        elif kind == "truncated":
            n = int(args[0])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"t" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
        elif kind == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"e" * 16384
            end = time.monotonic() + 120
            try:
                while time.monotonic() < end:
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        elif kind == "drip":
            n, ms = int(args[0]), int(args[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            try:
                for i in range(n):
                    time.sleep(ms / 1000.0)
                    self.wfile.write(bytes([ord("0") + i % 10]))
                    self.wfile.flush()
            except OSError:
                self.close_connection = True
        elif kind == "hugeheaders":
            kb = int(args[0])
            self.send_response(200)
            for i in range(kb):
                self.send_header("X-Filler-%d" % i, "f" * 1000)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "broken":
            self.wfile.write(b"garbage that is no status line\r\n\r\n")
            self.close_connection = True
        elif kind == "broken-code":
            self.wfile.write(b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n")
            self.close_connection = True
        elif kind == "echo":
            body = self._read_request_body()
            lines = ["%s %s" % (self.command, self.path)]
            lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
            self._body(200, ("\n".join(lines) + "\n\n").encode() + body)
        elif kind == "answer":
            self._read_request_body()
            query = urllib.parse.parse_qs(path.partition("?")[2], keep_blank_values=True)
            body = query.get("body", [""])[0].encode()
            reason = query["reason"][0] if "reason" in query else None
            delay = float(query.get("delay", ["0"])[0]) / 1000.0
            if delay > 0:
                time.sleep(min(delay, self.server.lifetime))
            self._body(int(args[0]), body, reason=reason)
        else:
            self._body(404, b"no such answer\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, tls_context, lifetime, proxy, root=None, log_path=None,
                 nodelay=False):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, Handler)
        self.tls_context = tls_context
        self.lifetime = lifetime
        self.proxy = proxy
        self.tunnels = 0
        self.root = root
        self.log_path = log_path
        self.nodelay = nodelay
        self.lock = threading.Lock()

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so one stalled client does not
        # hold up the others.
        if self.nodelay:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls_context is not None:
            request.settimeout(30)
            request = self.tls_context.wrap_socket(request, server_side=True)
            request.settimeout(None)
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass


def stall(sock, lifetime):
    held = []
    end = time.monotonic() + lifetime
    sock.settimeout(0.2)
    while time.monotonic() < end:
        try:
            conn, _ = sock.accept()
            held.append(conn)
        except socket.timeout:
            pass


def main(argv):
    if len(argv) == 3 and argv[1] == "make-certs":
        make_certs(argv[2])
        return 0
    opts = {"--tls": "none", "--certs": None, "--bind": "127.0.0.1", "--port-file": None,
            "--lifetime": str(LIFETIME_DEFAULT), "--root": None, "--log": None}
    flags = set()
    i = 1
    while i < len(argv):
        if argv[i] in ("--stall", "--proxy", "--quiet", "--nodelay"):
            flags.add(argv[i])
            i += 1
        elif argv[i] in opts and i + 1 < len(argv):
            opts[argv[i]] = argv[i + 1]
            i += 2
        else:
            print("usage: see the top of this file", file=sys.stderr)
            return 2
    lifetime = float(opts["--lifetime"])

    tls_context = None
    if opts["--tls"] != "none":
        if not opts["--certs"]:
            print("--tls needs --certs DIR", file=sys.stderr)
            return 2
        certs = make_certs(opts["--certs"])
        leaf = {"trusted": "localhost", "wrongname": "other", "untrusted": "rogue"}[opts["--tls"]]
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(os.path.join(certs, leaf + ".pem"),
                                    os.path.join(certs, leaf + ".key"))

    address = (opts["--bind"], 0)
    if "--stall" in flags:
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.bind(address)
        listener.listen(16)
        port = listener.getsockname()[1]
        serve = lambda: stall(listener, lifetime)
    else:
        if opts["--log"]:
            open(opts["--log"], "a").close()
        server = Server(address, tls_context, lifetime, "--proxy" in flags, root=opts["--root"],
                        log_path=opts["--log"], nodelay="--nodelay" in flags)
        port = server.server_address[1]
        serve = lambda: server.serve_forever(poll_interval=0.1)

    if "--quiet" not in flags:
        print(port, flush=True)
    port_file = opts["--port-file"]
    if port_file:
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, port_file)

    threading.Thread(target=serve, daemon=True).start()
    end = time.monotonic() + lifetime
    while time.monotonic() < end:
        time.sleep(0.1)
        if port_file and not os.path.exists(port_file):
            break
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
