"""Faults from outside, end to end: an interrupt or termination signal (and the Ctrl+C key on
the screen) at every phase of both runs, a full disk while the reports are saved, and the
ingestion service killed while an upload is in flight.

Every phase is made slow by something the test controls and can see: a loopback server that
takes connections and never answers (an endpoint check's TLS handshake, the upload), a fake
network tool that sleeps, and for the save a fanotify permission event that holds the open of
the report file. The signal goes only once the test has seen the run reach that phase."""
import ctypes
import itertools
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

from vekrun import IS_WINDOWS, SOURCE_DIR, agent_path, command
from test_ingest import Ingest
from test_screen import UploadServer, wait_for, write_tool

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "servers"))
from https_server import make_certs  # noqa: E402

NO_PROXY = {"https_proxy": "", "HTTPS_PROXY": "", "http_proxy": "", "HTTP_PROXY": "",
            "no_proxy": "", "NO_PROXY": ""}
REPORTS = "/api/v1/diagnostics/reports"
WINE_SIGNALS = ("a signal sent to the wine process is not reliably turned into the program's "
                "console event, and wine's console under tmux draws the screen garbled")
_NUMBERS = itertools.count()


class Holder:
    """A loopback TCP server that takes every connection, reads what comes and never answers.
    It tells when the first bytes of a connection arrived and when the peer went away."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d%s" % (self.port, REPORTS)
        self.connections = 0
        self.got_bytes = threading.Event()
        self.gone = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            self.conns.append(conn)
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.gone.set()
                return
            self.got_bytes.set()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


# fanotify, through libc: a permission event stops the opening process inside open() until
# this side answers, which holds the save exactly at the open of the first report file.
FAN_CLOEXEC = 0x1
FAN_NONBLOCK = 0x2
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_CLOSE_WRITE = 0x8
FAN_OPEN_PERM = 0x10000
FAN_EVENT_ON_CHILD = 0x08000000
FAN_ALLOW = 0x1
AT_FDCWD = -100
EVENT = struct.Struct("IBBHQii")


class OpenGate:
    """Holds the first open of a file in `directory` until release(); lets every later open
    through at once and records which files were closed after writing."""

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                       ctypes.c_char_p]
        self.fd = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if libc.fanotify_mark(self.fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE_WRITE |
                              FAN_EVENT_ON_CHILD, AT_FDCWD, os.fsencode(directory)) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, "fanotify_mark")
        self.held = threading.Event()
        self.held_path = None
        self.closed = []
        self._release = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _answer(self, event_fd):
        os.write(self.fd, struct.pack("iI", event_fd, FAN_ALLOW))

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self.fd], [], [], 0.1)[0]:
                continue
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                continue
            at = 0
            while at + EVENT.size <= len(data):
                length, _, _, _, mask, event_fd, _ = EVENT.unpack_from(data, at)
                at += length
                path = os.readlink("/proc/self/fd/%d" % event_fd)
                if mask & FAN_OPEN_PERM:
                    if not self.held.is_set():
                        self.held_path = path
                        self.held.set()
                        while not self._release.wait(0.1):
                            if self._stop.is_set():
                                break
                    self._answer(event_fd)
                if mask & FAN_CLOSE_WRITE:
                    self.closed.append(os.path.basename(path))
                os.close(event_fd)

    def release(self):
        self._release.set()

    def close(self):
        if self.fd < 0:
            return
        # Closing the group lets through whatever it still holds.
        self._release.set()
        self._stop.set()
        self._thread.join(5)
        os.close(self.fd)
        self.fd = -1


def fanotify_missing():
    if IS_WINDOWS or not sys.platform.startswith("linux"):
        return "fanotify is Linux's"
    d = tempfile.mkdtemp(prefix="vek-fan-")
    try:
        OpenGate(d).close()
    except OSError as e:
        return "fanotify permission events are not allowed here: %s" % e
    finally:
        shutil.rmtree(d, ignore_errors=True)
    return None


def signal_taken(pid, sig):
    """Whether the agent's signal watcher has taken `sig`: the agent blocks it in every thread,
    so from kill() until the watcher's sigwait() takes it, it stays in the shared pending set."""
    try:
        with open("/proc/%d/status" % pid) as f:
            pending = next(int(l.split()[1], 16) for l in f if l.startswith("ShdPnd:"))
    except (OSError, StopIteration):
        return True
    return not pending & (1 << (sig - 1))


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def recorded_pid(path):
    """The pid a tool wrote into path, or 0 while it has not."""
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def daemon_command(pid_file):
    """Shell text that starts a sleeping daemon in a session of its own, its pid in pid_file."""
    return "setsid sh -c 'echo $$ > %s; exec sleep 30' </dev/null >/dev/null 2>&1 &" % (
        shlex.quote(pid_file))


