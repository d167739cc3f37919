#!/usr/bin/env bash
# The whole loop on this machine: a throwaway CA and localhost certificate, random keys,
# vek-ingest on 127.0.0.1 with TLS, and the agent uploading into it; then the support console
# stays up with a demo account whose password is made for this run. No traffic leaves the
# machine. Usage: scripts/run-loop.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
bin=$(cd "$build/bin" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/vek-loop-XXXXXX")
ingest_pid=""
cleanup() {
  if [ -n "$ingest_pid" ] && kill -0 "$ingest_pid" 2>/dev/null; then
    kill -TERM "$ingest_pid"
    wait "$ingest_pid" || true
  fi
}
trap cleanup EXIT

# Throwaway CA and a certificate for localhost / 127.0.0.1 signed by it.
ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=VEK loop CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
ossl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/localhost.key" -out "$work/localhost.csr" -subj "/CN=localhost"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/ext"
ossl x509 -req -in "$work/localhost.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/ext" -out "$work/localhost.pem"
(umask 077 && openssl rand -hex 24 >"$work/upload.key" && openssl rand -hex 24 >"$work/read.key")

db="$work/reports.db"
# The console's demo account, with a password made for this run only (kept in a file of the
# owner's, given to vek-ingest on standard input, never as an argument).
(umask 077 && openssl rand -base64 15 | tr -d '/+=\n' >"$work/demo.password")
"$bin/vek-ingest" user add demo -db "$db" <"$work/demo.password" >/dev/null
"$bin/vek-ingest" -listen 127.0.0.1:0 -console-listen 127.0.0.1:0 -db "$db" \
  -tls-cert "$work/localhost.pem" -tls-key "$work/localhost.key" \
  -upload-key-file "$work/upload.key" -read-key-file "$work/read.key" 2>"$work/ingest.log" &
ingest_pid=$!
port=""
console=""
for _ in $(seq 1 100); do
  port=$(sed -n 's|^listening on https://127.0.0.1:\([0-9]*\)$|\1|p' "$work/ingest.log")
  console=$(sed -n 's|^support console on \(https://.*\)$|\1|p' "$work/ingest.log")
  [ -n "$port" ] && [ -n "$console" ] && break
  kill -0 "$ingest_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  cat "$work/ingest.log" >&2
  echo "vek-ingest did not start" >&2
  exit 1
fi
endpoint="https://127.0.0.1:$port/api/v1/diagnostics/reports"
echo "vek-ingest listening on $endpoint (files in $work)" >&2

agent=("$bin/vek-diagnostics" -report-endpoint "$endpoint" -report-key "$(cat "$work/upload.key")"
       -targets "127.0.0.1:$port")
status=0
if [ -t 0 ]; then
  (cd "$work" && SSL_CERT_FILE="$work/ca.pem" "${agent[@]}") || status=$?
else
  SSL_CERT_FILE="$work/ca.pem" "${agent[@]}" -pretty >"$work/report.json" || status=$?
  cat "$work/report.json"
fi

echo >&2
echo "vek-ingest request log:" >&2
sed 's/^/  /' "$work/ingest.log" >&2
code=$(sed -n 's|.* POST /api/v1/diagnostics/reports 201 \([^ ]*\) .*|\1|p' "$work/ingest.log" | tail -1)
if [ -n "$code" ]; then
  echo "stored report $code; look it up with:" >&2
  echo "  $bin/vek-ingest show $code --db $db" >&2
else
  echo "no report was stored" >&2
fi
echo >&2
echo "support console: $console" >&2
echo "  account: demo" >&2
echo "  password: $(cat "$work/demo.password")   (made for this run)" >&2
echo "  the browser needs the test CA: $work/ca.pem (or accept the certificate once)" >&2
if [ -t 0 ]; then
  echo "press Enter (or Ctrl+C) to stop vek-ingest and end the run" >&2
  read -r _ || true
fi
cleanup
ingest_pid=""
exit "$status"
