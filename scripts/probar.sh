#!/usr/bin/env bash
# Installs what is needed, builds everything, and runs every test: unit tests
# (also under sanitizers, and built for arm64 under qemu-user), end-to-end
# tests against the real binary, the Debian package in a throw-away root,
# browser tests and the Windows module under Wine. Ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/instalar-dependencias.sh --tests
scripts/compilar.sh --tests
scripts/windows.sh --tests  # conector.exe and its tests, which CTest runs under Wine
cd build
ctest --output-on-failure -j 2 --timeout 900
