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
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
from https_server import make_certs  # noqa: E402
import pg_server  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
bin_dir = os.path.join(build, "bin")
CLIENTS, REQUESTS, BYTES = 16, 3000, 300_000
IDLE = 5000
TODAY = 479.0  # stored uploads/s of the thread-per-connection server this replaced
REPORTS = "/api/v1/diagnostics/reports"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measured(pid, run):
    """run() and the service's CPU seconds it took."""
    before = cpu_seconds(pid)
    out = run()
    out["cpu_ms"] = (cpu_seconds(pid) - before) * 1000 / out["ok"]
    return out


def start_service(tmp, certs, db, *extra):
    svc = subprocess.Popen(
        [os.path.join(bin_dir, "vek-ingest"), "-listen", "127.0.0.1:0", "-db", db, "-tls-cert",
         os.path.join(certs, "localhost.pem"), "-tls-key", os.path.join(certs, "localhost.key"),
         "-upload-key-file", os.path.join(tmp, "upload.key"), "-rate-limit", "0", *extra],
        stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    port = int(svc.stderr.readline().decode().rsplit(":", 1)[1])
    # The request log goes nowhere, so it costs what it costs in service.
    drain = subprocess.Popen(["cat"], stdin=svc.stderr, stdout=subprocess.DEVNULL)
    return svc, drain, port


def stop_service(svc, drain):
    svc.send_signal(signal.SIGTERM)
    svc.wait(30)
    drain.wait(10)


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
            stop_service(svc, drain)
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


NGINX_CONF = """
worker_processes 2;
{user}
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/bodies;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  upstream ack {{ server 127.0.0.1:{ack_port}; keepalive 32; }}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {certs}/localhost.pem;
    ssl_certificate_key {certs}/localhost.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
    client_max_body_size 16m;
    location = {reports} {{
      # Each body goes to its own file, which nginx removes once the request is done.
      client_body_in_file_only clean;
      proxy_pass http://ack/ack;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header X-Body-File $request_body_file;
    }}
  }}
  server {{
    listen 127.0.0.1:{ack_port};
    keepalive_requests 1000000;
    location = /ack {{
      default_type application/json;
      return 201 '{{"id":1,"diagnostic_id":"static","received_at":"2025-01-01T00:00:00Z"}}';
    }}
  }}
}}
"""


def nginx_peer(tmp, certs, key):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        return None
    port, ack_port = free_port(), free_port()
    os.makedirs(os.path.join(tmp, "bodies"))
    with open(os.path.join(tmp, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(tmp=tmp, certs=certs, port=port, ack_port=ack_port,
                                  reports=REPORTS,
                                  user="user root;" if os.geteuid() == 0 else ""))
    proc = subprocess.Popen([nginx, "-p", tmp, "-e", os.path.join(tmp, "nginx-error.log"), "-c",
                             os.path.join(tmp, "nginx.conf"), "-g", "daemon off;"],
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    try:
        load(port, certs, key, requests=500)  # warm-up
        return load(port, certs, key)
    finally:
        proc.send_signal(signal.SIGQUIT)
        proc.wait(30)


async def hold_idle(port, ca, n):
    """n TLS connections that each make one request and then stay open, idle."""
    ctx = ssl.create_default_context(cafile=ca)
    conns = []
    sem = asyncio.Semaphore(200)

    async def one(i):
        async with sem:
            source = "127.0.%d.%d" % (1 + i // 64 // 250, 2 + (i // 64) % 250)
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, ssl=ctx, server_hostname="localhost", local_addr=(source, 0))
            writer.write(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
            await reader.readuntil(b"ok\n")
            conns.append(writer)

    await asyncio.gather(*(one(i) for i in range(n)))
    return conns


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
            stop_service(svc, drain)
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
