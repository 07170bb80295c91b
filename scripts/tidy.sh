#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over our C++ files as the build tree compiles them (`make tidy`):
# every library and program source of bench/, cmd/, internal/ and tests/ in
# <build>/compile_commands.json, with the findings in our own headers. The *_test.cpp files are
# left out: gtest's macros expand into code that the bugprone checks take apart. Slow (several seconds per file), so it runs by hand, in
# parallel, never inside `make test`. Prints each finding once and fails when there is one.
#
# Usage: scripts/tidy.sh [build dir] [file regex]   (JOBS=n sets the parallel runs, default 4)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
only="${2:-.}"
jobs="${JOBS:-4}"
tidy="$(command -v clang-tidy-14 || command -v clang-tidy || true)"
if [ -z "$tidy" ]; then
  echo "tidy: clang-tidy not found (Debian: apt-get install clang-tidy)" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build/compile_commands.json missing; configure first (cmake -S . -B build -G Ninja)" >&2
  exit 2
fi

ours="^$root/(bench|cmd|internal|tests)/"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# The build's precompiled headers are GCC's, which clang cannot read; each file is checked with
# the includes it names itself.
mkdir "$out/db"
sed -E 's# -Winvalid-pch##g; s# -include [^ ]*/cmake_pch\.hxx##g' "$build/compile_commands.json" \
  >"$out/db/compile_commands.json"
# Generated sources (the embedded tables) live in the build tree and are left out by $ours.
# Each run writes a file of its own, so that parallel runs cannot interleave their lines.
# -Wno-unknown-warning-option: the database holds GCC's flags, some of which clang does not know.
sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" | grep -E "$ours" |
  grep -v '_test\.cpp$' | grep -E -- "$only" | sort -u | awk '{ print $0 " " NR }' |
  xargs -r -P "$jobs" -L 1 sh -c '"$0" -p "$1" --quiet --header-filter="$2" \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-include"$4" "$5" >"$3/$6.out" 2>/dev/null || true' \
    "$tidy" "$out/db" "$ours" "$out" "$root/scripts/tidy-source-location.hpp"
# One finding per place, however many translation units include the header that holds it.
findings="$(cat "$out"/*.out 2>/dev/null | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' |
  sed "s|^$root/||" | sort -u || true)"
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "tidy: $(printf '%s\n' "$findings" | wc -l) finding(s)"
  exit 1
fi
echo "tidy: clean"
