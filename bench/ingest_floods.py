#!/usr/bin/env python3
"""vek-ingest's uploads during three floods on loopback, each measured against a second build
(the state before, given as VEK_INGEST_BEFORE=path/to/vek-ingest) in the same run:
  1. 2,000 uploads from 40 addresses that declare 16 MiB and send 2 KiB a second;
  2. 200 simultaneous wrong sign-ins to the support console from 200 addresses;
  3. 2,000 TLS ClientHellos from 40 addresses, each answered and then left unfinished, made
     again as the service cuts them.
During each, uploads are made one after another on fresh TLS connections, as agents make them.
Prints rows of bench/run.sh's table."""
import asyncio
import http.client
import json
import multiprocessing
import os
import re
import secrets
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
from https_server import make_certs  # noqa: E402
from console_signin import signin_form  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
ONLY = sys.argv[2] if len(sys.argv) > 2 else ""  # runs only the floods whose title holds this
AFTER = os.path.join(build, "bin", "vek-ingest")
BEFORE = os.environ.get("VEK_INGEST_BEFORE", "")
REPORTS = "/api/v1/diagnostics/reports"
FLOOD_SECONDS = 20


def report(n):
    body = {"schema_version": "diagnostics.report.v1",
            "diagnostic_id": "VEK-20251103-%08X" % n, "generated_at": "2025-11-03T07:05:09Z",
            "host": {"hostname": "WS-042"}, "targets": [{"host": "app.vekcrm.example"}]}
    return json.dumps(body).encode()


class Service:
    def __init__(self, binary, tmp, *extra):
        self.tmp = tmp
        self.ctx = ssl.create_default_context(cafile=os.path.join(tmp, "certs", "ca.pem"))
        args = [binary, "-listen", "127.0.0.1:0", "-db", os.path.join(tmp, "%d.db" % time.monotonic_ns()),
                "-upload-key-file", os.path.join(tmp, "upload.key"), "-rate-limit", "0",
                "-tls-cert", os.path.join(tmp, "certs", "localhost.pem"),
                "-tls-key", os.path.join(tmp, "certs", "localhost.key"), *extra]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.ports = {}
        ready = threading.Event()

        def read():
            for raw in self.proc.stderr:
                line = raw.decode("utf-8", "replace")
                self.lines.append(line)
                m = re.match(r"(listening|support console) on https://127\.0\.0\.1:(\d+)", line)
                if m:
                    self.ports[m.group(1)] = int(m.group(2))
                if "listening" in self.ports and ("-console-listen" not in extra or
                                                  "support console" in self.ports):
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(30) or "listening" not in self.ports:
            self.proc.kill()
            raise RuntimeError("vek-ingest did not start: %s" % self.lines)
        self.port = self.ports["listening"]
        self.n = 0

    def upload(self):
        self.n += 1
        key = open(os.path.join(self.tmp, "upload.key")).read().strip()
        t0 = time.monotonic()
        try:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
            conn.request("POST", REPORTS, report(self.n),
                         {"Content-Type": "application/json", "X-Diagnostics-Key": key})
            status = conn.getresponse().status
            conn.close()
        except OSError:
            status = 0
        return status, time.monotonic() - t0

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Target:
    """What a flood needs of the service, passed to the flood's own process."""

    def __init__(self, svc):
        self.tmp = svc.tmp
        self.port = svc.port
        self.ports = dict(svc.ports)

    @property
    def ctx(self):
        return ssl.create_default_context(cafile=os.path.join(self.tmp, "certs", "ca.pem"))


async def body_flood(svc, stop, ready):
    ctx = svc.ctx
    key = open(os.path.join(svc.tmp, "upload.key")).read().strip().encode()
    head = (b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"X-Diagnostics-Key: %s\r\nContent-Length: %d\r\n\r\n" %
            (REPORTS.encode(), key, 16 * 1024 * 1024))

    async def one(source):
        while not stop.is_set():
            try:
                _, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", svc.port, ssl=ctx, server_hostname="localhost",
                    local_addr=(source, 0)), 30)
                writer.write(head)
                with ready.get_lock():
                    ready.value += 1
                while not stop.is_set() and not writer.is_closing():
                    writer.write(b" " * 2048)
                    await asyncio.sleep(1)
                writer.close()
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                await asyncio.sleep(0.5)

    await asyncio.gather(*[one("127.0.1.%d" % (i % 40 + 1)) for i in range(2000)])


