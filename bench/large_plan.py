#!/usr/bin/env python3
"""A plan of 3,007 steps (1,000 targets, command probes only, tools that exit at once): the
interactive run on a pseudo-terminal, from start to its final frame, against the headless run
of the same plan. The two alternate round by round; each figure is the median. Prints one
table row."""
import os
import pty
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import fcntl
import termios

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(os.environ.get("VEK_LARGE_PLAN_ROUNDS", "3"))
agent = os.path.abspath(os.path.join(build, "bin", "vek-diagnostics"))
TARGETS = 1000
# The last line of the final frame (with a thousand targets, the summary's list of them pushes
# "Диагностика завершена." above the screen's top).
DONE = "Нажмите Enter, Esc или q, чтобы закрыть окно.".encode()


def interactive(args, env):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 100, 0, 0))
    start = time.perf_counter()
    proc = subprocess.Popen([agent] + args + ["-no-save"], stdin=slave, stdout=slave,
                            stderr=slave, close_fds=True, env=env)
    os.close(slave)
    tail = b""
    took = None
    while took is None:
        r, _, _ = select.select([master], [], [], 600)
        if not r:
            break
        try:
            chunk = os.read(master, 1 << 20)
        except OSError:
            break
        tail = (tail + chunk)[-4096:]
        if DONE in tail:
            took = time.perf_counter() - start
    os.write(master, b"q")
    # Drain until it ends, so that it never blocks on a full terminal.
    while proc.poll() is None:
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            try:
                os.read(master, 1 << 20)
            except OSError:
                break
    proc.wait(timeout=30)
    os.close(master)
    if took is None:
        sys.exit("the interactive run never finished")
    return took


def headless(args, env):
    start = time.perf_counter()
    subprocess.run([agent, "-json"] + args, stdout=subprocess.DEVNULL, check=True, env=env,
                   stdin=subprocess.DEVNULL)
    return time.perf_counter() - start


with tempfile.TemporaryDirectory(prefix="vek-large-plan-") as tools:
    for name in ("ipconfig.exe", "route.exe", "nslookup.exe", "ping.exe", "tracert.exe"):
        shutil.copy("/bin/true", os.path.join(tools, name))
    env = dict(os.environ, PATH=tools + ":/usr/bin:/bin", TERM="xterm-256color")
    targets = ",".join("t%d.example" % i for i in range(TARGETS))
    args = ["-no-endpoint-checks", "-no-upload", "-targets", targets]
    ui, plain = [], []
    for _ in range(rounds):
        ui.append(interactive(args, env))
        plain.append(headless(args, env))

steps = 5 + 2 + 3 * TARGETS
u, h = statistics.median(ui), statistics.median(plain)
print(f"| interactive run of a {steps}-step plan, median of {rounds} | {u:.2f} s | headless "
      f"run of the same plan {h:.2f} s | {u / h:.2f} | aim <= 1.5 |")
