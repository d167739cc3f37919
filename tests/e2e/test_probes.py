"""Command probes end to end: the agent runs the network tools it finds on PATH.

On Linux the Windows tools do not exist, so small scripts of those names stand in for them.
Under wine the real ipconfig.exe and ping.exe of wine run, and tracert.exe is missing."""
import json
import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from vekrun import IS_WINDOWS, command, run_agent


def write_tool(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


# "Обмен пакетами" as the Russian console writes it (code page 866), with CR LF.
CP866_BYTES = "\\216\\241\\254\\245\\255 \\257\\240\\252\\245\\342\\240\\254\\250\\r\\n"


@unittest.skipIf(IS_WINDOWS, "fake tools are shell scripts")
class FakeToolsOnLinux(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.bin = os.path.join(self.tmp.name, "bin")
        os.mkdir(self.bin)
        write_tool(self.bin, "ipconfig.exe", "printf '" + CP866_BYTES + "'")
        write_tool(self.bin, "route.exe", "printf 'IPv4 Route Table\\r\\n<none> & more\\r\\n'; printf 'warn' >&2")
        write_tool(self.bin, "nslookup.exe", "echo \"Server: 127.0.0.53 for $1\"; exit 1")
        write_tool(self.bin, "ping.exe", "echo \"Обмен пакетами с $5\"; exit ${VEK_FAKE_PING_EXIT:-0}")
        # tracert.exe is missing on purpose.
        self.env = {"PATH": self.bin + ":/usr/bin:/bin"}

    def tearDown(self):
        self.tmp.cleanup()

    def test_eight_probes_in_order_with_their_records(self):
        r = run_agent(["-json", "-no-endpoint-checks", "-targets", "A,B"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertNotIn("endpoint_checks", report)
        cmds = report["commands"]
        self.assertEqual([c["id"] for c in cmds], [
            "windows-ipconfig", "windows-route-print",
            "windows-nslookup-A", "windows-ping-A", "windows-tracert-A",
            "windows-nslookup-B", "windows-ping-B", "windows-tracert-B"])
        ipconfig, route, ns_a, ping_a, tr_a = cmds[:5]
        self.assertEqual(ipconfig["status"], "ok")
        self.assertEqual(ipconfig["stdout"], "Обмен пакетами\r\n")
        self.assertEqual(ipconfig["args"], ["/all"])
        self.assertNotIn("target", ipconfig)
        self.assertEqual(route["stdout"], "IPv4 Route Table\r\n<none> & more\r\n")
        self.assertEqual(route["stderr"], "warn")
        self.assertIn(b'"stdout":"IPv4 Route Table\\r\\n\\u003cnone\\u003e \\u0026 more\\r\\n"', r.stdout)
        self.assertEqual(ns_a["status"], "error")
        self.assertEqual(ns_a["exit_code"], 1)
        self.assertEqual(ns_a["error"], "команда завершилась с кодом 1")
        self.assertEqual(ns_a["target"], "A")
        self.assertEqual(ping_a["args"], ["-n", "4", "-w", "1500", "A"])
        self.assertEqual(ping_a["stdout"], "Обмен пакетами с A\n")
        self.assertEqual(tr_a["status"], "not_found")
        self.assertEqual(tr_a["error"], "команда не найдена: tracert.exe")
        self.assertNotIn("exit_code", tr_a)
        self.assertNotIn("stdout", tr_a)
        for c in cmds:
            self.assertEqual(set(c) & {"started_at", "finished_at", "duration"},
                             {"started_at", "finished_at", "duration"})

    def test_a_tool_planted_in_the_working_directory_is_not_run(self):
        work = os.path.join(self.tmp.name, "work")
        os.mkdir(work)
        write_tool(work, "tracert.exe", "echo planted")
        env = {"PATH": ".:" + work + ":" + self.bin + ":/usr/bin:/bin"}
        r = run_agent(["-json", "-no-endpoint-checks", "-targets", "A"], env=env, cwd=work)
        self.assertEqual(r.returncode, 0, r.stderr)
        tracert = json.loads(r.stdout)["commands"][4]
        self.assertEqual(tracert["status"], "not_found")

    def start_with_slow_tool(self, name, extra_args):
        write_tool(self.bin, name, "echo started; exec sleep 30")
        env = dict(os.environ, **self.env)
        proc = subprocess.Popen(command(["-json", "-no-endpoint-checks"] + extra_args), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        time.sleep(1.0)  # the slow tool is running by now
        return proc

    def test_interrupt_before_a_step_boundary_cancels_the_run(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                proc = self.start_with_slow_tool("nslookup.exe", ["-targets", "A"])
                proc.send_signal(sig)
                time.sleep(0.05)
                proc.send_signal(sig)  # a second signal adds nothing
                out, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(out, b"")
                self.assertEqual(err, b"agent failed: collect diagnostics: context canceled\n")

    def test_interrupt_during_the_last_step_still_prints_the_report(self):
        write_tool(self.bin, "tracert.exe", "echo started; exec sleep 30")
        env = dict(os.environ, **self.env)
        proc = subprocess.Popen(command(["-json", "-no-endpoint-checks", "-targets", "A"]), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        last = json.loads(out)["commands"][-1]
        self.assertEqual(last["id"], "windows-tracert-A")
        self.assertEqual(last["status"], "error")
        self.assertEqual(last["stdout"], "started\n")

    def test_quick_wins_over_explicit_switches(self):
        r = run_agent(["-json", "-quick", "-no-endpoint-checks=false", "-no-os-commands=false"], env=self.env)
        report = json.loads(r.stdout)
        self.assertIsNone(report["commands"])
        self.assertNotIn("endpoint_checks", report)


@unittest.skipUnless(IS_WINDOWS, "wine's own tools")
class WineTools(unittest.TestCase):
    def test_real_ipconfig_and_ping_run_and_tracert_is_missing(self):
        r = run_agent(["-json", "-no-endpoint-checks", "-targets", "127.0.0.1"], timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr)
        cmds = {c["id"]: c for c in json.loads(r.stdout)["commands"]}
        self.assertEqual(cmds["windows-ipconfig"]["status"], "ok")
        self.assertEqual(cmds["windows-ping-127.0.0.1"]["status"], "ok")
        self.assertIn("127.0.0.1", cmds["windows-ping-127.0.0.1"]["stdout"])
        self.assertEqual(cmds["windows-tracert-127.0.0.1"]["status"], "not_found")
        self.assertEqual(cmds["windows-tracert-127.0.0.1"]["error"], "команда не найдена: tracert.exe")


if __name__ == "__main__":
    unittest.main()
