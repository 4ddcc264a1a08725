#!/usr/bin/env bash
# Builds the connector for Windows x86-64 (conector.exe, one static program
# that needs only the system's own DLLs) and its installer, with Debian's
# MinGW-w64 (posix threads) and NSIS. Run as root on a fresh Debian 12: what
# is missing is installed by scripts/instalar-dependencias.sh --windows.
#   scripts/windows.sh          build-windows/conector.exe and
#                               build-windows/conector-instalador.exe
#   scripts/windows.sh --tests  also the unit tests for Windows, which the
#                               test suite runs under Wine
#
# OpenSSL and RE2 are not packaged for MinGW: they are built, static, from
# Debian's own source packages of the versions installed on this machine
# (the same ones the Linux build uses) and kept in /var/cache/forjadex-mingw/
# under their source version, so only the first run on a machine pays.
# Boost (Asio, Beast, URL in header-only form), fmt (header-only) and
# nlohmann-json come from Debian's headers.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$PWD
tests=0
for a in "$@"; do
  case "$a" in
    --tests) tests=1 ;;
    *) echo "uso: $0 [--tests]" >&2; exit 2 ;;
  esac
done
J=${FJDX_JOBS:-3}
salida=$raiz/build-windows
t0=$SECONDS
paso() { echo "== windows: $1 ($((SECONDS - t0)) s)"; }

scripts/instalar-dependencias.sh --windows

cache=${FJDX_MINGW_CACHE:-/var/cache/forjadex-mingw}
if ! mkdir -p "$cache" 2>/dev/null || [[ ! -w $cache ]]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/forjadex-mingw
  mkdir -p "$cache"
fi
triple=x86_64-w64-mingw32
gcc_version=$($triple-gcc-posix -dumpfullversion)

# The source version of the installed Debian package built from source $1
# (libssl-dev comes from openssl, libre2-dev from re2).
version_fuente() { dpkg-query -W -f='${source:Version}' "$1:$(dpkg --print-architecture)"; }

