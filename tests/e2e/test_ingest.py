"""vek-ingest end to end: the real service over TLS on loopback, fed by the real agent and by
python clients, stopped by real signals, with its SQLite file read back directly."""
import hashlib
import http.client
import json
import os
import secrets
import shutil
import signal
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import stored_reports
from vekrun import BIN_DIR, IS_WINDOWS, SOURCE_DIR, WINE, agent_path

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "servers"))
from https_server import make_certs  # noqa: E402

REPORTS = "/api/v1/diagnostics/reports"
NO_PROXY = {"https_proxy": "", "HTTPS_PROXY": "", "http_proxy": "", "HTTP_PROXY": "",
            "no_proxy": "", "NO_PROXY": ""}


def ingest_path():
    """vek-ingest exists in the Linux build only; the Windows run looks for the Linux build."""
    if os.environ.get("VEK_INGEST_BIN"):
        return os.environ["VEK_INGEST_BIN"]
    if IS_WINDOWS:
        return os.path.abspath(os.path.join(BIN_DIR, "..", "..", "build", "bin", "vek-ingest"))
    return os.path.join(BIN_DIR, "vek-ingest")


def report(code, pad=0):
    body = {"schema_version": "diagnostics.report.v1", "diagnostic_id": code,
            "generated_at": "2025-11-03T07:05:09Z",
            "runtime": {"goos": "windows", "goarch": "amd64", "go_version": "g++", "num_cpu": 4,
                        "pid": 7},
            "host": {"hostname": "WS-042"}, "user": {"username": "CORP\\ivanov"},
            "network": {"interfaces": None}, "targets": [{"host": "app.vekcrm.example"}],
            "commands": [{"id": "ping", "title": "ping", "command": "ping", "status": "ok",
                          "stdout": "Ответ от 10.0.0.1\r\n" + "x" * pad,
                          "started_at": "2025-11-03T07:05:10Z",
                          "finished_at": "2025-11-03T07:05:11Z", "duration": 10**9}]}
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()


class Ingest:
    """vek-ingest as a child process with its log collected line by line."""

    def __init__(self, workdir, db, *extra, tls=True, env=None, rate_limit=False, certs=None,
                 json_log=False, wrapper=(), argv=None):
        self.workdir = workdir
        self.lines = []
        self.tls = tls
        args = [ingest_path(), "-listen", "127.0.0.1:0", "-db", db,
                "-upload-key-file", os.path.join(workdir, "upload.key"),
                "-read-key-file", os.path.join(workdir, "read.key"), *extra]
        if not rate_limit:
            # Most tests upload far more than one sender may; the limit has its own test.
            args += ["-rate-limit", "0"]
        if tls:
            folder = os.path.join(workdir, "certs")
            cert, key = certs or (os.path.join(folder, "localhost.pem"),
                                  os.path.join(folder, "localhost.key"))
            args += ["-tls-cert", cert, "-tls-key", key]
        else:
            args.append("-insecure-plain-http")
        if argv is not None:
            # The whole command line given: -config FILE alone, say.
            args = [ingest_path(), *argv]
        self.proc = subprocess.Popen(list(wrapper) + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})))
        self.listening = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.listening.wait(30):
            self.proc.kill()
            raise RuntimeError("vek-ingest did not start: %s" % self.lines)
        first = json.loads(self.lines[0])["msg"] if json_log else self.lines[0]
        self.port = int(first.rsplit(":", 1)[1])

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
            if (self.lines[-1].startswith("listening on ") or
                    self.lines[-1].startswith('{"time":') and '"msg":"listening on ' in self.lines[-1]):
                self.listening.set()
        self.listening.set()

    def connection(self):
        if self.tls:
            ctx = ssl.create_default_context(cafile=os.path.join(self.workdir, "certs", "ca.pem"))
            return http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=30)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def request(self, method, path, body=None, headers=None, conn=None):
        own = conn is None
        conn = conn or self.connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, res.getheader("Content-Type"), res.read()
        finally:
            if own:
                conn.close()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=30)
        self.reader.join(10)
        self.proc.stderr.close()
        return code


