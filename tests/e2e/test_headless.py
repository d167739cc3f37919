"""The agent's command line and headless JSON run, driven as a real process."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from vekrun import IS_WINDOWS, WINE, agent_path, parse_report, program_name, run_agent

USAGE_TAIL = (
    "  -json\n    \tprint report as JSON and exit\n"
    "  -no-endpoint-checks\n    \tskip HTTPS endpoint checks\n"
    "  -no-os-commands\n    \tskip platform command probes such as ping, tracert, nslookup, ipconfig\n"
    "  -no-save\n    \tdo not save local report files in interactive mode\n"
    "  -no-upload\n    \tdo not upload the report to the configured endpoint\n"
    "  -pretty\n    \tprint indented JSON; implies -json\n"
    "  -quick\n    \trun only fast local inventory checks\n"
    "  -report-endpoint string\n    \toptional report ingestion endpoint\n"
    "  -report-key string\n    \toptional report upload static key override\n"
    "  -targets string\n    \tcomma-separated diagnostics targets (default \"app.vekcrm.example,api.vekcrm.example\")\n"
    "  -upload-timeout duration\n    \treport upload timeout (default 20s)\n"
)

TOP_KEYS = ["schema_version", "diagnostic_id", "generated_at", "runtime", "host", "user", "network",
            "targets", "commands"]


def usage():
    return "Usage of %s:\n" % program_name() + USAGE_TAIL


class CommandLine(unittest.TestCase):
    def assertUsage(self, text, before):
        self.assertTrue(text.startswith(before), text)
        first, _, rest = text[len(before):].partition("\n")
        if IS_WINDOWS:
            # wine hands the program its name as a Windows path.
            self.assertRegex(first, r"^Usage of .*vek-diagnostics\.exe:$")
        else:
            self.assertEqual(first, "Usage of %s:" % program_name())
        self.assertEqual(rest, USAGE_TAIL)

    def test_help_prints_the_usage_alone(self):
        for arg in ["-h", "--help", "-help", "--h"]:
            with self.subTest(arg=arg):
                r = run_agent([arg])
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.assertUsage(r.stderr.decode(), "")

    def test_bad_options_print_the_message_and_the_usage(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["-upload-timeout", "soon"], 'invalid value "soon" for flag -upload-timeout: parse error'),
            (["-json=maybe"], 'invalid boolean value "maybe" for -json: parse error'),
            (["-json", "-targets"], "flag needs an argument: -targets"),
            (["---json"], "bad flag syntax: ---json"),
            (["-=x"], "bad flag syntax: -=x"),
            (["-targets=\x01bad", "-x"], "flag provided but not defined: -x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_agent(args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                self.assertUsage(r.stderr.decode(), message + "\n")

    def test_the_programs_name_is_shown_escaped(self):
        # The name that started the program is anyone's to choose: exec -a on Linux, a renamed
        # .exe on Windows. It must not retitle or clear the terminal.
        if IS_WINDOWS:
            d = tempfile.mkdtemp(prefix="vek-e2e-name-")
            self.addCleanup(shutil.rmtree, d, True)
            renamed = os.path.join(d, "vek\u009b2J.exe")
            shutil.copy(agent_path(), renamed)
            r = subprocess.run([WINE, renamed, "-h"], capture_output=True, timeout=120,
                               stdin=subprocess.DEVNULL)
            shown = "vek\\u009b2J.exe:"
        else:
            r = subprocess.run([b"vek\x1b]0;PWNED\x07\xc2\x9b2J", "-h"], executable=agent_path(),
                               capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            shown = "Usage of vek\\x1b]0;PWNED\\x07\\u009b2J:"
        self.assertEqual(r.returncode, 0, r.stderr)
        first, _, rest = r.stderr.decode("utf-8").partition("\n")
        self.assertTrue(first.endswith(shown), first)
        self.assertTrue(first.startswith("Usage of "), first)
        self.assertEqual(rest, USAGE_TAIL)
        self.assertNotRegex(first, "[\x00-\x1f\x7f-\x9f]")

    def test_a_word_stops_parsing_and_selects_the_interactive_mode(self):
        r = run_agent(["collect", "-json", "-quick"])
        self.assertEqual(r.stdout, b"")
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(r.stderr.decode().startswith("agent failed: "), r.stderr)


class HeadlessRun(unittest.TestCase):
    def test_compact_and_indented_forms(self):
        compact = run_agent(["-json", "-quick"])
        self.assertEqual(compact.returncode, 0, compact.stderr)
        self.assertEqual(compact.stderr, b"")
        self.assertTrue(compact.stdout.endswith(b"}\n"))
        self.assertNotIn(b"\n", compact.stdout[:-1])
        self.assertNotIn(b": ", compact.stdout.split(b'"network"')[0])
        pairs = parse_report(compact.stdout)
        self.assertEqual([k for k, _ in pairs], TOP_KEYS)
        report = json.loads(compact.stdout)
        self.assertEqual(report["schema_version"], "diagnostics.report.v1")
        self.assertRegex(report["diagnostic_id"], r"^VEK-\d{8}-[0-9A-F]{8}$")
        self.assertRegex(report["generated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")
        self.assertEqual(report["runtime"]["goos"], "windows" if IS_WINDOWS else "linux")
        self.assertEqual(report["runtime"]["goarch"], "amd64")
        self.assertIsNone(report["commands"])
        self.assertNotIn("endpoint_checks", report)
        self.assertEqual(report["targets"], [{"host": "app.vekcrm.example"}, {"host": "api.vekcrm.example"}])
        self.assertIsInstance(report["network"]["interfaces"], list)

        pretty = run_agent(["-pretty", "-quick"])
        both = run_agent(["-json", "-pretty", "-quick"])
        for r in (pretty, both):
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(b'{\n  "schema_version": "diagnostics.report.v1",\n'))
            self.assertTrue(r.stdout.endswith(b"\n}\n"))
            self.assertNotIn(b"\r", r.stdout)
        # The two indented runs differ only in their per-run values.
        def masked(b):
            return re.sub(rb'"(diagnostic_id|generated_at|pid)": [^,\n]+', b"", b)
        self.assertEqual(masked(pretty.stdout), masked(both.stdout))

    def test_the_compiler_version_is_the_compilers_packages_own(self):
        # The build's compiler, as CMake found it, and the Debian package it comes from: its
        # upstream version ("12.2.0" of "12.2.0-14+deb12u1+25.2+b1") is the truth the report's
        # numbers must agree with, without made-up ones (mingw-w64's g++ defines its minor and
        # patch numbers as 0).
        compiler = os.environ.get("VEK_CXX_COMPILER")
        if not compiler:
            self.skipTest("ctest names the build's compiler in VEK_CXX_COMPILER")
        compiler = os.path.realpath(shutil.which(compiler) or compiler)
        owner = subprocess.run(["dpkg", "-S", compiler], capture_output=True, text=True)
        if owner.returncode != 0:
            self.skipTest("the compiler %s is not from a Debian package" % compiler)
        package = owner.stdout.split(":")[0]
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                                 capture_output=True, text=True, check=True).stdout
        upstream = re.sub(r"^\d+:", "", version).split("-")[0].split("+")[0].split("~")[0]
        r = run_agent(["-json", "-quick"])
        self.assertEqual(r.returncode, 0, r.stderr)
        stated = json.loads(r.stdout)["runtime"]["go_version"]
        m = re.fullmatch(r"g\+\+ (\d+(?:\.\d+\.\d+)?), C\+\+23", stated)
        self.assertIsNotNone(m, stated)
        numbers = m.group(1).split(".")
        self.assertEqual(numbers, upstream.split(".")[:len(numbers)],
                         "%s states %s; its compiler %s is %s" % (stated, m.group(1), package,
                                                                   upstream))

    def test_targets_option(self):
        cases = [
            ("", []),
            (" a, ,b ", [{"host": "a"}, {"host": "b"}]),
            ("a,a", [{"host": "a"}, {"host": "a"}]),
        ]
        for value, want in cases:
            with self.subTest(value=value):
                r = run_agent(["-json", "-quick", "-targets", value])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["targets"], want)

    @unittest.skipIf(IS_WINDOWS, "a Windows command line carries no raw bytes")
    def test_odd_target_bytes_are_escaped_in_the_json(self):
        long_host = "h" * 100000
        r = run_agent([b"-json", b"-quick", b"-targets", b"\x01ctl,bad\xff\xfe,<&>," + long_host.encode()])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b'"targets":[{"host":"\\u0001ctl"},{"host":"bad\\ufffd\\ufffd"},'
                      b'{"host":"\\u003c\\u0026\\u003e"},{"host":"' + long_host.encode() + b'"}]', r.stdout)

    def test_report_endpoint_member(self):
        # The build under test has no deployment settings, so no endpoint by default.
        r = run_agent(["-json", "-quick"])
        self.assertNotIn("report_endpoint", json.loads(r.stdout))
        url = "https://127.0.0.1:9/api/v1/diagnostics/reports?a=<b>&c"
        r = run_agent(["-json", "-quick", "-no-upload", "-report-endpoint", url, "-report-key", "k"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b'"report_endpoint":"https://127.0.0.1:9/api/v1/diagnostics/reports?a=\\u003cb\\u003e\\u0026c"',
                      r.stdout)
        self.assertNotIn(b'"k"', r.stdout)
        r = run_agent(["-json", "-quick", "-report-endpoint", ""])
        self.assertNotIn("report_endpoint", json.loads(r.stdout))

    def test_no_save_and_zero_timeout_are_accepted(self):
        r = run_agent(["-json", "-quick", "-no-save", "-upload-timeout", "0"])
        self.assertEqual(r.returncode, 0, r.stderr)
        json.loads(r.stdout)


if __name__ == "__main__":
    unittest.main()
