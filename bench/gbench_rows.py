#!/usr/bin/env python3
"""Runs the Google Benchmark programs and prints their throughput as table rows."""
import json
import os
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build"
AIMS = {
    "BM_FormatTextReport": ("formatTextReport, 8 commands x 2 x 128 KiB", 1e9, ">= 1 GB/s"),
    "BM_MarshalReportIndented": ("indented JSON of the same report", 1e9, ">= 1 GB/s"),
    "BM_TruncateAndDecodeCP866": ("truncateBytes + decodeCommandOutput, 128 KiB cp866", 5e8, ">= 500 MB/s"),
}
for program in ["report_bench", "probes_bench"]:
    out = subprocess.run([os.path.join(build, "bin", program), "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], capture_output=True, text=True, check=True).stdout
    for b in json.loads(out)["benchmarks"]:
        name, aim, aim_text = AIMS.get(b["name"], (b["name"], None, ""))
        rate = b.get("bytes_per_second", 0)
        ratio = "%.2f x aim" % (rate / aim) if aim else ""
        print(f"| {name} | {rate / 1e9:.2f} GB/s | | {ratio} | {aim_text} |")
