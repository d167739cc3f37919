#!/usr/bin/env bash
# Runs every benchmark and prints one table: figure, peer figure, ratio and aim.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
echo "| benchmark | figure | peer | ratio | aim |"
echo "|---|---|---|---|---|"
python3 bench/startup.py "$build"
