#!/usr/bin/env bash
# Prepares a Debian node as a VYR proxy node: HAProxy with VYR's base configuration, the six
# runtime maps, the certificate storage with its fallback certificate, the general-file
# storage and the Data Plane API's configuration. Safe to run again: what is in place and
# current stays as it is, VYR's entries, backends and binds are kept, and every step says
# what it did.
#
#   setup-haproxy.sh [--root DIR] [--no-services]
#
# --root DIR     install below DIR instead of / (for inspection; implies --no-services)
# --no-services  neither install packages nor touch systemd services
set -euo pipefail

src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root=""
services=1
while [ $# -gt 0 ]; do
  case "$1" in
    --root)
      [ $# -ge 2 ] || { echo "--root needs a directory" >&2; exit 2; }
      root="${2%/}"
      services=0
      shift 2
      ;;
    --no-services) services=0; shift ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

etc="$root/etc/haproxy"
changed=0

say() { echo "setup-haproxy: $*"; }
fail() { echo "setup-haproxy: $*" >&2; exit 1; }

if [ -z "$root" ] && [ "$(id -u)" -ne 0 ]; then
  fail "run as root (or with --root DIR)"
fi
for f in haproxy.cfg dataplaneapi.yml dataplaneapi.service vyr_err_unauthorized.http; do
  [ -f "$src/$f" ] || fail "$src/$f is missing: run the script from its packaging directory"
done

# Packages: HAProxy itself and what the fallback certificate and the CA bundle need.
if [ "$services" -eq 1 ]; then
  missing=()
  for p in haproxy openssl ca-certificates; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    say "installed packages: ${missing[*]}"
    changed=1
  else
    say "packages haproxy, openssl, ca-certificates: already installed"
  fi
fi
command -v openssl >/dev/null 2>&1 || fail "openssl is needed for the fallback certificate"

owner=""
if [ "$services" -eq 1 ] && getent group haproxy >/dev/null 2>&1; then owner="haproxy"; fi

makedir() {  # path mode
  if [ -d "$1" ]; then
    say "folder $1: present"
  else
    install -d -m "$2" "$1"
    say "folder $1: created"
    changed=1
  fi
  if [ -n "$owner" ]; then chgrp "$owner" "$1"; fi
}

makedir "$etc" 755
makedir "$etc/maps" 775
makedir "$etc/certs" 750
makedir "$etc/general" 775
makedir "$etc/spoe" 755
makedir "$root/var/lib/dataplaneapi/transactions" 700

# The maps hold VYR's entries: created empty when missing, never emptied.
for m in vyr_hosts.map vyr_ipgroups.map vyr_ratelimits.map vyr_auth.map vyr_acme.map vyr_errors.map; do
  if [ -f "$etc/maps/$m" ]; then
    say "map $etc/maps/$m: present, entries kept"
  else
    install -m 664 "$src/maps/$m" "$etc/maps/$m"
    say "map $etc/maps/$m: created empty"
    changed=1
  fi
done

# A bind on the certificate storage needs at least one certificate, and HAProxy loads the
# storage in name order: this self-signed one sorts before every VYR certificate and answers
# for names no stored certificate covers. Made on this node, never shipped.
fallback="$etc/certs/00-fallback.pem"
if [ -s "$fallback" ] && openssl x509 -noout -in "$fallback" 2>/dev/null; then
  say "fallback certificate $fallback: present"
else
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=vyr-fallback" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
  umask 077
  cat "$tmp/cert.pem" "$tmp/key.pem" > "$fallback.new"
  umask 022
  mv "$fallback.new" "$fallback"
  chmod 640 "$fallback"
  say "fallback certificate $fallback: created (self-signed, CN=vyr-fallback)"
  changed=1
fi
if [ -n "$owner" ]; then chgrp "$owner" "$fallback"; fi

# The base configuration's 401 page; VYR replaces it with the standard error profile's page.
page="$etc/general/vyr_err_unauthorized.http"
if [ -f "$page" ]; then
  say "401 page $page: present"
else
  install -m 664 "$src/vyr_err_unauthorized.http" "$page"
  say "401 page $page: created (VYR replaces it with the standard profile's page)"
  changed=1
