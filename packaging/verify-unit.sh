#!/usr/bin/env bash
# Checks the installed unit of a `cmake --install` tree (DESTDIR root, prefix): systemd-analyze
# verify loads it without a single complaint, its exposure stays at the sandbox's level, it
# restarts on every exit (a restore ends the process with status 0), and every installed path
# it names exists in the tree. Exits 77 (skipped) where systemd-analyze is missing.
set -euo pipefail
root="$1"
prefix="$2"
unit="$root$prefix/lib/systemd/system/vyr.service"
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed: skipped"; exit 77; }
fail() { echo "vyr.service: $*"; exit 1; }
[ -f "$unit" ] || fail "not installed at $unit"
! grep -n '@[A-Z_]*@' "$unit" || fail "placeholders left"
grep -qx 'Restart=always' "$unit" || fail "must say Restart=always"

value() { sed -n "s/^$1=//p" "$unit"; }
exe="$(value ExecStart | cut -d' ' -f1)"
[ "$exe" = "$prefix/bin/vyr" ] || fail "ExecStart names $exe"
[ -x "$root$exe" ] || fail "ExecStart names $exe, which the tree does not hold"
doc="$(value Documentation)"
[ -f "$root${doc#file://}" ] || fail "Documentation= names $doc, which the tree does not hold"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# verify looks for the executable on the running system: point it at the installed one.
sed "s#^ExecStart=$prefix/bin/vyr #ExecStart=$root$prefix/bin/vyr #" "$unit" > "$tmp/vyr.service"
out="$(systemd-analyze verify --man=no "$tmp/vyr.service" 2>&1)" || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
# 1.7 with the sandbox as shipped; a setting dropped by mistake raises it.
out="$(systemd-analyze security --offline=yes --root="$root" --threshold=17 vyr.service 2>&1)" || {
  echo "$out" | tail -n 40
  fail "exposure above 1.7"
}
echo "vyr.service verified"
