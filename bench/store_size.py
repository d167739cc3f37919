#!/usr/bin/env python3
"""Bytes per stored report on the test corpus (tests/corpus/reports): each report is uploaded to
a real vek-ingest, in the compact form the agent sends and in the indented form it saves, and
the stored bodies are measured in its SQLite file. The peer is plain `zstd -1` of each report
alone, without the service's dictionary. Prints rows of bench/run.sh's table."""
import glob
import http.client
import json
import os
import secrets
import sqlite3
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
build = sys.argv[1] if len(sys.argv) > 1 else "build"
REPORTS = "/api/v1/diagnostics/reports"


def corpus():
    out = []
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "corpus", "reports", "*.json"))):
        if path.endswith(".findings.json"):
            continue
        with open(path, "rb") as f:
            indented = f.read()
        compact = json.dumps(json.loads(indented), ensure_ascii=False,
                             separators=(",", ":")).encode()
        out.append((compact, indented))
    return out


def zstd_size(body):
    return len(subprocess.run(["zstd", "-q", "-1", "-c"], input=body, capture_output=True,
                              check=True).stdout)


def main():
    reports = corpus()
    key = secrets.token_hex(16)
    with tempfile.TemporaryDirectory(prefix="vek-store-size-") as tmp:
        db = os.path.join(tmp, "sizes.db")
        svc = subprocess.Popen([os.path.join(build, "bin", "vek-ingest"), "-listen",
                                "127.0.0.1:0", "-db", db, "-insecure-plain-http",
                                "-rate-limit", "0"],
                               env=dict(os.environ, VEK_INGEST_UPLOAD_KEY=key),
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            port = int(svc.stderr.readline().decode().rsplit(":", 1)[1])
            ids = {}
            for form in (0, 1):
                for body in (r[form] for r in reports):
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    conn.request("POST", REPORTS, body, {"Content-Type": "application/json",
                                                         "X-Diagnostics-Key": key})
                    res = conn.getresponse()
                    answer = res.read()
                    conn.close()
                    if res.status != 201:
                        raise RuntimeError("upload refused: %d %s" % (res.status, answer))
                    ids[json.loads(answer)["id"]] = form
        finally:
            svc.terminate()
            svc.wait(30)
        with sqlite3.connect(db) as conn:
            rows = conn.execute("SELECT id, body_size, length(body) FROM reports").fetchall()
    for form, name in ((0, "compact, as the agent uploads"), (1, "indented, as the agent saves")):
        raw = sum(r[1] for r in rows if ids[r[0]] == form)
        stored = sum(r[2] for r in rows if ids[r[0]] == form)
        plain = sum(zstd_size(r[form]) for r in reports)
        n = len(reports)
        print("| bytes per stored report, test corpus (%d reports, %s) | %.0f B stored, %.0f B "
              "as received | zstd -1 alone %.0f B (%.2f x) | %.2f x smaller | aim >= 5 x |"
              % (n, name, stored / n, raw / n, plain / n, raw / plain, raw / stored))


main()
