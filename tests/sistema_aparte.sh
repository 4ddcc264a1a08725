#!/bin/sh
# Every call to the operating system lives in src/sistema/: no other source
# file includes a system header (POSIX, Linux or Windows). Prints the
# offending lines and fails when one does.
#   sistema_aparte.sh SRC_FOLDER
set -eu
src=$1
cabeceras='unistd|fcntl|signal|spawn|pwd|grp|dirent|dlfcn|poll|termios|malloc|ifaddrs|netdb|sys/[a-z_/]+|arpa/[a-z_]+|net/[a-z_]+|netinet/[a-z_]+|linux/[a-z_/]+|windows|winsock2?|ws2[a-z_]*|iphlpapi|bcrypt|wincrypt|shellapi|shlobj|io|direct|process'
encontradas=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($cabeceras)\.h>" \
  --include='*.cpp' --include='*.hpp' "$src" | grep -v "^$src/sistema/" || true)
if [ -n "$encontradas" ]; then
  echo "cabeceras del sistema fuera de src/sistema/:"
  echo "$encontradas"
  exit 1
fi
