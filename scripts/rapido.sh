#!/usr/bin/env bash
# The quick loop while editing: builds only what build/ needs for the tests
# of one area (the program and the unit tests), runs every unit test in one
# process, then the end-to-end and browser tests whose name matches the
# pattern given (a CTest regular expression; none when no pattern is given).
#   scripts/rapido.sh                  unit tests only
#   scripts/rapido.sh bambu            ... and e2e_test_bambu
#   scripts/rapido.sh 'config|pagina'  ... and the tests of both areas
# The whole suite stays scripts/probar.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# The same build/ as scripts/probar.sh's, made whole the first time.
if [[ -f build/build.ninja ]]; then
  cmake --build build --target conector pruebas_unidad -j "${FJDX_TRABAJOS:-2}"
else
  scripts/compilar.sh --tests build
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fjdx-rapido.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export TMPDIR="$tmp"
build/tests/pruebas_unidad --gtest_brief=1
if [[ -n "${1:-}" ]]; then
  (cd build && ctest --output-on-failure -j 2 -R "^(e2e|web)_.*($1)")
fi
