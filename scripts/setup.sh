#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the pinned Node packages of
# tools/ that the web3.js checks run on. Safe to run twice.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libsodium-dev libcurl4-openssl-dev librabbitmq-dev nlohmann-json3-dev libzstd-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  zlib1g-dev libbrotli-dev
  clang-16 libclang-rt-16-dev
  rabbitmq-server ca-certificates
  # promtool, which checks a scrape of the metrics listener, and the Prometheus server the sandbox runs
  prometheus
  # systemd-analyze, which checks the unit in deploy/
  systemd
)
# Debian's Node unless one is installed already (a newer one from elsewhere is fine).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # The broker and Prometheus packages would otherwise start system-wide daemons; tests and the
  # sandbox run their own.
  if [ -d /usr/sbin ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tools' packages exactly as the lockfile pins them, installed again only when it changes.
# Their install scripts only build optional native speed-ups, so they are not run.
stamp=tools/node_modules/.installed-from-lock
lock_sum=$(sha256sum tools/package-lock.json | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  (cd tools && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$stamp"
fi
