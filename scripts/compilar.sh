#!/usr/bin/env bash
# Builds the connector in build/ (Release). Usage: scripts/compilar.sh [--tests [carpeta...]]
# With --tests, four build folders (or only those named, in that order):
#   build        everything else: the program, the unit tests, the benchmarks
#                (RelWithDebInfo, line tables only)
#   build-san    the unit tests and the libFuzzer targets under AddressSanitizer
#                and UBSan (clang), one compile of the library for both
#   build-tsan   the unit tests under ThreadSanitizer (clang)
#   build-arm64  the unit tests and the program for arm64, run under qemu-user
#                by the test suite
# The builds keep only line tables as debugging information (enough for
# symbolized stacks and a debugger's backtrace) and compile the unit tests in
# batches of files (FJDX_LOTES): that halves their compile time. A build with
# everything for the debugger: cmake -S . -B build-depurar -DCMAKE_BUILD_TYPE=Debug.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Two compiles at a time: enough for a 2-core machine; more runs out of memory
# on the sanitizer builds' batches.
trabajos="${FJDX_TRABAJOS:-2}"

configurar() {
  case "$1" in
    build)
      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DFJDX_PRUEBAS=ON -DFJDX_LOTES=8 -DFJDX_LOTES_NUCLEO=8 \
        -DFJDX_UNIDAD_SAN="$PWD/build-san/tests/pruebas_unidad" -DFJDX_UNIDAD_TSAN="$PWD/build-tsan/tests/pruebas_unidad" \
        -DFJDX_FUZZ_DIR="$PWD/build-san" -DFJDX_ARM64="$PWD/build-arm64" >/dev/null ;;
    build-san)
      # lld links the unit tests and the fuzz targets in a quarter of the time.
      cmake -S . -B build-san -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DFJDX_FUZZ=ON -DFJDX_SOLO_UNIDAD=ON -DFJDX_LOTES=8 -DFJDX_LOTES_NUCLEO=8 >/dev/null ;;
    build-tsan)
      cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DFJDX_TSAN=ON -DFJDX_SOLO_UNIDAD=ON -DFJDX_LOTES=8 -DFJDX_LOTES_NUCLEO=8 >/dev/null ;;
    build-arm64)
      # Raspberry Pi OS 64-bit: only what runs under qemu-user is built twice,
      # lightly optimized (the package, scripts/paquete.sh --arm64, is -O3).
      cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake --no-warn-unused-cli \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
        -DFJDX_PRUEBAS=ON -DFJDX_SOLO_UNIDAD=ON -DFJDX_LOTES=8 -DFJDX_LOTES_NUCLEO=8 >/dev/null ;;
    *) echo "carpeta desconocida: $1" >&2; exit 2 ;;
  esac
}

compilar() {
  case "$1" in
    build) cmake --build build -j "$trabajos" ;;
    build-san) cmake --build build-san --target pruebas_unidad fuzz -j "$trabajos" ;;
    build-tsan) cmake --build build-tsan --target pruebas_unidad -j "$trabajos" ;;
    build-arm64) cmake --build build-arm64 --target pruebas_unidad conector pagina_man -j "$trabajos" ;;
  esac
}

if [[ "${1:-}" == "--tests" ]]; then
  shift
  carpetas=("$@")
  ((${#carpetas[@]})) || carpetas=(build build-san build-tsan build-arm64)
  for c in "${carpetas[@]}"; do
    configurar "$c"
    compilar "$c"
  done
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DFJDX_PRUEBAS=OFF >/dev/null
  cmake --build build --target conector -j 2
fi
