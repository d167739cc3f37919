#!/usr/bin/env python3
"""A loopback HTTP(S) server with scripted answers, for the client's tests.

Usage:
  https_server.py [--tls none|trusted|wrongname|untrusted] [--certs DIR] [--stall] [--proxy]
                  [--bind ADDR] [--port-file PATH] [--lifetime SECONDS] [--quiet]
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
--stall accepts connections and never reads or writes (a TLS handshake that stalls).
--proxy serves CONNECT to loopback targets only, and GET /count says how many it tunnelled.
"""

import http.server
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
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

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
        parts = [p for p in self.path.split("?")[0].split("/") if p]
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
        else:
            self._body(404, b"no such answer\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, tls_context, lifetime, proxy):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, Handler)
        self.tls_context = tls_context
        self.lifetime = lifetime
        self.proxy = proxy
        self.tunnels = 0
        self.lock = threading.Lock()

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so one stalled client does not
        # hold up the others.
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
            "--lifetime": str(LIFETIME_DEFAULT)}
    flags = set()
    i = 1
    while i < len(argv):
        if argv[i] in ("--stall", "--proxy", "--quiet"):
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
        server = Server(address, tls_context, lifetime, "--proxy" in flags)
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