class IngestCase(unittest.TestCase):
    """Keys and certificates for the class, a database and the started services per test."""
    prefix = "vek-e2e-ingest-"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=cls.prefix)
        make_certs(os.path.join(cls.tmp, "certs"))
        cls.upload_key = secrets.token_hex(16)
        cls.read_key = secrets.token_hex(16)
        for name, value in [("upload.key", cls.upload_key), ("read.key", cls.read_key)]:
            with open(os.path.join(cls.tmp, name), "w") as f:
                f.write(value + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.db = os.path.join(self.tmp, self.id().rsplit(".", 1)[1] + ".db")
        self.services = []

    def tearDown(self):
        for s in self.services:
            if s.proc.poll() is None:
                s.stop(signal.SIGKILL)

    def start(self, *extra, **kw):
        s = Ingest(self.tmp, self.db, *extra, **kw)
        self.services.append(s)
        return s


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class IngestService(IngestCase):
    def upload(self, svc, body, key=None, content_type="application/json", conn=None):
        headers = {"Content-Type": content_type, "User-Agent": "vek-diagnostics/1"}
        if key is not False:
            headers["X-Diagnostics-Key"] = key or self.upload_key
        return svc.request("POST", REPORTS, body, headers, conn=conn)

    def lookup(self, svc, code, key=None):
        headers = {} if key is False else {"X-Diagnostics-Read-Key": key or self.read_key}
        return svc.request("GET", REPORTS + "/" + code, headers=headers)

    def stored(self):
        return stored_reports.read(self.db)

    def assertNoKeyInLog(self, svc):
        log = "\n".join(svc.lines)
        self.assertNotIn(self.upload_key, log)
        self.assertNotIn(self.read_key, log)

    def test_the_agent_uploads_over_tls_and_support_finds_the_report(self):
        svc = self.start()
        env = dict(NO_PROXY, SSL_CERT_FILE=os.path.join(self.tmp, "certs", "ca.pem"),
                   SSL_CERT_DIR="")
        endpoint = "https://127.0.0.1:%d%s" % (svc.port, REPORTS)
        agent = subprocess.run([agent_path(), "-json", "-quick", "-report-endpoint", endpoint,
                                "-report-key", self.upload_key], capture_output=True,
                               env=dict(os.environ, **env), timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(agent.returncode, 0, agent.stderr)
        sent = json.loads(agent.stdout)
        code = sent["diagnostic_id"]

        status, ctype, body = self.lookup(svc, code)
        self.assertEqual(status, 200, body)
        self.assertEqual(ctype, "application/json")
        answer = json.loads(body)
        self.assertEqual(len(answer["reports"]), 1)
        entry = answer["reports"][0]
        self.assertGreater(entry["id"], 0)
        self.assertEqual(entry["report"], sent)
        self.assertRegex(entry["received_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        self.assertRegex(entry["sender"], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(self.stored()[0][:2], (entry["id"], code))
        self.assertTrue(any(" POST %s 201 %s " % (REPORTS, code) in line for line in svc.lines),
                        svc.lines)

        # A refused upload reaches the user as "upload failed: <the service's text>".
        agent = subprocess.run([agent_path(), "-json", "-quick", "-report-endpoint", endpoint,
                                "-report-key", "not-the-key"], capture_output=True,
                               env=dict(os.environ, **env), timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(agent.returncode, 1)
        self.assertEqual(agent.stderr.decode(),
                         "agent failed: upload report: upload failed: missing or wrong upload key\n")
        self.assertNoKeyInLog(svc)

    def test_refusals(self):
        svc = self.start("-max-body", "4KiB")
        good = report("VEK-20251103-00000001")
        cases = [
            ("wrong key", dict(key="wrong"), good, 401, b"missing or wrong upload key\n"),
            ("missing key", dict(key=False), good, 401, b"missing or wrong upload key\n"),
            ("read key", dict(key=self.read_key), good, 401, b"missing or wrong upload key\n"),
            ("wrong type", dict(content_type="text/plain"), good, 415,
             b"Content-Type must be application/json\n"),
            ("oversize", {}, report("VEK-20251103-00000001", pad=5000), 413, b"report too large\n"),
            ("bad JSON", {}, good[:-1], 400, b"body is not JSON\n"),
            ("not an object", {}, b"[" + good + b"]", 400, b"body is not a JSON object\n"),
            ("wrong schema", {}, good.replace(b"report.v1", b"report.v2"), 400,
             b"schema_version is not diagnostics.report.v1\n"),
            ("no code", {}, good.replace(b'"VEK-20251103-00000001"', b'""'), 400,
             b"diagnostic_id is missing\n"),
        ]
        for name, kw, body, status, text in cases:
            with self.subTest(name):
                got = self.upload(svc, body, **kw)
                self.assertEqual(got[0], status, got)
                self.assertEqual(got[2], text)
        self.assertEqual(self.stored(), [])
        # Exactly under the limit still goes in.
        self.assertEqual(self.upload(svc, report("VEK-20251103-00000002", pad=3000))[0], 201)
        self.assertEqual(svc.stop(), 0)
        requests = [line for line in svc.lines if " POST " in line]
        self.assertEqual(len(requests), len(cases) + 1, svc.lines)
        self.assertRegex(requests[0], r"^\S+Z 127\.0\.0\.1:\d+ POST %s 401 - \d+$" % REPORTS)
        self.assertNoKeyInLog(svc)

    def test_lookup_by_code_needs_the_read_key(self):
        svc = self.start()
        first = json.loads(self.upload(svc, report("VEK-20251103-0000000C"))[2])
        self.assertEqual(self.upload(svc, report("VEK-20251103-0000000D"))[0], 201)
        second = json.loads(self.upload(svc, report("VEK-20251103-0000000C", pad=10))[2])
        for key in [False, "wrong", self.upload_key]:
            with self.subTest(key=key):
                status, _, body = self.lookup(svc, "VEK-20251103-0000000C", key=key)
                self.assertEqual((status, body), (401, b"missing or wrong read key\n"))
        self.assertEqual(self.lookup(svc, "VEK-20251103-0000000E")[0], 404)
        status, _, body = self.lookup(svc, "VEK-20251103-0000000C")
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual([r["id"] for r in answer["reports"]], [second["id"], first["id"]])
        self.assertEqual(answer["reports"][0]["received_at"], second["received_at"])
        self.assertEqual(answer["reports"][1]["report"], json.loads(report("VEK-20251103-0000000C")))
        self.assertNoKeyInLog(svc)

    def test_show_prints_the_newest_report_as_text(self):
        svc = self.start()
        self.assertEqual(self.upload(svc, report("VEK-20251103-070509"))[0], 201)
        newer = report("VEK-20251103-070509").replace(b"WS-042", b"WS-777")
        self.assertEqual(self.upload(svc, newer)[0], 201)
        # While the service runs, and after.
        for _ in range(2):
            r = subprocess.run([ingest_path(), "show", "VEK-20251103-070509", "-db", self.db],
                               capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            text = r.stdout.decode()
            # The findings come first (test_findings.py has them); the text report follows.
            self.assertTrue(text.startswith("Находки\n-------\n"), text)
            text = text[text.index("\n\nVEK Diagnostics\n") + 2:]
            self.assertTrue(text.startswith("VEK Diagnostics\n===================\n"
                                            "Код диагностики: VEK-20251103-070509\n"
                                            "Время UTC: 2025-11-03T07:05:09Z\n"), text)
            self.assertIn("Компьютер: WS-777\n", text)
            self.assertIn("- app.vekcrm.example\n", text)
            self.assertIn("Ответ от 10.0.0.1\n", text)
            svc.stop()
        r = subprocess.run([ingest_path(), "show", "VEK-20251103-0000000E", "-db", self.db],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"no report with diagnostic code VEK-20251103-0000000E", r.stderr)
        missing = os.path.join(self.tmp, "missing.db")
        r = subprocess.run([ingest_path(), "show", "VEK-20251103-070509", "-db", missing],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(missing))

    def test_a_restart_keeps_every_report(self):
        svc = self.start()
        ids = [json.loads(self.upload(svc, report("VEK-20251103-00000%03d" % i))[2])["id"] for i in range(3)]
        self.assertEqual(svc.stop(), 0)
        svc = self.start()
        for i, want in enumerate(ids):
            status, _, body = self.lookup(svc, "VEK-20251103-00000%03d" % i)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["reports"][0]["id"], want)
        later = json.loads(self.upload(svc, report("VEK-20251103-00000003"))[2])["id"]
        self.assertGreater(later, max(ids))

    def upload_loop(self, svc, worker, count, acked, errors, stop=None):
        conn = svc.connection()
        try:
            for i in range(count):
                if stop is not None and stop.is_set():
                    return
                code = "VEK-20251103-%02d%06d" % (worker, i)
                try:
                    status, _, body = self.upload(svc, report(code, pad=2000), conn=conn)
                except (OSError, http.client.HTTPException) as e:
                    errors.append(e)
                    if stop is not None:
                        return
                    conn.close()
                    conn = svc.connection()
                    continue
                if status == 201:
                    acked.append((json.loads(body)["id"], code))
                else:
                    errors.append(status)
        finally:
            conn.close()

    def test_eight_concurrent_clients_lose_nothing(self):
        svc = self.start()
        acked, errors = [], []
        threads = [threading.Thread(target=self.upload_loop, args=(svc, w, 125, acked, errors))
                   for w in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(acked), 1000)
        self.assertEqual(len({i for i, _ in acked}), 1000)
        stored = {(i, code) for i, code, _ in self.stored()}
        self.assertEqual(stored, set(acked))

    def test_sigterm_during_a_burst_loses_no_acknowledged_report(self):
        svc = self.start()
        acked, errors = [], []
        threads = [threading.Thread(target=self.upload_loop,
                                    args=(svc, w, 100000, acked, errors, threading.Event()))
                   for w in range(8)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 20
        while len(acked) < 100 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(svc.stop(signal.SIGTERM), 0)
        for t in threads:
            t.join(30)
        self.assertGreaterEqual(len(acked), 100)
        self.assertEqual(svc.lines[-1], "stopped")
        stored = {(i, code) for i, code, _ in self.stored()}
        self.assertTrue(set(acked) <= stored, set(acked) - stored)
        # Whatever went in after the last answer was still committed whole.
        for _, code, body in self.stored():
            self.assertEqual(json.loads(body)["diagnostic_id"], code)

    def test_a_version_1_file_is_converted_and_reports_past_retention_go(self):
        # A file as the first version of the service left it: bodies as received.
        with open(os.path.join(SOURCE_DIR, "tests", "corpus", "reports",
                               "case-dns-vpn.json"), "rb") as f:
            body = f.read()
        now = time.time()
        rows = [("VEK-20251103-0000A001", now - 200 * 86400), ("VEK-20251103-0000A002",
                                                               now - 10 * 86400)]
        with sqlite3.connect(self.db) as db:
            db.executescript("PRAGMA page_size=65536; PRAGMA journal_mode=WAL;"
                             "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                             " diagnostic_id TEXT NOT NULL, received_at TEXT NOT NULL,"
                             " sender TEXT NOT NULL, body BLOB NOT NULL);"
                             "CREATE INDEX reports_by_diagnostic_id ON reports"
                             " (diagnostic_id, id); PRAGMA user_version = 1;")
            for code, at in rows:
                stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(at)) + ".5Z"
                db.execute("INSERT INTO reports (diagnostic_id, received_at, sender, body)"
                           " VALUES (?, ?, '127.0.0.1:5000', ?)", (code, stamp, body))
        svc = self.start("-retain", "90d")
        deadline = time.monotonic() + 30
        while (not any(line.startswith("retention: deleted 1 reports") for line in svc.lines)
               and time.monotonic() < deadline):
            time.sleep(0.02)
        self.assertTrue(any(line.startswith("retention: deleted 1 reports received before ")
                            for line in svc.lines), svc.lines)
        self.assertEqual(self.lookup(svc, rows[0][0])[0], 404)
        status, _, answer = self.lookup(svc, rows[1][0])
        self.assertEqual(status, 200)
        entry = json.loads(answer)["reports"][0]
        self.assertEqual((entry["id"], entry["report"]), (2, json.loads(body)))
        self.assertTrue(entry["received_at"].endswith(".5Z"), entry)
        self.assertEqual(svc.stop(), 0)
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 3)
            self.assertEqual(db.execute("PRAGMA auto_vacuum").fetchone()[0], 2)
            codec, stored = db.execute("SELECT codec, length(body) FROM reports").fetchone()
        self.assertEqual(codec, 1)
        self.assertLess(stored * 5, len(body))
        self.assertEqual(self.stored(), [(2, rows[1][0], body)])
        r = subprocess.run([ingest_path(), "show", rows[1][0], "-db", self.db],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("Код диагностики: %s\n" % json.loads(body)["diagnostic_id"]).encode(),
                      r.stdout)

    def test_a_damaged_report_is_named_and_spoils_no_other(self):
        svc = self.start()
        code = "VEK-20251103-0000D001"
        ids = [json.loads(self.upload(svc, report(code, pad=i))[2])["id"] for i in range(3)]
        self.assertEqual(svc.stop(), 0)
        # The newest row altered as a flipped bit would: its body still decodes.
        with sqlite3.connect(self.db) as db:
            db.execute("UPDATE reports SET body_hash = zeroblob(32) WHERE id = ?", (ids[2],))
        r = subprocess.run([ingest_path(), "show", code, "-db", self.db], capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, ("vek-ingest: read report %d: stored report does not match"
                                    " its checksum\n" % ids[2]).encode())
        svc = self.start()
        status, _, answer = self.lookup(svc, code)
        self.assertEqual(status, 200)
        entries = json.loads(answer)["reports"]
        self.assertEqual([e["id"] for e in entries], ids[::-1])
        self.assertEqual((entries[0]["damaged"], entries[0]["report"]), (True, None))
        for entry, pad in ((entries[1], 1), (entries[2], 0)):
            self.assertNotIn("damaged", entry)
            self.assertEqual(entry["report"], json.loads(report(code, pad=pad)))

    def test_reading_commands_change_no_byte_of_the_database(self):
        svc = self.start()
        code = "VEK-20251103-0000E001"
        self.assertEqual(self.upload(svc, report(code))[0], 201)
        # Killed: the report is in the WAL only, and no checkpoint ran.
        svc.stop(signal.SIGKILL)
        files = [self.db + suffix for suffix in ("", "-wal", "-shm")]

        def digests():
            out = []
            for name in files:
                with open(name, "rb") as f:
                    out.append(hashlib.sha256(f.read()).hexdigest())
            return out

        before = digests()
        self.assertGreater(os.path.getsize(self.db + "-wal"), 0)
        report_file = os.path.join(self.tmp, "report.json")
        with open(report_file, "wb") as f:
            f.write(report(code))
        for args in (["show", code, "-db", self.db], ["audit", "-db", self.db],
                     ["analyze", report_file]):
            r = subprocess.run([ingest_path()] + args, capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
            if args[0] == "show":
                self.assertIn(b"WS-042", r.stdout)
            self.assertEqual(digests(), before, args)

    def test_a_full_store_refuses_uploads_with_507_and_says_so(self):
        svc = self.start("-max-store-size", "8KiB")
        statuses = []
        for i in range(20):
            # Random text, so the stored size stays near the upload's.
            body = report("VEK-20251103-%08X" % (0xB000 + i)).replace(
                b"WS-042", secrets.token_hex(1000).encode())
            status, _, answer = self.upload(svc, body)
            statuses.append(status)
            if status == 507:
                self.assertEqual(answer, b"storage is full\n")
                break
        self.assertEqual(statuses[-1], 507, statuses)
        self.assertGreaterEqual(len(statuses), 4)  # 8 KiB takes a few 2 KB reports
        self.assertEqual(set(statuses[:-1]), {201})
        self.assertEqual(svc.stop(), 0)
        full = [line for line in svc.lines if line.startswith("store full: ")]
        self.assertEqual(len(full), 1, svc.lines)
        self.assertIn("-max-store-size is 8192 bytes", full[0])
        self.assertTrue(any(" POST %s 507 " % REPORTS in line and
                            "error: the stored reports have reached -max-store-size" in line
                            for line in svc.lines), svc.lines)
        # A larger cap takes uploads again.
        svc = self.start("-max-store-size", "1MiB")
        self.assertEqual(self.upload(svc, report("VEK-20251103-0000B0FF"))[0], 201)


@unittest.skipUnless(IS_WINDOWS, "the Windows agent under wine")
class WindowsAgentUpload(unittest.TestCase):
    def test_the_windows_agent_uploads_over_plain_http(self):
        if not os.path.exists(ingest_path()):
            self.skipTest("no Linux build with vek-ingest at " + ingest_path())
        tmp = tempfile.mkdtemp(prefix="vek-e2e-ingest-wine-")
        self.addCleanup(shutil.rmtree, tmp, True)
        key, read_key = secrets.token_hex(16), secrets.token_hex(16)
        for name, value in [("upload.key", key), ("read.key", read_key)]:
            with open(os.path.join(tmp, name), "w") as f:
                f.write(value)
        svc = Ingest(tmp, os.path.join(tmp, "r.db"), tls=False)
        self.addCleanup(svc.stop)
        endpoint = "http://127.0.0.1:%d%s" % (svc.port, REPORTS)
        agent = subprocess.run([WINE, agent_path(), "-json", "-quick", "-report-endpoint",
                                endpoint, "-report-key", key], capture_output=True,
                               env=dict(os.environ, **NO_PROXY), timeout=120,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(agent.returncode, 0, agent.stderr)
        sent = json.loads(agent.stdout)
        status, _, body = svc.request("GET", REPORTS + "/" + sent["diagnostic_id"],
                                      headers={"X-Diagnostics-Read-Key": read_key})
        self.assertEqual(status, 200, body)
        entry = json.loads(body)["reports"][0]
        self.assertGreater(entry["id"], 0)
        self.assertEqual(entry["report"], sent)
        self.assertEqual(entry["report"]["runtime"]["goos"], "windows")


if __name__ == "__main__":
    unittest.main()
