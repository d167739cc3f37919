"""vek-ingest under attack, on loopback: slow and idle clients by the thousand, header floods,
framing tricks, forged log lines, signals in the middle of traffic, certificate reloads, the
rate limit and the connection caps. Every run is bounded in time and in count."""
import asyncio
import http.client
import json
import os
import re
import resource
import secrets
import select
import selectors
import shutil
import shlex
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import stored_reports
from vekrun import IS_WINDOWS, SOURCE_DIR
from test_ingest import REPORTS, Ingest, IngestCase, ingest_path, make_certs, report
from https_server import _make_ca, _make_leaf
from console_signin import signin_form  # noqa: E402  (tests/servers, on the path since test_ingest)
from proc_stats import rss_kib  # noqa: E402  (tests/servers)

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

UPLOAD_DEADLINE = 1.0  # every upload made during an attack gets its 201 within this


def code(n):
    return "VEK-20251103-%08X" % n


class IdleFlood:
    """Holds `per_source` idle connections (nothing sent) from each of `sources` to each port,
    and makes a new one for each that the service closes, as an attacker would, until stopped.
    Bounded: a connection is remade at most every 50 ms."""

    def __init__(self, ports, sources, per_source):
        self.targets = [(p, s) for p in ports for s in sources for _ in range(per_source)]
        self.sel = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.opened = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = len(self.targets) + 512
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    def _open(self, target):
        port, source = target
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        s.connect_ex(("127.0.0.1", port))
        self.sel.register(s, selectors.EVENT_READ, target)
        self.opened += 1

    def _run(self):
        for t in self.targets:
            self._open(t)
        while not self.stopping.is_set():
            closed = self.sel.select(0.05)
            for key, _ in closed:
                self.sel.unregister(key.fileobj)
                key.fileobj.close()
                self._open(key.data)
            if closed:
                time.sleep(0.05)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()

    def __enter__(self):
        self.thread.start()
        deadline = time.monotonic() + 30
        while self.opened < len(self.targets) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(30)


