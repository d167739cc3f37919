#!/usr/bin/env python3
"""Time from starting the interactive agent on a pseudo-terminal to its first frame, and the
bytes each redraw writes. Prints table rows."""
import fcntl
import os
import pty
import select
import statistics
import struct
import subprocess
import sys
import termios
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
agent = os.path.join(build, "bin", "vek-diagnostics")


def one_run():
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 88, 0, 0))
    start = time.perf_counter()
    proc = subprocess.Popen([agent, "-quick", "-no-save", "-no-upload"], stdin=slave, stdout=slave,
                            stderr=slave, close_fds=True, env=dict(os.environ, TERM="xterm-256color"))
    os.close(slave)
    seen = b""
    first = None
    while True:
        r, _, _ = select.select([master], [], [], 5)
        if not r:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        seen += chunk
        if first is None and b"VEK Diagnostics" in seen:
            first = time.perf_counter() - start
        if "Диагностика завершена.".encode() in seen:
            break
    os.write(master, b"q")
    proc.wait(timeout=10)
    os.close(master)
    return first, seen


times = []
clears = 0
for _ in range(30):
    t, out = one_run()
    times.append(t * 1000)
    clears += out.count(b"\x1b[2J")
median = statistics.median(times)
print(f"| interactive start to first frame (median of 30) | {median:.1f} ms | | | aim < 30 ms |")
print(f"| full-screen clears written during those runs | {clears} | | | aim 0 (only the block is redrawn) |")
