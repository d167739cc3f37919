#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, only those that are missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git python3 clang-format
  libfmt-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev libsqlite3-dev
  libboost-dev prometheus-cpp-dev libsodium-dev libhowardhinnant-date-dev libzstd-dev libpq-dev postgresql zstd
  googletest libgtest-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64
  tmux openssl curl hyperfine ccache python3-pefile iproute2 util-linux procps
  slowhttptest testssl.sh nginx systemd sqlite3
  chromium chromium-driver python3-selenium
  prometheus python3-yaml nghttp2-client
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  debhelper lintian fakeroot osslsigncode
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
