"""The Prometheus alert rules of docs/deploy: promtool checks them and runs their tests, and the
metric names they use are the ones the running service exposes and metrics.md explains."""
import calendar
import http.client
import os
import re
import shutil
import subprocess
import time
import unittest

import yaml

from vekrun import IS_WINDOWS, SOURCE_DIR
from test_ingest import REPORTS, IngestCase, report

DEPLOY = os.path.join(SOURCE_DIR, "docs", "deploy")
RULES = os.path.join(DEPLOY, "vek-ingest-alerts.yml")
RULE_TESTS = os.path.join(DEPLOY, "vek-ingest-alerts.test.yml")
METRICS_DOC = os.path.join(DEPLOY, "metrics.md")
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
NAME = re.compile(r"\bvek_ingest_[a-z0-9_]+")


def alert_rules():
    with open(RULES) as f:
        return [r for g in yaml.safe_load(f)["groups"] for r in g["rules"] if "alert" in r]


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its rules are part of the Linux build")
class AlertRules(unittest.TestCase):
    def promtool(self, *args):
        r = subprocess.run([PROMTOOL, *args], capture_output=True, text=True, timeout=600,
                           cwd=DEPLOY)
        self.assertEqual(r.returncode, 0, "promtool %s:\n%s%s" % (" ".join(args), r.stdout,
                                                                  r.stderr))

    def test_promtool_checks_the_rules_and_runs_their_tests(self):
        self.promtool("check", "rules", RULES)
        self.promtool("test", "rules", RULE_TESTS)

    def test_every_alert_is_tested_and_says_what_to_do(self):
        with open(RULE_TESTS) as f:
            tested = {t["alertname"] for case in yaml.safe_load(f)["tests"]
                      for t in case.get("alert_rule_test", [])}
        rules = alert_rules()
        self.assertTrue(rules)
        for rule in rules:
            with self.subTest(rule["alert"]):
                self.assertIn(rule["alert"], tested)
                self.assertIn(rule.get("labels", {}).get("severity"), {"warning", "critical"})
                for key in ("summary", "description"):
                    self.assertTrue(rule.get("annotations", {}).get(key, "").strip(), key)


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class ExposedNames(IngestCase):
    """The service as the alerts see it: over TLS, with a store cap, after one upload."""
    prefix = "vek-e2e-alerts-"
    CAP = 64 * 1024 * 1024

    def scrape(self):
        svc = self.start("-metrics-listen", "127.0.0.1:0", "-max-store-size", str(self.CAP))
        deadline = time.monotonic() + 30
        while (not any(line.startswith("metrics on ") for line in svc.lines) and
               time.monotonic() < deadline):
            time.sleep(0.01)
        url = next(line for line in svc.lines if line.startswith("metrics on "))
        port = int(url.rsplit(":", 1)[1].split("/")[0])
        status = svc.request("POST", REPORTS, report("VEK-20251103-0000A1E7"),
                             {"Content-Type": "application/json",
                              "X-Diagnostics-Key": self.upload_key})[0]
        self.assertEqual(status, 201)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            c.request("GET", "/metrics")
            res = c.getresponse()
            self.assertEqual(res.status, 200)
            return res.read().decode()
        finally:
            c.close()

    @staticmethod
    def samples(text):
        """{sample name with its labels: value} of the exposition."""
        out = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                key, value = line.rsplit(" ", 1)
                out[key] = float(value)
        return out

    def test_the_rules_and_the_guide_name_what_the_service_exposes(self):
        text = self.scrape()
        samples = self.samples(text)
        sampled = {NAME.match(k).group(0) for k in samples if NAME.match(k)}
        with open(RULES) as f:
            used = set(NAME.findall(" ".join(r["expr"] for r in alert_rules())))
        self.assertTrue(used)
        self.assertEqual(used - sampled, set(), "used by the rules, not exposed:\n" + text)
        # Every family the service exposes (histograms by their own name) has its line in the
        # operators' guide.
        families = set(re.findall(r"^# TYPE (vek_ingest_[a-z0-9_]+) ", text, re.M))
        self.assertTrue(families >= used)
        with open(METRICS_DOC) as f:
            documented = set(NAME.findall(f.read()))
        self.assertEqual(families - documented, set(), "exposed, not in metrics.md")

    def test_the_new_gauges_carry_the_cap_the_store_and_the_certificate(self):
        samples = self.samples(self.scrape())
        self.assertEqual(samples["vek_ingest_store_max_bytes"], self.CAP)
        self.assertGreater(samples["vek_ingest_store_bytes"], 0)
        self.assertLess(samples["vek_ingest_store_bytes"], self.CAP)
        # The served certificate's notAfter as openssl reads it.
        cert = os.path.join(self.tmp, "certs", "localhost.pem")
        end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601",
                              "-in", cert], capture_output=True, text=True, check=True).stdout
        when = time.strptime(end.strip().split("=", 1)[1], "%Y-%m-%d %H:%M:%SZ")
        self.assertEqual(samples["vek_ingest_tls_certificate_expiry_timestamp_seconds"],
                         float(calendar.timegm(when)))


if __name__ == "__main__":
    unittest.main()
