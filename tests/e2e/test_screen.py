"""The interactive screen on a real terminal: the agent under tmux, with fake network tools on
PATH, a copy of the agent in a folder of the test's own (the reports land beside it) and, for
the upload, a plain-HTTP ingestion stand-in on loopback."""
import http.server
import itertools
import json
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from vekrun import IS_WINDOWS, agent_path

_NUMBERS = itertools.count()


def wait_for(fn, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    value = fn()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = fn()
    return value


def write_tool(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class UploadServer:
    """Answers every POST with the given code and body and remembers what arrived."""

    def __init__(self, code, body):
        received = self.received = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                received.append((self.path, dict(self.headers), self.rfile.read(n)))
                data = body.encode()
                self.send_response(code)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/api/v1/diagnostics/reports" % self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@unittest.skipIf(IS_WINDOWS, "tmux drives POSIX terminals only")
@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class Screen(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.app = os.path.join(self.tmp, "app")
        self.tools = os.path.join(self.tmp, "tools")
        os.mkdir(self.app)
        os.mkdir(self.tools)
        shutil.copy(agent_path(), self.app)
        self.agent = os.path.join(self.app, os.path.basename(agent_path()))
        write_tool(self.tools, "ipconfig.exe", "echo 'Windows IP Configuration'")
        write_tool(self.tools, "route.exe", "echo routes")
        write_tool(self.tools, "nslookup.exe", "echo \"Name: $1\"")
        write_tool(self.tools, "ping.exe", "sleep ${VEK_SLOW_PING:-0}; echo pong; exit 1")
        self.socket = None

    def tmux(self, *args, check=True):
        r = subprocess.run(["tmux", "-L", self.socket] + list(args), capture_output=True, text=True,
                           timeout=30)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def start(self, width, args, slow_ping=0):
        # A server of its own for every start: a server just killed is never reused.
        self.socket = "vek-screen-%d-%d" % (os.getpid(), next(_NUMBERS))
        self.addCleanup(self.tmux, "kill-server", check=False)
        self.tmux("new-session", "-d", "-s", "t", "-x", str(width), "-y", "50",
                  "env PS1='$ ' TERM=tmux-256color dash")
        self.assertTrue(wait_for(lambda: "$" in self.screen()))
        cmd = "clear; PATH=%s:/usr/bin:/bin VEK_SLOW_PING=%d %s %s; echo EXIT=$?" % (
            self.tools, slow_ping, self.agent, " ".join(args))
        self.tmux("send-keys", "-t", "t", cmd, "Enter")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t")

    def wait_screen(self, text, timeout=20):
        if not wait_for(lambda: text in self.screen(), timeout=timeout):
            self.fail("%r not on screen:\n%s" % (text, self.screen()))
        return self.screen()

    def frame(self, screen):
        lines = screen.splitlines()
        top = next(i for i, l in enumerate(lines) if l.startswith("╭"))
        bottom = next(i for i, l in enumerate(lines) if l.startswith("╰"))
        return lines[top:bottom + 1]

    def reports(self):
        d = os.path.join(self.app, "reports")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def assert_restored(self):
        self.assertEqual(self.tmux("display-message", "-p", "-t", "t", "#{cursor_flag}").strip(), "1")
        self.tmux("send-keys", "-t", "t", "echo ALIVE", "Enter")
        self.wait_screen("ALIVE\n")

    def test_a_whole_run_at_three_widths(self):
        for width, frame_width in [(40, 60), (88, 84), (200, 100)]:
            with self.subTest(width=width):
                self.start(width, ["-no-endpoint-checks", "-no-upload", "-targets", "a.example"])
                screen = self.wait_screen("Диагностика завершена.")
                frame = self.frame(screen)
                if width >= frame_width:
                    self.assertEqual(frame[0], "╭" + "─" * (frame_width - 2) + "╮")
                self.assertIn("[OK] Отчет сформирован локально", screen)
                self.assertIn("[OK] Windows: ipconfig /all", screen)
                self.assertIn("[WARN] ICMP: ping a.example", screen)
                # At 40 columns the terminal cuts the 60-column block at its right edge.
                self.assertIn("Команды ОС: 3 успешно, 2 с предупрежд", screen)
                files = self.reports()
                self.assertEqual(len(files), 2 * (1 + [40, 88, 200].index(width)), files)
                self.tmux("send-keys", "-t", "t", "Enter")
                self.wait_screen("EXIT=0")
                self.assert_restored()
                self.tmux("kill-server", check=False)
        code = [f for f in self.reports() if f.endswith(".json")][0][:-5]
        with open(os.path.join(self.app, "reports", code + ".json")) as f:
            report = json.load(f)
        self.assertEqual(report["diagnostic_id"], code)

    def test_quit_keys_close_at_once_mid_run_and_nothing_is_saved(self):
        for key in ["q", "Escape", "C-c"]:
            with self.subTest(key=key):
                self.start(88, ["-no-endpoint-checks", "-targets", "a.example"], slow_ping=30)
                self.wait_screen("ICMP: ping a.example - ")
                self.tmux("send-keys", "-t", "t", "Enter")  # ignored while running
                time.sleep(0.3)
                self.assertNotIn("EXIT=", self.screen())
                started = time.monotonic()
                self.tmux("send-keys", "-t", "t", key)
                self.wait_screen("EXIT=0", timeout=5)
                self.assertLess(time.monotonic() - started, 3)
                self.assertEqual(self.reports(), [])
                self.assert_restored()
                self.tmux("kill-server", check=False)

    def test_resize_mid_run_redraws_in_place(self):
        self.start(100, ["-no-endpoint-checks", "-no-upload", "-targets", "a.example"], slow_ping=2)
        self.wait_screen("ICMP: ping a.example - ")
        self.tmux("resize-window", "-t", "t", "-x", "70", "-y", "50")
        screen = self.wait_screen("Диагностика завершена.")
        self.assertEqual(self.frame(screen)[0], "╭" + "─" * 64 + "╮")
        self.assertEqual(screen.count("VEK Diagnostics"), 1, screen)
        self.tmux("send-keys", "-t", "t", "q")
        self.wait_screen("EXIT=0")

    def test_upload_sent_and_failed(self):
        cases = [
            (201, '{"id": 42, "diagnostic_id": "x", "received_at": "2026-01-02T03:04:05Z"}',
             "Отчет отправлен на сервер. Это окно можно закрыть.", "[OK] Отчет сформирован и отправлен"),
            (401, "bad key\n", "Не удалось отправить отчет на сервер: upload failed: bad key",
             "[OK] Отчет сформирован локально"),
            # An answer that would retitle the window, clear the screen and claim success.
            (401, "\x1b]2;pwned\x07\x1b[2J\x1b[HОтчет отправлен\n",
             "upload failed: \\x1b]2;pwned\\x07\\x1b[2J\\x1b[H",
             "[OK] Отчет сформирован локально"),
        ]
        for code, body, line, status in cases:
            with self.subTest(code=code):
                server = UploadServer(code, body)
                self.addCleanup(server.close)
                self.start(100, ["-no-endpoint-checks", "-no-os-commands", "-report-endpoint", server.url,
                                 "-report-key", "test-key"])
                screen = self.wait_screen("Диагностика завершена.")
                self.assertIn(line, screen)
                self.assertIn(status, screen)
                self.assertEqual(len(server.received), 1)
                path, headers, sent = server.received[0]
                self.assertEqual(headers["X-Diagnostics-Key"], "test-key")
                self.assertEqual(json.loads(sent)["report_endpoint"], server.url)
                self.assertNotIn(b"test-key", sent)
                title = self.tmux("display-message", "-p", "-t", "t", "#{pane_title}")
                self.assertNotIn("pwned", title)
                self.tmux("send-keys", "-t", "t", "Enter")
                self.wait_screen("EXIT=0")
                self.tmux("kill-server", check=False)


@unittest.skipUnless(IS_WINDOWS, "the Windows build under wine")
@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class WineConsole(unittest.TestCase):
    """wine's console draws the frame garbled (it repeats lines), so this only shows that the
    screen starts, reads a key from the console and closes on q with status 0."""

    def test_starts_and_closes_on_q(self):
        from vekrun import WINE
        sock = "vek-wine-screen-%d" % os.getpid()
        tmux = lambda *a: subprocess.run(["tmux", "-L", sock] + list(a), capture_output=True,
                                         text=True, timeout=60).stdout
        self.addCleanup(tmux, "kill-server")
        tmux("new-session", "-d", "-s", "t", "-x", "100", "-y", "50", "env PS1='$ ' dash")
        wait_for(lambda: "$" in tmux("capture-pane", "-p", "-t", "t"))
        tmux("send-keys", "-t", "t", "%s %s -quick -no-save -no-upload; echo EXIT=$?" % (WINE, agent_path()),
             "Enter")
        self.assertTrue(wait_for(lambda: "Диагностика завершена." in tmux("capture-pane", "-p", "-t", "t"),
                                 timeout=90), tmux("capture-pane", "-p", "-t", "t"))
        tmux("send-keys", "-t", "t", "q")
        self.assertTrue(wait_for(lambda: "EXIT=0" in tmux("capture-pane", "-p", "-t", "t"), timeout=60),
                        tmux("capture-pane", "-p", "-t", "t"))


class NotATerminal(unittest.TestCase):
    def test_the_interactive_mode_needs_a_console(self):
        from vekrun import run_agent
        r = run_agent(["-quick"], timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        err = r.stderr.decode()
        self.assertTrue(err.startswith("agent failed: interactive screen: "), err)
        self.assertIn("use -json", err)


if __name__ == "__main__":
    unittest.main()