def kill_recorded(path):
    pid = recorded_pid(path)
    if pid and not process_gone(pid):
        os.kill(pid, signal.SIGKILL)


def report_files(directory):
    if not os.path.isdir(directory):
        return []
    return sorted(f for f in os.listdir(directory) if not f.startswith("."))


# ---------------------------------------------------------------------------------------------
# The headless run

@unittest.skipIf(IS_WINDOWS, WINE_SIGNALS)
class HeadlessSignals(unittest.TestCase):
    """SIGINT and SIGTERM at each phase of the headless run. In each of these phases the run
    ends at once with status 1, one line on standard error and nothing at all on standard
    output. (An interrupt in the middle of the probe steps, and during the last one without an
    upload, where the JSON is printed whole, is in test_probes.py; the headless run saves no
    files, so it has no save phase.)"""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vek-faults-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.marker = os.path.join(self.tmp, "tool-started")
        self.daemon = os.path.join(self.tmp, "daemon-started")
        for name in ("ipconfig.exe", "route.exe", "nslookup.exe", "ping.exe"):
            write_tool(self.bin, name, "echo %s" % name)
        # The tool also leaves a daemon of its own: a new session, out of the tool's group.
        write_tool(self.bin, "tracert.exe", "echo hop; %s echo $$ > %s; exec sleep 30" % (
            daemon_command(self.daemon), self.marker))
        self.addCleanup(kill_recorded, self.daemon)

    def holder(self):
        h = Holder()
        self.addCleanup(h.close)
        return h

    def phases(self):
        """(name, arguments, whether the run is in the phase yet, what must have happened by
        the end, the exact standard error)."""
        stall, dead_end, upload = self.holder(), self.holder(), self.holder()
        cancelled_send = 'agent failed: upload report: send report: Post "%s": context canceled\n'
        return [
            ("endpoint check before the last step",
             ["-no-os-commands", "-no-upload", "-targets",
              "127.0.0.1:%d,127.0.0.1:%d" % (stall.port, dead_end.port)],
             stall.got_bytes.is_set,
             lambda: stall.gone.is_set() and dead_end.connections == 0,
             "agent failed: collect diagnostics: context canceled\n"),
            ("last command probe, then an upload on the cancelled context",
             ["-no-endpoint-checks", "-targets", "a.example", "-report-endpoint", upload.url,
              "-report-key", "k"],
             lambda: recorded_pid(self.marker) and recorded_pid(self.daemon),
             lambda: upload.connections == 0,
             cancelled_send % upload.url),
            ("upload",
             ["-quick", "-report-endpoint", upload.url, "-report-key", "k"],
             upload.got_bytes.is_set,
             upload.gone.is_set,
             cancelled_send % upload.url),
        ]

    def test_signal_at_each_phase(self):
        # SIGHUP: the terminal the agent ran in went away.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for name, args, in_phase, happened, stderr in self.phases():
                with self.subTest(phase=name, sig=sig.name):
                    for f in (self.marker, self.daemon):
                        if os.path.exists(f):
                            os.remove(f)
                    proc = subprocess.Popen(command(["-json"] + args), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            env=dict(os.environ, PATH=self.bin + ":/usr/bin:/bin",
                                                     **NO_PROXY))
                    try:
                        self.assertTrue(wait_for(in_phase, timeout=20), "never reached " + name)
                        proc.send_signal(sig)
                        out, err = proc.communicate(timeout=15)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.communicate()
                    self.assertEqual(err.decode(), stderr)
                    self.assertEqual(out, b"")
                    self.assertEqual(proc.returncode, 1)
                    self.assertTrue(wait_for(happened, timeout=5))
                    # Gone, not going: the agent ends them before it exits.
                    for what, f in (("the tool", self.marker), ("its daemon", self.daemon)):
                        if os.path.exists(f):
                            self.assertTrue(process_gone(recorded_pid(f)), what + " outlived")

    def test_a_killed_agent_takes_its_tool_with_it(self):
        proc = subprocess.Popen(command(["-json", "-no-endpoint-checks", "-no-upload", "-targets",
                                         "a.example"]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL,
                                env=dict(os.environ, PATH=self.bin + ":/usr/bin:/bin", **NO_PROXY))
        try:
            self.assertTrue(wait_for(lambda: recorded_pid(self.marker), timeout=20))
            proc.kill()
            proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertTrue(wait_for(lambda: process_gone(recorded_pid(self.marker)), timeout=5),
                        "the tool outlived the killed agent")

    def test_a_descendant_that_drops_the_owner_mark_ends_with_the_agent(self):
        # ping.exe leaves a daemon that takes the runner's mark out of its environment and
        # leaves the tool's session, then exits at once: the run succeeds, and the daemon,
        # adopted by the agent, is ended before the agent exits.
        write_tool(self.bin, "tracert.exe", "echo hop")
        # The tool waits until the daemon is on its own (in its own session, its pid written),
        # so that the kill of the tool's group cannot be what ends it.
        write_tool(self.bin, "ping.exe",
                   "env -u VEK_PROBE_OWNER setsid sh %s </dev/null >/dev/null 2>&1 &\n"
                   "i=0; while [ ! -s %s ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                   "echo pong" % (shlex.quote(os.path.join(self.tmp, "stray.sh")),
                                  shlex.quote(self.daemon)))
        with open(os.path.join(self.tmp, "stray.sh"), "w") as f:
            f.write("echo $$ > %s\nsleep 77\n" % shlex.quote(self.daemon))
        self.addCleanup(kill_recorded, self.daemon)
        r = subprocess.run(command(["-json", "-no-endpoint-checks", "-no-upload", "-targets",
                                    "a.example"]),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                           env=dict(os.environ, PATH=self.bin + ":/usr/bin:/bin", **NO_PROXY))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(recorded_pid(self.daemon), "the daemon never started")
        self.assertTrue(process_gone(recorded_pid(self.daemon)), "the daemon outlived the agent")