fi

# The base configuration. VYR's sections in the running file (its binds in "vyr_in" and its
# backends) and the Data Plane API's version line are carried over into the new text.
cfg="$etc/haproxy.cfg"
merged="$(mktemp)"
if [ -f "$cfg" ]; then
  awk -v basefile="$src/haproxy.cfg" '
    BEGIN { section = "" }
    NR == 1 && /^# _version=/ { version = $0 }
    /^[^ \t#]/ { section = $1 " " $2 }
    section == "frontend vyr_in" && $1 == "bind" && / name vyr_bind_/ { binds = binds $0 "\n" }
    /^backend vyr_/ { keep = 1 }
    /^[^ \t#]/ && !/^backend vyr_/ { keep = 0 }
    keep { backends = backends $0 "\n" }
    END {
      if (version != "") print version
      while ((getline line < basefile) > 0) {
        print line
        if (line ~ /^    # The Data Plane API adds VYR.s binds/) printf "%s", binds
      }
      if (backends != "") printf "\n%s", backends
    }
  ' "$cfg" > "$merged"
else
  cp "$src/haproxy.cfg" "$merged"
fi
if [ -f "$cfg" ] && cmp -s "$cfg" "$merged"; then
  say "base configuration $cfg: current"
  rm -f "$merged"
else
  if [ "$services" -eq 1 ]; then
    if ! out="$(haproxy -c -f "$merged" 2>&1)"; then
      echo "$out" >&2
      rm -f "$merged"
      fail "the new base configuration does not pass haproxy -c; $cfg is unchanged"
    fi
  fi
  if [ -f "$cfg" ]; then
    backup="$cfg.before-vyr-setup.$(date +%Y%m%d%H%M%S)"
    cp -p "$cfg" "$backup"
    install -m 644 "$merged" "$cfg"
    say "base configuration $cfg: updated, VYR's binds and backends kept (previous file: $backup)"
  else
    install -m 644 "$merged" "$cfg"
    say "base configuration $cfg: installed"
  fi
  rm -f "$merged"
  changed=1
fi

# The Data Plane API's configuration, with a password made on this node.
api="$etc/dataplaneapi.yml"
secret="$etc/dataplaneapi.password"
if [ -f "$api" ]; then
  say "Data Plane API configuration $api: present, kept (password unchanged)"
else
  password="$(openssl rand -base64 24 | tr -d '/+=\n')"
  hash="$(openssl passwd -5 -stdin <<< "$password")"
  umask 077
  printf '%s\n' "$password" > "$secret"
  sed "s|@PASSWORD_HASH@|$hash|" "$src/dataplaneapi.yml" > "$api"
  umask 022
  chmod 600 "$api" "$secret"
  say "Data Plane API configuration $api: installed for the user \"vyr\"; its password is in $secret (root only)"
  changed=1
fi

if [ "$services" -eq 0 ]; then
  say "services left alone"
  exit 0
fi

unit=/etc/systemd/system/dataplaneapi.service
if [ -f "$unit" ] && cmp -s "$unit" "$src/dataplaneapi.service"; then
  say "unit $unit: current"
else
  install -m 644 "$src/dataplaneapi.service" "$unit"
  systemctl daemon-reload
  say "unit $unit: installed"
  changed=1
fi

systemctl enable --quiet haproxy
if [ "$changed" -eq 1 ] || ! systemctl is-active --quiet haproxy; then
  systemctl reload-or-restart haproxy
  say "haproxy: reloaded"
else
  say "haproxy: running, nothing to reload"
fi
if [ -x /usr/local/bin/dataplaneapi ]; then
  systemctl enable --quiet dataplaneapi
  if [ "$changed" -eq 1 ] || ! systemctl is-active --quiet dataplaneapi; then
    systemctl restart dataplaneapi
    say "dataplaneapi: restarted"
  else
    say "dataplaneapi: running"
  fi
else
  say "dataplaneapi: /usr/local/bin/dataplaneapi is missing; install the HAProxy Data Plane API v3 there and run this script again"
fi
