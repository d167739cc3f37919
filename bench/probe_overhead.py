#!/usr/bin/env python3
"""Overhead of one command probe: the agent running N quick fake probes, against the same N
tools run by a shell loop, both timed by hyperfine in one run. Prints one table row."""
import json
import os
import stat
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
agent = os.path.abspath(os.path.join(build, "bin", "vek-diagnostics"))
targets = 20  # 2 + 3 * 20 = 62 probes
n = 2 + 3 * targets

with tempfile.TemporaryDirectory() as tmp:
    for name in ["ipconfig.exe", "route.exe", "nslookup.exe", "ping.exe", "tracert.exe"]:
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho ok\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    target_list = ",".join("t%d" % i for i in range(targets))
    loop = os.path.join(tmp, "loop.sh")
    with open(loop, "w") as f:
        f.write("#!/bin/sh\nipconfig.exe /all >/dev/null\nroute.exe print >/dev/null\n"
                "for t in $(echo %s | tr , ' '); do nslookup.exe $t >/dev/null; "
                "ping.exe -n 4 -w 1500 $t >/dev/null; tracert.exe -d -h 30 -w 1500 $t >/dev/null; done\n"
                % target_list)
    os.chmod(loop, os.stat(loop).st_mode | stat.S_IXUSR)
    quick = os.path.join(tmp, "quick.json")
    out = os.path.join(tmp, "hf.json")
    env = dict(os.environ, PATH=tmp + ":/usr/bin:/bin")
    subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", "30", "--export-json", out,
                    "--style", "none", "--output", "null",
                    f"{agent} -json -no-endpoint-checks -no-upload -targets {target_list}",
                    f"{agent} -json -quick -no-upload -targets {target_list}",
                    loop],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    r = json.load(open(out))["results"]
    agent_ms, base_ms, shell_ms = (x["median"] * 1000 for x in r)

per_probe = (agent_ms - base_ms - shell_ms) / n
print(f"| probe overhead per probe ({n} fake probes) | {per_probe:.3f} ms "
      f"| shell loop {shell_ms / n:.3f} ms per tool | agent/shell {(agent_ms - base_ms) / shell_ms:.2f} "
      f"| aim < 1 ms |")
