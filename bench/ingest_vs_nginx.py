#!/usr/bin/env python3
"""vek-ingest against nginx, loaded by h2load (Debian's nghttp2-client), not by a client of ours.

Both serve TLS on loopback with the same certificate and the same default ciphers. nginx writes
each upload's body to a file of its own and answers 201 (bench/ingest_sides.py); it neither syncs
nor checks the body, while vek-ingest checks the JSON, compresses it, commits it durably (in
groups), indexes it and logs the request. The comparison is therefore not like for like: it is
what a site weighing the two would see.

In one run, alternating vek-ingest and nginx three times each (the median is shown):
  1. uploads per second of a 5 KB and a 300 KB report, with 16 and 64 kept-alive clients
     (h2load --h1), their p50 and p99 (h2load's per-request log), and the service's CPU per
     upload (nginx: its master and workers); after each vek-ingest run, the reports stored must
     equal the 201s h2load saw;
  2. KiB per idle TLS connection: 5,000 connections each made one request and then stay open
     (nginx: the sum of its workers' RSS);
  3. full TLS handshakes per second: rounds of h2load with as many connections as requests, one
     request each;
  4. the same uploads stored in PostgreSQL (a throwaway server from Debian's postgresql on a Unix
     socket, tests/servers/pg_server.py), against the SQLite runs beside them.
Prints rows of bench/run.sh's table. Usage: ingest_vs_nginx.py [build] [vek-ingest binary of an
earlier state, measured beside it as "before"]."""
import asyncio
import json
import os
import random
import re
import resource
import secrets
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
from https_server import make_certs  # noqa: E402
import pg_server  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ingest_sides import (REPORTS, Nginx, cpu_seconds, hold_idle, rss_kib,  # noqa: E402
                          start_vek_ingest, stop_vek_ingest, wait_for_port)

build = sys.argv[1] if len(sys.argv) > 1 else "build"
BEFORE = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("VEK_INGEST_BEFORE", "")
SIZES = [("5 KB", 5_000, 20_000), ("300 KB", 300_000, 3_000)]  # name, bytes, requests a run
CLIENTS = [16, 64]
ROUNDS = 3
IDLE = 5000
HANDSHAKE_ROUNDS, HANDSHAKES = 8, 250


def report_body(size):
    """A report in the agent's form, about `size` bytes, its commands' output like ping's."""
    rnd = random.Random(size)
    lines, total = [], 0
    while total < size - 700:
        line = "Ответ от 10.%d.%d.%d: число байт=32 время=%dмс TTL=%d\r\n" % (
            rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), rnd.randrange(1, 300),
            rnd.choice((54, 64, 118, 128)))
        lines.append(line)
        total += len(line.encode())
    body = {"schema_version": "diagnostics.report.v1", "diagnostic_id": "VEK-20261218-0B0E0C0D",
            "generated_at": "2026-12-18T07:05:09Z",
            "runtime": {"goos": "windows", "goarch": "amd64", "go_version": "g++", "num_cpu": 4,
                        "pid": 7},
            "host": {"hostname": "WS-042"}, "user": {"username": "CORP\\ivanov"},
            "network": {"interfaces": None}, "targets": [{"host": "app.vekcrm.example"}],
            "commands": [{"id": "ping", "title": "ping", "command": "ping", "status": "ok",
                          "stdout": "".join(lines), "started_at": "2026-12-18T07:05:10Z",
                          "finished_at": "2026-12-18T07:05:11Z", "duration": 10**9}]}
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()


def h2load(port, path, requests, clients, body=None, key=None, log=None):
    """h2load's whole-run figures, and per request (status, microseconds) from its log."""
    args = ["h2load", "--h1", "-n", str(requests), "-c", str(clients), "-t", "1",
            "https://127.0.0.1:%d%s" % (port, path)]
    if body:
        args += ["-d", body, "-H", "content-type: application/json"]
    if key:
        args += ["-H", "x-diagnostics-key: " + key]
    if log:
        args += ["--log-file", log]
    out = subprocess.run(args, capture_output=True, text=True, timeout=600).stdout
    finished = re.search(r"finished in ([\d.]+)(m?s)", out)
    seconds = float(finished.group(1)) / (1000 if finished.group(2) == "ms" else 1)
    codes = re.search(r"status codes: (\d+) 2xx", out)
    rows = []
    if log:
        with open(log) as f:
            for line in f:
                start, status, micros = line.split("\t")[:3]
                rows.append((int(status), int(micros)))
        os.unlink(log)
    return {"seconds": seconds, "ok": int(codes.group(1)) if codes else 0, "rows": rows,
            "output": out}


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


