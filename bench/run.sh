#!/usr/bin/env bash
# Runs every benchmark and prints one table: figure, peer figure, ratio and aim.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
echo "| benchmark | figure | peer | ratio | aim |"
echo "|---|---|---|---|---|"
python3 bench/startup.py "$build"
python3 bench/probe_overhead.py "$build"
python3 bench/gbench_rows.py "$build"
python3 bench/first_frame.py "$build"
"$build"/bin/view_bench --benchmark_format=json --benchmark_min_time=0.5 | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("| View of a 15-row screen with the summary | %.1f us CPU | | %.2f x aim | aim < 100 us |" % (b["cpu_time"], b["cpu_time"]/100))'
"$build"/bin/findings_bench --benchmark_format=json --benchmark_min_time=0.5 | python3 -c 'import json,sys; b={x["name"]: x["cpu_time"] for x in json.load(sys.stdin)["benchmarks"]}; a,p=b["BM_Analyze"],b["BM_ParseReport"]; print("| findings of the largest report (8 commands x 2 x 128 KiB) | %.2f us CPU | ParseReport %.2f ms | %.4f %% of the parse | aim <= 5 %% |" % (a/1e3, p/1e6, 100*a/p))'
python3 bench/https_bench.py "$build"
python3 bench/large_plan.py "$build"
# vek-ingest: stored uploads against nginx writing the same bodies to files, the same into
# PostgreSQL, bytes per stored report, and the RSS with 5,000 idle TLS connections (needs nginx;
# without it the peer column says so).
python3 bench/ingest_bench.py "$build"
# vek-ingest against nginx, loaded by h2load: uploads per second at 5 KB and 300 KB with 16 and 64
# clients (and the same stored in PostgreSQL), KiB per idle TLS connection and full handshakes per
# second; VEK_INGEST_BEFORE names an earlier build's vek-ingest to measure beside it.
python3 bench/ingest_vs_nginx.py "$build" ${VEK_INGEST_BEFORE:-}
# An upload and a console page under idle-connection floods on both listeners with 1,200
# descriptors; VEK_BEFORE_BUILD names a build of an earlier state to measure beside it.
python3 bench/ingest_fd_flood.py "$build" ${VEK_BEFORE_BUILD:-}
# Bytes per stored report on the test corpus, against plain zstd.
python3 bench/store_size.py "$build"
# The support console over 100,000 generated reports (made once into the build tree, about
# 1 GB and a few minutes, then kept): list, search and report pages beside the raw JSON.
mkdir -p "$build/bench-data"
"$build"/bin/console_bench -db "$build/bench-data/console.db" -reports 100000 -runs 200
# Uploads during a flood of trickled bodies, of console sign-ins and of TLS ClientHellos; with
# VEK_INGEST_BEFORE=path/to/an-older/vek-ingest, that build is measured in the same run.
python3 bench/ingest_floods.py "$build"
