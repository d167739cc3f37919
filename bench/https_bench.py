#!/usr/bin/env python3
"""The HTTPS client against curl on a loopback TLS server, in two rows:
- one endpoint check: the "duration" the agent records for it, against curl's
  time_starttransfer for the same GET of https://localhost:PORT/;
- one upload of a large report (8 commands x 128 KiB of output): the time of the
  reports::Upload call in bench/upload_bench.cpp, against curl's time_total for a POST of the
  same bytes.
A third row compares whole processes, which is what a user waits for: the agent's quick run
with its upload minus the same run without it, against curl's whole process posting the same
bytes minus `curl --version` (curl's own start-up, which its time_total leaves out, as the
agent's library load is part of its first upload).
The two sides alternate round by round; each figure is the median over the rounds. The ratio
is that of the first request of a process, as the agent makes it (one upload a run, and the
first check of a run); the figure column adds what a second request in the same process takes,
once the HTTPS library is loaded and initialised. The server sends without delay (--nodelay),
so that its own delayed-ACK stall does not swamp both sides."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(os.environ.get("VEK_HTTPS_BENCH_ROUNDS", "30"))
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
agent = os.path.abspath(os.path.join(build, "bin", "vek-diagnostics"))
upload_bench = os.path.abspath(os.path.join(build, "bin", "upload_bench"))
server_script = os.path.join(root, "tests", "servers", "https_server.py")


def start_server(tmp, name, *args):
    port_file = os.path.join(tmp, name + ".port")
    proc = subprocess.Popen([sys.executable, server_script, "--quiet", "--tls", "trusted",
                             "--certs", os.path.join(tmp, "certs"), "--lifetime", "600",
                             "--port-file", port_file, "--nodelay", *args], stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not os.path.exists(port_file):
        if time.monotonic() > deadline or proc.poll() is not None:
            proc.kill()
            sys.exit("bench server did not start")
        time.sleep(0.02)
    with open(port_file) as f:
        return proc, int(f.read())


def row(name, first, second, peer_name, peer, aim):
    ratio = first / peer
    print(f"| {name} | {first * 1000:.2f} ms (a second in the process: {second * 1000:.2f} ms) "
          f"| {peer_name} {peer * 1000:.2f} ms | {ratio:.2f} | aim <= {aim} |")


with tempfile.TemporaryDirectory(prefix="vek-https-bench-") as tmp:
    ca = os.path.join(tmp, "certs", "ca.pem")
    env = dict(os.environ, SSL_CERT_FILE=ca, SSL_CERT_DIR="", https_proxy="", HTTPS_PROXY="")
    check_server, check_port = start_server(tmp, "check", "--root", "/status/200")
    upload_server, upload_port = start_server(tmp, "upload")
    try:
        target = f"localhost:{check_port}"
        check_s, check2_s, curl_first_byte = [], [], []
        for _ in range(rounds):
            r = subprocess.run([agent, "-json", "-no-os-commands", "-no-upload", "-targets",
                                target + "," + target],
                               capture_output=True, check=True, env=env, stdin=subprocess.DEVNULL)
            checks = json.loads(r.stdout)["endpoint_checks"]
            for check in checks:
                if check["status"] != "ok":
                    sys.exit("endpoint check failed: %s" % check.get("error"))
            check_s.append(checks[0]["duration"] / 1e9)
            check2_s.append(checks[1]["duration"] / 1e9)
            c = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_starttransfer}",
                                "--cacert", ca, f"https://{target}/"],
                               capture_output=True, text=True, check=True, env=env)
            curl_first_byte.append(float(c.stdout))

        report = os.path.join(tmp, "report.json")
        subprocess.run([upload_bench, "write-report", report], check=True)
        endpoint = f"https://localhost:{upload_port}/answer/201/api/v1/diagnostics/reports"
        upload_s, upload2_s, curl_total = [], [], []
        for _ in range(rounds):
            u = subprocess.run([upload_bench, "upload", endpoint, "2"], capture_output=True,
                               text=True, check=True, env=env)
            first, second = (float(x) for x in u.stdout.split())
            upload_s.append(first)
            upload2_s.append(second)
            # The same request as the agent's, without the "Expect: 100-continue" round trip
            # that the agent never makes either.
            c = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}",
                                "--cacert", ca, "-H", "Content-Type: application/json",
                                "-H", "User-Agent: vek-diagnostics/1", "-H", "X-Diagnostics-Key: bench-key",
                                "-H", "Expect:", "--data-binary", "@" + report, endpoint],
                               capture_output=True, text=True, check=True, env=env)
            curl_total.append(float(c.stdout))
        size_kib = os.path.getsize(report) / 1024

        def wall(cmd, **kw):
            start = time.perf_counter()
            subprocess.run(cmd, check=True, env=env, stdin=subprocess.DEVNULL, **kw)
            return time.perf_counter() - start

        quick = [agent, "-json", "-quick", "-report-endpoint", endpoint, "-report-key", "bench-key"]
        body = os.path.join(tmp, "quick.json")
        with open(body, "wb") as f:
            f.write(subprocess.run(quick + ["-no-upload"], capture_output=True, check=True,
                                   env=env).stdout.rstrip(b"\n"))
        with_upload, without_upload, curl_post, curl_version = [], [], [], []
        for _ in range(rounds):
            with_upload.append(wall(quick, stdout=subprocess.DEVNULL))
            without_upload.append(wall(quick + ["-no-upload"], stdout=subprocess.DEVNULL))
            curl_post.append(wall(["curl", "-s", "-o", "/dev/null", "--cacert", ca,
                                   "-H", "Content-Type: application/json",
                                   "-H", "User-Agent: vek-diagnostics/1",
                                   "-H", "X-Diagnostics-Key: bench-key", "-H", "Expect:",
                                   "--data-binary", "@" + body, endpoint]))
            curl_version.append(wall(["curl", "--version"], stdout=subprocess.DEVNULL))
    finally:
        for p in (check_server, upload_server):
            p.terminate()
            p.wait(timeout=10)

med = statistics.median
row(f"endpoint check, loopback TLS, median of {rounds}", med(check_s), med(check2_s),
    "curl time_starttransfer", med(curl_first_byte), "1.1")
row(f"upload of a {size_kib:.0f} KiB report, loopback TLS, median of {rounds}", med(upload_s),
    med(upload2_s), "curl --data-binary time_total", med(curl_total), "1.1")
agent_upload = med(with_upload) - med(without_upload)
curl_upload = med(curl_post) - med(curl_version)
print(f"| upload as a whole process, quick report, median of {rounds} | {agent_upload * 1000:.2f} ms "
      f"(run with upload {med(with_upload) * 1000:.2f} - without {med(without_upload) * 1000:.2f}) "
      f"| curl POST {med(curl_post) * 1000:.2f} - curl --version {med(curl_version) * 1000:.2f} "
      f"= {curl_upload * 1000:.2f} ms | {agent_upload / curl_upload:.2f} | aim <= 1.1 |")
