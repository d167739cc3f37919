"""The two sides the ingest benchmarks measure, on loopback with the same certificate: vek-ingest,
and nginx as its peer, which takes the same TLS uploads and writes each body to a file of its
own (client_body_in_file_only), answering 201 from a second, plain server (/healthz answers a
short text). The /proc readings both sides are measured by come from tests/servers/proc_stats.py."""
import asyncio
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))
from proc_stats import cpu_seconds, rss_kib  # noqa: E402,F401  (the benches import them from here)

REPORTS = "/api/v1/diagnostics/reports"

NGINX_CONF = """
worker_processes {workers};
{user}
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
worker_rlimit_nofile 20000;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/bodies;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  keepalive_timeout 300s;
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
    location = /healthz {{
      default_type text/plain;
      return 200 "ok\\n";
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def wait_for_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on 127.0.0.1:%d" % port)


def start_vek_ingest(binary, certs, key_file, db, *extra):
    """vek-ingest on a free loopback port with the certificate of `certs`; its request log goes
    nowhere, so it costs what it costs in service. (process, the log's drain, port)."""
    svc = subprocess.Popen(
        [binary, "-listen", "127.0.0.1:0", "-db", db, "-tls-cert",
         os.path.join(certs, "localhost.pem"), "-tls-key", os.path.join(certs, "localhost.key"),
         "-upload-key-file", key_file, "-rate-limit", "0", *extra],
        stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    port = int(svc.stderr.readline().decode().rsplit(":", 1)[1])
    drain = subprocess.Popen(["cat"], stdin=svc.stderr, stdout=subprocess.DEVNULL)
    return svc, drain, port


def stop_vek_ingest(svc, drain):
    svc.send_signal(signal.SIGTERM)
    svc.wait(60)
    drain.wait(10)


class Nginx:
    """nginx with `workers` worker processes (one per core by default) in the folder tmp."""

    def __init__(self, tmp, certs, workers=None):
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        self.tmp, self.certs = tmp, certs
        self.workers = workers or os.cpu_count()
        self.proc = None
        self.port = None

    def available(self):
        return os.path.exists(self.binary)

    def start(self):
        self.port, ack_port = free_port(), free_port()
        os.makedirs(os.path.join(self.tmp, "bodies"), exist_ok=True)
        with open(os.path.join(self.tmp, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(tmp=self.tmp, certs=self.certs, port=self.port,
                                      ack_port=ack_port, reports=REPORTS, workers=self.workers,
                                      user="user root;" if os.geteuid() == 0 else ""))
        self.proc = subprocess.Popen(
            [self.binary, "-p", self.tmp, "-e", os.path.join(self.tmp, "nginx-error.log"), "-c",
             os.path.join(self.tmp, "nginx.conf"), "-g", "daemon off;"], stdin=subprocess.DEVNULL)
        wait_for_port(self.port)
        return self

    def worker_pids(self):
        return children(self.proc.pid)

    def cpu_seconds(self):
        return sum(cpu_seconds(p) for p in [self.proc.pid] + self.worker_pids())

    def workers_rss_kib(self):
        return sum(rss_kib(p) for p in self.worker_pids())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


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