class Vek:
    """vek-ingest storing into SQLite, or into PostgreSQL when `postgres` is a pg_server.Server."""

    def __init__(self, binary, tmp, certs, key, postgres=None):
        self.binary, self.tmp, self.certs, self.postgres = binary, tmp, certs, postgres
        os.makedirs(tmp, exist_ok=True)
        self.db = os.path.join(tmp, "bench.db")
        if postgres:
            self.db = postgres.fresh_database("bench")
            self.database = self.db.split("@/", 1)[1].split("?", 1)[0]
        with open(os.path.join(tmp, "upload.key"), "w") as f:
            f.write(key)

    def start(self):
        # Every sender is 127.0.0.1 here: the per-address caps are lifted for the load tool.
        self.proc, self.drain, self.port = start_vek_ingest(
            self.binary, self.certs, os.path.join(self.tmp, "upload.key"), self.db,
            "-max-connections-per-ip", "0", "-max-handshakes-per-ip", "0", "-idle-timeout", "300s")
        wait_for_port(self.port)
        return self

    def cpu_seconds(self):
        return cpu_seconds(self.proc.pid)

    def rss_kib(self):
        return rss_kib(self.proc.pid)

    def stored(self):
        if self.postgres:
            return int(self.postgres.psql(self.database, "SELECT count(*) FROM vek.reports"))
        with sqlite3.connect(self.db) as conn:
            return conn.execute("SELECT count(*) FROM reports").fetchone()[0]

    def stop(self):
        stop_vek_ingest(self.proc, self.drain)


def upload_run(server, body_file, requests, clients, key, tmp):
    stored_before = server.stored() if isinstance(server, Vek) else None
    cpu_before = server.cpu_seconds()
    r = h2load(server.port, REPORTS, requests, clients, body=body_file, key=key,
               log=os.path.join(tmp, "h2load.log"))
    cpu = server.cpu_seconds() - cpu_before
    created = [us for status, us in r["rows"] if status == 201]
    out = {"per_second": len(created) / r["seconds"], "p50_ms": percentile(created, 0.5) / 1000,
           "p99_ms": percentile(created, 0.99) / 1000, "cpu_ms": cpu * 1000 / max(1, len(created)),
           "created": len(created), "answered": len(r["rows"])}
    if stored_before is not None:
        stored = server.stored() - stored_before
        if stored != len(created):
            raise SystemExit("vek-ingest stored %d reports but answered 201 %d times"
                             % (stored, len(created)))
    return out


def handshakes_per_second(server):
    total, seconds = 0, 0.0
    for _ in range(HANDSHAKE_ROUNDS):
        r = h2load(server.port, "/healthz", HANDSHAKES, HANDSHAKES)
        total += r["ok"]
        seconds += r["seconds"]
    return total / seconds


def idle_kib_each(server, ca):
    loop = asyncio.new_event_loop()
    try:
        before = server.rss_kib() if isinstance(server, Vek) else server.workers_rss_kib()
        conns = loop.run_until_complete(hold_idle(server.port, ca, IDLE))
        loop.run_until_complete(asyncio.sleep(2))
        after = server.rss_kib() if isinstance(server, Vek) else server.workers_rss_kib()
        for w in conns:
            w.close()
        loop.run_until_complete(asyncio.sleep(1))
        return (after - before) / IDLE
    finally:
        loop.close()


def median_of(runs, field):
    return statistics.median(r[field] for r in runs)


