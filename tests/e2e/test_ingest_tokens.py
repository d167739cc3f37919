"""vek-ingest end to end: the look-up API read with each person's token, made and removed by
`vek-ingest token` on the live service's database, each look-up in `vek-ingest audit`, and the
shared read key still reading, with its warning at start."""
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from test_ingest import REPORTS, Ingest, IngestCase, ingest_path, make_certs, report
from vekrun import IS_WINDOWS, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "servers"))
import pg_server  # noqa: E402

WARNING = ("warning: the shared read key (-read-key-file) is the old way: give each person a "
           "token (vek-ingest token add NAME)")
CODE = "VEK-20251103-0000A11C"
MISSING = "VEK-20251103-0000FFFF"


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class LookupTokens(IngestCase):
    prefix = "vek-e2e-tokens-"

    def vek(self, *args):
        r = subprocess.run([ingest_path(), *args, "-db", self.db], capture_output=True,
                           timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def add_token(self, name):
        status, out, err = self.vek("token", "add", name)
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"\Avekt_[A-Za-z0-9_-]{43}\n\Z")
        return out.strip()

    def lookup(self, svc, code, key):
        headers = {} if key is None else {"X-Diagnostics-Read-Key": key}
        status, _, body = svc.request("GET", REPORTS + "/" + code, headers=headers)
        return status, body

    def upload(self, svc, code):
        status, _, body = svc.request("POST", REPORTS, report(code),
                                      {"Content-Type": "application/json",
                                       "X-Diagnostics-Key": self.upload_key})
        self.assertEqual(status, 201, body)
        return json.loads(body)["id"]

    def test_each_person_reads_with_a_token_and_each_look_up_is_in_the_audit(self):
        svc = self.start()
        report_id = self.upload(svc, CODE)
        # Tokens are added and removed while the service runs, on its database.
        alice = self.add_token("alice")
        bob = self.add_token("bob")
        self.assertNotEqual(alice, bob)
        self.assertEqual(self.vek("token", "add", "alice")[0], 1)

        cases = [
            # who, key, code, status
            ("alice", alice, CODE, 200),
            ("alice", alice, MISSING, 404),
            ("bob", bob, CODE, 200),
            ("the shared key", self.read_key, CODE, 200),
            ("a made-up token", "vekt_" + "A" * 43, CODE, 401),
            ("no key", None, CODE, 401),
        ]
        for who, key, code, status in cases:
            with self.subTest(who=who, code=code):
                got, body = self.lookup(svc, code, key)
                self.assertEqual(got, status, body)
                if status == 200:
                    self.assertEqual(json.loads(body)["reports"][0]["id"], report_id)
        self.assertEqual(self.vek("token", "remove", "bob"), (0, "removed the token of bob\n", ""))
        self.assertEqual(self.lookup(svc, CODE, bob), (401, b"missing or wrong read key\n"))
        self.assertEqual(self.lookup(svc, CODE, alice)[0], 200)

        status, listed, err = self.vek("token", "list")
        self.assertEqual(status, 0, err)
        self.assertRegex(listed, r"\Aalice\tadded \S+Z\tlast used \S+Z\n\Z")
        log = "\n".join(svc.lines)
        for secret in (alice, bob):
            self.assertNotIn(secret, listed)
            self.assertNotIn(secret, log)
        self.assertEqual(svc.lines.count(WARNING), 1, svc.lines)

        status, audit, err = self.vek("audit")
        self.assertEqual(status, 0, err)
        entries = [line.split(" ", 1)[1] for line in audit.splitlines()]
        self.assertEqual(entries, [
            "alice 127.0.0.1 lookup report %d %s" % (report_id, CODE),
            "alice 127.0.0.1 lookup report 0 %s" % MISSING,
            "bob 127.0.0.1 lookup report %d %s" % (report_id, CODE),
            "read-key 127.0.0.1 lookup report %d %s" % (report_id, CODE),
            "alice 127.0.0.1 lookup report %d %s" % (report_id, CODE),
        ])
        status, mine, _ = self.vek("audit", "-account", "alice")
        self.assertEqual(len(mine.splitlines()), 3, mine)
        self.assertEqual(svc.stop(), 0)

    def test_without_the_shared_key_only_tokens_read_and_nothing_is_said_of_it(self):
        folder = os.path.join(self.tmp, "tokens-only")
        os.makedirs(folder, exist_ok=True)
        if not os.path.exists(os.path.join(folder, "certs")):
            os.symlink(os.path.join(self.tmp, "certs"), os.path.join(folder, "certs"))
        for name, value in [("upload.key", self.upload_key), ("read.key", "")]:
            with open(os.path.join(folder, name), "w") as f:
                f.write(value)
        # The first token may come before the service ever ran.
        alice = self.add_token("alice")
        svc = Ingest(folder, self.db)
        self.services.append(svc)
        self.upload(svc, CODE)
        self.assertEqual(self.lookup(svc, CODE, alice)[0], 200)
        for key in ["", self.read_key, alice.upper()]:
            with self.subTest(key=key):
                self.assertEqual(self.lookup(svc, CODE, key)[0], 401)
        self.assertFalse([line for line in svc.lines if "read key" in line], svc.lines)
        self.assertTrue(re.search(r" alice 127\.0\.0\.1 lookup report \d+ " + CODE + "\n",
                                  self.vek("audit")[1]))


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class SharedTokens(unittest.TestCase):
    """Two instances on one real PostgreSQL database: a token added or removed once holds on
    both at once, and both write to the one audit record."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vek-e2e-tokens-pg-")
        make_certs(os.path.join(cls.tmp, "certs"))
        cls.upload_key = secrets.token_hex(16)
        for name, value in [("upload.key", cls.upload_key), ("read.key", "")]:
            with open(os.path.join(cls.tmp, name), "w") as f:
                f.write(value)
        cls.server = pg_server.Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def vek(self, *args):
        r = subprocess.run([ingest_path(), *args, "-db", self.url], capture_output=True,
                           timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_a_token_reads_on_every_instance_until_it_is_removed(self):
        self.url = self.server.fresh_database()
        services = [Ingest(self.tmp, self.url, tls=False) for _ in range(2)]
        try:
            status, _, body = services[0].request(
                "POST", REPORTS, report(CODE),
                {"Content-Type": "application/json", "X-Diagnostics-Key": self.upload_key})
            self.assertEqual(status, 201, body)
            status, token, err = self.vek("token", "add", "alice")
            self.assertEqual(status, 0, err)
            token = token.strip()
            headers = {"X-Diagnostics-Read-Key": token}
            for svc in services:
                self.assertEqual(svc.request("GET", REPORTS + "/" + CODE, headers=headers)[0], 200)
                self.assertNotIn(WARNING, svc.lines)
            self.assertEqual(self.vek("token", "remove", "alice")[0], 0)
            for svc in services:
                self.assertEqual(svc.request("GET", REPORTS + "/" + CODE, headers=headers)[0], 401)
            status, audit, err = self.vek("audit")
            self.assertEqual(status, 0, err)
            self.assertEqual([line.split(" ")[1:4] for line in audit.splitlines()],
                             [["alice", "127.0.0.1", "lookup"]] * 2)
        finally:
            for svc in services:
                svc.stop(signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
