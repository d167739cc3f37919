#!/usr/bin/env python3
"""Stored uploads per second into vek-ingest over loopback TLS: 16 clients (bench/ingest_load)
POST a ~300 KB report on kept-alive connections. The peer is the same server answering a fixed
text without storing (-bench-static), so the ratio shows what checking and storing cost."""
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
from https_server import make_certs  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
bin_dir = os.path.join(build, "bin")
CLIENTS, REQUESTS, BYTES = 16, 3000, 300_000

with tempfile.TemporaryDirectory(prefix="vek-ingest-bench-") as tmp:
    certs = make_certs(os.path.join(tmp, "certs"))
    key = secrets.token_hex(16)
    with open(os.path.join(tmp, "upload.key"), "w") as f:
        f.write(key)
    svc = subprocess.Popen(
        [os.path.join(bin_dir, "vek-ingest"), "-listen", "127.0.0.1:0", "-db",
         os.path.join(tmp, "bench.db"), "-tls-cert", os.path.join(certs, "localhost.pem"),
         "-tls-key", os.path.join(certs, "localhost.key"), "-upload-key-file",
         os.path.join(tmp, "upload.key"), "-bench-static"],
        stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    port = int(svc.stderr.readline().decode().rsplit(":", 1)[1])
    # The request log goes nowhere, so it costs what it costs in service.
    drain = subprocess.Popen(["cat"], stdin=svc.stderr, stdout=subprocess.DEVNULL)

    def load(path):
        out = subprocess.run(
            [os.path.join(bin_dir, "ingest_load"), "-port", str(port), "-path", path, "-ca",
             os.path.join(certs, "ca.pem"), "-clients", str(CLIENTS), "-requests",
             str(REQUESTS), "-bytes", str(BYTES)],
            env=dict(os.environ, VEK_INGEST_UPLOAD_KEY=key), capture_output=True, text=True,
            check=True).stdout
        return json.loads(out)

    try:
        load("/bench/static")  # warm-up: connections, page cache
        static = load("/bench/static")
        stored = load("/api/v1/diagnostics/reports")
    finally:
        svc.send_signal(signal.SIGTERM)
        svc.wait(30)
        drain.wait(10)

kb = stored["body_bytes"] / 1000
name = "vek-ingest stored uploads, %d clients, %.0f KB TLS" % (CLIENTS, kb)
print("| %s | %.0f /s | %.0f /s static | %.2f x static, %.2f x aim | >= 1000 /s, >= 0.5 x static |"
      % (name, stored["per_second"], static["per_second"],
         stored["per_second"] / static["per_second"], stored["per_second"] / 1000))
print("| vek-ingest upload latency p50 / p99 | %.1f / %.1f ms | %.1f / %.1f ms static | | |"
      % (stored["p50_ms"], stored["p99_ms"], static["p50_ms"], static["p99_ms"]))
