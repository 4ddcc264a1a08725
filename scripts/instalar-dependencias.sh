#!/usr/bin/env bash
# Installs what building, running and testing the connector needs, from
# Debian 12 packages only. Safe to run again: packages already present are
# not reinstalled, and apt is not touched at all when nothing is missing.
#   scripts/instalar-dependencias.sh          build and run
#   scripts/instalar-dependencias.sh --tests  also what the test suite needs
set -euo pipefail

paquetes=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libre2-dev libfmt-dev
)
if [[ "${1:-}" == "--tests" ]]; then
  paquetes+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-pytest python3-aiohttp python3-websockets python3-cryptography
    mosquitto mosquitto-clients apache2 iproute2 g++-mingw-w64-x86-64-posix
    chromium nodejs
  )
  command -v npm >/dev/null || paquetes+=(npm)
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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${faltan[@]}"
fi

# The browser tests' Node packages: playwright-core alone, which drives
# Debian's Chromium, so no browser is downloaded. Installed again only when
# the lock file changed.
if [[ "${1:-}" == "--tests" ]]; then
  web="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
  if [[ ! -d "$web/node_modules" || "$web/package-lock.json" -nt "$web/node_modules" ]]; then
    (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    touch "$web/node_modules"
  fi
fi
