"""The terminal UI layer on real terminals: vek-tui-demo under tmux and on a pseudo-terminal.

tmux gives a real terminal emulator to draw on, type into and resize; a bare pseudo-terminal
lets the test hang up on the program. Under wine only the not-a-terminal case runs: wine's
console is not a terminal tmux can drive."""
import fcntl
import itertools
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import termios
import time
import unittest

from vekrun import BIN_DIR, IS_WINDOWS, command


_SERVER_NUMBERS = itertools.count()


def demo_path():
    return os.path.join(BIN_DIR, "vek-tui-demo.exe" if IS_WINDOWS else "vek-tui-demo")


def wait_for(fn, timeout=10.0, interval=0.05):
    """Polls fn until it returns something true; returns the last value."""
    deadline = time.monotonic() + timeout
    value = fn()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = fn()
    return value


def modes_restored(stty_output):
    """Whether `stty -a` shows line editing, echo and signal keys on."""
    words = stty_output.split()
    return all(w in words for w in ("icanon", "echo", "isig"))


class NotATerminal(unittest.TestCase):
    def test_redirected_input_or_output_is_refused_with_a_clear_error(self):
        r = subprocess.run(command([], exe=demo_path()), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr.decode().strip().splitlines()[-1],
                         "vek-tui-demo: standard input is not a terminal")
        self.assertEqual(r.stdout, b"")

    @unittest.skipIf(IS_WINDOWS, "a pseudo-terminal for standard input is POSIX")
    def test_redirected_output_is_refused(self):
        master, slave = os.openpty()
        try:
            r = subprocess.run([demo_path()], stdin=slave, capture_output=True, timeout=60)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr.decode().strip(), "vek-tui-demo: standard output is not a terminal")


