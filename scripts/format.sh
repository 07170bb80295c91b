#!/usr/bin/env bash
# Lays out our C++ files by .clang-format (`make format`), or with --check only tells which ones
# differ (the `format` test of `make test`). Our files are the tracked *.cpp, *.hpp and *.h of
# bench/, cmd/, internal/ and tests/; generated sources live in the build trees and the console's
# packages in web/node_modules, so neither is ever touched.
#
# Each clang-format release lays out a little differently, so only release 14 (Debian 12's)
# judges the tree; without it the check is skipped (exit 77), never passed.
#
# Usage: scripts/format.sh [--check] [source root]
set -euo pipefail
check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

skip=77
formatter=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 && "$candidate" --version | grep -q 'version 14\.'; then
    formatter="$candidate"
    break
  fi
done
if [ -z "$formatter" ]; then
  echo "format: clang-format 14 not found (scripts/install-deps.sh installs it); not checked"
  exit "$skip"
fi

list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- 'bench/*.cpp' 'bench/*.hpp' 'bench/*.h' 'cmd/*.cpp' 'cmd/*.hpp' 'cmd/*.h' \
      'internal/*.cpp' 'internal/*.hpp' 'internal/*.h' 'tests/*.cpp' 'tests/*.hpp' 'tests/*.h'
  else
    find bench cmd internal tests -name node_modules -prune -o \
      -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0
  fi
}

jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -gt 4 ] && jobs=4
if [ "$check" -eq 0 ]; then
  list_files | xargs -0 -r -P "$jobs" -n 40 "$formatter" -i --style=file
  exit 0
fi

if list_files | xargs -0 -r -P "$jobs" -n 40 "$formatter" --dry-run --Werror --style=file >/dev/null 2>&1; then
  exit 0
fi
# One line per file that would change is enough to act on; each file is judged on its own so
# that the parallel runs cannot interleave their reports.
bad="$(list_files | xargs -0 -r -P "$jobs" -n 20 sh -c \
  'for f; do "$0" --dry-run --Werror --ferror-limit=1 --style=file "$f" >/dev/null 2>&1 || echo "$f"; done' \
  "$formatter" | sort)"
if [ -n "$bad" ]; then
  printf '%s\n' "$bad"
  echo "format: $(printf '%s\n' "$bad" | wc -l) file(s) differ from .clang-format; run \`make format\`"
  exit 1
fi
