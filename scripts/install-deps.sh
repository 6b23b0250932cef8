#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run, and
# fetches the simulators' web library in the form the build compiles
# (scripts/fetch-httplib.sh). Does nothing when all of them are already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libcrypto++-dev libxml2-dev liblzma-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libasio-dev libicu-dev libbrotli-dev
  libfreetype-dev libharfbuzz-dev fonts-dejavu-core
  libgtest-dev libgmock-dev libbenchmark-dev
  libthrift-dev thrift-compiler libboost-dev
  openssl ca-certificates curl time
  chromium nodejs python3
  libavahi-client-dev avahi-daemon avahi-utils dbus iproute2 procps
  libsystemd-dev python3-dbusmock
  dpkg-dev xz-utils debian-archive-keyring
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser test's npm client: some builds of nodejs carry it, Debian's comes
# as a package of its own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web library's header-only form, from Debian's source package (apt-get
# and dpkg-source, above); skipped when already in the cache.
"$(dirname "$0")/fetch-httplib.sh"