# ---------------------------------------------------------------------------------------------
# The interactive screen

class Pane:
    """One tmux server with one dash pane; the agent runs in it as a child of the shell, its pid
    in a file, and the terminal's settings are read with stty before and after it."""

    MODES = "#{alternate_on} #{cursor_flag} #{keypad_cursor_flag} #{keypad_flag} #{insert_flag} " \
            "#{mouse_any_flag} #{origin_flag} #{wrap_flag}"

    def __init__(self, test, workdir, width=120):
        self.test = test
        self.workdir = workdir
        self.socket = "vek-faults-%d-%d" % (os.getpid(), next(_NUMBERS))
        test.addCleanup(self.tmux, "kill-server", check=False)
        self.tmux("new-session", "-d", "-s", "t", "-x", str(width), "-y", "60",
                  "env PS1='$ ' TERM=tmux-256color dash")
        test.assertTrue(wait_for(lambda: "$" in self.screen()))
        self.modes_before = self.modes()

    def tmux(self, *args, check=True):
        r = subprocess.run(["tmux", "-L", self.socket] + list(args), capture_output=True,
                           text=True, timeout=30)
        if check:
            self.test.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-t", "t")

    def modes(self):
        return self.tmux("display-message", "-p", "-t", "t", self.MODES).strip()

    def start(self, argv, env):
        self.pid_file = os.path.join(self.workdir, "agent.pid")
        self.stty = [os.path.join(self.workdir, "stty.%s" % w) for w in ("before", "after")]
        for f in [self.pid_file] + self.stty:
            if os.path.exists(f):
                os.remove(f)
        q = shlex.quote
        # sh writes its pid and becomes the agent, so the pid is the agent's.
        inner = 'echo $$ > %s; exec "$0" "$@"' % q(self.pid_file)
        line = "clear; stty -g > %s; env %s sh -c %s %s; echo EXIT=$?; stty -g > %s" % (
            q(self.stty[0]), " ".join(q("%s=%s" % kv) for kv in env.items()), q(inner),
            " ".join(q(a) for a in argv), q(self.stty[1]))
        self.tmux("send-keys", "-t", "t", line, "Enter")
        self.test.assertTrue(wait_for(lambda: os.path.exists(self.pid_file) and
                                      os.path.getsize(self.pid_file) > 0))
        with open(self.pid_file) as f:
            self.pid = int(f.read())

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def wait_screen(self, text, timeout=20):
        if not wait_for(lambda: text in self.screen(), timeout=timeout):
            self.test.fail("%r not on screen:\n%s" % (text, self.screen()))
        return self.screen()

    def exit_status(self, timeout=20):
        screen = self.wait_screen("EXIT=", timeout)
        return int(re.search(r"EXIT=(\d+)", screen).group(1)), screen

    def assert_restored(self):
        """The terminal is as it was before the run: the same stty settings (echo, canonical
        input, signals), the normal screen buffer, a visible cursor, no keypad or mouse modes."""
        self.test.assertTrue(wait_for(lambda: os.path.exists(self.stty[1]) and
                                      os.path.getsize(self.stty[1]) > 0))
        with open(self.stty[0]) as b, open(self.stty[1]) as a:
            self.test.assertEqual(a.read(), b.read())
        self.test.assertEqual(self.modes(), self.modes_before)
        self.test.assertTrue(self.modes().startswith("0 1 "), self.modes())


