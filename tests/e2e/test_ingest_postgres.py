"""Several vek-ingest instances on one real PostgreSQL server (Debian's postgresql, started once
for this module in a temporary directory, as an unprivileged account when the tests run as
root, reachable only through a Unix socket there): uploads to either instance are found through
the other, a kill -9 of one loses nothing that got a 201, and the rate limit, the console's
accounts, sessions and search index hold across them."""
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from vekrun import IS_WINDOWS, SOURCE_DIR
from test_ingest import REPORTS, Ingest, ingest_path, make_certs, report

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "servers"))
import pg_server  # noqa: E402

SERVER = None
TMP = None


class Forwarder:
    """A TCP listener on 127.0.0.2 that stands for another machine's PostgreSQL: it records
    every connection it is offered, with the first bytes sent on it, and passes the traffic on
    to the test's server through its Unix socket."""

    def __init__(self, socket_dir):
        self.target = os.path.join(socket_dir, ".s.PGSQL.%d" % pg_server.PORT)
        self.seen = []  # the first bytes of each connection
        self.listener = socket.create_server(("127.0.0.2", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client, socket.socket(socket.AF_UNIX) as server:
            first = client.recv(65536)
            self.seen.append(first)
            server.connect(self.target)
            server.sendall(first)

            def pump(a, b):
                try:
                    while data := a.recv(65536):
                        b.sendall(data)
                except OSError:
                    pass
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            back = threading.Thread(target=pump, args=(server, client), daemon=True)
            back.start()
            pump(client, server)
            back.join(30)

    def close(self):
        self.listener.close()


def setUpModule():
    global SERVER, TMP
    if IS_WINDOWS:
        return
    TMP = tempfile.mkdtemp(prefix="vek-e2e-pg-")
    make_certs(os.path.join(TMP, "certs"))
    SERVER = pg_server.Server()


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()
    if TMP is not None:
        shutil.rmtree(TMP, ignore_errors=True)


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class SharedPostgres(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upload_key = secrets.token_hex(16)
        cls.read_key = secrets.token_hex(16)
        for name, value in [("upload.key", cls.upload_key), ("read.key", cls.read_key)]:
            with open(os.path.join(TMP, name), "w") as f:
                f.write(value + "\n")

    def setUp(self):
        self.url = SERVER.fresh_database()
        self.services = []

    def tearDown(self):
        for s in self.services:
            if s.proc.poll() is None:
                s.stop(signal.SIGKILL)

    def start(self, *extra, tls=False, **kw):
        # Plain HTTP, as behind the proxy that terminates TLS; the console takes HTTPS only.
        s = Ingest(TMP, self.url, *extra, tls=tls, **kw)
        self.services.append(s)
        return s

    def upload(self, svc, body, conn=None):
        return svc.request("POST", REPORTS, body, {"Content-Type": "application/json",
                                                   "X-Diagnostics-Key": self.upload_key},
                           conn=conn)

    def lookup(self, svc, code):
        status, _, body = svc.request("GET", REPORTS + "/" + code,
                                      headers={"X-Diagnostics-Read-Key": self.read_key})
        return status, (json.loads(body) if status == 200 else body)

    def sql(self, query):
        database = self.url.split("@/", 1)[1].split("?", 1)[0]
        return SERVER.psql(database, query).strip()

    def test_documented_dump_is_readable_by_its_owner_only(self):
        with open(os.path.join(SOURCE_DIR, "docs", "deploy", "several-instances.md")) as f:
            commands = re.findall(r"`([^`]*pg_dump [^`]*)`", f.read())
        self.assertEqual(len(commands), 1, commands)
        svc = self.start()
        self.assertEqual(self.upload(svc, report("VEK-20251103-00000D01"))[0], 201)
        database = urllib.parse.urlparse(self.url).path.lstrip("/")
        self.assertIn("-n vek vek ", commands[0])
        work = tempfile.mkdtemp(dir=TMP)
        env = dict(os.environ, PGHOST=SERVER.dir, PGPORT=str(pg_server.PORT),
                   PGUSER=pg_server.ROLE,
                   PATH=pg_server.bin_dir() + os.pathsep + os.environ.get("PATH", ""))
        command = commands[0].replace("-n vek vek ", "-n vek %s " % database)
        # As root's shell runs it, with the usual umask.
        r = subprocess.run(["sh", "-c", command], cwd=work, env=env, capture_output=True,
                           timeout=120, preexec_fn=lambda: os.umask(0o022))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(work), ["vek.dump"])
        dump = os.path.join(work, "vek.dump")
        self.assertEqual(oct(os.stat(dump).st_mode & 0o777), oct(0o600))
        listing = subprocess.run([os.path.join(pg_server.bin_dir(), "pg_restore"), "-l", dump],
                                 capture_output=True, text=True, timeout=60)
        self.assertIn("TABLE DATA vek reports", listing.stdout)

    def test_uploads_to_either_instance_are_found_through_the_other(self):
        a, b = self.start(), self.start()
        code = "VEK-20251103-0000C001"
        first = self.upload(a, report(code))
        second = self.upload(b, report(code, pad=10))
        self.assertEqual((first[0], second[0]), (201, 201), (first, second))
        ids = [json.loads(first[2])["id"], json.loads(second[2])["id"]]
        for svc in (a, b):
            status, answer = self.lookup(svc, code)
            self.assertEqual(status, 200)
            self.assertEqual([r["id"] for r in answer["reports"]], sorted(ids, reverse=True))
            self.assertEqual(answer["reports"][0]["report"], json.loads(report(code, pad=10)))
            self.assertEqual(answer["reports"][1]["report"], json.loads(report(code)))
        self.assertEqual(self.sql("SELECT count(*) FROM vek.reports WHERE codec = 1"), "2")
        self.assertEqual(self.sql("SELECT version FROM vek.schema_versions"
                                  " WHERE component = 'reports'"), "3")
        # `show` reads the same database, as support does from any machine that reaches it.
        r = subprocess.run([ingest_path(), "show", code, "-db", self.url], capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Ответ от 10.0.0.1\n".encode() + b"xxxxxxxxxx", r.stdout)
        for svc in (a, b):
            self.assertEqual(svc.request("GET", "/healthz")[0], 200)
            self.assertEqual(svc.stop(), 0)

    def upload_loop(self, svc, worker, acked, errors, stop):
        conn = svc.connection()
        try:
            for i in range(100000):
                if stop.is_set():
                    return
                code = "VEK-20251103-%02d%06d" % (worker, i)
                try:
                    status, _, body = self.upload(svc, report(code, pad=2000), conn=conn)
                except OSError as e:
                    errors.append(e)
                    return
                if status == 201:
                    acked.append((json.loads(body)["id"], code))
                else:
                    errors.append(status)
                    return
        finally:
            conn.close()

    def test_a_kill_9_of_one_instance_loses_nothing_that_got_a_201(self):
        a, b = self.start(), self.start()
        acked_a, acked_b, errors_a, errors_b = [], [], [], []
        stop_a, stop_b = threading.Event(), threading.Event()
        threads = ([threading.Thread(target=self.upload_loop, args=(a, w, acked_a, errors_a, stop_a))
                    for w in range(6)] +
                   [threading.Thread(target=self.upload_loop,
                                     args=(b, 10 + w, acked_b, errors_b, stop_b))
                    for w in range(2)])
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        while len(acked_a) < 150 and time.monotonic() < deadline:
            time.sleep(0.01)
        a.proc.kill()  # SIGKILL in the middle of the burst
        a.proc.wait(10)
        stop_a.set()
        # The other instance goes on taking uploads meanwhile.
        seen_b = len(acked_b)
        while len(acked_b) < seen_b + 50 and time.monotonic() < deadline + 30:
            time.sleep(0.01)
        stop_b.set()
        for t in threads:
            t.join(30)
        self.assertGreaterEqual(len(acked_a), 150)
        self.assertGreaterEqual(len(acked_b), seen_b + 50)
        self.assertEqual(errors_b, [])
        self.assertTrue(errors_a)  # the killed one's clients saw their connections cut
        stored = {}
        for line in self.sql("SELECT id, diagnostic_id FROM vek.reports").splitlines():
            rid, code = line.split("|")
            stored[int(rid)] = code
        for rid, code in acked_a + acked_b:
            self.assertEqual(stored.get(rid), code, (rid, code))
        # Through the survivor, each acknowledged report reads whole.
        for rid, code in acked_a[-5:]:
            status, answer = self.lookup(b, code)
            self.assertEqual(status, 200)
            self.assertEqual(answer["reports"][0]["id"], rid)
            self.assertEqual(answer["reports"][0]["report"], json.loads(report(code, pad=2000)))
        # The counted bytes are the rows' own, whatever was cut short.
        self.assertEqual(self.sql("SELECT sum(bytes) FROM vek.report_usage"),
                         self.sql("SELECT sum(stored_size) FROM vek.reports"))
        # A new instance starts on the same database at once.
        c = self.start()
        self.assertEqual(self.lookup(c, acked_a[0][1])[0], 200)

    def test_the_rate_limit_holds_across_instances(self):
        a = self.start("-rate-limit", "6", "-rate-burst", "3", rate_limit=True)
        b = self.start("-rate-limit", "6", "-rate-burst", "3", rate_limit=True)
        statuses = []
        retry_after = None
        for i, svc in enumerate([a, b, a, b]):
            conn = svc.connection()
            conn.request("POST", REPORTS, report("VEK-20251103-0000D%03d" % i),
                         {"Content-Type": "application/json",
                          "X-Diagnostics-Key": self.upload_key})
            res = conn.getresponse()
            res.read()
            statuses.append(res.status)
            retry_after = res.getheader("Retry-After")
            conn.close()
        self.assertEqual(statuses, [201, 201, 201, 429])
        self.assertTrue(1 <= int(retry_after) <= 10, retry_after)
        self.assertEqual(self.upload(a, report("VEK-20251103-0000D009"))[0], 429)

    def console(self, svc):
        """The port of an instance's console, from its log."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for line in list(svc.lines):
                if line.startswith("support console on "):
                    return int(line.split(":")[-1].split("/")[0])
            time.sleep(0.02)
        self.fail("no console: %s" % svc.lines)

    def page(self, svc, port, method, path, cookies, body=None):
        saved = svc.port
        svc.port = port
        try:
            headers = {"Cookie": "; ".join("%s=%s" % kv for kv in cookies.items())}
            if body is not None:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            conn = svc.connection()
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            for value in res.msg.get_all("Set-Cookie") or []:
                name, rest = value.split("=", 1)
                cookies[name] = rest.split(";", 1)[0]
            return res.status, res.getheader("Location"), res.read().decode()
        finally:
            svc.port = saved
            conn.close()

    def user(self, verb, name, password):
        r = subprocess.run([ingest_path(), "user", verb, name, "-db", self.url],
                           input=(password + "\n").encode(), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_console_accounts_sessions_and_index_hold_across_instances(self):
        password = "correct horse battery staple"
        self.user("add", "support", password)
        a = self.start("-console-listen", "127.0.0.1:0", tls=True)
        b = self.start("-console-listen", "127.0.0.1:0", tls=True)
        ca, cb = self.console(a), self.console(b)
        # Signed in through one instance...
        cookies = {}
        status, _, html = self.page(a, ca, "GET", "/support/signin", cookies)
        self.assertEqual(status, 200)
        csrf = re.search(r'name="csrf" value="([^"]+)"', html).group(1)
        form = urllib.parse.urlencode({"csrf": csrf, "name": "support", "password": password})
        status, location, _ = self.page(a, ca, "POST", "/support/signin", cookies, form)
        self.assertEqual((status, location), (303, "/support/"))
        self.assertIn("__Host-vek-session", cookies)
        # ...the session holds on the other, which lists a report uploaded through the first.
        code = "VEK-20251103-0000E001"
        self.assertEqual(self.upload(a, report(code))[0], 201)
        deadline = time.monotonic() + 10
        while True:
            status, location, html = self.page(b, cb, "GET", "/support/", cookies)
            self.assertEqual((status, location), (200, None))
            html = html.replace("<wbr>", "")  # a code may break at its dashes
            if code in html or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertIn(code, html)
        # The view of the report through the second is in the audit record read through the
        # command, and a new password ends the session on both.
        rid = re.search(r'href="/support/reports/(\d+)"', html).group(1)
        self.assertEqual(self.page(b, cb, "GET", "/support/reports/" + rid, cookies)[0], 200)
        r = subprocess.run([ingest_path(), "audit", "-db", self.url], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"support 127\.0\.0\.1 view report %s %s\n$" % (rid, code))
        self.user("passwd", "support", password + "!")
        for svc, port in ((a, ca), (b, cb)):
            status, location, _ = self.page(svc, port, "GET", "/support/", dict(cookies))
            self.assertEqual(status, 303)
            self.assertTrue(location.startswith("/support/signin"), location)

    def test_an_unsafe_or_unusable_url_is_refused_at_start(self):
        socket_dir = self.url.split("host=", 1)[1]
        cases = [
            ("postgresql://vek:pa55word@/x?host=%s" % socket_dir, b"holds a password"),
            ("postgresql://vek@db.example/x", b"verified TLS"),
            ("postgresql://vek@/no_such_db?host=%s" % socket_dir, b"does not exist"),
        ]
        for url, want in cases:
            with self.subTest(url=url):
                r = subprocess.run([ingest_path(), "-listen", "127.0.0.1:0", "-insecure-plain-http",
                                    "-db", url],
                                   capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                                   env=dict(os.environ, VEK_INGEST_UPLOAD_KEY="k"))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(want, r.stderr)
                self.assertNotIn(b"pa55word", r.stderr)
                self.assertNotIn(b"listening", r.stderr)

    def test_an_outage_answers_503_and_the_health_check_sees_the_server_back(self):
        server = pg_server.Server()  # of its own, to stop and start again
        self.addCleanup(server.stop)
        self.url = server.fresh_database()
        svc = self.start()
        self.assertEqual(self.upload(svc, report("VEK-20251103-0000A001"))[0], 201)
        server.halt()
        for method, path, body in [("POST", REPORTS, report("VEK-20251103-0000A002")),
                                   ("GET", REPORTS + "/VEK-20251103-0000A001", None)]:
            conn = svc.connection()
            conn.request(method, path, body, {"Content-Type": "application/json",
                                              "X-Diagnostics-Key": self.upload_key,
                                              "X-Diagnostics-Read-Key": self.read_key})
            res = conn.getresponse()
            res.read()
            conn.close()
            self.assertEqual(res.status, 503, (method, path))
            self.assertGreater(int(res.getheader("Retry-After")), 0)
        self.assertEqual(svc.request("GET", "/healthz")[0], 503)
        server.resume()
        # No upload in between: the health check sees the server back by itself.
        deadline = time.monotonic() + 20
        while svc.request("GET", "/healthz")[0] != 200:
            self.assertLess(time.monotonic(), deadline, "/healthz stays 503")
            time.sleep(0.2)
        self.assertEqual(self.upload(svc, report("VEK-20251103-0000A002"))[0], 201)

    def test_a_pooled_connection_that_the_server_closed_fails_no_upload(self):
        svc = self.start()
        self.assertEqual(self.upload(svc, report("VEK-20251103-0000A003"))[0], 201)
        ended = self.sql("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) FROM"
                         " (SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                         " AND application_name = 'vek-ingest' OFFSET 0) s")
        self.assertNotEqual(ended, "0")
        self.assertEqual(self.upload(svc, report("VEK-20251103-0000A004"))[0], 201)

    def test_the_environment_cannot_send_the_connection_to_an_unverified_host(self):
        # "Another machine" is the forwarder's 127.0.0.2 written as an IPv4-mapped IPv6
        # address, which the service does not count as this machine's.
        forwarder = Forwarder(SERVER.dir)
        self.addCleanup(forwarder.close)
        remote = "::ffff:127.0.0.2"
        service_file = os.path.join(TMP, "pg_service.conf")
        with open(service_file, "w") as f:
            f.write("[elsewhere]\nhostaddr=%s\nport=%d\nsslmode=disable\n"
                    % (remote, forwarder.port))
        database = self.url.split("@/", 1)[1].split("?", 1)[0]
        url = "postgresql://vek@/" + database
        port = str(forwarder.port)
        refused = [
            {"PGHOSTADDR": remote, "PGPORT": port},
            {"PGHOST": remote, "PGPORT": port},
            {"PGSERVICE": "elsewhere", "PGSERVICEFILE": service_file},
            {"PGHOST": SERVER.dir, "PGHOSTADDR": remote, "PGPORT": port},
        ]
        for env in refused:
            with self.subTest(env=env):
                r = subprocess.run([ingest_path(), "-listen", "127.0.0.1:0",
                                    "-insecure-plain-http", "-db", url],
                                   capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                                   env=dict(os.environ, VEK_INGEST_UPLOAD_KEY="k", **env))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"verified TLS", r.stderr)
                self.assertEqual(forwarder.seen, [])
        # This machine's socket and loopback address, given the same ways, still serve.
        for env in [{"PGHOST": SERVER.dir}, {"PGHOSTADDR": "127.0.0.2", "PGPORT": port}]:
            with self.subTest(env=env):
                svc = Ingest(TMP, url, tls=False, env=env)
                self.services.append(svc)
                self.assertEqual(self.upload(svc, report("VEK-20251103-0000F001"))[0], 201)
                self.assertEqual(svc.stop(), 0)
        self.assertTrue(forwarder.seen)


if __name__ == "__main__":
    unittest.main()
