#!/usr/bin/env bash
# Checks a `cmake --install` tree (DESTDIR root, prefix, source folder): exactly the files a
# package ships, the binary runs, the README and the proxy node's base configuration are copied
# whole (modes included), and the sysusers.d file makes the user and group the unit runs as.
set -euo pipefail
root="$1"
prefix="$2"
src="$3"
fail() { echo "$*"; exit 1; }

expected="$(
  {
    echo "$prefix/bin/vyr"
    echo "$prefix/lib/systemd/system/vyr.service"
    echo "$prefix/lib/sysusers.d/vyr.conf"
    echo "$prefix/share/doc/vyr/README.md"
    if [ -d "$src/packaging/haproxy" ]; then
      (cd "$src/packaging/haproxy" && find . -type f -printf "$prefix/share/vyr/haproxy/%P\n")
    fi
  } | sort
)"
actual="$(cd "$root" && find . -type f -printf '/%P\n' | sort)"
[ "$expected" = "$actual" ] || { diff <(echo "$expected") <(echo "$actual") || true; fail "the tree holds other files"; }

"$root$prefix/bin/vyr" -version | grep -q '^VYR ' || fail "the installed vyr does not run"
cmp "$src/README.md" "$root$prefix/share/doc/vyr/README.md" || fail "README.md differs"
if [ -d "$src/packaging/haproxy" ]; then
  diff -r "$src/packaging/haproxy" "$root$prefix/share/vyr/haproxy" || fail "the base configuration differs"
  modes() { (cd "$1" && find . -type f -printf '%P %m\n' | sort); }
  [ "$(modes "$src/packaging/haproxy")" = "$(modes "$root$prefix/share/vyr/haproxy")" ] ||
    fail "the base configuration's file modes differ"
fi

# The user and group the unit names, made by systemd-sysusers from the installed file alone.
if command -v systemd-sysusers >/dev/null 2>&1; then
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/etc" "$scratch$prefix/lib"
  cp -r "$root$prefix/lib/sysusers.d" "$scratch$prefix/lib/"
  systemd-sysusers --root="$scratch" >/dev/null 2>&1 || fail "systemd-sysusers refuses vyr.conf"
  unit="$root$prefix/lib/systemd/system/vyr.service"
  user="$(sed -n 's/^User=//p' "$unit")"
  group="$(sed -n 's/^Group=//p' "$unit")"
  grep -q "^$user:x:[0-9]*:[0-9]*:[^:]*:/var/lib/vyr:/usr/sbin/nologin$" "$scratch/etc/passwd" ||
    fail "no system user $user with home /var/lib/vyr: $(cat "$scratch/etc/passwd")"
  grep -q "^$group:x:" "$scratch/etc/group" || fail "no group $group"
fi
echo "install tree checked"
