#!/usr/bin/env bash
# Builds the Debian package of the connector (Release, stripped):
#   scripts/paquete.sh           build/forjadex-conector_<version>_amd64.deb
#   scripts/paquete.sh --arm64   build-arm64-paquete/forjadex-conector_<version>_arm64.deb
#                                (Raspberry Pi OS 64-bit), cross-built
# Installs what it needs first (as root). Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
case "${1:-}" in
  "")
    scripts/instalar-dependencias.sh --paquete
    carpeta=build
    cmake -S . -B "$carpeta" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFJDX_PRUEBAS=OFF >/dev/null
    ;;
  --arm64)
    scripts/instalar-dependencias.sh --arm64
    carpeta=build-arm64-paquete
    cmake -S . -B "$carpeta" -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake --no-warn-unused-cli \
      -DCMAKE_BUILD_TYPE=Release -DFJDX_PRUEBAS=OFF >/dev/null
    ;;
  *) echo "uso: $0 [--arm64]" >&2; exit 2 ;;
esac
cmake --build "$carpeta" -j 2
(cd "$carpeta" && cpack -G DEB >/dev/null)
ls -1 "$carpeta"/forjadex-conector_*.deb