# Downloads Debian's source package $1 at version $2 into the current folder
# and unpacks it as ./$1. apt checks every file against the signed Sources
# index. When only the upstream tarball can be fetched (a security update's
# Debian files may be gone from the mirror), that tarball is used.
fuente_debian() {
  local p=$1 v=$2 apt_dir=$PWD/apt
  eval "$(apt-config shell PARTES Dir::Etc::sourceparts/d)"
  mkdir -p "$apt_dir/lists/partial"
  cat "$PARTES"*.sources 2>/dev/null | sed 's/^Types: deb$/Types: deb-src/' > "$apt_dir/fuentes.sources"
  local opciones=(-o Dir::Etc::sourcelist="$apt_dir/fuentes.sources" -o Dir::Etc::sourceparts=/dev/null
    -o Dir::State::Lists="$apt_dir/lists" -o APT::Sandbox::User=root)
  apt-get "${opciones[@]}" update -qq
  apt-get "${opciones[@]}" source --download-only -qq "$p=$v" || true
  local vu=${v#*:}; vu=${vu%-*}
  local orig
  orig=$(ls "${p}_${vu}".orig.tar.* 2>/dev/null | head -n1)
  [[ -n $orig ]] || { echo "no se pudo descargar la fuente de $p $v" >&2; exit 1; }
  rm -rf "$p"
  if [[ -f ${p}_${v#*:}.dsc ]] && dpkg-source -x "${p}_${v#*:}.dsc" "$p" >/dev/null 2>&1; then
    :
  else
    mkdir "$p" && tar xf "$orig" -C "$p" --strip-components=1
  fi
}

herramientas=$salida/mingw-w64-x86_64.cmake

# OpenSSL 3, static, for the mingw64 target. The folders the library would
# read settings and trust roots from at run time point at one only
# administrators can write (the default would be the build machine's path,
# which on Windows is a folder under C:\ any user may create).
openssl_v=$(version_fuente libssl-dev)
openssl_dir=$cache/openssl-$openssl_v-gcc$gcc_version
if [[ ! -f $openssl_dir/lib/libssl.a ]]; then
  paso "OpenSSL $openssl_v (fuente de Debian, una vez por máquina)"
  tmp=$(mktemp -d "$cache/.openssl-XXXXXX")
  (
    cd "$tmp"
    fuente_debian openssl "$openssl_v"
    cd openssl
    ./Configure mingw64 --cross-compile-prefix=$triple- no-shared no-tests \
      --prefix="$tmp/raiz" --libdir=lib >/dev/null
    sed -i 's|^OPENSSLDIR=.*|OPENSSLDIR=C:/Program Files/Common Files/SSL|
            s|^ENGINESDIR=.*|ENGINESDIR=C:/Program Files/Common Files/SSL/engines-3|
            s|^MODULESDIR=.*|MODULESDIR=C:/Program Files/Common Files/SSL/ossl-modules|' Makefile
    CC=$triple-gcc-posix make -j"$J" build_libs >"$tmp/compilacion.log" 2>&1 ||
      { tail -n 30 "$tmp/compilacion.log" >&2; exit 1; }
    make install_dev >/dev/null
  )
  rm -rf "$openssl_dir" && mv "$tmp/raiz" "$openssl_dir" && rm -rf "$tmp"
fi

# RE2 of Debian 12 needs no abseil. Its tarball lacks the generated Unicode
# tables, which are made again from the unicode-data package (Debian's patch
# points the generator there; it would otherwise download them).
re2_v=$(version_fuente libre2-dev)
re2_dir=$cache/re2-$re2_v-gcc$gcc_version
if [[ ! -f $re2_dir/lib/libre2.a ]]; then
  paso "RE2 $re2_v (fuente de Debian, una vez por máquina)"
  tmp=$(mktemp -d "$cache/.re2-XXXXXX")
  (
    cd "$tmp"
    fuente_debian re2 "$re2_v"
    cd re2
    if grep -q '^_UNICODE_DIR = "http' re2/unicode.py; then
      echo "re2/unicode.py descargaría las tablas de Unicode" >&2; exit 1
    fi
    make -s REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc
    cmake -S . -B construir -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
      -DCMAKE_CXX_COMPILER=$triple-g++-posix -DCMAKE_C_COMPILER=$triple-gcc-posix \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF \
      -DCMAKE_INSTALL_PREFIX="$tmp/raiz" >/dev/null
    ninja -j"$J" -C construir install >"$tmp/compilacion.log" ||
      { tail -n 30 "$tmp/compilacion.log" >&2; exit 1; }
  )
  mkdir -p "$tmp/raiz/lib/pkgconfig"
  cat > "$tmp/raiz/lib/pkgconfig/re2.pc" <<PC
prefix=$re2_dir
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: re2
Description: RE2 (static, MinGW-w64)
Version: $re2_v
Libs: -L\${libdir} -lre2
Cflags: -I\${includedir}
PC
  rm -rf "$re2_dir" && mv "$tmp/raiz" "$re2_dir" && rm -rf "$tmp"
fi
paso "bibliotecas listas"

# Only these folders of Debian's header-only libraries reach the MinGW
# compiler, never the host's whole include folder.
cabeceras=$salida/cabeceras
mkdir -p "$cabeceras"
arq=$(dpkg --print-architecture)
for p in "libboost1.81-dev:$arq boost/version.hpp" "libfmt-dev:$arq fmt/format.h" \
         "nlohmann-json3-dev nlohmann/json.hpp"; do
  set -- $p
  f=$(dpkg -L "$1" | grep "/$2\$" | head -n1)
  ln -sfn "${f%/*}" "$cabeceras/${2%%/*}"
done

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
paso "configurar"
cmake -S . -B "$salida" -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake --no-warn-unused-cli \
  -DCMAKE_BUILD_TYPE=Release -DFJDX_MINGW_RAIZ="$openssl_dir;$re2_dir" -DFJDX_CABECERAS="$cabeceras" \
  -DFJDX_PRUEBAS=$((tests ? 1 : 0)) -DFJDX_SOLO_UNIDAD=ON -DFJDX_LOTES=8 -DFJDX_LOTES_NUCLEO=8 >/dev/null
objetivos=(conector)
((tests)) && objetivos+=(pruebas_unidad)
paso "compilar ${objetivos[*]}"
cmake --build "$salida" --target "${objetivos[@]}" -j "$J"
instalador=$salida/conector-instalador.exe
if [[ ! $instalador -nt $salida/conector.exe || ! $instalador -nt windows/instalador.nsi ]]; then
  paso "instalador"
  makensis -V2 -DPROGRAMA="$salida/conector.exe" -DSALIDA="$instalador" windows/instalador.nsi
fi
paso "hecho: $salida/conector.exe, $salida/conector-instalador.exe"
