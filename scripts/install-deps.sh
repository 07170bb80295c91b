#!/usr/bin/env bash
# Installs every Debian package VYR needs to build, test and run. Safe to run again:
# packages already present are skipped and apt is not touched at all when nothing is missing.
set -euo pipefail

build=(
  cmake ninja-build g++ make pkg-config git
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libssl-dev libargon2-dev libcurl4-openssl-dev libre2-dev
  libarchive-dev liboath-dev libqrencode-dev libpng-dev libssh-dev libutf8proc-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev
  clang-format
)
# The HTTP server (Boost.Beast and Boost.Asio): headers only; recommends would pull in the
# compiled Boost libraries, which nothing here links.
lean=(libboost-dev)
peers=(
  haproxy ca-certificates openssl
  python3 python3-cryptography python3-jwt python3-argon2 python3-aiosmtpd
  oathtool zbar-tools pebble openssh-server wrk curl
  systemd
  chromium
)
# The console's bundle and its browser tests run on node; a node that is already there (also
# one from outside Debian) is used as it is, since Debian's npm conflicts with other nodes.
if ! command -v node >/dev/null 2>&1; then
  build+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  build+=(npm)
fi

# promtool (the metrics format check) comes from Debian's prometheus package, unpacked
# without installing it, so the Prometheus service is never set up or started.
promtool_dir=/opt/vyr-tools/prometheus
install_promtool() {
  [ -x "$promtool_dir/usr/bin/promtool" ] && [ -x /usr/local/bin/promtool ] && return 0
  local tmp
  tmp="$(mktemp -d)"
  chmod 0755 "$tmp"  # apt's download user writes there
  (cd "$tmp" && { apt-get download -qq prometheus || { $sudo apt-get update -qq && apt-get download -qq prometheus; }; })
  $sudo mkdir -p "$promtool_dir"
  dpkg -x "$tmp"/prometheus_*.deb "$tmp/x"
  $sudo install -D -m 0755 "$tmp/x/usr/bin/promtool" "$promtool_dir/usr/bin/promtool"
  $sudo ln -sf "$promtool_dir/usr/bin/promtool" /usr/local/bin/promtool
  rm -rf "$tmp"
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for p in "${build[@]}" "${lean[@]}" "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  install_promtool
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
lean_missing=()
other_missing=()
for p in "${missing[@]}"; do
  if printf '%s\n' "${lean[@]}" | grep -qx "$p"; then lean_missing+=("$p"); else other_missing+=("$p"); fi
done
if [ ${#lean_missing[@]} -gt 0 ]; then
  $sudo apt-get install -y -qq --no-install-recommends "${lean_missing[@]}"
fi
if [ ${#other_missing[@]} -gt 0 ]; then
  # haproxy and sshd must not stay running as system services: tests start their own.
  $sudo apt-get install -y -qq --no-install-recommends "${other_missing[@]}"
fi
install_promtool
