#!/usr/bin/env python3
"""vek-ingest under upload load over loopback TLS, in one run:
  1. stored uploads per second and the p50/p99 latency: 16 clients (bench/ingest_load) POST a
     ~300 KB report on kept-alive connections; the peer is nginx on the same machine taking the
     same POSTs and writing each body to a file (client_body_in_file_only);
     the same POSTs to the -bench-static route show the transport alone, without storage;
  2. the same stored uploads into PostgreSQL (a throwaway server from Debian's postgresql on a
     Unix socket, tests/servers/pg_server.py), and the bytes each stored report takes in either
     store, before (as received) and after compression;
  3. the service's CPU time per upload, stored and static, from /proc;
  4. the service's RSS while it holds 5,000 idle TLS connections (spread over loopback
     addresses so the per-address cap stays at its default), and the upload rate meanwhile.
Prints rows of bench/run.sh's table."""
import asyncio
import json
import os
import resource
import secrets
import sqlite3
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
from https_server import make_certs  # noqa: E402
import pg_server  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ingest_sides import (REPORTS, Nginx, cpu_seconds, hold_idle, rss_kib,  # noqa: E402
                          start_vek_ingest, stop_vek_ingest)

build = sys.argv[1] if len(sys.argv) > 1 else "build"
bin_dir = os.path.join(build, "bin")
CLIENTS, REQUESTS, BYTES = 16, 3000, 300_000
IDLE = 5000
TODAY = 479.0  # stored uploads/s of the thread-per-connection server this replaced


def rss_mib(pid):
    return rss_kib(pid) / 1024


def measured(pid, run):
    """run() and the service's CPU seconds it took."""
    before = cpu_seconds(pid)
    out = run()
    out["cpu_ms"] = (cpu_seconds(pid) - before) * 1000 / out["ok"]
    return out


def start_service(tmp, certs, db, *extra):
    return start_vek_ingest(os.path.join(bin_dir, "vek-ingest"), certs,
                            os.path.join(tmp, "upload.key"), db, *extra)


def sqlite_sizes(db):
    """(reports, bytes as received, bytes of the stored bodies, bytes of the files) per report."""
    with sqlite3.connect(db) as conn:
        n, raw, stored = conn.execute(
            "SELECT count(*), sum(body_size), sum(length(body)) FROM reports").fetchone()
    files = sum(os.path.getsize(db + s) for s in ("", "-wal", "-shm") if os.path.exists(db + s))
    return n, raw / n, stored / n, files / n


def postgres_run(tmp, certs, key):
    """Stored uploads into PostgreSQL, and the bytes per report there."""
    server = pg_server.Server()
    try:
        url = server.fresh_database("bench")
        database = url.split("@/", 1)[1].split("?", 1)[0]
        svc, drain, port = start_service(tmp, certs, url)
        try:
            load(port, certs, key, requests=500)  # warm-up
            stored = measured(svc.pid, lambda: load(port, certs, key))
        finally:
            stop_vek_ingest(svc, drain)
        row = server.psql(database, "SELECT count(*), sum(body_size), sum(octet_length(body)),"
                                    " pg_total_relation_size('vek.reports') FROM vek.reports")
        n, raw, body, table = (int(x) for x in row.strip().split("|"))
        stored["sizes"] = (n, raw / n, body / n, table / n)
        return stored
    finally:
        server.stop()


def load(port, certs, key, path=REPORTS, requests=REQUESTS):
    out = subprocess.run(
        [os.path.join(bin_dir, "ingest_load"), "-port", str(port), "-path", path, "-ca",
         os.path.join(certs, "ca.pem"), "-clients", str(CLIENTS), "-requests", str(requests),
         "-bytes", str(BYTES)],
        env=dict(os.environ, VEK_INGEST_UPLOAD_KEY=key), capture_output=True, text=True,
        check=True).stdout
    return json.loads(out)


