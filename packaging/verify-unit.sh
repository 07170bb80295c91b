#!/usr/bin/env bash
# Checks packaging/vyr.service with systemd-analyze: it must load without a single complaint
# and restart on every exit (a restore ends the process with status 0). Exits 77 (skipped)
# where systemd-analyze is missing.
set -euo pipefail
unit="$1/packaging/vyr.service"
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed: skipped"; exit 77; }
grep -qx 'Restart=always' "$unit" || { echo "vyr.service must say Restart=always"; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The binary is not installed here: an executable that exists stands in for it.
sed 's#^ExecStart=/usr/local/bin/vyr #ExecStart=/bin/true #' "$unit" > "$tmp/vyr.service"
out="$(systemd-analyze verify --man=no "$tmp/vyr.service" 2>&1)" || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "vyr.service verified"
