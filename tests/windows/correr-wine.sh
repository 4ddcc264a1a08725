#!/bin/sh
# Runs the Windows module's test program under Wine, in a Wine prefix made
# for this run in a temporary folder and removed afterwards: nothing touches
# the user's own ~/.wine, and nothing needs a display.
#   correr-wine.sh PROGRAM.exe
# The program is copied into a folder with blanks ("C:\Program Files\Forjadex
# Pruebas"), so the start-at-sign-in value must quote its path, and over the
# prefix's rundll32.exe, where it records the arguments the browser opening
# passes instead of opening anything.
set -eu
exe=$1
prefijo=$(mktemp -d "${TMPDIR:-/tmp}/fjdx-wine-XXXXXX")
trap 'WINEPREFIX="$prefijo" wineserver -k 2>/dev/null || true; rm -rf "$prefijo"' EXIT
export WINEPREFIX="$prefijo" WINEDEBUG=-all WINEARCH=win64
# Wine's own temporary files go with the prefix.
mkdir "$prefijo/tmp"
export TMPDIR="$prefijo/tmp"
# No Mono or Gecko installers (they would ask), no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)

"$wine" wineboot --init >/dev/null 2>&1
wineserver -w
dest="$prefijo/drive_c/Program Files/Forjadex Pruebas"
mkdir -p "$dest"
cp "$exe" "$dest/sistema windows test.exe"
cp "$exe" "$prefijo/drive_c/windows/system32/rundll32.exe"
# Our rundll32.exe, not Wine's built-in one, for the test run only (the
# prefix's own setup needs the real one).
WINEDLLOVERRIDES="mscoree,mshtml=;rundll32.exe=n" \
  "$wine" "C:\\Program Files\\Forjadex Pruebas\\sistema windows test.exe" </dev/null
