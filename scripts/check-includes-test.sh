#!/usr/bin/env bash
# Checks the include fence itself: each case writes one include into a scratch tree and runs
# scripts/check-includes.sh on it, which must refuse exactly the includes that climb.
#
# Usage: scripts/check-includes-test.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
fence="$root/scripts/check-includes.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# file that includes | the included header | refused or allowed
cases='
internal/core/domain/json.hpp        internal/storage/database.hpp                  refused
internal/core/errorpages/page.cpp    internal/storage/database.hpp                  refused
internal/core/domain/records.cpp     internal/drivers/records.hpp                   refused
internal/core/domain/json.hpp        internal/core/services/proxy_host_service.hpp  refused
internal/storage/database.cpp        internal/core/reconcile/planner.hpp            refused
internal/json/reader.cpp             internal/core/domain/record.hpp                refused
internal/storage/repositories/hosts.cpp internal/core/domain/records.hpp            allowed
internal/drivers/records.hpp         internal/core/domain/host_settings.hpp         allowed
internal/storage/seed.cpp            internal/core/errorpages/errorpages.hpp        allowed
internal/core/domain/publishing.cpp  internal/core/errorpages/errorpages.hpp        allowed
internal/core/domain/json.hpp        internal/json/fields.hpp                       allowed
internal/core/services/hosts.cpp     internal/storage/database.hpp                  allowed
'

faults=0
while read -r from target want; do
  [ -n "$from" ] || continue
  rm -rf "$scratch/internal"
  mkdir -p "$scratch/internal/$(dirname "${from#internal/}")"
  printf '#include "%s"\n' "$target" > "$scratch/$from"
  if bash "$fence" "$scratch" > "$scratch/out" 2>&1; then got=allowed; else got=refused; fi
  if [ "$got" != "$want" ]; then
    echo "$from including $target: $got, want $want"
    sed 's/^/  /' "$scratch/out"
    faults=$((faults + 1))
  fi
done <<< "$cases"
if [ "$faults" -gt 0 ]; then echo "include fence test: $faults case(s) wrong"; exit 1; fi