@unittest.skipIf(IS_WINDOWS, "tmux drives POSIX terminals only")
@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class UnderTmux(unittest.TestCase):
    def setUp(self):
        # A server of the test's own: a server being killed by the last test is never reused.
        self.socket = "vek-tui-test-%d-%d" % (os.getpid(), next(_SERVER_NUMBERS))
        # dash edits no lines of its own: the modes seen at its prompt are those the program left.
        self.tmux("new-session", "-d", "-s", "t", "-x", "88", "-y", "30",
                  "env PS1='$ ' TERM=tmux-256color dash")
        self.addCleanup(self.tmux, "kill-server", check=False)
        self.assertTrue(wait_for(lambda: "$" in self.screen()), self.screen())

    def tmux(self, *args, check=True):
        r = subprocess.run(["tmux", "-L", self.socket] + list(args), capture_output=True,
                           text=True, timeout=30)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t")

    def cursor_visible(self):
        return self.tmux("display-message", "-p", "-t", "t", "#{cursor_flag}").strip() == "1"

    def pane_stty(self):
        tty = self.tmux("display-message", "-p", "-t", "t", "#{pane_tty}").strip()
        return subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True,
                              timeout=30).stdout

    def start_demo(self):
        self.tmux("send-keys", "-t", "t", "clear; %s; echo EXIT=$?" % demo_path(), "Enter")
        self.assertTrue(wait_for(lambda: "press q to quit" in self.screen()), self.screen())

    def wait_screen(self, text):
        return wait_for(lambda: text in self.screen()) and self.screen() or self.fail(
            "%r not on screen:\n%s" % (text, self.screen()))

    def test_draws_a_frame_reacts_to_keys_and_resizes_and_restores_on_quit(self):
        self.start_demo()
        screen = self.wait_screen("size: 88x30")
        lines = screen.splitlines()
        top = next(i for i, l in enumerate(lines) if l.startswith("╭"))
        # A 42-column block drawn in place: border, the lines, border.
        self.assertEqual(lines[top], "╭" + "─" * 40 + "╮")
        self.assertEqual(lines[top + 6], "╰" + "─" * 40 + "╯")
        self.assertIn("size: 88x30", lines[top + 2])
        self.assertFalse(self.cursor_visible())
        during = self.pane_stty()
        self.assertIn("-icanon", during.split())
        self.assertIn("-echo", during.split())
        self.assertIn("-isig", during.split())

        self.tmux("send-keys", "-t", "t", "a")
        self.wait_screen("last key: a")
        self.tmux("send-keys", "-t", "t", "Up")
        self.wait_screen("last key: up")
        self.tmux("send-keys", "-t", "t", "-l", "я")
        self.wait_screen("last key: я")
        self.tmux("send-keys", "-t", "t", "Escape")
        self.wait_screen("last key: esc")
        self.tmux("send-keys", "-t", "t", "M-x")
        self.wait_screen("last key: alt+x")
        self.tmux("send-keys", "-t", "t", "F5")
        self.wait_screen("last key: f5")
        self.tmux("resize-window", "-t", "t", "-x", "70", "-y", "20")
        self.wait_screen("size: 70x20")
        # Redrawn in place: one block on screen, never a second copy below the first.
        self.assertEqual(self.screen().count("VEK terminal demo"), 1, self.screen())

        self.tmux("send-keys", "-t", "t", "q")
        screen = self.wait_screen("EXIT=0")
        self.assertIn("bye", screen)
        self.assertEqual(screen.count("VEK terminal demo"), 1, screen)
        self.assertIn("last key: q", screen)  # the last frame stays above the prompt
        self.assertTrue(self.cursor_visible())
        self.assertTrue(modes_restored(self.pane_stty()), self.pane_stty())

    def test_ctrl_c_arrives_as_a_key(self):
        self.start_demo()
        self.tmux("send-keys", "-t", "t", "C-c")
        screen = self.wait_screen("EXIT=")
        # Quit through the model (status 0), not by an interrupt signal.
        self.assertIn("last key: ctrl+c", screen)
        self.assertIn("EXIT=0", screen)
        self.assertTrue(modes_restored(self.pane_stty()))

    def test_sigterm_ends_the_program_and_restores_the_terminal(self):
        self.start_demo()
        pid = subprocess.run(["pgrep", "-n", "-f", "^" + re.escape(demo_path()) + "$"],
                             capture_output=True, text=True).stdout.split()
        self.assertEqual(len(pid), 1)
        os.kill(int(pid[0]), signal.SIGTERM)
        screen = self.wait_screen("EXIT=")
        self.assertIn("vek-tui-demo: context canceled", screen)
        self.assertIn("EXIT=1", screen)
        self.assertTrue(self.cursor_visible())
        self.assertTrue(modes_restored(self.pane_stty()), self.pane_stty())


@unittest.skipIf(IS_WINDOWS, "pseudo-terminals are POSIX")
class OnAPseudoTerminal(unittest.TestCase):
    def read_until(self, fd, text, timeout=10.0):
        data = b""
        deadline = time.monotonic() + timeout
        while text.encode() not in data and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    data += os.read(fd, 65536)
                except OSError:
                    break
        self.assertIn(text.encode(), data)
        return data

    def test_resize_is_seen_and_hang_up_ends_it_with_an_error_without_spinning(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(demo_path(), [demo_path()])
        try:
            fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
            self.read_until(fd, "press q to quit")
            fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 61, 0, 0))
            self.read_until(fd, "size: 61x25")
            os.write(fd, b"\x1b[1;5A")
            self.read_until(fd, "last key: ctrl+up")
        finally:
            os.close(fd)  # the terminal hangs up
        deadline = time.monotonic() + 10
        status = None
        while time.monotonic() < deadline:
            got, status, usage = os.wait4(pid, os.WNOHANG)
            if got == pid:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            self.fail("the program did not end after the hang-up")
        self.assertTrue(os.WIFEXITED(status), status)
        self.assertEqual(os.WEXITSTATUS(status), 1)
        self.assertLess(usage.ru_utime + usage.ru_stime, 2.0)


if __name__ == "__main__":
    unittest.main()
