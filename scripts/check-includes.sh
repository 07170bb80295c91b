#!/usr/bin/env bash
# The include fence: a folder below internal/ may include its own layer and the layers beneath
# it, never one above. Reads every `#include "internal/..."` of internal/ (tests included) and
# lists each include that climbs. cmd/, tests/ and bench/ stand on top and may include anything.
#
# Usage: scripts/check-includes.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# Folder (longest prefix wins) → rank. Equal ranks may include each other; the core is ordered
# as the calls run: certificates, then the services, then reconciliation, which drives both.
# The records and the built-in pages sit under core/ but are the floor that storage and the
# drivers stand on: they rank below storage, so a record can never reach for the database.
layers='
internal/errs           10 foundation
internal/text           10 foundation
internal/json           10 foundation
internal/lifecycle      10 foundation
internal/logging        10 foundation
internal/cli            10 foundation
internal/config         10 foundation
internal/crypto         10 foundation
internal/fsutil         10 foundation
internal/version        10 foundation
internal/i18n           10 foundation
internal/core/domain    15 records
internal/core/errorpages 15 records
internal/storage        20 storage
internal/drivers        30 drivers
internal/acme           30 drivers
internal/core/certificates 41 core/certificates
internal/core/services  42 core/services
internal/core/reconcile 43 core/reconcile
internal/core/backup    44 core/backup
internal/core/alert     44 core/alert
internal/api            50 api
'

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"internal/' internal \
    --include='*.hpp' --include='*.cpp' --include='*.h' | sort |
  awk -v layers="$layers" '
    BEGIN {
      n = split(layers, rows, "\n")
      for (i = 1; i <= n; i++) {
        if (split(rows[i], f, " ") == 3) { rank[f[1]] = f[2]; name[f[1]] = f[3] }
      }
    }
    # The table entry holding a path (longest prefix), or "" when none does.
    function folder(path,   p, best) {
      best = ""
      for (p in rank)
        if ((path == p || index(path, p "/") == 1) && length(p) > length(best)) best = p
      return best
    }
    function dir(path) { sub(/\/[^\/]*$/, "", path); return path }
    {
      split($0, part, ":")
      file = part[1]; line = part[2]
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
      from = folder(dir(file)); to = folder(dir(target))
      if (from == "") { print file ": folder " dir(file) " has no layer in scripts/check-includes.sh"; faults++; next }
      if (to == "") { print file ":" line ": includes " target ", whose folder has no layer in scripts/check-includes.sh"; faults++; next }
      if (rank[to] + 0 > rank[from] + 0) {
        print file ":" line ": " name[from] " includes " name[to] " (" target ")"; faults++
      }
    }
    END {
      if (faults > 0) { print "include fence: " faults " fault(s)"; exit 1 }
    }'
