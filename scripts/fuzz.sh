#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/CMakeLists.txt, clang with libc++) and runs each one for
# SECONDS seconds, one after another, from a copy of its seed corpus so that the committed
# corpus never changes. Installs nothing. Exits non-zero when any harness finds a crash, a
# leak or a slow input, and names the input that shows it.
#   bash scripts/fuzz.sh [SECONDS] [BUILD_DIR]     (defaults: 20, build-fuzz)
# VEK_FUZZ_CXX picks another clang++ (default clang++-16).
set -euo pipefail

seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}
cxx=${VEK_FUZZ_CXX:-clang++-16}

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=(json_writer_fuzz upload_decode_fuzz options_fuzz text_decode_fuzz
         safe_file_name_fuzz timefmt_fuzz keys_fuzz analyze_fuzz
         request_log_fuzz html_fuzz json_scan_fuzz report_codec_fuzz)
# Findings stay in the build tree after the run; the working corpora go with it.
findings="$build/fuzz-findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"
failed=()
for t in "${targets[@]}"; do
  corpus="$work/$t"
  mkdir -p "$corpus"
  cp -R "$root/fuzz/corpus/$t/." "$corpus/"
  rm -rf "${findings:?}/$t"
  mkdir -p "$findings/$t"
  log="$findings/$t.log"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/$t/")
  if [ -f "$root/fuzz/dict/$t.dict" ]; then args+=(-dict="$root/fuzz/dict/$t.dict"); fi

  if "$build/bin/$t" "${args[@]}" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    echo "$t: ok, ${runs:-?} runs, ${cov:-cov: ?}"
  else
    echo "$t: FAILED (log: $log)"
    grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -n 5 || true
    grep -o 'Test unit written to .*' "$log" | sed 's/^Test unit written to /  input: /' || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}"
  echo "replay one with: $build/bin/<target> <input>"
  exit 1
fi
echo "fuzzing: all ${#targets[@]} harnesses ran ${seconds}s without findings"