def frame_text(screen):
    """The screen's text with the frame's borders taken off and wrapped lines joined."""
    lines = [l.strip().strip("│").strip() for l in screen.splitlines()]
    return " ".join(l for l in lines if l)


@unittest.skipIf(IS_WINDOWS, WINE_SIGNALS)
@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class InteractiveSignals(unittest.TestCase):
    """The Ctrl+C key and SIGTERM at each phase of the interactive run, on a real terminal.

    Ctrl+C closes the screen at once in every phase, status 0. SIGTERM cancels the run (the
    work under way stops: the check's connection drops, the tool is killed, the upload is
    abandoned) but does not close the screen: it waits for a quit key like after any outcome,
    and the process then ends with status 0. Ctrl+C during a command probe is in
    test_screen.py."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vek-faults-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def fixture(self, name):
        work = os.path.join(self.tmp, "%s-%d" % (re.sub(r"\W+", "-", name), next(_NUMBERS)))
        app, tools = os.path.join(work, "app"), os.path.join(work, "tools")
        os.makedirs(app)
        os.makedirs(tools)
        shutil.copy(agent_path(), app)
        for tool in ("ipconfig.exe", "route.exe", "nslookup.exe", "tracert.exe"):
            write_tool(tools, tool, "echo %s" % tool)
        marker = os.path.join(work, "ping.pid")
        write_tool(tools, "ping.exe", "echo $$ > %s; exec sleep 30" % marker)
        stall, upload = Holder(), Holder()
        self.addCleanup(stall.close)
        self.addCleanup(upload.close)
        return work, app, tools, marker, stall, upload

    def phases(self, fx):
        """Per phase: its arguments, the wait until the run is in it, the wait until a SIGTERM
        has taken effect, which keys apply, and what is on disk and on the wire afterwards."""
        work, app, tools, marker, stall, upload = fx
        reports = os.path.join(app, "reports")
        up = ["-report-endpoint", upload.url, "-report-key", "k"]

        def tool_killed():
            with open(marker) as f:
                return process_gone(int(f.read()))

        return {
            "endpoint check": dict(
                args=["-no-os-commands", "-targets", "127.0.0.1:%d,127.0.0.1:9" % stall.port] + up,
                in_phase=stall.got_bytes.is_set, stopped=stall.gone.is_set,
                keys=["C-c", "SIGTERM"], files="none", upload_connections=0),
            "command probe": dict(
                args=["-no-endpoint-checks", "-targets", "a.example"] + up,
                in_phase=lambda: os.path.exists(marker) and os.path.getsize(marker) > 0,
                stopped=tool_killed,
                keys=["SIGTERM"], files="none", upload_connections=0),
            "save": dict(
                args=["-no-endpoint-checks", "-no-os-commands"] + up, gate=reports,
                keys=["C-c", "SIGTERM"], upload_connections=0),
            "upload": dict(
                args=["-no-endpoint-checks", "-no-os-commands"] + up,
                in_phase=upload.got_bytes.is_set, stopped=upload.gone.is_set,
                keys=["C-c", "SIGTERM"], files="complete", upload_connections=1),
        }

    def assert_files(self, reports, files):
        names = report_files(reports)
        if files == "none":
            self.assertEqual(names, [])
        elif files == "complete":
            self.assertEqual(len(names), 2, names)
            code = names[0][:-5]
            self.assertEqual(names, [code + ".json", code + ".txt"])
            with open(os.path.join(reports, code + ".json"), "rb") as f:
                data = f.read()
            self.assertTrue(data.endswith(b"\n}\n"))
            self.assertEqual(json.loads(data)["diagnostic_id"], code)
            with open(os.path.join(reports, code + ".txt"), encoding="utf-8") as f:
                self.assertIn("Код диагностики: %s\n" % code, f.read())

    def test_ctrl_c_and_sigterm_at_each_phase(self):
        gate_skip = fanotify_missing()
        for name in ["endpoint check", "command probe", "save", "upload"]:
            for key in ["C-c", "SIGTERM"]:
                fx = self.fixture(name)
                phase = self.phases(fx)[name]
                if key not in phase["keys"]:
                    continue
                with self.subTest(phase=name, key=key):
                    if "gate" in phase and gate_skip:
                        self.skipTest(gate_skip)
                    self.run_phase(fx, phase, key)

    def test_terminal_hang_up_during_a_probe_ends_the_tool_and_its_daemon(self):
        work, app, tools, marker, _, _ = self.fixture("hang-up")
        daemon = os.path.join(work, "daemon.pid")
        self.addCleanup(kill_recorded, daemon)
        write_tool(tools, "ping.exe", "%s echo $$ > %s; exec sleep 30" % (
            daemon_command(daemon), marker))
        pane = Pane(self, work)
        pane.start([os.path.join(app, os.path.basename(agent_path())), "-no-endpoint-checks",
                    "-no-upload", "-targets", "a.example"],
                   dict(PATH=tools + ":/usr/bin:/bin", **NO_PROXY))
        self.assertTrue(wait_for(lambda: recorded_pid(marker) and recorded_pid(daemon),
                                 timeout=20), pane.screen())
        pane.tmux("kill-server")  # the terminal goes away under the running screen
        self.assertTrue(wait_for(lambda: process_gone(pane.pid), timeout=10), "the agent lives on")
        self.assertTrue(process_gone(recorded_pid(marker)), "the tool outlived the agent")
        self.assertTrue(process_gone(recorded_pid(daemon)), "the tool's daemon outlived the agent")

    def run_phase(self, fx, phase, key):
        work, app, tools, marker, stall, upload = fx
        reports = os.path.join(app, "reports")
        gate = None
        if "gate" in phase:
            os.mkdir(reports)
            gate = OpenGate(reports)
            self.addCleanup(gate.close)
            phase["in_phase"] = gate.held.is_set
        pane = Pane(self, work)
        pane.start([os.path.join(app, os.path.basename(agent_path()))] + phase["args"],
                   dict(PATH=tools + ":/usr/bin:/bin", **NO_PROXY))
        self.assertTrue(wait_for(phase["in_phase"], timeout=20),
                        "the run never reached the phase:\n" + pane.screen())
        if key == "C-c":
            pane.keys("C-c")
            status, screen = pane.exit_status(timeout=5)
            self.assertEqual(status, 0, screen)
            self.assertTrue(wait_for(lambda: process_gone(pane.pid), timeout=5))
        else:
            os.kill(pane.pid, signal.SIGTERM)
            if gate:
                # The save itself is not cut short: once the signal is taken, the files go
                # out whole, and the upload after them fails at once.
                self.assertTrue(wait_for(lambda: signal_taken(pane.pid, signal.SIGTERM)))
                gate.release()
                self.assertTrue(wait_for(lambda: any(n.endswith(".txt") for n in gate.closed)
                                         or "EXIT=" in pane.screen()), gate.closed)
                phase["files"] = "complete"
            else:
                self.assertTrue(wait_for(phase["stopped"], timeout=10),
                                "the work under way went on:\n" + pane.screen())
            pane.keys("q")
            status, screen = pane.exit_status()
            self.assertNotIn("agent failed", screen)
            self.assertEqual(status, 0, screen)
        pane.assert_restored()
        if gate:
            gate.close()
        if "files" in phase:
            self.assert_files(reports, phase["files"])
        self.assertEqual(upload.connections, phase["upload_connections"])


# ---------------------------------------------------------------------------------------------
# A full disk while saving

# Runs in a mount namespace of its own: a small tmpfs over the reports folder, filled up to
# the given number of free blocks, then the agent. The folder's content is copied out at the
# end, since the tmpfs goes with the namespace.
FULL_DISK_SCRIPT = """\
set -e
reports=$1; keep=$2; out=$3; shift 3
mount -t tmpfs -o size=512k,mode=0755 vek-faults "$reports"
bsize=$(stat -f -c %S "$reports")
avail=$(stat -f -c %a "$reports")
fallocate -l $(( (avail - keep) * bsize )) "$reports/.filler"
stat -f -c %a "$reports" > "$out/.free"
set +e
"$@"
rc=$?
for f in "$reports"/*; do [ -e "$f" ] && cp -p "$f" "$out/"; done
exit $rc
"""


def unshare_missing():
    if IS_WINDOWS:
        return "tmpfs and mount namespaces are Linux's"
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    if not shutil.which("unshare") or not shutil.which("fallocate"):
        return "no unshare or fallocate command"
    r = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs x /mnt"], capture_output=True)
    if r.returncode != 0:
        return "unshare -m with a tmpfs is not permitted here: %s" % r.stderr.decode().strip()
    return None


@unittest.skipIf(IS_WINDOWS, "a tmpfs in a mount namespace is Linux's")
@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class FullDisk(unittest.TestCase):
    """The reports folder on a nearly full file system: the save fails with the system's
    reason on the summary, no file is named as saved, no cut report file is left behind, and
    the upload still goes out."""

    # A tool output of 40000 bytes makes each report file about 40 KiB, ten blocks or more.
    OUTPUT = 40000

    def setUp(self):
        reason = unshare_missing()
        if reason:
            self.skipTest(reason)
        self.tmp = tempfile.mkdtemp(prefix="vek-faults-disk-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_full(self, keep_blocks):
        """keep_blocks: how many blocks are left free, or a function of the size of the
        indented JSON report that a headless run with the same tools prints."""
        work = os.path.join(self.tmp, "run-%d" % next(_NUMBERS))
        app, tools, out = (os.path.join(work, d) for d in ("app", "tools", "out"))
        for d in (app, tools, out, os.path.join(app, "reports")):
            os.makedirs(d)
        shutil.copy(agent_path(), app)
        write_tool(tools, "ipconfig.exe", "head -c %d /dev/zero | tr '\\0' x" % self.OUTPUT)
        write_tool(tools, "route.exe", "echo routes")
        args = ["-no-endpoint-checks", "-targets", ""]
        path = tools + ":/usr/bin:/bin:/usr/sbin:/sbin"
        if callable(keep_blocks):
            r = subprocess.run(command(["-pretty"] + args), capture_output=True, timeout=60,
                               env=dict(os.environ, PATH=path), stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stderr)
            keep_blocks = keep_blocks(len(r.stdout))
        script = os.path.join(work, "full.sh")
        with open(script, "w") as f:
            f.write(FULL_DISK_SCRIPT)
        server = UploadServer(201, '{"id": 7, "diagnostic_id": "x", '
                                   '"received_at": "2026-01-02T03:04:05Z"}')
        self.addCleanup(server.close)
        pane = Pane(self, work, width=200)
        pane.start(["unshare", "-m", "sh", script, os.path.join(app, "reports"), str(keep_blocks),
                    out, os.path.join(app, os.path.basename(agent_path()))] + args +
                   ["-report-endpoint", server.url, "-report-key", "k"],
                   dict(PATH=path, **NO_PROXY))
        screen = pane.wait_screen("Диагностика завершена.")
        pane.keys("Enter")
        status, _ = pane.exit_status()
        self.assertEqual(status, 0)
        pane.assert_restored()
        with open(os.path.join(out, ".free")) as f:
            self.assertEqual(int(f.read()), keep_blocks, "the disk was not filled as planned")
        files = {}
        for name in report_files(out):
            with open(os.path.join(out, name), "rb") as f:
                files[name] = f.read()
        self.assertEqual(len(server.received), 1)
        sent = json.loads(server.received[0][2])
        return frame_text(screen), files, sent

    def test_no_room_for_the_json_file(self):
        text, files, sent = self.run_full(keep_blocks=2)
        code = sent["diagnostic_id"]
        self.assertRegex(text, r"Не удалось сохранить локальный отчет: write json report: "
                         r"write \S+/reports/%s\.json: no space left on device" % code)
        self.assertNotIn("JSON-отчет:", text)
        self.assertNotIn("Текстовый отчет:", text)
        self.assertIn("Отчет отправлен на сервер.", text)
        # Two blocks of the report fitted; that cut file must not stay as if it were a report.
        self.assertEqual(files, {})

    def test_no_room_for_the_text_file(self):
        # Room for the JSON file (the report's duration fields may differ by a few digits
        # from the measuring run) and for less than the text file, which is about as long.
        text, files, sent = self.run_full(keep_blocks=lambda size: (size + 1024 + 4095) // 4096)
        code = sent["diagnostic_id"]
        self.assertRegex(text, r"Не удалось сохранить локальный отчет: write text report: "
                         r"write \S+/reports/%s\.txt: no space left on device" % code)
        self.assertNotIn("JSON-отчет:", text)
        self.assertNotIn("Текстовый отчет:", text)
        self.assertIn("Отчет отправлен на сервер.", text)
        # The JSON file was written whole before the text file ran out of room; it is the
        # report that was sent. The cut text file is gone.
        self.assertEqual(sorted(files), [code + ".json"])
        self.assertTrue(files[code + ".json"].endswith(b"\n}\n"))
        self.assertEqual(json.loads(files[code + ".json"]), sent)


# ---------------------------------------------------------------------------------------------
# The ingestion service killed in the middle of an upload

class Relay:
    """A TCP relay to the service that passes everything back and forth until `hold_after`
    bytes have gone from the client to the service, then holds the rest of the request. When
    the service's side closes, the client's side is closed too."""

    def __init__(self, target_port, hold_after):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.target_port = target_port
        self.hold_after = hold_after
        self.holding = threading.Event()
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            client, _ = self.sock.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", self.target_port))
        self.sockets += [client, server]
        sent = 0
        try:
            while True:
                # Once holding, what the client sends stays unread in the socket.
                watched = [server] if self.holding.is_set() else [client, server]
                readable = select.select(watched, [], [], 30)[0]
                if not readable:
                    return
                if server in readable:
                    data = server.recv(65536)
                    if not data:
                        return
                    client.sendall(data)
                if client in readable:
                    data = client.recv(min(65536, self.hold_after - sent))
                    if not data:
                        return
                    server.sendall(data)
                    sent += len(data)
                    if sent >= self.hold_after:
                        self.holding.set()
        except OSError:
            pass
        finally:
            client.close()
            server.close()

    def close(self):
        self.sock.close()
        for s in self.sockets:
            s.close()


@unittest.skipIf(IS_WINDOWS, "the fake tools that make the report large are Linux's; the "
                 "Windows agent's upload to vek-ingest is in test_ingest.py")
class IngestKilledMidUpload(unittest.TestCase):
    """vek-ingest killed (SIGKILL) while it holds half of a report: a relay passes the first
    64 KiB of the request and holds the rest, so the kill lands in the middle every time."""

    def test_the_agent_reports_the_failed_send_and_the_restarted_service_takes_the_next(self):
        tmp = tempfile.mkdtemp(prefix="vek-faults-ingest-")
        self.addCleanup(shutil.rmtree, tmp, True)
        make_certs(os.path.join(tmp, "certs"))
        key, read_key = "u" * 32, "r" * 32
        for name, value in [("upload.key", key), ("read.key", read_key)]:
            with open(os.path.join(tmp, name), "w") as f:
                f.write(value + "\n")
        db = os.path.join(tmp, "reports.db")
        svc = Ingest(tmp, db)
        self.addCleanup(lambda s=svc: s.proc.poll() is None and s.stop(signal.SIGKILL))

        # Two tools with 128 KiB of output each make a report of about half a megabyte; the
        # relay passes the TLS handshake and the first 64 KiB of the request.
        tools = os.path.join(tmp, "tools")
        os.mkdir(tools)
        for name in ("ipconfig.exe", "route.exe"):
            write_tool(tools, name, "head -c 131072 /dev/zero | tr '\\0' y; "
                                    "head -c 131072 /dev/zero | tr '\\0' z >&2")
        relay = Relay(svc.port, hold_after=64 * 1024)
        self.addCleanup(relay.close)
        env = dict(os.environ, PATH=tools + ":/usr/bin:/bin", SSL_CERT_DIR="",
                   SSL_CERT_FILE=os.path.join(tmp, "certs", "ca.pem"), **NO_PROXY)
        endpoint = "https://127.0.0.1:%d%s" % (relay.port, REPORTS)
        args = ["-json", "-no-endpoint-checks", "-targets", "", "-report-key", key]
        agent = subprocess.Popen(command(args + ["-report-endpoint", endpoint]), env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            self.assertTrue(relay.holding.wait(30), "the upload never got under way")
            svc.proc.kill()
            out, err = agent.communicate(timeout=30)
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.communicate()
        self.assertEqual(svc.stop(), -signal.SIGKILL)
        self.assertEqual(agent.returncode, 1)
        self.assertEqual(out, b"")
        self.assertTrue(err.decode().startswith(
            'agent failed: upload report: send report: Post "%s": ' % endpoint), err)
        self.assertTrue(err.endswith(b"\n") and err.count(b"\n") == 1, err)

        # The service comes back on the same database and takes the next upload whole.
        svc = Ingest(tmp, db)
        self.addCleanup(lambda s=svc: s.proc.poll() is None and s.stop(signal.SIGKILL))
        endpoint = "https://127.0.0.1:%d%s" % (svc.port, REPORTS)
        agent = subprocess.run(command(args + ["-report-endpoint", endpoint]), env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(agent.returncode, 0, agent.stderr)
        sent = json.loads(agent.stdout)
        status, _, body = svc.request("GET", REPORTS + "/" + sent["diagnostic_id"],
                                      headers={"X-Diagnostics-Read-Key": read_key})
        self.assertEqual(status, 200, body)
        [entry] = json.loads(body)["reports"]
        self.assertEqual(entry["report"], sent)
        self.assertEqual(svc.stop(), 0)
        # Nothing of the cut request was stored.
        with sqlite3.connect(db) as conn:
            self.assertEqual(conn.execute("SELECT diagnostic_id FROM reports").fetchall(),
                             [(sent["diagnostic_id"],)])


if __name__ == "__main__":
    unittest.main()
