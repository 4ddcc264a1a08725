#!/bin/sh
# Runs a command against a Windows program of this build under Wine, in a
# Wine prefix made for this run in a temporary folder: nothing touches the
# user's own ~/.wine, nothing needs a display, and when the command ends the
# prefix's wineserver (with every Windows process of the prefix) is ended
# and the folder removed.
#   con-wine.sh PROGRAM.exe COMMAND [ARGS...]
# The command finds the prefix in WINEPREFIX and the wine program in WINE.
# Ends with status 77 (CTest's "skipped") when PROGRAM.exe was not built:
# scripts/windows.sh --tests builds it.
set -eu
exe=$1
shift
if [ ! -f "$exe" ]; then
  echo "no existe $exe (lo compila scripts/windows.sh --tests): prueba omitida"
  exit 77
fi
prefijo=$(mktemp -d "${TMPDIR:-/tmp}/fjdx-wine-XXXXXX")
export WINEPREFIX="$prefijo" WINEDEBUG=-all WINEARCH=win64
# Wine's temporary files, and the command's, go with the prefix.
mkdir "$prefijo/tmp"
export TMPDIR="$prefijo/tmp"
# No Mono or Gecko installers (they would ask), no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
WINE=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
export WINE
terminar() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$prefijo"
}
trap terminar EXIT
trap 'exit 130' INT TERM
# One wineserver kept for the whole run, its services started away from the
# command's pipes (they would keep them open): each start of a Windows
# program then takes a fraction of a second.
wineserver -p 600 </dev/null >/dev/null 2>&1
"$WINE" wineboot --init </dev/null >/dev/null 2>&1
"$@"
