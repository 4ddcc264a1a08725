#!/bin/sh
# Runs a command against a Windows program of this build under Wine, in a
# Wine prefix made for this run in a temporary folder: nothing touches the
# user's own ~/.wine, and when the command ends the prefix's wineserver
# (with every Windows process of the prefix) is ended and the folder
# removed.
#   con-wine.sh [--pantalla] PROGRAM.exe COMMAND [ARGS...]
# The command finds the prefix in WINEPREFIX and the wine program in WINE.
# Without --pantalla there is no display: Wine cannot create windows. With
# it, a virtual X server of this run (Xvfb, on a display number it picks
# free) is the prefix's display, so programs get windows and the session's
# end-of-session messages; it is ended with the wineserver.
# Ends with status 77 (CTest's "skipped") when PROGRAM.exe was not built:
# scripts/windows.sh --tests builds it.
set -eu
pantalla=0
if [ "${1-}" = --pantalla ]; then
  pantalla=1
  shift
fi
exe=$1
shift
if [ ! -f "$exe" ]; then
  echo "no existe $exe (lo compila scripts/windows.sh --tests): prueba omitida"
  exit 77
fi
if [ "$pantalla" = 1 ] && ! command -v Xvfb >/dev/null; then
  echo "falta Xvfb (paquete xvfb; lo instala scripts/instalar-dependencias.sh --tests)" >&2
  exit 1
fi
prefijo=$(mktemp -d "${TMPDIR:-/tmp}/fjdx-wine-XXXXXX")
export WINEPREFIX="$prefijo" WINEDEBUG=-all WINEARCH=win64
# Wine's temporary files, and the command's, go with the prefix.
mkdir "$prefijo/tmp"
export TMPDIR="$prefijo/tmp"
# No Mono or Gecko installers (they would ask).
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
WINE=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
export WINE
xvfb= orden=
terminar() {
  [ -z "$orden" ] || kill "$orden" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$prefijo"
}
trap terminar EXIT
trap 'exit 130' INT TERM
if [ "$pantalla" = 1 ]; then
  # Xvfb writes the display number it took to descriptor 3 once it accepts
  # clients; local connections only.
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$prefijo/pantalla" \
    </dev/null >/dev/null 2>&1 &
  xvfb=$!
  n=0
  until [ -s "$prefijo/pantalla" ]; do
    if ! kill -0 "$xvfb" 2>/dev/null || [ "$n" -ge 200 ]; then
      echo "Xvfb no arrancó" >&2
      exit 1
    fi
    n=$((n + 1))
    sleep 0.05
  done
  DISPLAY=":$(cat "$prefijo/pantalla")"
  export DISPLAY
fi
# One wineserver kept for the whole run, its services started away from the
# command's pipes (they would keep them open): each start of a Windows
# program then takes a fraction of a second.
wineserver -p 600 </dev/null >/dev/null 2>&1
"$WINE" wineboot --init </dev/null >/dev/null 2>&1
# Waited for in the background: an interrupt then cleans up at once, not
# when the command ends by itself.
"$@" &
orden=$!
wait "$orden"
