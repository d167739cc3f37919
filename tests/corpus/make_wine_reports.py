#!/usr/bin/env python3
"""Writes the wine-*.json reports of tests/corpus/reports from real runs of the Windows agent.

Every run is `vek-diagnostics.exe -pretty` under wine against loopback only: the targets are
127.0.0.1 with a port (those runs use -no-os-commands, so that ping never looks a name up) or
127.0.0.1 itself, on whose port 443 nothing listens. The wine prefix is one of its own, which
has no nslookup.exe, route.exe or tracert.exe, as on a locked-down workstation.

The host name and account are replaced with a workstation's usual ones; everything else
(interfaces, times, durations, statuses, errors, command outputs) stays as the run gave it.
In these runs wine's WinHTTP did not use a proxy from HTTPS_PROXY for a loopback target, so
the proxy reports of the corpus are made by hand.

  python3 tests/corpus/make_wine_reports.py [BUILD_WINDOWS_DIR]   (default: build-windows)
Each new report needs its NAME.findings.json, worked out as tests/corpus/README.md says.
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "tests" / "corpus" / "reports"
SERVER = ROOT / "tests" / "servers" / "https_server.py"
WINE_RUN = ROOT / "scripts" / "wine-run.sh"
PROXY_VARIABLES = {"https_proxy", "http_proxy", "no_proxy"}


class Server:
    """tests/servers/https_server.py on loopback, stopped by removing its port file."""

    def __init__(self, workdir, name, *args):
        self.port_file = os.path.join(workdir, name + ".port")
        self.proc = subprocess.Popen(
            [sys.executable, str(SERVER), "--quiet", "--certs", os.path.join(workdir, "certs"),
             "--lifetime", "300", "--port-file", self.port_file, *args],
            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("test server did not start")
            time.sleep(0.05)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def run_agent(exe, args, env=None):
    # Windows has one variable per name whatever its case, so the proxy variables are dropped
    # rather than set empty, which could win over the one a run sets.
    full = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
    full.setdefault("VEK_WINEPREFIX", os.path.join(tempfile.gettempdir(), "vek-corpus-wine"))
    full.update(env or {})
    r = subprocess.run(["bash", str(WINE_RUN), exe, "-pretty", "-no-upload", *args],
                       capture_output=True, env=full, timeout=300, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError("agent failed: %r" % r.stderr)
    return json.loads(r.stdout)


def anonymise(report):
    report["host"]["hostname"] = "WS-042"
    report["user"] = {"username": "CORP\\ivanov", "uid": "S-1-5-21-1004336348-1177238915-"
                      "682003330-1104", "gid": "S-1-5-21-1004336348-1177238915-682003330-513"}
    report["runtime"]["pid"] = 4242
    # The workstation's name and account appear in the tools' outputs too.
    for cmd in report.get("commands") or []:
        for stream in ("stdout", "stderr"):
            if stream in cmd:
                cmd[stream] = re.sub(r"(Host ?name[ .]*: )[^\r\n]*", r"\1WS-042", cmd[stream])
    return report


def save(name, report):
    path = OUT / (name + ".json")
    path.write_text(json.dumps(anonymise(report), ensure_ascii=False, indent=2) + "\n")
    print("wrote", path.relative_to(ROOT))


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build-windows")
    exe = str(build / "bin" / "vek-diagnostics.exe")
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vek-corpus-") as work:
        # A certificate from the test CA and one from a CA nobody trusts: wine's WinHTTP ends
        # both handshakes before it names a certificate problem.
        trusted = Server(work, "trusted", "--tls", "trusted")
        rogue = Server(work, "rogue", "--tls", "untrusted")
        save("wine-tls-handshake", run_agent(exe, [
            "-no-os-commands", "-targets",
            "127.0.0.1:%d,127.0.0.1:%d" % (trusted.port, rogue.port)]))

        # Nothing listens on 443: refused, with the commands of a full run.
        save("wine-refused-full-run", run_agent(exe, ["-targets", "127.0.0.1"]))

        stall = Server(work, "stall", "--stall")
        save("wine-timeout", run_agent(exe, [
            "-no-os-commands", "-targets", "127.0.0.1:%d" % stall.port]))
        stall.stop()

        save("wine-invalid-target", run_agent(exe, [
            "-no-os-commands", "-targets", "127.0.0.1:%d,app vekcrm" % trusted.port]))

        save("wine-quick", run_agent(exe, ["-quick"]))
        trusted.stop()
        rogue.stop()


if __name__ == "__main__":
    main()
