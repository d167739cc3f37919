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
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
fi
# A persistent wineserver makes each later start take a fraction of a second instead of seconds.
wineserver -p 300 >/dev/null 2>&1 || true
exec wine "$@"
