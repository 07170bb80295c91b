#!/usr/bin/env bash
# Runs packaging/haproxy/setup-haproxy.sh into a scratch root: a first run installs
# everything, a second changes nothing, and a run over a configuration the Data Plane API has
# written keeps VYR's binds, backends, map entries and version line while it brings the base
# text up to date. The installed configuration passes `haproxy -c` (skipped without haproxy).
set -euo pipefail
src="$1/packaging/haproxy"
command -v openssl >/dev/null 2>&1 || { echo "openssl not installed: skipped"; exit 77; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
root="$tmp/root"
etc="$root/etc/haproxy"
fail() { echo "FAIL: $*"; exit 1; }
tree() { (cd "$root" && find . -type f -print0 | sort -z | xargs -0 sha256sum; find . -type d | sort); }

first="$(bash "$src/setup-haproxy.sh" --root "$root")"
for what in "maps/vyr_hosts.map: created" "maps/vyr_errors.map: created" "00-fallback.pem: created" \
  "vyr_err_unauthorized.http: created" "haproxy.cfg: installed" "dataplaneapi.yml: installed"; do
  grep -qF "$what" <<< "$first" || fail "first run does not say \"$what\": $first"
done
cmp -s "$src/haproxy.cfg" "$etc/haproxy.cfg" || fail "the installed configuration is not the shipped one"
openssl x509 -noout -in "$etc/certs/00-fallback.pem" || fail "the fallback holds no certificate"
openssl pkey -noout -in "$etc/certs/00-fallback.pem" || fail "the fallback holds no key"
grep -q '@PASSWORD_HASH@' "$etc/dataplaneapi.yml" && fail "the password marker was not replaced"
password="$(cat "$etc/dataplaneapi.password")"
[ "${#password}" -ge 16 ] || fail "the generated password is short: ${#password}"
grep -qF "$password" "$etc/dataplaneapi.yml" && fail "the configuration holds the password in the clear"
[ "$(stat -c %a "$etc/dataplaneapi.password")" = 600 ] || fail "the password file is readable by others"

before="$(tree)"
second="$(bash "$src/setup-haproxy.sh" --root "$root")"
grep -Eq 'created|installed|updated' <<< "$second" && fail "a second run changed something: $second"
[ "$before" = "$(tree)" ] || fail "a second run changed files"

# What a node looks like after VYR worked on it through the Data Plane API, with a base
# configuration of an older release (its 401 page line missing).
echo "shop.example vyr_pool_web" > "$etc/maps/vyr_hosts.map"
bind='    bind :8443 name vyr_bind_8443 ssl crt /etc/haproxy/certs/ alpn h2,http/1.1'
{
  echo "# _version=7"
  grep -v 'errorfile 401' "$src/haproxy.cfg" | awk -v bind="$bind" '{ print } /adds VYR.s binds/ { print bind }'
  printf '\nbackend vyr_pool_web\n  mode http\n  server web1 10.0.0.1:80 check\n'
} > "$etc/haproxy.cfg"
third="$(bash "$src/setup-haproxy.sh" --root "$root")"
grep -qF "haproxy.cfg: updated, VYR's binds and backends kept" <<< "$third" || fail "no update said: $third"
grep -qx '# _version=7' <(head -1 "$etc/haproxy.cfg") || fail "the version line was lost"
grep -qxF "$bind" "$etc/haproxy.cfg" || fail "VYR's bind was lost"
grep -qx 'backend vyr_pool_web' "$etc/haproxy.cfg" || fail "VYR's backend was lost"
grep -qx '  server web1 10.0.0.1:80 check' "$etc/haproxy.cfg" || fail "the backend's server was lost"
grep -q 'errorfile 401' "$etc/haproxy.cfg" || fail "the base text was not brought up to date"
[ "$(cat "$etc/maps/vyr_hosts.map")" = "shop.example vyr_pool_web" ] || fail "a map lost its entries"
ls "$etc"/haproxy.cfg.before-vyr-setup.* >/dev/null 2>&1 || fail "the previous configuration was not kept"
fourth="$(bash "$src/setup-haproxy.sh" --root "$root")"
grep -Eq 'created|installed|updated' <<< "$fourth" && fail "a run after the update changed something: $fourth"

haproxy="$(command -v haproxy || echo /usr/sbin/haproxy)"
if [ -x "$haproxy" ]; then
  sed "s#/etc/haproxy/#$etc/#g; /^    user haproxy/d; /^    group haproxy/d" "$etc/haproxy.cfg" > "$tmp/check.cfg"
  out="$("$haproxy" -c -f "$tmp/check.cfg" 2>&1)" || fail "haproxy -c refuses the installed configuration: $out"
fi
echo "setup-haproxy.sh verified"