def nginx_peer(tmp, certs, key):
    peer = Nginx(tmp, certs)
    if not peer.available():
        return None
    peer.start()
    try:
        load(peer.port, certs, key, requests=500)  # warm-up
        return load(peer.port, certs, key)
    finally:
        peer.stop()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory(prefix="vek-ingest-bench-") as tmp:
        certs = make_certs(os.path.join(tmp, "certs"))
        key = secrets.token_hex(16)
        with open(os.path.join(tmp, "upload.key"), "w") as f:
            f.write(key)
        db = os.path.join(tmp, "bench.db")
        svc, drain, port = start_service(tmp, certs, db, "-bench-static")
        loop = asyncio.new_event_loop()
        try:
            load(port, certs, key, requests=500)  # warm-up: connections, page cache
            stored = measured(svc.pid, lambda: load(port, certs, key))
            # The same requests answered without being checked or stored: the transport alone.
            static = measured(svc.pid, lambda: load(port, certs, key, path="/bench/static"))
            rss_before = rss_mib(svc.pid)
            # The same short load just before, while and just after the idle connections are
            # held, so a change of the machine's load between the runs shows.
            without = [load(port, certs, key, requests=1500)]
            idle = loop.run_until_complete(hold_idle(port, os.path.join(certs, "ca.pem"), IDLE))
            rss_idle = rss_mib(svc.pid)
            during = load(port, certs, key, requests=1500)
            rss_after = rss_mib(svc.pid)
            for w in idle:
                w.close()
            without.append(load(port, certs, key, requests=1500))
        finally:
            stop_vek_ingest(svc, drain)
            loop.close()
        sizes = sqlite_sizes(db)
        postgres = postgres_run(tmp, certs, key)
        peer = nginx_peer(os.path.join(tmp, "nginx"), certs, key)

    kb = stored["body_bytes"] / 1000
    name = "vek-ingest stored uploads, %d clients, %.0f KB TLS" % (CLIENTS, kb)
    if peer:
        print("| %s | %.0f /s (%.2f x today's %.0f /s) | nginx to file %.0f /s | %.2f x nginx, "
              "%.2f x aim | >= 1000 /s, >= 0.5 x nginx |"
              % (name, stored["per_second"], stored["per_second"] / TODAY, TODAY,
                 peer["per_second"], stored["per_second"] / peer["per_second"],
                 stored["per_second"] / 1000))
        print("| vek-ingest transport alone (-bench-static: TLS, limits, body read, no storage) | "
              "%.0f /s, p99 %.1f ms | nginx to file %.0f /s | %.2f x nginx | |"
              % (static["per_second"], static["p99_ms"], peer["per_second"],
                 static["per_second"] / peer["per_second"]))
        print("| vek-ingest upload latency p50 / p99 | %.1f / %.1f ms | nginx %.1f / %.1f ms | "
              "p99 %.2f x nginx | |" % (stored["p50_ms"], stored["p99_ms"], peer["p50_ms"],
                                         peer["p99_ms"], stored["p99_ms"] / peer["p99_ms"]))
    else:
        print("| %s | %.0f /s | nginx not installed | | >= 1000 /s |" % (name, stored["per_second"]))
    print("| vek-ingest stored uploads into PostgreSQL (same load, same run) | %.0f /s, p99 %.1f ms "
          "| SQLite %.0f /s | %.2f x SQLite | |"
          % (postgres["per_second"], postgres["p99_ms"], stored["per_second"],
             postgres["per_second"] / stored["per_second"]))
    print("| vek-ingest CPU per upload (service only) | stored %.2f ms (PostgreSQL %.2f ms, its "
          "server apart) | static route %.2f ms | storing costs %.2f ms more | |"
          % (stored["cpu_ms"], postgres["cpu_ms"], static["cpu_ms"],
             stored["cpu_ms"] - static["cpu_ms"]))
    for store, (n, raw, body, disk) in (("SQLite", sizes), ("PostgreSQL", postgres["sizes"])):
        print("| bytes per stored %.0f KB report, %s (%d reports) | %.0f B body, %.0f B on disk "
              "| %.0f B as received | %.0f x smaller body, %.0f x on disk | aim >= 5 x |"
              % (kb, store, n, body, disk, raw, raw / body, raw / disk))
    print("| vek-ingest RSS holding %d idle TLS connections | %.0f MiB (%.0f MiB before, "
          "%.1f KiB each) | | %.2f x aim | aim < 300 MB |"
          % (IDLE, rss_idle, rss_before, (rss_idle - rss_before) * 1024 / IDLE,
             rss_idle * 1.048576 / 300))
    base = sum(w["per_second"] for w in without) / len(without)
    print("| stored uploads while holding them | %.0f /s, p99 %.1f ms (RSS %.0f MiB after) | "
          "%.0f and %.0f /s just before and after | %.2f x without | aim ~1 x |"
          % (during["per_second"], during["p99_ms"], rss_after, without[0]["per_second"],
             without[1]["per_second"], during["per_second"] / base))


main()
