#!/usr/bin/env python3
"""Whole-process cost of the headless inventory run against a shell peer that gathers the same
local facts with the system's own commands. Prints one table row per figure."""
import json
import os
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
agent = os.path.join(build, "bin", "vek-diagnostics")
exe = os.path.join(build.replace("build", "build-windows", 1) if build == "build" else build + "-windows",
                   "bin", "vek-diagnostics.exe")
peer = "hostname; id; ip -j addr"

with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "hf.json")
    subprocess.run(["hyperfine", "-N", "--warmup", "20", "--runs", "300", "--export-json", out,
                    "--style", "none", "--output", "null",
                    f"{agent} -json -quick -no-upload", f"sh -c '{peer}'"],
                   check=True, stdout=subprocess.DEVNULL)
    results = json.load(open(out))["results"]

agent_ms = results[0]["median"] * 1000
peer_ms = results[1]["median"] * 1000


# GNU time reports the child's own peak (a fork of a large parent would inflate getrusage).
rss = int(subprocess.run(["/usr/bin/time", "-f", "%M", agent, "-json", "-quick", "-no-upload"],
                         capture_output=True, text=True, check=True).stderr.strip().splitlines()[-1])

print(f"| headless inventory run, median wall time | {agent_ms:.2f} ms | peer `{peer}` {peer_ms:.2f} ms "
      f"| ratio {agent_ms / peer_ms:.2f} (peer/agent {peer_ms / agent_ms:.1f}x) | aim < 5 ms and >= 3x faster |")
print(f"| headless inventory run, peak RSS | {rss / 1024:.1f} MiB | | | aim < 8 MiB |")
if os.path.exists(exe):
    print(f"| Windows .exe size | {os.path.getsize(exe) / (1024 * 1024):.2f} MiB | | | aim < 3 MiB |")
