#!/usr/bin/env bash
# Installs what is needed, builds, and runs the connector (options are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/instalar-dependencias.sh
scripts/compilar.sh
exec build/conector "$@"