async def signin_flood(svc, stop, ready):
    ctx = svc.ctx
    port = svc.ports["support console"]
    cookie, csrf = signin_form(port, ctx)
    rounds = [0]

    async def one(i):
        # Each address signs in wrongly again once answered: 200 at once throughout, every
        # address within its five free tries (a name of its own each time).
        while not stop.is_set():
            rounds[0] += 1
            body = "csrf=%s&name=nobody%d&password=wrong" % (csrf, rounds[0])
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", port, ssl=ctx, server_hostname="localhost",
                    local_addr=("127.0.%d.%d" % (2 + i // 250, i % 250 + 1), 0)), 30)
                writer.write(("POST /support/signin HTTP/1.1\r\nHost: localhost\r\n"
                              "Cookie: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                              % (cookie, len(body), body)).encode())
                await writer.drain()
                with ready.get_lock():
                    ready.value += 1
                await asyncio.wait_for(reader.read(), 120)
                writer.close()
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                await asyncio.sleep(0.5)

    await asyncio.gather(*[one(i) for i in range(200)])


def client_hello():
    """The bytes of one TLS ClientHello, sent again on every flood connection."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


async def hello_flood(svc, stop, ready):
    hello = client_hello()

    async def one(source):
        while not stop.is_set():
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", svc.port, local_addr=(source, 0)), 30)
                writer.write(hello)
                with ready.get_lock():
                    ready.value += 1
                read = asyncio.ensure_future(reader.read(65536))
                while not stop.is_set():
                    # The answer is read and the handshake left there, until the service cuts.
                    await asyncio.wait([read], timeout=1)
                    if read.done():
                        if not read.result():
                            break
                        read = asyncio.ensure_future(reader.read(65536))
                read.cancel()
                writer.close()
            except (asyncio.TimeoutError, OSError):
                await asyncio.sleep(0.2)

    await asyncio.gather(*[one("127.0.3.%d" % (i % 40 + 1)) for i in range(2000)])


def run_flood(flood, target, stop, ready):
    asyncio.run(flood(target, stop, ready))


def during(flood, count, svc, uploads):
    # The flood runs in a process of its own, so that it takes no time of the measuring one.
    # The uploads begin once every one of its connections has sent, and are spread over the
    # flood's time.
    stop = multiprocessing.Event()
    ready = multiprocessing.Value("i", 0)
    t = multiprocessing.Process(target=run_flood, args=(flood, Target(svc), stop, ready),
                                daemon=True)
    t.start()
    deadline = time.monotonic() + 60
    while ready.value < count and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1)
    results = []
    deadline = time.monotonic() + FLOOD_SECONDS
    while len(results) < uploads and time.monotonic() < deadline:
        t0 = time.monotonic()
        results.append(svc.upload())
        time.sleep(max(0, FLOOD_SECONDS / uploads / 2 - (time.monotonic() - t0)))
    stop.set()
    t.join(60)
    if t.is_alive():
        t.kill()
    return results


def summary(results):
    ok = sorted(t for s, t in results if s == 201)
    lat = sorted(t for _, t in results)
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else float("nan")
    p50 = lat[len(lat) // 2] if lat else float("nan")
    statuses = {}
    for s, _ in results:
        statuses[s] = statuses.get(s, 0) + 1
    return {"ok": len(ok), "n": len(results), "p50": p50, "p99": p99, "max": lat[-1] if lat else 0,
            "statuses": statuses}


def main():
    tmp = tempfile.mkdtemp(prefix="vek-bench-floods-")
    try:
        make_certs(os.path.join(tmp, "certs"))
        with open(os.path.join(tmp, "upload.key"), "w") as f:
            f.write(secrets.token_hex(16) + "\n")
        cases = [
            ("upload during 2,000 trickled 16 MiB uploads from 40 addresses", body_flood, 2000,
             (), 20, "201 within 1 s"),
            ("upload during 200 wrong sign-ins at once from 200 addresses", signin_flood, 200,
             ("-console-listen", "127.0.0.1:0"), 20, "201 within 1 s"),
            ("upload during 2,000 ClientHellos from 40 addresses", hello_flood, 2000, (), 100,
             "p99 <= 250 ms"),
        ]
        builds = [("after", AFTER)] + ([("before", BEFORE)] if BEFORE else [])
        for title, flood, count, extra, uploads, aim in cases:
            if ONLY not in title:
                continue
            got = {}
            for name, binary in builds:
                svc = Service(binary, tmp, *extra)
                try:
                    got[name] = summary(during(flood, count, svc, uploads))
                finally:
                    svc.stop()
            a = got["after"]
            fig = "%d/%d got 201, p50 %.0f ms, p99 %.0f ms, max %.0f ms" % (
                a["ok"], a["n"], a["p50"] * 1e3, a["p99"] * 1e3, a["max"] * 1e3)
            peer = ratio = ""
            if "before" in got:
                b = got["before"]
                peer = "before: %d/%d got 201 (%s), p50 %.0f ms, p99 %.0f ms, max %.0f ms" % (
                    b["ok"], b["n"], ", ".join("%d x %s" % (c, s or "no answer")
                                               for s, c in sorted(b["statuses"].items())),
                    b["p50"] * 1e3, b["p99"] * 1e3, b["max"] * 1e3)
                ratio = "p99 %.3f x before" % (a["p99"] / b["p99"]) if b["p99"] > 0 else ""
            print("| vek-ingest %s | %s | %s | %s | aim %s |" % (title, fig, peer, ratio, aim),
                  flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
