#!/bin/sh
# One short run of a fuzz target on a throw-away copy of its seeds (libFuzzer
# adds what it finds to the corpus folder it is given, and the tree must not
# change). A crash fails the run and its input is kept in FINDINGS.
# Usage: correr.sh TARGET SEEDS SECONDS FINDINGS
set -eu
objetivo=$1 semillas=$2 segundos=$3 hallazgos=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fjdx-fuzz.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
cp -R "$semillas"/. "$tmp"/
mkdir -p "$hallazgos"
# A small quarantine and short allocation stacks: the same findings, at
# about twice the speed (fresh pages are costly on a virtual machine).
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=10}"
# Not exec: the copy of the seeds is removed when the target ends.
"$objetivo" -max_total_time="$segundos" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$hallazgos/$(basename "$objetivo")-" "$tmp"
