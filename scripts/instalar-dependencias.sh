#!/usr/bin/env bash
# Installs what building, running and testing the connector needs, from
# Debian 12 packages only. Safe to run again: packages already present are
# not reinstalled, and apt is not touched at all when nothing is missing.
#   scripts/instalar-dependencias.sh            build and run
#   scripts/instalar-dependencias.sh --paquete  also what the Debian package needs
#   scripts/instalar-dependencias.sh --arm64    also the arm64 cross build
#   scripts/instalar-dependencias.sh --windows  also the Windows build
#                                               (scripts/windows.sh)
#   scripts/instalar-dependencias.sh --tests    also the whole test suite (and
#                                               all of the above)
set -euo pipefail

tests=0 paquete=0 arm64=0 windows=0
for a in "$@"; do
  case "$a" in
    --tests) tests=1 paquete=1 arm64=1 windows=1 ;;
    --windows) windows=1 ;;
    --paquete) paquete=1 ;;
    --arm64) arm64=1 paquete=1 ;;
    *) echo "uso: $0 [--tests] [--paquete] [--arm64] [--windows]" >&2; exit 2 ;;
  esac
done

paquetes=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libre2-dev libfmt-dev libsystemd-dev
)
if ((tests)); then
  paquetes+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-pytest python3-aiohttp python3-websockets python3-cryptography
    mosquitto mosquitto-clients apache2 iproute2 g++-mingw-w64-x86-64-posix wine xvfb
    chromium nodejs systemd
    systemd-container mmdebstrap
    clang-19 libclang-rt-19-dev llvm-19 lld-19
  )
  command -v npm >/dev/null || paquetes+=(npm)
fi
# CPack's Debian packages: dpkg-shlibdeps (Depends:) and file.
((paquete)) && paquetes+=(dpkg-dev file)
# Raspberry Pi OS 64-bit is Debian 12 arm64: the cross compiler, the arm64
# libraries through multiarch, and qemu-user to run what was built.
if ((arm64)); then
  paquetes+=(
    g++-aarch64-linux-gnu qemu-user
    libboost1.81-dev:arm64 libboost-url1.81-dev:arm64 libssl-dev:arm64
    libre2-dev:arm64 libfmt-dev:arm64 libsystemd-dev:arm64
  )
  ((tests)) && paquetes+=(libgtest-dev:arm64 libgmock-dev:arm64)
fi

# MinGW-w64 with posix threads, Wine to run what it builds, NSIS for the
# installer; dpkg-dev, unicode-data and python3-six to build OpenSSL and RE2
# from Debian's source packages; googletest's sources for the unit tests.
if ((windows)); then
  paquetes+=(
    g++-mingw-w64-x86-64-posix wine wine64 nsis dpkg-dev unicode-data python3-six perl make
    googletest
  )
fi

faltan=()
for p in "${paquetes[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    faltan+=("$p")
  fi
done

if ((${#faltan[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Faltan paquetes (${faltan[*]}); ejecuta este script como root (sudo)." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ((arm64)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${faltan[@]}"
fi

# The browser tests' Node packages: playwright-core alone, which drives
# Debian's Chromium, so no browser is downloaded. Installed again only when
# the lock file's contents changed (not its date: a fresh checkout, or a
# node_modules shared with another checkout, needs nothing).
if ((tests)); then
  web="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
  huella=$(sha256sum <"$web/package-lock.json")
  if [[ "$(cat "$web/node_modules/.fjdx-lock" 2>/dev/null)" != "$huella" ]]; then
    (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    echo "$huella" >"$web/node_modules/.fjdx-lock"
  fi
fi
