#!/usr/bin/env bash
# Installs what is needed, builds everything, and runs every test: unit tests
# (also under sanitizers, and built for arm64 under qemu-user), end-to-end
# tests against the real binary, the Debian package in a throw-away root,
# browser tests and the Windows module under Wine. Ends with a summary of
# every group of tests.
#
# build/ is built first, at normal priority; the other build folders compile
# beside it and while its tests run, in two lines of two folders each, at the
# lowest priority (so build/ and the tests keep their pace, and the compiles
# take whatever processor time is left: one line's link or last batch never
# leaves a core idle). Each folder's tests run as soon as it is ready, in a
# fixed order. The tests get a temporary folder of their
# own: whatever a test leaves in it, and any process a test leaves running,
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz="$PWD"
scripts/instalar-dependencias.sh --tests

mkdir -p build
estado="$raiz/build/variantes.estado"
registro="$raiz/build/variantes.log"
: >"$estado"
: >"$registro"
linea() {  # linea <folder>...: builds them one after the other
  local c orden
  for c in "$@"; do
    if [[ $c == build-windows ]]; then
      orden=(scripts/windows.sh --tests)  # conector.exe and its tests, run under Wine
    else
      orden=(scripts/compilar.sh --tests "$c")
    fi
    if FJDX_JOBS=2 FJDX_TRABAJOS=2 nice -n 19 "${orden[@]}" >>"$registro" 2>&1; then
      echo "$c ok" >>"$estado"
    else
      echo "$c fallo" >>"$estado"
      return 1
    fi
  done
}
linea build-san build-arm64 &
linea_a=$!
linea build-tsan build-windows &
linea_b=$!
trap 'kill "$linea_a" "$linea_b" 2>/dev/null || true' EXIT
scripts/compilar.sh --tests build

tmp_pruebas=$(mktemp -d "${TMPDIR:-/tmp}/fjdx-pruebas.XXXXXX")
trap 'kill "$linea_a" "$linea_b" 2>/dev/null || true; rm -rf "$tmp_pruebas"' EXIT
chmod 1777 "$tmp_pruebas"  # as /tmp: some tests run programs as another user
export TMPDIR="$tmp_pruebas"
fallos=()
grupo() {  # grupo <name> <ctest label options...>
  local nombre="$1"; shift
  echo "== $nombre"
  if ! (cd build && ctest --output-on-failure -j 2 --timeout 900 "$@"); then
    fallos+=("$nombre: $(tr '\n' ' ' <build/Testing/Temporary/LastTestsFailed.log 2>/dev/null)")
  fi
}
esperar() {  # esperar <build folder>: true once it is built
  until grep -q "^$1 " "$estado"; do
    kill -0 "$linea_a" 2>/dev/null || kill -0 "$linea_b" 2>/dev/null || break
    sleep 2
  done
  grep -q "^$1 ok$" "$estado"
}

grupo "build" -LE '^(san|tsan|arm64|windows)$'
for par in build-san:san build-tsan:tsan build-arm64:arm64 build-windows:windows; do
  c="${par%%:*}" etiqueta="${par#*:}"
  if esperar "$c"; then
    grupo "$c" -L "^$etiqueta\$"
  else
    fallos+=("$c: no compila (ver build/variantes.log)")
    tail -n 40 "$registro" >&2
    break
  fi
done
wait "$linea_a" "$linea_b" || true

# Nothing may outlive the tests: neither files in their temporary folder nor
# processes that run from this checkout or from that folder.
restos=$(find "$tmp_pruebas" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -n 20)
[[ -z "$restos" ]] || fallos+=("quedan en la carpeta temporal: $(echo $restos)")
vivos=$(pgrep -af -- "$raiz/build|$tmp_pruebas" | grep -v "^$$ " || true)
[[ -z "$vivos" ]] || fallos+=("procesos que siguen vivos: $vivos")

echo
if ((${#fallos[@]})); then
  echo "FALLAN:"
  printf '  %s\n' "${fallos[@]}"
  exit 1
fi
echo "Todas las pruebas pasaron (build, build-san, build-tsan, build-arm64, build-windows)."
