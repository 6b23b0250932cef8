#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Does nothing when all of them are already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libcrypto++-dev libxml2-dev liblzma-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libasio-dev libicu-dev libcpp-httplib-dev
  libfreetype-dev libharfbuzz-dev fonts-dejavu-core
  libgtest-dev libgmock-dev libbenchmark-dev
  libthrift-dev thrift-compiler libboost-dev
  openssl ca-certificates curl time
  chromium nodejs python3
  libavahi-client-dev avahi-daemon avahi-utils dbus iproute2 procps
  libsystemd-dev python3-dbusmock
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser test's npm client: some builds of nodejs carry it, Debian's comes
# as a package of its own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
