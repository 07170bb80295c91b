#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build (cmake --preset fuzz: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) for a while each, keeping what it found interesting in a corpus
# beside the build. A crash stops the run and leaves its input as crash-* in the corpus folder.
#
# Usage: scripts/fuzz.sh [build dir] [seconds per target]   (default: build-fuzz 60)
set -euo pipefail
build="${1:-build-fuzz}"
seconds="${2:-60}"
mapfile -t targets < <(find "$build/internal" -type f -name '*_fuzz' -perm -u+x | sort)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets in $build (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 1
fi
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name ($seconds s)"
  (cd "$corpus" && "$OLDPWD/$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 .)
done
