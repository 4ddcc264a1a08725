#!/usr/bin/env bash
# Builds the connector in build/ (Release). Usage: scripts/compilar.sh [--tests]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [[ "${1:-}" == "--tests" ]]; then
  # Unit tests under AddressSanitizer and UBSan, in a build of their own.
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFJDX_SANITIZE=ON -DFJDX_SOLO_UNIDAD=ON >/dev/null
  cmake --build build-san --target pruebas_unidad -j 2
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFJDX_PRUEBAS=ON \
    -DFJDX_UNIDAD_SAN="$PWD/build-san/tests/pruebas_unidad" >/dev/null
  cmake --build build -j 2
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DFJDX_PRUEBAS=OFF >/dev/null
  cmake --build build --target conector -j 2
fi