FLOOD_SOURCES = ["127.0.%d.%d" % (1 + i // 200, 10 + i % 200) for i in range(50)]


def console_port(svc):
    """The port of the support console a service announces."""
    deadline = time.monotonic() + 10
    while (not any(line.startswith("support console on ") for line in svc.lines) and
           time.monotonic() < deadline):
        time.sleep(0.01)
    return int(next(line for line in svc.lines if line.startswith("support console on "))
               .rsplit(":", 1)[1].split("/")[0])


# Addresses of a unique-local prefix on lo, inside a network namespace of the test's own.
ONE_PREFIX = ["fd00:0:0:1::%x" % (0x10 + i) for i in range(8)]
OTHER_PREFIX = "fd00:0:0:2::10"


def ipv6_clients(tmp, db, *extra):
    """Runs inside `unshare -n`: uploads and connections from several addresses of one /64 and
    one of another /64 to a service on ::1. Returns what each got."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for a in ONE_PREFIX + [OTHER_PREFIX]:
        subprocess.run(["ip", "-6", "addr", "add", a + "/64", "dev", "lo", "nodad"], check=True)
    svc = Ingest(tmp, db, "-listen", "[::1]:0", "-rate-limit", "1", "-rate-burst", "5",
                 "-max-connections-per-ip", "4", *extra, tls=False, rate_limit=True)
    with open(os.path.join(tmp, "upload.key")) as f:
        key = f.read().strip()
    get = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"

    def answered(source):
        s = socket.socket(socket.AF_INET6)
        try:
            s.settimeout(10)
            s.bind((source, 0))
            # A refusal is a reset, which on a busy machine may come before connect() returns.
            s.connect(("::1", svc.port))
            s.sendall(get)
            return s, s.recv(100).startswith(b"HTTP/1.1 200")
        except (ConnectionResetError, BrokenPipeError):
            return s, False

    def upload(source, n):
        deadline = time.monotonic() + 10
        while True:
            c = http.client.HTTPConnection("::1", svc.port, timeout=10,
                                           source_address=(source, 0))
            try:
                c.request("POST", REPORTS, report(code(0x6000 + n)),
                          {"Content-Type": "application/json", "X-Diagnostics-Key": key})
                return c.getresponse().status
            except (ConnectionResetError, http.client.RemoteDisconnected):
                # A connection just closed may still count for a moment.
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
            finally:
                c.close()

    try:
        held = [answered(a) for a in ONE_PREFIX[:4]]
        fifth = answered(ONE_PREFIX[4])
        other = answered(OTHER_PREFIX)
        for s, _ in held + [fifth, other]:
            s.close()
        return {"held": [ok for _, ok in held], "fifth": fifth[1], "other": other[1],
                "uploads": [upload(ONE_PREFIX[i % len(ONE_PREFIX)], i) for i in range(10)],
                "other_upload": upload(OTHER_PREFIX, 10)}
    finally:
        svc.stop()


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class Attacks(IngestCase):
    prefix = "vek-e2e-attacks-"
    serial = 0

    def next_code(self):
        type(self).serial += 1
        return code(self.serial)

    def headers(self, body_len=None):
        h = {"Content-Type": "application/json", "X-Diagnostics-Key": self.upload_key}
        return h

    def timed_upload(self, svc, pad=0):
        """One upload on a fresh connection, as an agent makes it: (status, seconds)."""
        t0 = time.monotonic()
        status, _, body = svc.request("POST", REPORTS, report(self.next_code(), pad=pad),
                                      self.headers())
        return status, time.monotonic() - t0

    def assertLogSafe(self, svc):
        for line in svc.lines:
            self.assertIsNone(re.search(r"[\x00-\x1f\x7f-\x9f]", line), repr(line))

    # -------------------------------------------------------------------------------------
    # Raw connections

    def raw(self, svc, tls=None):
        sock = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
        if tls if tls is not None else svc.tls:
            ctx = ssl.create_default_context(cafile=os.path.join(self.tmp, "certs", "ca.pem"))
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        return sock

    @staticmethod
    def read_answers(sock, count, timeout=10):
        """Reads `count` answers (status line, fields, Content-Length body) or up to EOF:
        [(status, fields, body)], and whether the server then closed."""
        sock.settimeout(timeout)
        data = b""
        answers = []
        closed = False
        while len(answers) < count:
            while b"\r\n\r\n" not in data:
                try:
                    chunk = sock.recv(65536)
                except (ConnectionResetError, socket.timeout, ssl.SSLError):
                    chunk = b""
                if not chunk:
                    return answers, True
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            length = int(fields.get("content-length", "0"))
            while len(data) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            answers.append((int(lines[0].split()[1]), fields, data[:length]))
            data = data[length:]
        try:
            # A server that closes after an answer sends its FIN right behind it.
            sock.settimeout(0.5)
            closed = sock.recv(1) == b""
        except (socket.timeout, BlockingIOError):
            closed = False
        except (ConnectionResetError, ssl.SSLError, OSError):
            closed = True
        return answers, closed

    def test_framing_follows_rfc9112_strictly(self):
        svc = self.start("-max-body", "64KiB", tls=False)
        body = report(code(0xF1))
        key = self.upload_key
        post = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "X-Diagnostics-Key: %s\r\n" % (REPORTS, key)).encode()
        n = str(len(body)).encode()
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        cases = [
            # name, request bytes, wanted status, whether the connection must close
            ("two different lengths", post + b"Content-Length: " + n + b"\r\nContent-Length: 5"
             b"\r\n\r\n" + body, 400, True),
            ("length and chunked", post + b"Content-Length: " + n +
             b"\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400, True),
            ("chunked and length", post + b"Transfer-Encoding: chunked\r\nContent-Length: " + n +
             b"\r\n\r\n" + chunked, 400, True),
            ("chunked not last", post + b"Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked,
             400, True),
            ("unknown coding", post + b"Transfer-Encoding: gzip\r\n\r\n" + body, 400, True),
            ("chunked twice", post + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"
             b"\r\n\r\n" + chunked, 400, True),
            ("negative length", post + b"Content-Length: -1\r\n\r\n" + body, 400, True),
            ("length 2^40", post + b"Content-Length: 1099511627776\r\n\r\n", 413, True),
            ("over -max-body", post + b"Content-Length: 70000\r\n\r\n", 413, True),
            ("no length", post + b"\r\n", 411, False),
            ("no Host", post.replace(b"Host: x\r\n", b"") + b"Content-Length: " + n +
             b"\r\n\r\n" + body, 400, True),
            ("two Hosts", post + b"Host: y\r\nContent-Length: " + n + b"\r\n\r\n" + body, 400,
             True),
            ("bad chunk size", post + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body,
             400, True),
            ("chunked upload", post + b"Transfer-Encoding: chunked\r\n\r\n" + chunked, 201,
             False),
            ("equal lengths", post + b"Content-Length: " + n + b", " + n + b"\r\n\r\n" + body,
             201, False),
            # The absolute form is accepted (RFC 9112 section 3.2.2), Host still required.
            ("absolute form", post.replace(REPORTS.encode(), b"http://127.0.0.1:1" +
                                           REPORTS.encode()) +
             b"Content-Length: " + n + b"\r\n\r\n" + body, 201, False),
            ("absolute form with a query", post.replace(
                REPORTS.encode(), b"HTTPS://ingest.example" + REPORTS.encode() + b"?a=1") +
             b"Content-Length: " + n + b"\r\n\r\n" + body, 201, False),
            ("absolute form without Host", post.replace(b"Host: x\r\n", b"").replace(
                REPORTS.encode(), b"http://x" + REPORTS.encode()) +
             b"Content-Length: " + n + b"\r\n\r\n" + body, 400, True),
            ("absolute form with user information", post.replace(
                REPORTS.encode(), b"http://u:p@x" + REPORTS.encode()) +
             b"Content-Length: " + n + b"\r\n\r\n" + body, 400, True),
            ("absolute form without a host", post.replace(
                REPORTS.encode(), b"http://" + REPORTS.encode()) +
             b"Content-Length: " + n + b"\r\n\r\n" + body, 400, True),
        ]
        for name, raw, status, closes in cases:
            with self.subTest(name):
                sock = self.raw(svc)
                t0 = time.monotonic()
                sock.sendall(raw)
                answers, closed = self.read_answers(sock, 1)
                sock.close()
                self.assertEqual([a[0] for a in answers], [status], answers)
                self.assertEqual(closed, closes)
                # Refusals come from the head at once: no worker waits for a body.
                self.assertLess(time.monotonic() - t0, 2.5)

        # Pipelined requests are answered, in order.
        sock = self.raw(svc)
        get = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        second = report(code(0xF2))
        sock.sendall(post + b"Content-Length: " + n + b"\r\n\r\n" + body + get + post +
                     b"Content-Length: " + str(len(second)).encode() + b"\r\n\r\n" + second +
                     b"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answers, closed = self.read_answers(sock, 4)
        sock.close()
        self.assertEqual([a[0] for a in answers], [201, 200, 201, 404])
        self.assertEqual(json.loads(answers[2][2])["diagnostic_id"], code(0xF2))
        self.assertTrue(closed)

    def test_idle_tls_connections_hold_no_record_buffers(self):
        # Between requests a TLS connection keeps its session and nothing else: no record buffer
        # of 17 KiB or more each way (about 65 KiB a connection when it did).
        svc = self.start("-max-connections-per-ip", "0", "-max-handshakes-per-ip", "0")
        get = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"

        def healthy(sock):
            sock.sendall(get)
            data = b""
            while not data.endswith(b"\r\n\r\nok\n"):
                chunk = sock.recv(4096)
                self.assertTrue(chunk, data)
                data += chunk
            self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data)

        def idle_connections(count):
            held = []
            for _ in range(count):
                sock = self.raw(svc)
                healthy(sock)
                held.append(sock)
            return held

        warm = idle_connections(100)  # the allocator's arenas and the session cache fill first
        time.sleep(0.5)
        before = rss_kib(svc.proc.pid)
        held = idle_connections(800)
        time.sleep(1)
        per_connection = (rss_kib(svc.proc.pid) - before) / len(held)
        # Under AddressSanitizer (its lane sets ASAN_OPTIONS) freed memory waits in quarantine and
        # every allocation has shadow memory: the figure is the sanitizer's, not the service's.
        if "ASAN_OPTIONS" not in os.environ:
            self.assertLess(per_connection, 32, "KiB per idle TLS connection")
        # Idle, not dead: the first and the last still answer.
        for sock in (held[0], held[-1]):
            healthy(sock)
        for sock in warm + held:
            sock.close()

    def test_header_flood_is_refused_early_and_memory_stays_bounded(self):
        svc = self.start("-max-connections-per-ip", "0")
        before = rss_kib(svc.proc.pid)

        def flood(total, with_key):
            sock = self.raw(svc)
            head = b"POST %s HTTP/1.1\r\nHost: x\r\n" % REPORTS.encode()
            if with_key:
                head += b"X-Diagnostics-Key: " + self.upload_key.encode() + b"\r\n"
            sock.sendall(head)
            line = b"X-Flood: " + b"a" * 8000 + b"\r\n"
            sent = 0
            try:
                while sent < total:
                    sock.sendall(line)
                    sent += len(line)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            answers, _ = self.read_answers(sock, 1)
            sock.close()
            return sent, answers

        results = []
        threads = [threading.Thread(target=lambda k=k: results.append(flood(42 << 20, k)))
                   for k in (True, False, True, False)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(len(results), 4)
        for sent, answers in results:
            # The server stops reading once the head passes 64 KiB: far less than 42 MB went.
            self.assertLess(sent, 8 << 20)
            if answers:
                self.assertEqual(answers[0][0], 431)
        self.assertLess(rss_kib(svc.proc.pid) - before, 64 << 10)

        # A chunk line without end (its extensions) or an endless trailer is bounded too.
        for tail in [b"10;ext=" + b"e" * (8 << 20), b"0\r\nX-Trailer: " + b"t" * (8 << 20)]:
            sock = self.raw(svc)
            sock.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"X-Diagnostics-Key: %s\r\nTransfer-Encoding: chunked\r\n\r\n" %
                         (REPORTS.encode(), self.upload_key.encode()))
            try:
                sock.sendall(tail)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            answers, closed = self.read_answers(sock, 1)
            sock.close()
            self.assertEqual([a[0] for a in answers], [400], tail[:20])
        self.assertLess(rss_kib(svc.proc.pid) - before, 64 << 10)

        # Many small fields: 101 is one too many.
        for fields, status in [(100 - 2, 404), (101, 431)]:
            sock = self.raw(svc)
            sock.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n" +
                         b"".join(b"X-F%d: v\r\n" % i for i in range(fields - 1)) + b"\r\n")
            answers, _ = self.read_answers(sock, 1)
            sock.close()
            self.assertEqual(answers[0][0], status, fields)
        self.assertEqual(self.timed_upload(svc)[0], 201)

    def test_no_request_forges_a_log_line(self):
        svc = self.start(tls=False)
        targets = [b"/x%0A2026-01-01T00:00:00Z%20127.0.0.1:1%20POST%20" + REPORTS.encode() +
                   b"%20201%20VEK-20251103-00000001%201", b"/esc%1B%5B2J%0D%00"]
        for target in targets:
            sock = self.raw(svc)
            sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(self.read_answers(sock, 1)[0][0][0], 404)
            sock.close()
        # Raw control bytes in the request line or a field never reach the log as they are.
        for raw in [b"GET /a\x1b[2Jb HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"G\x00T / HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /\xc2\x9b31m HTTP/1.1\r\nHost: x\r\n\r\n"]:
            sock = self.raw(svc)
            sock.sendall(raw)
            self.read_answers(sock, 1)
            sock.close()
        # A diagnostic_id with a line feed is refused, so it is never logged or stored.
        body = report("VEK-20251103-00000001\n2026 forged")
        status, _, _ = svc.request("POST", REPORTS, body, self.headers())
        self.assertEqual(status, 400)
        svc.stop()
        request_lines = [line for line in svc.lines if re.match(r"^\d{4}-", line)]
        self.assertEqual(len(request_lines), len(targets) + 4 + 1, svc.lines)
        self.assertIn("/x%0A2026-01-01T00:00:00Z%20127.0.0.1:1%20POST%20", request_lines[0])
        self.assertLogSafe(svc)
        self.assertFalse(any(" 201 " in line for line in request_lines), request_lines)

    def test_json_log_format(self):
        svc = self.start("-log-format", "json", tls=False, json_log=True)
        status, _, _ = svc.request("POST", REPORTS, report(code(0xA1)), self.headers())
        self.assertEqual(status, 201)
        svc.request("GET", "/x%0A")
        svc.stop()
        objs = [json.loads(line) for line in svc.lines]
        self.assertEqual(objs[0]["msg"], "listening on http://127.0.0.1:%d" % svc.port)
        # The requests' records, in their order, between the service's own messages.
        records = [obj for obj in objs if "method" in obj]
        upload = records[0]
        self.assertEqual((upload["method"], upload["target"], upload["status"],
                          upload["diagnostic_id"]), ("POST", REPORTS, 201, code(0xA1)))
        self.assertRegex(upload["sender"], r"^127\.0\.0\.1:\d+$")
        self.assertEqual([r["status"] for r in records], [201, 404])
        self.assertEqual(objs[-1]["msg"], "stopped")
        self.assertNotIn(self.upload_key, "\n".join(svc.lines))

    def test_no_key_in_a_query_reaches_the_log(self):
        for log_format in ["text", "json"]:
            with self.subTest(log_format):
                svc = self.start("-log-format", log_format, tls=False,
                                 json_log=log_format == "json")
                upload_q = "?X-Diagnostics-Key=" + self.upload_key
                read_q = "?X-Diagnostics-Read-Key=" + self.read_key
                lookup = REPORTS + "/" + code(0xA2)
                status, _, _ = svc.request("POST", REPORTS + upload_q, report(code(0xA2)),
                                           self.headers())
                self.assertEqual(status, 201)
                self.assertEqual(svc.request("GET", lookup + read_q)[0], 401)
                self.assertEqual(svc.request("GET", lookup + upload_q + "&b=" + self.read_key,
                                             headers={"X-Diagnostics-Read-Key": self.read_key}
                                             )[0], 200)
                # Refused from the head: two Host fields, and a head over its limit.
                for raw in [b"GET /healthz%s HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"
                            % read_q.encode(),
                            b"GET /healthz%s HTTP/1.1\r\nHost: x\r\nX-Pad: %s\r\n\r\n"
                            % (upload_q.encode(), b"p" * 70000)]:
                    sock = self.raw(svc)
                    sock.sendall(raw)
                    self.assertIn(self.read_answers(sock, 1)[0][0][0], (400, 431))
                    sock.close()
                svc.stop()
                log = "\n".join(svc.lines)
                self.assertNotIn(self.upload_key, log)
                self.assertNotIn(self.read_key, log)
                self.assertEqual(sum(lookup in line for line in svc.lines), 2, svc.lines)
                self.assertEqual(sum("/healthz" in line for line in svc.lines), 2, svc.lines)

    # -------------------------------------------------------------------------------------
    # Start-up refusals

    def failed_start(self, args, db=None):
        return subprocess.run(self.start_args(args, db), capture_output=True, timeout=30,
                              stdin=subprocess.DEVNULL)

    def start_args(self, args, db=None):
        return [ingest_path(), "-listen", "127.0.0.1:%d" % args.pop(0), "-db", db or self.db,
                "-upload-key-file", os.path.join(self.tmp, "upload.key"),
                "-tls-cert", os.path.join(self.tmp, "certs", "localhost.pem"),
                "-tls-key", os.path.join(self.tmp, "certs", "localhost.key")] + args

    def test_refuses_a_busy_port_and_unreadable_certificates(self):
        svc = self.start()
        r = self.failed_start([svc.port])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Address already in use", r.stderr)
        self.assertNotIn(b"listening", r.stderr)
        # The first instance still takes every upload.
        for _ in range(5):
            self.assertEqual(self.timed_upload(svc)[0], 201)
        garbage = os.path.join(self.tmp, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
        missing = os.path.join(self.tmp, "missing.pem")
        # An unreadable file is named, with the system's reason.
        for flag, path, want in [("-tls-cert", missing, b"load TLS certificate " +
                                  missing.encode() + b": No such file or directory"),
                                 ("-tls-key", self.tmp, b"load TLS key " + self.tmp.encode() +
                                  b": Is a directory"),
                                 ("-tls-cert", garbage, b"load TLS certificate"),
                                 ("-tls-key", os.path.join(self.tmp, "missing.key"),
                                  b"load TLS key"),
                                 ("-tls-key", os.path.join(self.tmp, "certs", "other.key"),
                                  b"key values mismatch")]:
            with self.subTest(flag=flag, path=path):
                r = self.failed_start([0, flag, path])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(want, r.stderr)
                self.assertNotIn(b"listening", r.stderr)

    def test_refuses_a_database_it_cannot_write(self):
        folder = os.path.join(self.tmp, "ro")
        os.makedirs(folder, exist_ok=True)
        db = os.path.join(folder, "reports.db")
        svc = Ingest(self.tmp, db)
        self.assertEqual(self.timed_upload(svc)[0], 201)
        svc.stop()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                self.assertEqual(os.stat(db + suffix).st_mode & 0o777, 0o600, suffix)
        args = [0, "-read-key-file", os.path.join(self.tmp, "read.key")]
        if os.geteuid() == 0:
            # Root writes through file modes: the folder is made read-only by a bind mount in a
            # mount namespace of the service's own.
            full = self.start_args(list(args), db=db)
            r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                'mount --bind -o ro "$0" "$0" && exec "$@"', folder] + full,
                               capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        else:
            os.chmod(db, 0o400)
            os.chmod(folder, 0o500)
            self.addCleanup(os.chmod, folder, 0o700)
            r = self.failed_start(list(args), db=db)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotIn(b"listening", r.stderr)
        self.assertRegex(r.stderr.decode(), r"(?i)read-only|readonly|does not take writes")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "a small file system of its own needs root")
    def test_a_full_disk_gives_5xx_with_the_cause_logged_and_recovers(self):
        # The service runs on a 4 MiB tmpfs mounted in a mount namespace of its own; the test
        # reaches that file system through /proc/PID/root.
        folder = os.path.join(self.tmp, "small")
        os.makedirs(folder, exist_ok=True)
        db = os.path.join(folder, "reports.db")
        wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs -o size=4m tmpfs "$0" && exec "$@"', folder]
        svc = Ingest(self.tmp, db, wrapper=wrapper)
        self.services.append(svc)
        inside = "/proc/%d/root%s" % (svc.proc.pid, folder)
        first = code(0xFD01)
        self.assertEqual(svc.request("POST", REPORTS, report(first), self.headers())[0], 201)
        filler = os.path.join(inside, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        marker = "SECRET-BODY-MARKER"
        big = report(code(0xFD02)).replace(b"WS-042", marker.encode() * 20000)
        status, _, body = svc.request("POST", REPORTS, big, self.headers())
        self.assertEqual((status, body), (500, b"report not stored\n"))
        self.assertEqual(svc.request("GET", "/healthz")[0], 503)
        os.remove(filler)
        # The health check finds the room again by itself: a balancer that took the instance
        # out of rotation sends it no upload that could.
        deadline = time.monotonic() + 20
        while svc.request("GET", "/healthz")[0] != 200:
            self.assertLess(time.monotonic(), deadline, "/healthz stays 503")
            time.sleep(0.2)
        self.assertEqual(svc.request("POST", REPORTS, big, self.headers())[0], 201)
        status, _, body = svc.request("GET", REPORTS + "/" + first,
                                      headers={"X-Diagnostics-Read-Key": self.read_key})
        self.assertEqual(status, 200)
        self.assertEqual(svc.stop(), 0)
        failed = [line for line in svc.lines if " 500 " in line]
        self.assertEqual(len(failed), 1, svc.lines)
        self.assertRegex(failed[0], r" error: store report: .*(full|space)")
        self.assertNotIn(marker, "\n".join(svc.lines))
        self.assertTrue(any(" GET /healthz 503 " in line and "error: " in line
                            for line in svc.lines), svc.lines)

    def test_a_file_held_by_another_writer_answers_503_with_retry_after(self):
        svc = self.start()
        self.assertEqual(self.timed_upload(svc)[0], 201)
        holder = sqlite3.connect(self.db, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN IMMEDIATE")  # beyond the service's busy timeout
        conn = svc.connection()
        conn.request("POST", REPORTS, report(self.next_code()), self.headers())
        res = conn.getresponse()
        res.read()
        conn.close()
        self.assertEqual(res.status, 503)
        self.assertGreater(int(res.getheader("Retry-After")), 0)
        deadline = time.monotonic() + 10  # the line follows the answer
        while not any(" 503 " in line and "locked" in line for line in svc.lines):
            self.assertLess(time.monotonic(), deadline, svc.lines)
            time.sleep(0.05)
        holder.execute("ROLLBACK")
        self.assertEqual(self.timed_upload(svc)[0], 201)

    # -------------------------------------------------------------------------------------
    # Slow, idle and half-sent clients

    def test_thousands_of_idle_half_sent_and_trickling_clients_starve_no_upload(self):
        # 1,000 idle TLS connections, 500 half-sent heads and 100 clients trickling one header
        # line a second, all at once, while 50 uploads each get their 201 within a second.
        svc = self.start("-max-connections-per-ip", "0", "-max-handshakes-per-ip", "0")
        ctx = ssl.create_default_context(cafile=os.path.join(self.tmp, "certs", "ca.pem"))
        head = ("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                % REPORTS).encode()
        cut_after = []  # seconds from connect to the server's close
        open_count = {"n": 0}

        async def hold(kind):
            t0 = time.monotonic()
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", svc.port, ssl=ctx, server_hostname="localhost"), 30)
            except (OSError, asyncio.TimeoutError, ssl.SSLError) as e:
                return "connect failed: %r" % e
            open_count["n"] += 1
            try:
                if kind == "half":
                    writer.write(head)
                elif kind == "trickle":
                    writer.write(head)
                read = asyncio.ensure_future(reader.read(1))
                i = 0
                while not read.done():
                    if kind == "trickle":
                        writer.write(b"X-Trickle-%d: %d\r\n" % (i, i))
                        i += 1
                    await asyncio.wait([read], timeout=1.0)
                    if time.monotonic() - t0 > 20:
                        read.cancel()
                        return "still open after 20 s"
                cut_after.append(time.monotonic() - t0)
                return None
            except (OSError, ssl.SSLError) as e:
                cut_after.append(time.monotonic() - t0)
                return None
            finally:
                writer.close()

        async def attack():
            loop = asyncio.get_running_loop()
            tasks = []
            for kind, n in (("idle", 1000), ("half", 500), ("trickle", 100)):
                for _ in range(n):
                    tasks.append(asyncio.ensure_future(hold(kind)))
                    if len(tasks) % 100 == 0:
                        await asyncio.sleep(0)
            deadline = time.monotonic() + 20
            while open_count["n"] < 1600 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            opened = open_count["n"]
            uploads = await loop.run_in_executor(
                None, lambda: [self.timed_upload(svc) for _ in range(50)])
            failures = [r for r in await asyncio.gather(*tasks) if r]
            return opened, uploads, failures

        opened, uploads, failures = asyncio.run(attack())
        self.assertEqual(opened, 1600)
        self.assertEqual(failures, [])
        self.assertEqual([s for s, _ in uploads], [201] * 50)
        self.assertLess(max(t for _, t in uploads), UPLOAD_DEADLINE, uploads)
        # Every one of them was cut at the head deadline (10 s), not at the idle timeout (60 s):
        # on a busy machine 1,600 closes may take the event loops some seconds.
        self.assertEqual(len(cut_after), 1600)
        self.assertLess(max(cut_after), 10 + 20)
        self.assertGreater(min(cut_after), 10 - 0.5)

    def run_slowhttptest(self, svc, mode_args, seconds):
        out = os.path.join(self.tmp, "slow-%d" % time.monotonic_ns())
        args = ["slowhttptest", "-c", "4000", "-r", "1000", "-l", str(seconds), "-p", "2",
                "-g", "-o", out, "-u", "http://127.0.0.1:%d%s" % (svc.port, REPORTS)] + mode_args
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
        uploads = []
        try:
            time.sleep(0)  # the uploads start at once and run while the attack lasts
            end = time.monotonic() + seconds - 1
            while time.monotonic() < end:
                uploads.append(self.timed_upload(svc))
                time.sleep(0.2)
            proc.wait(seconds + 30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(out + ".csv") as f:
            rows = [line.strip().split(",") for line in f if line.strip()]
        header, rows = rows[0], rows[1:]
        col = {name.strip().lower(): i for i, name in enumerate(header)}
        return header, col, rows, uploads

    @unittest.skipUnless(shutil.which("slowhttptest"), "slowhttptest is not installed")
    def test_slowhttptest_slow_headers_and_slow_body_4000_connections(self):
        # Plain HTTP: slowhttptest makes its TLS handshakes one at a time, some 250 a second
        # here, so over TLS it never holds 4,000 at once within the head deadline. The TLS
        # side of the same attack is the test with 1,600 idle, half-sent and trickling clients.
        svc = self.start("-max-connections-per-ip", "0", tls=False)
        for name, mode in [("slow headers", ["-H", "-i", "5", "-x", "24"]),
                           ("slow body", ["-B", "-i", "5", "-x", "24", "-s", "65536"])]:
            with self.subTest(name):
                header, col, rows, uploads = self.run_slowhttptest(svc, mode, 12)
                # Slow headers are held for the head deadline (10 s), so the attack reports
                # for at least that long. Slow bodies are refused at once, and slowhttptest
                # stops as soon as its last connection is closed: some 4 to 5 s at 1,000
                # connections a second, so its report may end after four or five rows.
                self.assertGreater(len(rows), 5 if name == "slow headers" else 1, rows)
                available = [row[col["service available"]].strip() for row in rows]
                self.assertNotIn("0", available, rows)
                def count(row, what):
                    return int(row[col[what]])
                connected = max(count(row, "connected") for row in rows)
                # On a busy machine the attacker itself may open its connections too slowly to
                # reach 4,000: its scale is held against the service only in the seconds where
                # it reports every connection made (none pending, all 4,000 accounted for).
                arrived = [row for row in rows if count(row, "pending") == 0 and
                           count(row, "connected") + count(row, "closed") >= 4000]
                if name == "slow headers":
                    # Every connection made is held until the head deadline (10 s): none is
                    # dropped before, at whatever scale the attacker got to; and where it got
                    # to 4,000, all of them were held at once.
                    early = [row for row in rows if float(row[col["seconds"]]) < 9]
                    self.assertTrue(early, rows)
                    self.assertEqual({count(row, "closed") for row in early}, {0}, rows)
                    if any(float(row[col["seconds"]]) < 9 for row in arrived):
                        self.assertEqual(connected, 4000, rows)
                else:
                    # Without the key every slow body is refused from its head, unread: they
                    # close as fast as they come and none is held.
                    self.assertLess(connected, 200, rows)
                    for row in arrived:
                        self.assertGreaterEqual(count(row, "closed"), 3800, rows)
                self.assertTrue(uploads)
                self.assertEqual({s for s, _ in uploads}, {201}, uploads)
                self.assertLess(max(t for _, t in uploads), UPLOAD_DEADLINE, uploads)

    def test_a_body_below_the_slowest_rate_is_cut(self):
        svc = self.start("-header-timeout", "2s", "-min-body-rate", "1KiB", tls=False)
        body = report(code(0xB0), pad=20000)
        sock = self.raw(svc)
        t0 = time.monotonic()
        sock.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"X-Diagnostics-Key: %s\r\nContent-Length: %d\r\n\r\n" %
                     (REPORTS.encode(), self.upload_key.encode(), len(body)) + body[:100])
        sock.settimeout(1)
        closed = None
        for i in range(1, 30):
            try:
                sock.sendall(body[100 + i * 10:100 + (i + 1) * 10])
                if sock.recv(1) == b"":
                    closed = time.monotonic() - t0
                    break
            except socket.timeout:
                continue
            except OSError:
                closed = time.monotonic() - t0
                break
        sock.close()
        self.assertIsNotNone(closed)
        self.assertLess(closed, 2 + 1.5)  # the grace of one head timeout, then the rate
        self.assertEqual(self.timed_upload(svc)[0], 201)
        svc.stop()
        self.assertTrue(any(" 408 " in line and "slowest accepted rate" in line
                            for line in svc.lines), svc.lines)

    def begin_upload(self, svc, body, source="127.0.0.1", declared=None):
        """Sends a head with "Expect: 100-continue": (socket, the first answer's head)."""
        sock = socket.create_connection(("127.0.0.1", svc.port), timeout=10,
                                        source_address=(source, 0))
        sock.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"X-Diagnostics-Key: %s\r\nExpect: 100-continue\r\n"
                     b"Content-Length: %d\r\n\r\n" %
                     (REPORTS.encode(), self.upload_key.encode(), declared or len(body)))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                break
            head += chunk
        return sock, head

    def test_bodies_in_memory_count_arrived_bytes_with_a_share_per_address(self):
        svc = self.start("-max-body", "1MiB", "-max-body-memory", "2MiB", tls=False)
        bodies = [report(code(0xBB00 + i), pad=750000) for i in range(4)]
        # Declared lengths cost nothing: three bodies of 750 KB from one address all begin.
        begun = [self.begin_upload(svc, b) for b in bodies[:3]]
        self.assertEqual([h.split(b" ")[1] for _, h in begun], [b"100"] * 3, begun)
        socks = [sock for sock, _ in begun]
        for sock, body in zip(socks, bodies):
            try:
                sock.sendall(body[:-1000])
            except OSError:
                pass
        # All three do not fit: the one whose bytes came last is refused.
        readable, _, _ = select.select(socks, [], [], 10)
        answers, _ = self.read_answers(readable[0], 1)
        self.assertEqual(answers[0][0], 503, answers)
        self.assertEqual(answers[0][1]["retry-after"], "5")
        # Another address gets its share: the first one, holding more than half, gives way.
        other, head = self.begin_upload(svc, bodies[3], source="127.0.0.2")
        self.assertTrue(head.startswith(b"HTTP/1.1 100 "), head)
        other.sendall(bodies[3])
        self.assertEqual(self.read_answers(other, 1)[0][0][0], 201)
        for sock in socks:
            # Cut with 503, or reset over the unread rest of its body before the 503 was read.
            answers, closed = self.read_answers(sock, 1)
            self.assertIn([a[0] for a in answers], ([503], []), answers)
            self.assertTrue(closed)
            sock.close()
        other.close()
        # Its room is free again.
        status, _, _ = svc.request("POST", REPORTS, report(code(0xBB10), pad=750000),
                                   self.headers())
        self.assertEqual(status, 201)
        svc.stop()
        self.assertTrue(any(" 503 " in line and "fill -max-body-memory" in line
                            for line in svc.lines))
        self.assertEqual({c for _, c, _ in stored_reports.read(self.db)},
                         {code(0xBB03), code(0xBB10)})

    def test_thousands_of_trickled_16_mib_bodies_from_40_addresses_starve_no_upload(self):
        # Each declares 16 MiB and sends 2 KiB a second, above the slowest accepted rate.
        svc = self.start(tls=False)
        head = (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"X-Diagnostics-Key: %s\r\nContent-Length: %d\r\n\r\n" %
                (REPORTS.encode(), self.upload_key.encode(), 16 * 1024 * 1024))
        sending = {"n": 0}

        async def trickle(source, until):
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", svc.port, local_addr=(source, 0)), 30)
            except (OSError, asyncio.TimeoutError) as e:
                return "connect failed: %r" % e
            try:
                writer.write(head)
                sending["n"] += 1
                while time.monotonic() < until:
                    writer.write(b" " * 2048)
                    await asyncio.sleep(1.0)
                return None
            except OSError as e:
                return "cut: %r" % e
            finally:
                writer.close()

        async def attack():
            loop = asyncio.get_running_loop()
            until = time.monotonic() + 25
            tasks = [asyncio.ensure_future(trickle("127.0.1.%d" % (i % 40 + 1), until))
                     for i in range(2000)]
            while sending["n"] < 2000 and time.monotonic() < until - 10:
                await asyncio.sleep(0.05)
            sent = sending["n"]
            await asyncio.sleep(2)
            uploads = await loop.run_in_executor(
                None, lambda: [self.timed_upload(svc) for _ in range(5)])
            failures = [r for r in await asyncio.gather(*tasks) if r]
            return sent, uploads, failures

        sent, uploads, failures = asyncio.run(attack())
        self.assertEqual(sent, 2000)
        self.assertEqual([s for s, _ in uploads], [201] * 5, uploads)
        self.assertLess(max(t for _, t in uploads), UPLOAD_DEADLINE, uploads)
        self.assertEqual(failures, [])

    def test_200_simultaneous_wrong_sign_ins_hold_no_upload(self):
        svc = self.start("-console-listen", "127.0.0.1:0")
        deadline = time.monotonic() + 30
        while not any("support console on" in l for l in svc.lines) and time.monotonic() < deadline:
            time.sleep(0.05)
        console_port = int(re.search(r"support console on https://127\.0\.0\.1:(\d+)/",
                                     "\n".join(svc.lines)).group(1))
        ctx = ssl.create_default_context(cafile=os.path.join(self.tmp, "certs", "ca.pem"))
        cookie, csrf = signin_form(console_port, ctx)

        sent = {"n": 0}

        async def sign_in(i):
            # Each from an address of its own, with a name of its own: every one is within its
            # free tries and costs a password check.
            body = "csrf=%s&name=nobody%d&password=wrong" % (csrf, i)
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", console_port, ssl=ctx, server_hostname="localhost",
                    local_addr=("127.0.2.%d" % (i + 1), 0)), 30)
                writer.write(("POST /support/signin HTTP/1.1\r\nHost: localhost\r\n"
                              "Cookie: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                              % (cookie, len(body), body)).encode())
                await writer.drain()
                sent["n"] += 1
                answer = await asyncio.wait_for(reader.read(), 60)
                writer.close()
            except (OSError, asyncio.TimeoutError, ssl.SSLError) as e:
                return repr(e)
            status = int(answer.split(b" ", 2)[1])
            if status == 503 and b"\r\nRetry-After: 5\r\n" not in answer:
                return "503 without Retry-After"
            return status

        async def flood():
            loop = asyncio.get_running_loop()
            tasks = [asyncio.ensure_future(sign_in(i)) for i in range(200)]
            deadline = time.monotonic() + 30
            while sent["n"] < 200 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.3)  # the sign-ins are in
            uploads = await loop.run_in_executor(
                None, lambda: [self.timed_upload(svc) for _ in range(5)])
            return uploads, await asyncio.gather(*tasks)

        uploads, answers = asyncio.run(flood())
        self.assertEqual([s for s, _ in uploads], [201] * 5, uploads)
        self.assertLess(max(t for _, t in uploads), UPLOAD_DEADLINE, uploads)
        # Every sign-in was answered: wrong, or the hashing queue was full.
        self.assertEqual(set(answers) - {401, 503}, set(), answers)
        self.assertIn(401, answers)
        self.assertIn(503, answers)

    def test_handshakes_in_progress_are_capped_per_address(self):
        svc = self.start("-max-handshakes-per-ip", "1")
        ctx = ssl.create_default_context(cafile=os.path.join(self.tmp, "certs", "ca.pem"))

        def handshake(source, timeout):
            sock = socket.create_connection(("127.0.0.1", svc.port), timeout=timeout,
                                            source_address=(source, 0))
            try:
                return ctx.wrap_socket(sock, server_hostname="localhost")
            except (OSError, ssl.SSLError):
                sock.close()
                return None

        # A connection that begins its ClientHello and never finishes it holds its address's one
        # handshake (one that sends nothing holds none: its handshake waits for a first byte).
        holder = socket.create_connection(("127.0.0.1", svc.port), source_address=("127.0.0.9", 0))
        holder.sendall(b"\x16\x03\x01\x02\x00")  # a handshake record's header, 512 bytes due
        time.sleep(0.5)
        self.assertIsNone(handshake("127.0.0.9", 2))  # waits its turn, unanswered
        other = handshake("127.0.0.10", 10)  # another address is not held up
        self.assertIsNotNone(other)
        other.close()
        holder.close()
        turn = handshake("127.0.0.9", 10)  # the turn passed on
        self.assertIsNotNone(turn)
        turn.close()

    def test_a_turn_to_handshake_that_comes_too_late_is_passed_on_unanswered(self):
        # The holder's handshake is cut at its head deadline; the connection queued behind it
        # then has only the moment between the two connects left of its own, and gets no
        # ServerHello (no key exchange, no signature) before it is closed.
        svc = self.start("-max-handshakes-per-ip", "1", "-header-timeout", "4s")
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        ctx = ssl.create_default_context(cafile=os.path.join(self.tmp, "certs", "ca.pem"))
        try:
            ctx.wrap_bio(incoming, outgoing, server_hostname="localhost").do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        holder = socket.create_connection(("127.0.0.1", svc.port), source_address=("127.0.0.9", 0))
        holder.sendall(b"\x16\x03\x01\x02\x00")  # a handshake record's header, 512 bytes due
        late = socket.create_connection(("127.0.0.1", svc.port), source_address=("127.0.0.9", 0))
        late.sendall(hello)
        late.settimeout(30)
        answer = b""
        try:
            while True:
                chunk = late.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except ConnectionResetError:
            pass
        late.close()
        holder.close()
        self.assertEqual(answer, b"")
        turn = ctx.wrap_socket(socket.create_connection(("127.0.0.1", svc.port), timeout=10,
                                                        source_address=("127.0.0.9", 0)),
                               server_hostname="localhost")  # the slot went on
        turn.close()

    def test_a_body_past_the_body_timeout_is_cut(self):
        # 4 KiB a second keeps above the slowest rate, but the whole body gets 3 s.
        svc = self.start("-body-timeout", "3s", tls=False)
        sock, head = self.begin_upload(svc, b"", declared=1024 * 1024)
        self.assertTrue(head.startswith(b"HTTP/1.1 100 "), head)
        t0 = time.monotonic()
        cut = False
        while not cut and time.monotonic() - t0 < 20:
            try:
                sock.sendall(b" " * 4096)
                time.sleep(1)
            except OSError:
                cut = True
        sock.close()
        self.assertTrue(cut)
        svc.stop()
        self.assertTrue(any(" 408 " in line and "-body-timeout" in line for line in svc.lines),
                        svc.lines)

    def test_idle_keepalive_connections_close_after_the_idle_timeout(self):
        svc = self.start("-idle-timeout", "1s", tls=False)
        conn = svc.connection()
        self.assertEqual(svc.request("GET", "/healthz", conn=conn)[0], 200)
        sock = conn.sock
        sock.settimeout(5)
        t0 = time.monotonic()
        self.assertEqual(sock.recv(1), b"")
        self.assertLess(time.monotonic() - t0, 2.5)
        conn.close()

    # -------------------------------------------------------------------------------------
    # Graceful stop

    def test_sigterm_with_trickling_clients_and_idle_ones_exits_within_the_bound(self):
        svc = self.start("-shutdown-timeout", "3s", "-max-connections-per-ip", "0")
        trickling = []
        for _ in range(20):
            s = self.raw(svc)
            s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\n" % REPORTS.encode())
            trickling.append(s)
        idle = svc.connection()
        self.assertEqual(svc.request("GET", "/healthz", conn=idle)[0], 200)
        stop_trickle = threading.Event()

        def trickle():
            i = 0
            while not stop_trickle.is_set():
                for s in trickling:
                    try:
                        s.send(b"X-T%d: v\r\n" % i)
                    except OSError:
                        pass
                i += 1
                stop_trickle.wait(0.5)

        t = threading.Thread(target=trickle)
        t.start()
        try:
            time.sleep(0)
            t0 = time.monotonic()
            svc.proc.send_signal(signal.SIGTERM)
            # The idle keep-alive connection is closed at once.
            idle.sock.settimeout(2)
            self.assertEqual(idle.sock.recv(1), b"")
            self.assertLess(time.monotonic() - t0, 1.0)
            code_ = svc.proc.wait(10)
            elapsed = time.monotonic() - t0
        finally:
            stop_trickle.set()
            t.join()
            for s in trickling:
                s.close()
        self.assertEqual(code_, 0)
        self.assertGreater(elapsed, 3 - 0.5)
        self.assertLess(elapsed, 3 + 1)

    def test_sigterm_with_64_requests_in_flight_answers_every_one(self):
        svc = self.start("-max-connections-per-ip", "0")
        bodies = [report(code(0xC000 + i), pad=100000) for i in range(64)]
        socks = []
        for body in bodies:
            s = self.raw(svc)
            s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"X-Diagnostics-Key: %s\r\nContent-Length: %d\r\n\r\n" %
                      (REPORTS.encode(), self.upload_key.encode(), len(body)) +
                      body[:len(body) // 2])
            socks.append(s)
        # A request whose head has come is in flight; wait until every one is known to the
        # service: its metrics would tell, the log does not, so a look at its connections.
        svc.proc.send_signal(signal.SIGTERM)
        results = [None] * 64

        def finish(i):
            s = socks[i]
            try:
                s.sendall(bodies[i][len(bodies[i]) // 2:])
                answers, closed = self.read_answers(s, 1)
                results[i] = (answers[0][0] if answers else None, closed,
                              answers[0][1].get("connection") if answers else None)
            except OSError as e:
                results[i] = ("error %r" % e, True, None)
            finally:
                s.close()

        threads = [threading.Thread(target=finish, args=(i,)) for i in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(svc.proc.wait(15), 0)
        self.assertEqual([r[0] for r in results], [201] * 64, results)
        self.assertTrue(all(r[1] and r[2] == "close" for r in results), results)
        import sqlite3
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM reports").fetchone()[0], 64)

    # -------------------------------------------------------------------------------------
    # TLS

    def served_certificate(self, svc):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                return s.getpeercert(binary_form=True)

    def test_sighup_reloads_the_certificate_in_the_middle_of_traffic(self):
        certs = os.path.join(self.tmp, "reload")
        shutil.copytree(os.path.join(self.tmp, "certs"), certs, dirs_exist_ok=True)
        db = self.db
        cert, key = os.path.join(certs, "localhost.pem"), os.path.join(certs, "localhost.key")
        svc = Ingest(self.tmp, db, certs=(cert, key))
        self.services.append(svc)
        first = self.served_certificate(svc)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        # A kept-alive connection made before the reload goes on after it.
        kept = http.client.HTTPSConnection("127.0.0.1", svc.port, context=ctx, timeout=10)
        stop = threading.Event()
        statuses = []

        def traffic():
            while not stop.is_set():
                c = http.client.HTTPSConnection("127.0.0.1", svc.port, context=ctx, timeout=10)
                try:
                    c.request("POST", REPORTS, report(self.next_code()), self.headers())
                    statuses.append(c.getresponse().status)
                except (OSError, http.client.HTTPException) as e:
                    statuses.append(repr(e))
                finally:
                    c.close()

        t = threading.Thread(target=traffic)
        t.start()
        try:
            kept.request("GET", "/healthz")
            self.assertEqual(kept.getresponse().read(), b"ok\n")
            shutil.copy(os.path.join(certs, "rogue.pem"), cert)
            shutil.copy(os.path.join(certs, "rogue.key"), key)
            svc.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while self.served_certificate(svc) == first and time.monotonic() < deadline:
                time.sleep(0.05)
            second = self.served_certificate(svc)
            kept.request("GET", "/healthz")
            self.assertEqual(kept.getresponse().read(), b"ok\n")
            # A broken pair is not taken: the service keeps the one it has and says why.
            with open(key, "w") as f:
                f.write("not a key\n")
            svc.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while (not any("keeping the previous" in line for line in svc.lines) and
                   time.monotonic() < deadline):
                time.sleep(0.05)
            # Nor is a pair it cannot read, and the log names the file and the reason.
            os.remove(cert)
            svc.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while (not any("No such file" in line for line in svc.lines) and
                   time.monotonic() < deadline):
                time.sleep(0.05)
        finally:
            stop.set()
            t.join(30)
            kept.close()
        self.assertNotEqual(second, first)
        self.assertEqual(self.served_certificate(svc), second)
        self.assertTrue(statuses)
        self.assertEqual(set(statuses), {201}, statuses)
        self.assertTrue(any(line.startswith("reloaded TLS certificate") for line in svc.lines))
        self.assertTrue(any(line.startswith("reload TLS certificate: load TLS key") and
                            "keeping the previous" in line for line in svc.lines), svc.lines)
        self.assertIn("reload TLS certificate: load TLS certificate %s: No such file or "
                      "directory; keeping the previous certificate and key" % cert, svc.lines)
        self.assertEqual(svc.stop(), 0)

    @unittest.skipUnless(shutil.which("testssl.sh") or shutil.which("testssl"),
                         "testssl.sh is not installed")
    def test_testssl_finds_nothing_not_ok_or_vulnerable(self):
        svc = self.start()
        tool = shutil.which("testssl.sh") or shutil.which("testssl")
        out = os.path.join(self.tmp, "testssl.log")
        # Protocols, cipher categories, server preference, the vulnerabilities and the HTTP
        # header checks (HSTS, BREACH); certificate trust is the test CA's and not checked.
        r = subprocess.run([tool, "--quiet", "--color", "0", "--warnings", "batch",
                            "--fast", "--ip", "127.0.0.1", "-p", "-s", "-P", "-U", "-h",
                            "--logfile", out, "https://localhost:%d/healthz" % svc.port],
                           capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
        text = r.stdout.decode("utf-8", "replace")
        self.assertIn("TLS 1.2", text)
        bad = [line for line in text.splitlines()
               if ("NOT ok" in line or "VULNERABLE" in line) and "not vulnerable" not in line]
        self.assertEqual(bad, [], text)
        self.assertRegex(text, r"Strict Transport Security\s+365 days")
        self.assertRegex(text, r"TLS 1\s+not offered")
        self.assertRegex(text, r"TLS 1\.1\s+not offered")

    # -------------------------------------------------------------------------------------
    # Rate limit, caps, operations

    def test_rate_limit_per_sender_with_retry_after_and_trusted_proxies(self):
        svc = self.start("-rate-burst", "5", "-rate-limit", "30", "-trusted-proxy",
                         "127.0.0.2/32", tls=False, rate_limit=True)
        statuses = [self.timed_upload(svc)[0] for _ in range(6)]
        self.assertEqual(statuses, [201] * 5 + [429])
        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
        conn.request("POST", REPORTS, report(code(0xD1)), self.headers())
        res = conn.getresponse()
        self.assertEqual(res.status, 429)
        self.assertEqual(res.getheader("Retry-After"), "2")
        self.assertIn(b"too many uploads", res.read())
        conn.close()

        def via(source, forwarded):
            c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10,
                                           source_address=(source, 0))
            h = dict(self.headers())
            if forwarded:
                h["X-Forwarded-For"] = forwarded
            c.request("POST", REPORTS, report(self.next_code()), h)
            status = c.getresponse().status
            c.close()
            return status

        # An untrusted peer cannot dodge its limit with X-Forwarded-For.
        self.assertEqual(via("127.0.0.1", "198.51.100.7"), 429)
        # Behind the trusted proxy each sender has its own bucket.
        self.assertEqual([via("127.0.0.2", "198.51.100.7") for _ in range(6)], [201] * 5 + [429])
        self.assertEqual(via("127.0.0.2", "198.51.100.8"), 201)
        svc.stop()
        self.assertTrue(any(line.split(" ")[1:2] == ["198.51.100.8"] and " 201 " in line
                            for line in svc.lines), svc.lines)
        import sqlite3
        with sqlite3.connect(self.db) as db:
            senders = {r[0] for r in db.execute("SELECT sender FROM reports")}
        self.assertIn("198.51.100.8", senders)

    def test_connection_caps_refuse_cheaply(self):
        svc = self.start("-max-connections-per-ip", "4", "-max-connections", "11",
                         "-trusted-proxy", "127.0.0.5", tls=False)
        get = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        half = b"GET /healthz HTTP/1.1\r\n"  # busy: a head under way
        # A trusted proxy carries many senders: only the total cap holds it.
        proxy = [socket.create_connection(("127.0.0.1", svc.port),
                                          source_address=("127.0.0.5", 0)) for _ in range(5)]
        for s in proxy:
            s.sendall(get)
            self.assertEqual(self.read_answers(s, 1)[0][0][0], 200)
        held = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(4)]
        for s in held:
            s.sendall(half)

        def refused(source):
            s = socket.socket()
            s.settimeout(5)
            try:
                s.bind((source, 0))
                # The reset may come before connect() returns on a busy machine.
                s.connect(("127.0.0.1", svc.port))
                s.sendall(get)
                return s.recv(100) == b""
            except (ConnectionResetError, BrokenPipeError):
                return True
            finally:
                s.close()

        self.assertTrue(refused("127.0.0.1"))
        other = [socket.create_connection(("127.0.0.1", svc.port), source_address=("127.0.0.3", 0))
                 for _ in range(2)]
        for s in other:
            s.sendall(get)
            self.assertEqual(self.read_answers(s, 1)[0][0][0], 200)
        # Eleven open in all: a new connection takes the place of the one that has waited
        # longest for its next request, the proxy's first.
        late = socket.create_connection(("127.0.0.1", svc.port), source_address=("127.0.0.4", 0))
        late.sendall(get)
        self.assertEqual(self.read_answers(late, 1)[0][0][0], 200)
        proxy[0].settimeout(5)
        self.assertEqual(proxy[0].recv(100), b"")
        # With every one busy, a further one is refused.
        for s in proxy[1:] + other + [late]:
            s.sendall(half)
        # A connection whose bytes the service has not read yet still counts as waiting (and
        # could be taken over): give it time to read them, as on a busy machine it may lag.
        time.sleep(1)
        self.assertTrue(refused("127.0.0.6"))
        for s in held + other + proxy + [late]:
            s.close()
        deadline = time.monotonic() + 5
        status = None
        while time.monotonic() < deadline:
            try:
                status = svc.request("GET", "/healthz")[0]
                break
            except (ConnectionResetError, http.client.RemoteDisconnected):
                time.sleep(0.05)
        self.assertEqual(status, 200)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and
                         shutil.which("unshare") and shutil.which("ip"),
                         "a network namespace of the test's own needs root")
    def test_ipv6_senders_are_counted_by_their_prefix(self):
        def run(*extra):
            r = subprocess.run(
                ["unshare", "-n", sys.executable, "-c",
                 "import json, sys, test_ingest_attacks as t\n"
                 "print(json.dumps(t.ipv6_clients(*sys.argv[1:])))",
                 self.tmp, self.db, *extra],
                cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            return json.loads(r.stdout.decode().splitlines()[-1])

        # One /64 is one sender: 4 connections and 5 uploads in all, wherever in it they come
        # from; the next /64 is another sender.
        got = run()
        self.assertEqual(got["held"], [True] * 4)
        self.assertFalse(got["fifth"])
        self.assertTrue(got["other"])
        self.assertEqual(got["uploads"], [201] * 5 + [429] * 5)
        self.assertEqual(got["other_upload"], 201)
        # Counted by single address, each of the eight gets its own allowance.
        got = run("-ipv6-prefix", "128")
        self.assertTrue(got["fifth"])
        self.assertEqual(got["uploads"], [201] * 10)

    def test_idle_floods_on_both_listeners_leave_room_for_an_upload_and_the_console(self):
        # Descriptors for 1,200 in all, and 1,500 idle connections to each listener from 50
        # addresses: the listeners share one budget, storage keeps its reserve, and the idle
        # connections give way to ones that send something.
        svc = self.start("-console-listen", "127.0.0.1:0", "-header-timeout", "60s",
                         wrapper=("prlimit", "--nofile=1200:1200", "--"))
        console = console_port(svc)
        ctx = ssl.create_default_context(cafile=os.path.join(self.tmp, "certs", "ca.pem"))
        sources = FLOOD_SOURCES
        answered = []
        with IdleFlood([svc.port, console], sources, 30):
            time.sleep(1)
            for _ in range(3):
                try:
                    answered.append(self.timed_upload(svc))
                except (OSError, http.client.HTTPException) as e:
                    answered.append((repr(e), None))
                c = http.client.HTTPSConnection("127.0.0.1", console, context=ctx, timeout=30)
                t0 = time.monotonic()
                try:
                    c.request("GET", "/support/signin")
                    answered.append((c.getresponse().status, time.monotonic() - t0))
                except (OSError, http.client.HTTPException) as e:
                    answered.append((repr(e), None))
                finally:
                    c.close()
            # The flood did fill the service's descriptors.
            held = len(os.listdir("/proc/%d/fd" % svc.proc.pid))
        self.assertGreater(held, 1000)
        # Generous bounds: a few milliseconds when the service keeps its promise, the
        # -header-timeout (60 s) when it does not.
        self.assertEqual([a[0] for a in answered], [201, 200] * 3, answered)
        self.assertTrue(all(a[1] < 10 for a in answered), answered)
        self.assertEqual(svc.request("GET", "/healthz")[0], 200)

    def test_metrics_and_health(self):
        svc = self.start("-metrics-listen", "127.0.0.1:0")
        deadline = time.monotonic() + 10
        while (not any(line.startswith("metrics on ") for line in svc.lines) and
               time.monotonic() < deadline):
            time.sleep(0.01)
        metrics_port = int(next(line for line in svc.lines
                                if line.startswith("metrics on ")).rsplit(":", 1)[1].split("/")[0])
        self.assertEqual(svc.request("GET", "/healthz")[:3], (200, "text/plain; charset=utf-8",
                                                               b"ok\n"))
        self.assertEqual(self.timed_upload(svc)[0], 201)
        self.assertEqual(svc.request("POST", REPORTS, b"{}", {"X-Diagnostics-Key": "no"})[0], 401)
        c = http.client.HTTPConnection("127.0.0.1", metrics_port, timeout=10)
        c.request("GET", "/metrics")
        res = c.getresponse()
        text = res.read().decode()
        c.close()
        self.assertEqual(res.status, 200)
        self.assertIn('vek_ingest_uploads_total{status="201"} 1', text)
        self.assertIn('vek_ingest_uploads_total{status="401"} 1', text)
        self.assertRegex(text, r"vek_ingest_received_bytes_total [1-9]")
        self.assertRegex(text, r'vek_ingest_upload_duration_seconds_bucket\{le="\+Inf"\} 2')
        self.assertIn("vek_ingest_open_connections", text)
        self.assertIn("vek_ingest_rate_limited_total 0", text)
        self.assertRegex(text, r"vek_ingest_database_bytes [1-9]")
        r = subprocess.run([ingest_path(), "-metrics-listen", "0.0.0.0:9464",
                            "-insecure-plain-http"], capture_output=True, timeout=30,
                           env=dict(os.environ, VEK_INGEST_UPLOAD_KEY="k"))
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"want a loopback address", r.stderr)

    def test_usage_lists_every_limit(self):
        r = subprocess.run([ingest_path(), "-h"], capture_output=True, timeout=30)
        usage = r.stderr.decode()
        for flag in ["-header-timeout", "-max-header-bytes", "-max-header-fields", "-max-body",
                     "-min-body-rate", "-idle-timeout", "-send-timeout", "-max-connections",
                     "-max-connections-per-ip", "-rate-limit", "-rate-burst", "-trusted-proxy",
                     "-shutdown-timeout", "-log-format", "-metrics-listen", "-threads",
                     "-io-threads", "-max-body-memory", "-db", "-db-connections", "-retain",
                     "-max-store-size", "-body-timeout", "-max-handshakes-per-ip"]:
            self.assertRegex(usage, r"(?m)^  %s\b" % re.escape(flag))
        self.assertRegex(usage, r"-max-connections-per-ip string\n.*\(default \"64\"\)")
        self.assertRegex(usage, r"-body-timeout duration\n.*\(default 5m0s\)")
        self.assertRegex(usage, r"-io-threads string\n.*\(default \"%d\"\)" % os.cpu_count())
        for flag, default in [("-retain", "90d"), ("-max-store-size", "0"),
                              ("-db-connections", "8"), ("-db", "vek-ingest.db")]:
            self.assertRegex(usage, r"(?m)^  %s string\n.*\(default \"%s\"\)$"
                             % (re.escape(flag), re.escape(default)))

    def test_help_lists_the_subcommands_and_shows_each_ones_options(self):
        usage = subprocess.run([ingest_path(), "-h"], capture_output=True, timeout=30)
        self.assertEqual(usage.returncode, 0)
        text = usage.stderr.decode()
        for sub in ["show", "analyze", "user", "audit", "reindex", "help"]:
            self.assertRegex(text, r"(?m)^  %s %s\b.*\n    \t\w.{10,}$"
                             % (re.escape(ingest_path()), sub))
        cases = [
            # arguments, exit status, what standard error holds
            (["help"], 0, text),
            (["help", "show"], 0, "show CODE:\n  -db string"),
            (["help", "analyze"], 0, "analyze [-json] FILE|-:\n  -json"),
            (["help", "user"], 0, "user add|remove|list|passwd NAME:\n"),
            (["help", "token"], 0, "token add|remove|list NAME:\n"),
            (["help", "audit"], 0, "  -limit string"),
            (["help", "reindex"], 0, "  -all\n"),
            (["help", "serve"], 2, "help [show|analyze|user|token|audit|reindex]\n"),
        ]
        for args, status, wanted in cases:
            with self.subTest(args):
                r = subprocess.run([ingest_path(), *args], capture_output=True, timeout=30)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(wanted, r.stderr.decode())
                self.assertNotIn("unexpected argument", r.stderr.decode())

    def test_show_neutralises_terminal_escapes(self):
        svc = self.start()
        hostile = ("WS-\x1b]0;owned\x07\x1b[2J\x9b31m\x00" + "\u0085")
        body = report(code(0xE5)).replace(b"WS-042", json.dumps(hostile)[1:-1].encode())
        body = body.replace(b"\\r\\n", b"\\r\\n\\u001b[31mred\\r\\n")
        self.assertEqual(svc.request("POST", REPORTS, body, self.headers())[0], 201)
        r = subprocess.run([ingest_path(), "show", code(0xE5), "-db", self.db],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        self.assertNotIn(b"\x1b", out)
        self.assertNotIn(b"\x07", out)
        self.assertNotIn(b"\x00", out)
        self.assertNotIn(b"\r", out)
        self.assertNotIn("\u0085".encode(), out)
        self.assertNotIn(b"\xc2\x9b", out)
        text = out.decode()
        self.assertIn("Компьютер: WS-\\x1b]0;owned\\x07\\x1b[2J\\u009b31m\\x00\\u0085\n", text)
        self.assertIn("Ответ от 10.0.0.1\n\\x1b[31mred\n", text)


PACKAGED_CONFIG = "/etc/vek-ingest/vek-ingest.conf"


def config_settings(path):
    """{"-name": value} of a configuration file's active lines (a boolean alone: "true")."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, value = line.partition(" ")
                settings["-" + name] = value.strip() or "true"
    return settings


def unit_settings(args):
    """The settings a unit's arguments give the service: those of the file named by -config
    (the packaged one is docs/deploy/vek-ingest.conf), then the flags, which win."""
    flags = dict(zip(args[::2], args[1::2]))
    config = flags.pop("-config", None)
    settings = {}
    if config is not None:
        settings = config_settings(os.path.join(SOURCE_DIR, "docs", "deploy", "vek-ingest.conf")
                                   if config == PACKAGED_CONFIG else config)
    settings.update(flags)
    return settings


@unittest.skipIf(IS_WINDOWS, "Linux deployment files")
class DeployFiles(unittest.TestCase):
    DEPLOY = os.path.join(SOURCE_DIR, "docs", "deploy")

    # Each unit, with the instance a template is checked as.
    UNITS = {"vek-ingest.service": "vek-ingest.service",
             "vek-ingest-behind-nginx.service": "vek-ingest-behind-nginx.service",
             "vek-ingest-pg@.service": "vek-ingest-pg@8441.service"}

    def unit_copy(self, name):
        """The unit in a folder of its own, naming the binary just built under the name it is
        installed as, and the path systemd-analyze is given for it."""
        tmp = tempfile.mkdtemp(prefix="vek-unit-")
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(os.path.join(self.DEPLOY, name)) as f:
            unit = f.read()
        with open(os.path.join(tmp, name), "w") as f:
            f.write(unit.replace("/usr/bin/vek-ingest", ingest_path()))
        return os.path.join(tmp, self.UNITS[name])

    def service(self, name):
        """The [Service] settings of a unit as systemd reads them: {key: [values]}, with
        continued lines joined, the template's %i filled in and an empty assignment clearing
        what came before."""
        with open(os.path.join(self.DEPLOY, name)) as f:
            text = f.read().replace("\\\n", " ")
        instance = self.UNITS[name].partition("@")[2].partition(".")[0]
        settings, section = {}, None
        for line in text.splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]":
                continue
            key, _, value = line.partition("=")
            values = settings.setdefault(key.strip(), [])
            if value.strip():
                values.append(value.strip().replace("%i", instance))
            else:
                values.clear()
        return settings

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_units_verify(self):
        for name in self.UNITS:
            with self.subTest(name):
                r = subprocess.run(["systemd-analyze", "verify", "--man=no", self.unit_copy(name)],
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(r.stderr.decode().strip(), "", r.stderr.decode())

    def test_units_run_unprivileged_restart_and_stop_gracefully(self):
        for name in self.UNITS:
            with self.subTest(name):
                svc = self.service(name)
                self.assertEqual(svc.get("User"), ["vek-ingest"])
                self.assertEqual(svc.get("Group"), ["vek-ingest"])
                self.assertEqual(svc.get("Restart"), ["on-failure"])
                # A stop is a graceful one (SIGTERM), given -shutdown-timeout (10 s) and a second.
                self.assertEqual(svc.get("KillSignal"), ["SIGTERM"])
                self.assertGreaterEqual(int(svc["TimeoutStopSec"][-1]), 11)
                # Every idle connection holds a descriptor.
                self.assertGreaterEqual(int(svc["LimitNOFILE"][-1]), 4096)
                self.assertEqual(svc.get("ProtectSystem"), ["strict"])
                self.assertEqual(svc.get("NoNewPrivileges"), ["yes"])

                argv = shlex.split(svc["ExecStart"][-1])
                self.assertEqual(argv[0], "/usr/bin/vek-ingest")
                # Every unit reads the packaged configuration file; its own flags come after.
                self.assertEqual(argv[1:3], ["-config", PACKAGED_CONFIG])
                flags = unit_settings(argv[1:])
                ports = {flag: int(value.rpartition(":")[2]) for flag, value in flags.items()
                         if flag.endswith("-listen")}
                # The console and the metrics are for this host alone; an upload listener is
                # public only when no proxy stands before it, and then a proxy is never believed.
                for flag in ports:
                    if flag != "-listen":
                        self.assertTrue(flags[flag].startswith("127.0.0.1:"), flags)
                if flags["-listen"].startswith("127.0.0.1:"):
                    self.assertEqual(flags.get("-trusted-proxy"), "127.0.0.1/32", flags)
                else:
                    self.assertNotIn("-trusted-proxy", flags)
                # The one privilege ever held is binding a port below 1024, and only when it does.
                wanted = ["CAP_NET_BIND_SERVICE"] if min(ports.values()) < 1024 else []
                self.assertEqual(svc.get("CapabilityBoundingSet"), wanted)
                self.assertEqual(svc.get("AmbientCapabilities", []), wanted)
                # It writes its SQLite file and nothing else; a PostgreSQL URL holds no password
                # and goes through the local socket.
                db = flags["-db"]
                if db.startswith("postgresql:"):
                    self.assertNotRegex(db, r"^postgres(ql)?://[^@/]*:[^@/]*@")
                    self.assertIn("host=/run/postgresql", db)
                    self.assertNotIn("ReadWritePaths", svc)
                else:
                    self.assertEqual(svc.get("ReadWritePaths"), [os.path.dirname(db)])
                    self.assertEqual(svc.get("StateDirectory"),
                                     [os.path.basename(os.path.dirname(db))])
                    self.assertEqual(svc.get("StateDirectoryMode"), ["0700"])

    # What systemd-analyze security must find in place in every unit, by its check's name.
    HARDENING = ["User=/DynamicUser=", "NoNewPrivileges=", "ProtectSystem=", "ProtectHome=",
                 "PrivateTmp=", "PrivateDevices=", "ProtectKernelTunables=",
                 "ProtectKernelModules=", "ProtectKernelLogs=", "ProtectControlGroups=",
                 "ProtectClock=", "ProtectHostname=", "RestrictSUIDSGID=", "RestrictRealtime=",
                 "LockPersonality=", "MemoryDenyWriteExecute=", "SystemCallArchitectures=",
                 "SystemCallFilter=~@privileged", "SystemCallFilter=~@resources",
                 "RestrictNamespaces=~user", "RestrictAddressFamilies=~AF_PACKET",
                 "CapabilityBoundingSet=~CAP_SYS_ADMIN",
                 "CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)", "UMask="]

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_units_are_hardened_with_an_exposure_of_at_most_2_0(self):
        for name in self.UNITS:
            with self.subTest(name):
                path = self.unit_copy(name)
                # --threshold=20 fails above an exposure of 2.0.
                r = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                                    "--threshold=20", "--no-pager", path],
                                   capture_output=True, timeout=60)
                out = r.stdout.decode()
                level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", out)
                self.assertIsNotNone(level, out + r.stderr.decode())
                self.assertLessEqual(float(level.group(1)), 2.0, out)
                self.assertEqual(r.returncode, 0, out + r.stderr.decode())
                r = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                                    "--json=short", "--no-pager", path],
                                   capture_output=True, timeout=60)
                checks = {c["name"]: c for c in json.loads(r.stdout)}
                for check in self.HARDENING:
                    self.assertIn(check, checks)
                    self.assertTrue(checks[check]["set"], check)
                    self.assertIn(checks[check]["exposure"], (None, "0.0"), check)

    @unittest.skipUnless(shutil.which("sqlite3"), "sqlite3 is not installed")
    def test_documented_backup_is_readable_by_its_owner_only(self):
        with open(os.path.join(self.DEPLOY, "one-instance.md")) as f:
            guide = f.read()
        blocks = re.findall(r"(?ms)^```sh\n(.*?)^```", guide)
        commands = [line for b in blocks for line in b.splitlines()
                    if "sqlite3 " in line and ".backup" in line]
        self.assertEqual(len(commands), 1, blocks)
        tmp = tempfile.mkdtemp(prefix="vek-backup-")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.makedirs(os.path.join(tmp, "backup"))
        db = os.path.join(tmp, "reports.db")
        with sqlite3.connect(db) as conn:
            conn.execute("CREATE TABLE reports (id INTEGER PRIMARY KEY, body BLOB)")
            conn.execute("INSERT INTO reports (body) VALUES ('personal data')")
        command = (commands[0].replace("/var/lib/vek-ingest/reports.db", db)
                   .replace("/backup/", os.path.join(tmp, "backup") + "/"))
        # As root's shell runs it, with the usual umask.
        r = subprocess.run(["sh", "-c", command], capture_output=True, timeout=60,
                           preexec_fn=lambda: os.umask(0o022))
        self.assertEqual(r.returncode, 0, r.stderr)
        copies = os.listdir(os.path.join(tmp, "backup"))
        self.assertEqual(len(copies), 1, copies)
        copy = os.path.join(tmp, "backup", copies[0])
        self.assertEqual(oct(os.stat(copy).st_mode & 0o777), oct(0o600))
        with sqlite3.connect(copy) as conn:
            self.assertEqual(conn.execute("SELECT body FROM reports").fetchall(),
                             [("personal data",)])

    def nginx_t(self, name, checks):
        tmp = tempfile.mkdtemp(prefix="vek-nginx-")
        self.addCleanup(shutil.rmtree, tmp, True)
        certs = make_certs(os.path.join(tmp, "certs"))
        with open(os.path.join(self.DEPLOY, name)) as f:
            site = f.read()
        for text in checks:
            self.assertIn(text, site)
        site = (site.replace("/etc/ssl/vek-ingest/fullchain.pem",
                             os.path.join(certs, "localhost.pem"))
                .replace("/etc/ssl/vek-ingest/privkey.pem", os.path.join(certs, "localhost.key")))
        with open(os.path.join(tmp, "site.conf"), "w") as f:
            f.write(site)
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write("pid %s/nginx.pid;\nerror_log %s/error.log;\nevents {}\n"
                    "http {\n include /etc/nginx/mime.types;\n access_log off;\n"
                    " include %s/site.conf;\n}\n" % (tmp, tmp, tmp))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        r = subprocess.run([nginx, "-t", "-q", "-p", tmp, "-e", os.path.join(tmp, "error.log"),
                            "-c", os.path.join(tmp, "nginx.conf")],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())

    @unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"),
                         "nginx is not installed")
    def test_nginx_example_passes_nginx_t(self):
        self.nginx_t("nginx-vek-ingest.conf",
                     ["proxy_set_header X-Forwarded-For $remote_addr;", "-trusted-proxy"])

    @unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"),
                         "nginx is not installed")
    def test_nginx_example_for_several_instances_passes_nginx_t(self):
        # An upload goes to the next instance only when it never reached the first one.
        self.nginx_t("nginx-vek-ingest-cluster.conf",
                     ["proxy_set_header X-Forwarded-For $remote_addr;", "-trusted-proxy",
                      "server 127.0.0.1:8441", "server 127.0.0.1:8442",
                      "proxy_next_upstream error timeout;", "proxy_request_buffering on;"])
        with open(os.path.join(self.DEPLOY, "nginx-vek-ingest-cluster.conf")) as f:
            self.assertNotIn("non_idempotent", f.read())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipIf(IS_WINDOWS, "Linux deployment files")
@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class BehindNginx(IngestCase):
    """The nginx examples as shipped, run by a real nginx on loopback in front of real
    instances: only ports and file paths are replaced."""
    prefix = "vek-e2e-nginx-"
    DEPLOY = os.path.join(SOURCE_DIR, "docs", "deploy")
    EXAMPLES = ["nginx-vek-ingest.conf", "nginx-vek-ingest-cluster.conf"]

    @classmethod
    def example(cls, name):
        with open(os.path.join(cls.DEPLOY, name)) as f:
            return f.read()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The instances' certificates come from a CA of this test's own, for every name that
        # an example has nginx check; the impostor's is self-signed.
        cls.own = os.path.join(cls.tmp, "own")
        os.makedirs(cls.own)
        _make_ca(cls.own, "ca", "/CN=VEK Instances Test CA")
        names = set()
        for name in cls.EXAMPLES:
            names.update(re.findall(r"proxy_ssl_name (\S+);", cls.example(name)))
        for host in names:
            _make_leaf(cls.own, host, "ca", "DNS:" + host)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=evil.invalid", "-keyout", "evil.key", "-out", "evil.pem"],
                       cwd=cls.own, check=True, capture_output=True, timeout=60)

    def leaf(self, name):
        host = re.search(r"proxy_ssl_name (\S+);", self.example(name)).group(1)
        return os.path.join(self.own, host + ".pem"), os.path.join(self.own, host + ".key")

    def instance(self, label, certs, *extra):
        db = os.path.join(self.tmp, "%s-%s.db" % (self.id().rsplit(".", 1)[1], label))
        svc = Ingest(self.tmp, db, "-trusted-proxy", "127.0.0.1/32", *extra, certs=certs)
        svc.db = db
        self.services.append(svc)
        return svc

    def nginx(self, name, route, site=None):
        """nginx running the example `name` (or its text `site`), its servers on one loopback
        port, each upstream server at route(the example's port): that port."""
        site = site or self.example(name)
        port = free_port()
        site = re.sub(r"(?m)^\s*listen \[::\]:443\b.*\n", "", site)
        site = re.sub(r"(?m)^(\s*listen) 443\b", r"\g<1> 127.0.0.1:%d" % port, site)
        site = re.sub(r"server 127\.0\.0\.1:(\d+)",
                      lambda m: "server 127.0.0.1:%d" % route(int(m.group(1))), site)
        site = re.sub(r"proxy_ssl_trusted_certificate \S+;",
                      "proxy_ssl_trusted_certificate %s;" % os.path.join(self.own, "ca.pem"), site)
        certs = os.path.join(self.tmp, "certs")
        site = re.sub(r"/etc/ssl/vek-ingest/\S*fullchain\.pem",
                      os.path.join(certs, "localhost.pem"), site)
        site = re.sub(r"/etc/ssl/vek-ingest/\S*privkey\.pem",
                      os.path.join(certs, "localhost.key"), site)
        run = tempfile.mkdtemp(prefix="nginx-", dir=self.tmp)
        with open(os.path.join(run, "site.conf"), "w") as f:
            f.write(site)
        temp = "".join(" %s_temp_path %s;\n" % (k, os.path.join(run, k))
                       for k in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
        with open(os.path.join(run, "nginx.conf"), "w") as f:
            f.write("%spid %s/nginx.pid;\nerror_log %s/error.log;\nworker_processes 1;\n"
                    "events {}\nhttp {\n include /etc/nginx/mime.types;\n access_log off;\n%s"
                    " include %s/site.conf;\n}\n"
                    % ("user root;\n" if os.geteuid() == 0 else "", run, run, temp, run))
        proc = subprocess.Popen([NGINX, "-p", run, "-e", os.path.join(run, "error.log"),
                                 "-c", os.path.join(run, "nginx.conf"), "-g", "daemon off;"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

        def stop():
            proc.terminate()
            proc.wait(30)
        self.addCleanup(stop)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                return port
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    with open(os.path.join(run, "error.log")) as f:
                        self.fail("nginx did not start: " + f.read())
                time.sleep(0.05)

    def through(self, port, method, path, body=None, headers=None, source="127.0.0.1"):
        """(status, fields, body) of one request to nginx on a fresh connection."""
        ctx = ssl.create_default_context(cafile=os.path.join(self.tmp, "certs", "ca.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30,
                                           source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, res.msg, res.read()
        finally:
            conn.close()

    def upload(self, port, diagnostic_id, source="127.0.0.1"):
        return self.through(port, "POST", REPORTS, report(diagnostic_id),
                            {"Content-Type": "application/json",
                             "X-Diagnostics-Key": self.upload_key}, source=source)

    def unit(self, name, label, route, instance=None):
        """vek-ingest run with the options of the unit `name` as systemd splits them (%i is
        `instance`): its ports through route, the test's files for the real ones, a SQLite
        file for the database."""
        text = self.example(name)
        line = re.search(r"(?m)^ExecStart=((?:.*\\\n)*.*)$", text).group(1)
        args = shlex.split(line.replace("\\\n", " ").replace("%i", instance or ""))
        self.assertEqual(args.pop(0), "/usr/bin/vek-ingest")
        certs = self.leaf("nginx-vek-ingest.conf")
        keys = os.path.join(self.tmp, "upload-keys")
        with open(os.open(keys, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            # The agents' uploads carry the single key (Ingest's own); this one stands beside it.
            f.write("agents-next %s\n" % secrets.token_hex(16))
        files = {"/etc/vek-ingest/fullchain.pem": certs[0],
                 "/etc/vek-ingest/privkey.pem": certs[1],
                 "/etc/vek-ingest/upload-keys": keys}
        db = os.path.join(self.tmp, "%s-%s.db" % (self.id().rsplit(".", 1)[1], label))
        options = unit_settings(args)
        for flag in ["-listen", "-console-listen"]:
            self.assertRegex(options.get(flag, ""), r"^127\.0\.0\.1:\d+$", flag)
        self.assertEqual(options["-trusted-proxy"], "127.0.0.1/32")

        def local(flag, value):
            value = db if flag == "-db" else files.get(value, value)
            return re.sub(r"^127\.0\.0\.1:(\d+)$",
                          lambda m: "127.0.0.1:%d" % route(int(m.group(1))), value)
        # The packaged configuration file and the unit's flags, with this test's files,
        # database and ports.
        flags = dict(zip(args[::2], args[1::2]))
        self.assertEqual(flags.pop("-config"), PACKAGED_CONFIG)
        config = os.path.join(self.tmp, "%s.conf" % label)
        with open(config, "w") as f:
            packaged = os.path.join(self.DEPLOY, "vek-ingest.conf")
            for flag, value in config_settings(packaged).items():
                f.write("%s %s\n" % (flag[1:], local(flag, value)))
        args = ["-config", config]
        for flag, value in flags.items():
            args += [flag, local(flag, value)]
        svc = Ingest(self.tmp, db, *args, certs=certs)
        svc.db = db
        self.services.append(svc)
        return svc

    def wait_line(self, svc, wanted):
        """Waits for a log line equal to `wanted` (or for which it returns true)."""
        match = wanted if callable(wanted) else lambda line: line == wanted
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and svc.proc.poll() is None:
            if any(match(line) for line in list(svc.lines)):
                return
            time.sleep(0.05)
        self.assertTrue(any(match(line) for line in list(svc.lines)), (wanted, svc.lines))

    def test_one_instance_behind_nginx_with_its_console_on_a_name_of_its_own(self):
        ports = {8443: free_port(), 8444: free_port(), 9464: 0}
        svc = self.unit("vek-ingest-behind-nginx.service", "one", ports.get)
        self.assertEqual(svc.port, ports[8443])
        self.wait_line(svc, "support console on https://127.0.0.1:%d/support/" % ports[8444])
        # Support's network is 127.0.0.2 here; the agents come from anywhere.
        site = self.example("nginx-vek-ingest.conf")
        self.assertIn("allow 10.0.0.0/24;", site)
        port = self.nginx(None, ports.get, site.replace("allow 10.0.0.0/24;", "allow 127.0.0.2;"))

        # nginx's address is trusted: the stored sender is the agent's.
        status, _, body = self.upload(port, code(0x1800), source="127.0.0.3")
        self.assertEqual(status, 201, body)
        status, _, body = self.through(port, "GET", REPORTS + "/" + code(0x1800),
                                       headers={"X-Diagnostics-Read-Key": self.read_key})
        self.assertEqual(status, 200, body)
        self.assertRegex(json.loads(body)["reports"][0]["sender"], r"^127\.0\.0\.3\b")

        cases = [
            # Host, path, source address, status, whether the console's cookie comes with it
            ("support.example.com", "/support/signin", "127.0.0.2", 200, True),
            ("support.example.com", "/support/signin", "127.0.0.1", 403, False),
            ("ingest.example.com", "/support/signin", "127.0.0.2", 404, False),
            ("support.example.com", REPORTS + "/" + code(0x1800), "127.0.0.2", 404, False),
        ]
        for host, path, source, status, cookie in cases:
            with self.subTest(host=host, path=path, source=source):
                got, fields, body = self.through(port, "GET", path, source=source,
                                                 headers={"Host": host,
                                                          "X-Diagnostics-Read-Key": self.read_key})
                self.assertEqual(got, status, body)
                self.assertEqual(any("__Host-vek-signin=" in c
                                     for c in fields.get_all("Set-Cookie") or []), cookie)
                self.assertEqual(fields.get_all("Strict-Transport-Security"),
                                 ["max-age=31536000"])

    def test_each_instance_of_the_template_has_a_console_port_of_its_own(self):
        # Two instance names (ports) whose console ports are free as well.
        names = []
        for p in range(2000 + os.getpid() % 4000, 6554):
            try:
                for port in (p, int("1%d" % p), int("2%d" % p)):
                    with socket.socket() as s:
                        s.bind(("127.0.0.1", port))
            except OSError:
                continue
            names.append(p)
            if len(names) == 2:
                break
        instances = [self.unit("vek-ingest-pg@.service", "i%d" % p, lambda x: x, str(p))
                     for p in names]
        console = {}
        for p, svc in zip(names, instances):
            self.assertEqual(svc.port, p)
            console[p] = int("1%d" % p)
            self.wait_line(svc, "support console on https://127.0.0.1:%d/support/" % console[p])
            # Its metrics too, with a 2 before its port, beside the other instances'.
            self.wait_line(svc, "metrics on http://127.0.0.1:2%d/metrics" % p)
        ports = {8441: names[0], 8442: names[1], 18441: console[names[0]],
                 18442: console[names[1]]}
        site = self.example("nginx-vek-ingest-cluster.conf").replace("allow 10.0.0.0/24;",
                                                                     "allow 127.0.0.2;")
        port = self.nginx(None, ports.get, site)
        for _ in range(4):
            got, _, body = self.through(port, "GET", "/support/signin",
                                        headers={"Host": "support.example.com"},
                                        source="127.0.0.2")
            self.assertEqual(got, 200, body)
        # nginx spread the pages over both instances' consoles.
        for svc in instances:
            self.wait_line(svc, lambda line: " GET /support/signin 200 " in line)

    def test_nginx_sends_nothing_to_an_instance_it_cannot_verify(self):
        for n, name in enumerate(self.EXAMPLES):
            with self.subTest(name):
                good = self.instance("good%d" % n, self.leaf(name))
                port = self.nginx(name, lambda _: good.port)
                status, _, body = self.upload(port, code(0x1700 + n))
                self.assertEqual(status, 201, body)
                self.assertEqual([r[1] for r in stored_reports.read(good.db)],
                                 [code(0x1700 + n)])

                evil = self.instance("evil%d" % n, (os.path.join(self.own, "evil.pem"),
                                                    os.path.join(self.own, "evil.key")))
                port = self.nginx(name, lambda _: evil.port)
                status, _, body = self.upload(port, code(0x1710 + n))
                self.assertEqual(status, 502, body)
                # Not a byte of a request reached the impostor: no request line, no report.
                self.assertEqual(stored_reports.read(evil.db), [])
                self.assertFalse([line for line in evil.lines if REPORTS in line], evil.lines)
                self.assertNotIn(self.upload_key, "\n".join(evil.lines))

    def test_answers_through_nginx_carry_one_hsts_field(self):
        for n, name in enumerate(self.EXAMPLES):
            with self.subTest(name):
                svc = self.instance("i%d" % n, self.leaf(name))
                port = self.nginx(name, lambda _: svc.port)
                for method, path, status in [("GET", "/healthz", 200),
                                             ("GET", REPORTS + "/" + code(1), 401)]:
                    got, fields, body = self.through(port, method, path)
                    self.assertEqual(got, status, body)
                    self.assertEqual(fields.get_all("Strict-Transport-Security"),
                                     ["max-age=31536000"])
                got, fields, body = self.upload(port, code(0x2200 + n))
                self.assertEqual(got, 201, body)
                self.assertEqual(fields.get_all("Strict-Transport-Security"),
                                 ["max-age=31536000"])


if __name__ == "__main__":
    unittest.main()
