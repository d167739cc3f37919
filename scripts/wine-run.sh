#!/usr/bin/env bash
# Runs a cross-built Windows program under wine, quietly, in a prefix of the build's own
# so that parallel builds and the developer's own ~/.wine do not disturb each other.
set -u
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="${VEK_WINEPREFIX:-$HOME/.cache/vek-wine}"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
fi
# Wine's own services (services.exe, winedevice.exe, ...) start with the first program of a
# wineserver and keep its standard streams open for as long as they live. Started by the program
# under test, they would hold its output pipe open, and whoever reads that pipe (ctest) would wait
# long after the program ended. So they are started here first, with nothing of ours to inherit.
services_running() {
  local pid
  for pid in $(pgrep -u "$(id -u)" -f 'system32\\services\.exe' 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      return 0
    fi
  done
  return 1
}
# A persistent wineserver makes each later start take a fraction of a second instead of seconds.
wineserver -p 300 </dev/null >/dev/null 2>&1 || true
if ! services_running; then
  wine wineboot </dev/null >/dev/null 2>&1 || true
fi
exec wine "$@"
