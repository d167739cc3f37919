"""vek-ingest's upload keys end to end: several labelled keys at once, uploads counted by
label on the metrics listener, a key retired by editing the keys file and sending SIGHUP, and
a service started from its configuration file alone."""
import http.client
import os
import re
import secrets
import signal
import subprocess
import time
import unittest

from test_ingest import REPORTS, Ingest, IngestCase, ingest_path, report
from vekrun import IS_WINDOWS


def write_private(path, text, mode=0o600):
    """Writes the file in place (a replaced file would lose nothing here, but operators edit in
    place) and sets its mode."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def code(n):
    return "VEK-20251103-%08X" % n


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class UploadKeys(IngestCase):
    prefix = "vek-e2e-keys-"

    def setUp(self):
        super().setUp()
        self.old = "old-" + secrets.token_hex(12)
        self.new = "new-" + secrets.token_hex(12)
        self.keys = os.path.join(self.tmp, self.id().rsplit(".", 1)[1] + ".keys")
        self.sent = 0

    def upload(self, svc, key):
        self.sent += 1
        return svc.request("POST", REPORTS, report(code(self.sent)),
                           {"Content-Type": "application/json", "X-Diagnostics-Key": key})[0]

    def wait_for_log(self, svc, text, after=0):
        """The first log line from index `after` on that holds text."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for line in svc.lines[after:]:
                if text in line:
                    return line
            time.sleep(0.02)
        self.fail("no %r in the log: %s" % (text, svc.lines))

    def metrics(self, svc):
        line = self.wait_for_log(svc, "metrics on ")
        port = int(line.rsplit(":", 1)[1].split("/")[0])
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            c.request("GET", "/metrics")
            res = c.getresponse()
            self.assertEqual(res.status, 200)
            text = res.read().decode()
        finally:
            c.close()
        return {m[0]: int(float(m[1])) for m in re.findall(
            r'(?m)^vek_ingest_upload_key_uploads_total\{key="([^"]*)"\} (\S+)$', text)}

    def reload(self, svc, text, mode=0o600):
        """Writes the keys file, sends SIGHUP and returns the log line that tells the outcome."""
        write_private(self.keys, text, mode)
        seen = len(svc.lines)
        svc.proc.send_signal(signal.SIGHUP)
        return self.wait_for_log(svc, "upload keys", after=seen)

    def test_a_key_is_retired_by_editing_the_keys_file_and_reloading(self):
        write_private(self.keys, "# rotation\nold %s\n\nnew %s\n" % (self.old, self.new))
        svc = self.start("-upload-keys-file", self.keys, "-metrics-listen", "127.0.0.1:0")
        for key, status in [(self.old, 201), (self.new, 201), (self.new, 201),
                            (self.upload_key, 201), ("wrong-" + self.old, 401), (self.old[:-1], 401)]:
            with self.subTest(key=key):
                self.assertEqual(self.upload(svc, key), status)
        self.assertEqual(self.metrics(svc), {"default": 1, "old": 1, "new": 2})

        line = self.reload(svc, "new %s\n" % self.new)
        self.assertIn("reloaded upload keys %s: default, new" % self.keys, line)
        self.assertEqual(self.upload(svc, self.old), 401)
        self.assertEqual(self.upload(svc, self.new), 201)
        self.assertEqual(self.upload(svc, self.upload_key), 201)

        # A wrong file changes nothing: the keys before it stay, and the log says why.
        broken = [
            ("malformed", "new\n", 0o600, "%s:1: want \"label key\"" % self.keys),
            ("open to others", "new %s\nold %s\n" % (self.new, self.old), 0o644,
             "so others must not be able to read it (mode 0644)"),
            ("default taken", "default %s\n" % self.old, 0o600, "the label default is"),
            ("short key", "old 0123\n", 0o600, "is not at least 16 visible ASCII"),
        ]
        for what, text, mode, reason in broken:
            with self.subTest(what):
                line = self.reload(svc, text, mode)
                self.assertIn("reload upload keys: ", line)
                self.assertIn(reason, line)
                self.assertIn("keeping the previous keys", line)
                self.assertEqual(self.upload(svc, self.new), 201)
                self.assertEqual(self.upload(svc, self.old), 401)
        self.assertEqual(self.metrics(svc), {"default": 2, "old": 1, "new": 7})
        self.assertEqual(svc.request("GET", "/healthz")[0], 200)
        log = "\n".join(svc.lines)
        for key in [self.old, self.new, self.upload_key]:
            self.assertNotIn(key, log)

    def test_a_keys_file_that_is_wrong_at_start_stops_the_service(self):
        cases = [
            ("open to others", "old %s\n" % self.old, 0o640 | 0o004,
             "%s: holds upload keys, so others must not be able to read it (mode 0644): "
             "chmod o= %s" % (self.keys, self.keys)),
            ("repeated label", "old %s\nold %s\n" % (self.old, self.new), 0o600,
             "%s:2: label old is already on line 1" % self.keys),
        ]
        for what, text, mode, message in cases:
            with self.subTest(what):
                write_private(self.keys, text, mode)
                r = subprocess.run([ingest_path(), "-insecure-plain-http", "-listen", "127.0.0.1:0",
                                    "-db", self.db, "-upload-keys-file", self.keys],
                                   capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.decode(), message + "\n")

    def test_the_service_starts_from_its_configuration_file_alone(self):
        write_private(self.keys, "new %s\n" % self.new)
        read_key = secrets.token_hex(16)
        conf = os.path.join(self.tmp, "vek-ingest.conf")
        write_private(conf, "\n".join([
            "# vek-ingest, as the package installs it",
            "listen 127.0.0.1:0",
            "db %s" % self.db,
            "insecure-plain-http",
            "upload-key %s" % self.old,
            "read-key %s" % read_key,
            "upload-keys-file %s" % self.keys,
            "rate-limit 0",
            "",
        ]), 0o640)
        svc = Ingest(self.tmp, self.db, tls=False, argv=["-config", conf])
        self.services.append(svc)
        self.assertEqual(self.upload(svc, self.old), 201)
        self.assertEqual(self.upload(svc, self.new), 201)
        self.assertEqual(self.upload(svc, self.upload_key), 401)
        status, _, body = svc.request("GET", REPORTS + "/" + code(2),
                                      headers={"X-Diagnostics-Read-Key": read_key})
        self.assertEqual(status, 200, body)
        # Without TLS there is no certificate to reload, yet SIGHUP still reads the keys again.
        line = self.reload(svc, "newer %s\n" % self.new.upper())
        self.assertIn("reloaded upload keys", line)
        self.assertEqual(self.upload(svc, self.new), 401)
        self.assertEqual(self.upload(svc, self.new.upper()), 201)
        self.assertEqual(self.upload(svc, self.old), 201)
        self.assertIsNone(svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
