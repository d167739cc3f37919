#!/usr/bin/env python3
"""vek-ingest with 1,200 descriptors under 1,500 idle connections to each of its upload and
console listeners, from 50 loopback addresses (the attackers reconnect whatever is closed):
how long a legitimate upload and a console page take to be answered. Both services, the one
given as `after` and the one given as `before`, run in the same run, one after the other,
with the default -header-timeout (10s). Prints one row of bench/run.sh's table.
  usage: ingest_fd_flood.py AFTER_BUILD [BEFORE_BUILD]"""
import http.client
import os
import secrets
import shutil
import ssl
import statistics
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from test_ingest import REPORTS, Ingest, make_certs, report  # noqa: E402
from test_ingest_attacks import FLOOD_SOURCES, IdleFlood, console_port  # noqa: E402

ROUNDS = 3
GIVE_UP = 15.0  # seconds a legitimate client waits


def measure(binary, tmp, n):
    os.environ["VEK_INGEST_BIN"] = binary
    svc = Ingest(tmp, os.path.join(tmp, "flood%d.db" % n), "-console-listen", "127.0.0.1:0",
                 wrapper=("prlimit", "--nofile=1200:1200", "--"))
    try:
        console = console_port(svc)
        ctx = ssl.create_default_context(cafile=os.path.join(tmp, "certs", "ca.pem"))
        with open(os.path.join(tmp, "upload.key")) as f:
            key = f.read().strip()
        times = {"upload": [], "console": []}
        with IdleFlood([svc.port, console], FLOOD_SOURCES, 30):
            time.sleep(1)
            for i in range(ROUNDS):
                for kind, port, method, path, body, headers, want in [
                        ("upload", svc.port, "POST", REPORTS,
                         report("VEK-20251103-%08X" % (n * 100 + i)),
                         {"Content-Type": "application/json", "X-Diagnostics-Key": key}, 201),
                        ("console", console, "GET", "/support/signin", None, {}, 200)]:
                    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx,
                                                    timeout=GIVE_UP)
                    t0 = time.monotonic()
                    try:
                        c.request(method, path, body, headers)
                        ok = c.getresponse().status == want
                    except (OSError, http.client.HTTPException):
                        ok = False
                    finally:
                        c.close()
                    times[kind].append(time.monotonic() - t0 if ok else float("inf"))
        return times
    finally:
        svc.stop()


def text(ts):
    answered = [t for t in ts if t != float("inf")]
    median = statistics.median(ts)
    shown = "%.3f s" % median if median != float("inf") else "none in %g s" % GIVE_UP
    return "%s (worst %s, %d of %d answered)" % (
        shown, "%.3f s" % max(answered) if answered else "-", len(answered), len(ts))


def main():
    after = os.path.join(sys.argv[1], "bin", "vek-ingest")
    before = os.path.join(sys.argv[2], "bin", "vek-ingest") if len(sys.argv) > 2 else None
    tmp = tempfile.mkdtemp(prefix="vek-bench-fd-")
    try:
        make_certs(os.path.join(tmp, "certs"))
        for name in ["upload.key", "read.key"]:
            with open(os.path.join(tmp, name), "w") as f:
                f.write(secrets.token_hex(16) + "\n")
        got = measure(after, tmp, 1)
        was = measure(before, tmp, 2) if before else None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for kind in ["upload", "console"]:
        median = statistics.median(got[kind])
        peer = "before %s" % text(was[kind]) if was else "no before build given"
        ratio = ("%.4f of before" % (median / statistics.median(was[kind]))
                 if was and statistics.median(was[kind]) not in (0, float("inf")) else "")
        print("| vek-ingest %s under 1,500 idle connections to each listener, 1,200 descriptors, "
              "median of %d | %s | %s | %s | aim < 1 s |" % (
                  "upload" if kind == "upload" else "console page", ROUNDS, text(got[kind]),
                  peer, ratio))


if __name__ == "__main__":
    main()
