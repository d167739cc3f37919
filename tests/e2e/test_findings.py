"""Findings end to end: `vek-ingest analyze` on the corpus of reports in tests/corpus/reports
(files and standard input, both written forms), its refusals, and the findings that `show` and
the look-up give beside a stored report."""
import json
import os
import re
import secrets
import shutil
import subprocess
import tempfile
import unittest

from vekrun import IS_WINDOWS, SOURCE_DIR
from test_ingest import REPORTS, Ingest, ingest_path, make_certs

CORPUS = os.path.join(SOURCE_DIR, "tests", "corpus", "reports")
SEVERITIES = ("problem", "warning", "info")


def corpus():
    names = sorted(f[:-5] for f in os.listdir(CORPUS)
                   if f.endswith(".json") and not f.endswith(".findings.json"))
    return [(n, os.path.join(CORPUS, n + ".json"), os.path.join(CORPUS, n + ".findings.json"))
            for n in names]


def load(path):
    with open(path, "rb") as f:
        return f.read()


def analyze(*args, stdin=b""):
    return subprocess.run([ingest_path(), "analyze", *args], input=stdin, capture_output=True,
                          timeout=60)


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class Analyze(unittest.TestCase):
    def test_the_corpus_gives_its_expected_findings(self):
        reports = corpus()
        self.assertGreaterEqual(len(reports), 15)
        seen = set()
        for name, report, expected in reports:
            with self.subTest(name):
                r = analyze("-json", report)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                # One JSON object and a line feed.
                self.assertTrue(r.stdout.endswith(b"}\n"), r.stdout)
                self.assertEqual(r.stdout.count(b"\n"), 1)
                got = json.loads(r.stdout)
                self.assertEqual(got, json.loads(load(expected)))
                self.assertEqual(list(got), ["diagnostic_id", "findings"])
                for f in got["findings"]:
                    self.assertEqual(list(f), ["id", "severity", "title", "evidence"])
                    seen.add(f["id"])
                # Most severe first.
                ranks = [SEVERITIES.index(f["severity"]) for f in got["findings"]]
                self.assertEqual(ranks, sorted(ranks))
        # Between them, the real runs and the typical causes reach every rule.
        self.assertEqual(len(seen), 20, seen)

    def test_the_listing_shows_every_finding_most_severe_first(self):
        for name, report, expected in corpus():
            with self.subTest(name):
                r = analyze(report)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                text = r.stdout.decode()
                want = json.loads(load(expected))
                self.assertTrue(text.startswith("Код диагностики: %s\nВремя UTC: " %
                                                want["diagnostic_id"]), text)
                self.assertNotRegex(text, r"[\x00-\x09\x0b-\x1f\x7f]")
                heads = re.findall(r"^\[(\w+)\] +(\S+)$", text, re.M)
                self.assertEqual(heads, [(f["severity"], f["id"]) for f in want["findings"]])
                for f in want["findings"]:
                    self.assertIn("\n          %s\n" % f["title"], text)
                    for line in f["evidence"]:
                        self.assertIn("\n          - %s\n" % line, text)
                if not want["findings"]:
                    self.assertIn("нет находок\n", text)

    def test_standard_input_in_both_written_forms(self):
        for name in ("case-dhcp-failed", "wine-refused-full-run"):
            report = load(os.path.join(CORPUS, name + ".json"))
            from_file = analyze("-json", os.path.join(CORPUS, name + ".json"))
            compact = json.dumps(json.loads(report), ensure_ascii=False,
                                 separators=(",", ":")).encode()
            for form, data in [("indented", report), ("compact", compact)]:
                with self.subTest(name=name, form=form):
                    for args in (["-json", "-"], ["-", "-json"]):
                        r = analyze(*args, stdin=data)
                        self.assertEqual((r.returncode, r.stderr), (0, b""))
                        self.assertEqual(r.stdout, from_file.stdout)
                    listing = analyze("-", stdin=data)
                    self.assertEqual(listing.returncode, 0)
                    self.assertEqual(listing.stdout,
                                     analyze(os.path.join(CORPUS, name + ".json")).stdout)

    def test_what_is_not_a_report_is_refused_in_one_line(self):
        good = json.loads(load(os.path.join(CORPUS, "case-proxy-down.json")))
        no_code = dict(good)
        del no_code["diagnostic_id"]
        cases = [
            ("not JSON", "Добрый день! Отчёт во вложении.".encode(), "not JSON"),
            ("truncated", load(os.path.join(CORPUS, "case-proxy-down.json"))[:-40], "not JSON"),
            ("not an object", json.dumps([good]).encode(), "not a JSON object"),
            ("wrong schema", json.dumps(dict(good, schema_version="diagnostics.report.v2")).encode(),
             "schema_version is not diagnostics.report.v1"),
            ("no diagnostic_id", json.dumps(no_code).encode(), "diagnostic_id is missing"),
        ]
        tmp = tempfile.mkdtemp(prefix="vek-e2e-analyze-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for name, data, why in cases:
            path = os.path.join(tmp, name.replace(" ", "-") + ".json")
            with open(path, "wb") as f:
                f.write(data)
            for source, args, stdin in [("file", [path], b""), ("stdin", ["-"], data),
                                        ("file, json", ["-json", path], b"")]:
                with self.subTest(case=name, source=source):
                    r = analyze(*args, stdin=stdin)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, b"")
                    err = r.stderr.decode()
                    self.assertTrue(err.startswith("vek-ingest: ") and err.endswith("\n"), err)
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertIn("not a report: " + why, err)
                    self.assertIn("standard input" if source == "stdin" else path, err)
        r = analyze(os.path.join(tmp, "missing.json"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), r"^vek-ingest: open .*missing\.json: cannot open\n$")
        self.assertEqual(analyze().returncode, 2)


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class StoredReports(unittest.TestCase):
    def test_show_and_the_lookup_carry_the_findings(self):
        tmp = tempfile.mkdtemp(prefix="vek-e2e-findings-")
        self.addCleanup(shutil.rmtree, tmp, True)
        make_certs(os.path.join(tmp, "certs"))
        upload_key, read_key = secrets.token_hex(16), secrets.token_hex(16)
        for name, value in [("upload.key", upload_key), ("read.key", read_key)]:
            with open(os.path.join(tmp, name), "w") as f:
                f.write(value)
        db = os.path.join(tmp, "reports.db")
        svc = Ingest(tmp, db)
        self.addCleanup(svc.stop)

        report = json.loads(load(os.path.join(CORPUS, "case-dhcp-failed.json")))
        expected = json.loads(load(os.path.join(CORPUS, "case-dhcp-failed.findings.json")))
        body = json.dumps(report, ensure_ascii=False, separators=(",", ":")).encode()
        status, _, _ = svc.request("POST", REPORTS, body, {
            "Content-Type": "application/json", "X-Diagnostics-Key": upload_key})
        self.assertEqual(status, 201)
        code = report["diagnostic_id"]
        status, _, answer = svc.request("GET", REPORTS + "/" + code,
                                        headers={"X-Diagnostics-Read-Key": read_key})
        self.assertEqual(status, 200, answer)
        entry = json.loads(answer)["reports"][0]
        self.assertEqual(entry["report"], report)
        self.assertEqual(entry["findings"], expected["findings"])
        self.assertEqual(svc.stop(), 0)

        r = subprocess.run([ingest_path(), "show", code, "-db", db], capture_output=True,
                           timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        text = r.stdout.decode()
        self.assertTrue(text.startswith("Находки\n-------\n[problem] no-connected-interface\n"), text)
        for f in expected["findings"]:
            self.assertIn("\n[%s] " % f["severity"], text)
            for line in f["evidence"]:
                self.assertIn("          - %s\n" % line, text)
        # The text report follows the findings whole.
        findings, sep, rest = text.partition("\nVEK Diagnostics\n===================\n")
        self.assertEqual(sep, "\nVEK Diagnostics\n===================\n")
        self.assertIn("[problem] dns-failure\n", findings)
        self.assertTrue(rest.startswith("Код диагностики: %s\n" % code), rest)
        self.assertIn("address=169.254.77.12/16\n", rest)


if __name__ == "__main__":
    unittest.main()