def main():
    if not shutil.which("h2load"):
        print("| vek-ingest against nginx (h2load) | h2load is not installed "
              "(Debian's nghttp2-client) | | | |")
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory(prefix="vek-vs-nginx-") as tmp:
        certs = make_certs(os.path.join(tmp, "certs"))
        ca = os.path.join(certs, "ca.pem")
        key = secrets.token_hex(16)
        sides = [("vek-ingest", Vek(os.path.join(build, "bin", "vek-ingest"),
                                    os.path.join(tmp, "vek"), certs, key))]
        if BEFORE:
            sides.append(("before", Vek(BEFORE, os.path.join(tmp, "before"), certs, key)))
        nginx = Nginx(os.path.join(tmp, "nginx"), certs)
        if not nginx.available():
            print("| vek-ingest against nginx (h2load) | nginx is not installed | | | |")
            return
        os.makedirs(nginx.tmp)
        sides.append(("nginx", nginx))
        postgres = pg_server.Server()
        sides.append(("postgres", Vek(os.path.join(build, "bin", "vek-ingest"),
                                      os.path.join(tmp, "postgres"), certs, key, postgres)))
        results, started = {}, []
        try:
            for _, side in sides:
                side.start()
                started.append(side)
            for name, size, requests in SIZES:
                body_file = os.path.join(tmp, "report-%d.json" % size)
                with open(body_file, "wb") as f:
                    f.write(report_body(size))
                for _, side in sides:  # warm-up: page cache, the database's first pages
                    upload_run(side, body_file, max(200, requests // 10), 16, key, tmp)
                for clients in CLIENTS:
                    for _ in range(ROUNDS):
                        for label, side in sides:
                            results.setdefault((name, clients, label), []).append(
                                upload_run(side, body_file, requests, clients, key, tmp))
            connections = [(label, side) for label, side in sides if label != "postgres"]
            handshakes = {label: handshakes_per_second(side) for label, side in connections}
            # Idle memory of a fresh start, not of a heap that the loads above left to reuse.
            for _, side in connections:
                side.stop()
                side.start()
            idle = {label: idle_kib_each(side, ca) for label, side in connections}
        finally:
            for side in started:
                side.stop()
            postgres.stop()

    peer = "nginx"
    for name, size, _ in SIZES:
        for clients in CLIENTS:
            vek, ngx = results[(name, clients, "vek-ingest")], results[(name, clients, peer)]
            before = results.get((name, clients, "before"))
            ratio = median_of(vek, "per_second") / median_of(ngx, "per_second")
            print("| stored uploads, %s report, %d clients (h2load, median of %d) | %.0f /s, "
                  "p50 %.1f / p99 %.1f ms, CPU %.2f ms each%s | nginx %.0f /s, p50 %.1f / p99 "
                  "%.1f ms, CPU %.2f ms each | %.2f x nginx (p99 %.2f x) | >= 0.6 x nginx |"
                  % (name, clients, ROUNDS, median_of(vek, "per_second"), median_of(vek, "p50_ms"),
                     median_of(vek, "p99_ms"), median_of(vek, "cpu_ms"),
                     "; before %.0f /s (%.2f x nginx)" % (
                         median_of(before, "per_second"),
                         median_of(before, "per_second") / median_of(ngx, "per_second"))
                     if before else "",
                     median_of(ngx, "per_second"), median_of(ngx, "p50_ms"),
                     median_of(ngx, "p99_ms"), median_of(ngx, "cpu_ms"), ratio,
                     median_of(vek, "p99_ms") / median_of(ngx, "p99_ms")))
    for name, size, _ in SIZES:
        for clients in CLIENTS:
            pg, sq = results[(name, clients, "postgres")], results[(name, clients, "vek-ingest")]
            print("| stored uploads into PostgreSQL, %s report, %d clients (h2load, median of %d) "
                  "| %.0f /s, p50 %.1f / p99 %.1f ms, CPU %.2f ms each (the service alone) | "
                  "SQLite %.0f /s | %.2f x SQLite | >= 0.8 x SQLite |"
                  % (name, clients, ROUNDS, median_of(pg, "per_second"), median_of(pg, "p50_ms"),
                     median_of(pg, "p99_ms"), median_of(pg, "cpu_ms"), median_of(sq, "per_second"),
                     median_of(pg, "per_second") / median_of(sq, "per_second")))
    before_idle = "; before %.1f KiB" % idle["before"] if "before" in idle else ""
    print("| KiB per idle TLS connection (%d held) | %.1f KiB%s | nginx %.1f KiB (its workers) | "
          "%.2f x nginx | <= 1.5 x nginx |"
          % (IDLE, idle["vek-ingest"], before_idle, idle[peer], idle["vek-ingest"] / idle[peer]))
    before_hs = "; before %.0f /s" % handshakes["before"] if "before" in handshakes else ""
    print("| full TLS handshakes per second (h2load, %d x %d connections, one request each) | "
          "%.0f /s%s | nginx %.0f /s | %.2f x nginx | >= 0.8 x nginx |"
          % (HANDSHAKE_ROUNDS, HANDSHAKES, handshakes["vek-ingest"], before_hs, handshakes[peer],
             handshakes["vek-ingest"] / handshakes[peer]))


main()
