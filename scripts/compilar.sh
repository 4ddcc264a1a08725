#!/usr/bin/env bash
# Builds the connector in build/ (Release). Usage: scripts/compilar.sh [--tests]
# With --tests: the unit tests under AddressSanitizer and UBSan (build-san)
# and under ThreadSanitizer (build-tsan), the libFuzzer targets (build-fuzz,
# clang), the unit tests and the program for arm64 (build-arm64, run under qemu-user
# by the test suite), and everything else in build/ (RelWithDebInfo).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [[ "${1:-}" == "--tests" ]]; then
  # Unit tests under AddressSanitizer and UBSan, in a build of their own.
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFJDX_SANITIZE=ON -DFJDX_SOLO_UNIDAD=ON >/dev/null
  cmake --build build-san --target pruebas_unidad -j 2
  # Unit tests under ThreadSanitizer (g++), in a build of their own.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFJDX_TSAN=ON -DFJDX_SOLO_UNIDAD=ON >/dev/null
  cmake --build build-tsan --target pruebas_unidad -j 2
  # libFuzzer targets (clang, with AddressSanitizer and UBSan); the test
  # suite runs each briefly.
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFJDX_FUZZ=ON -DFJDX_PRUEBAS=OFF >/dev/null
  cmake --build build-fuzz --target fuzz -j 2
  # Raspberry Pi OS 64-bit: only what runs under qemu-user is built twice, and
  # without debugging information, which is slow to make and not needed there.
  cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake --no-warn-unused-cli \
    -DCMAKE_BUILD_TYPE=Release -DFJDX_PRUEBAS=ON -DFJDX_SOLO_UNIDAD=ON >/dev/null
  cmake --build build-arm64 --target pruebas_unidad conector pagina_man -j 2
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFJDX_PRUEBAS=ON \
    -DFJDX_UNIDAD_SAN="$PWD/build-san/tests/pruebas_unidad" -DFJDX_UNIDAD_TSAN="$PWD/build-tsan/tests/pruebas_unidad" \
    -DFJDX_FUZZ_DIR="$PWD/build-fuzz" -DFJDX_ARM64="$PWD/build-arm64" >/dev/null
  cmake --build build -j 2
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DFJDX_PRUEBAS=OFF >/dev/null
  cmake --build build --target conector -j 2
fi
