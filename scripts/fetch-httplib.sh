#!/usr/bin/env bash
# Fetches the web library that serves the simulators and the test servers
# (cpp-httplib) in its header-only form, from the Debian source package of the
# version Debian ships, with Debian's patches applied, into a cache folder
# outside the build folders. The build compiles it with the project's own
# flags (see cmake/Httplib.cmake), so the sanitizers see inside it.
#   scripts/fetch-httplib.sh              fetch, unless already there
#   scripts/fetch-httplib.sh --print-dir  print the folder and exit
# The folder is $OMBRIK_CACHE_DIR/cpp-httplib-VERSION, where OMBRIK_CACHE_DIR
# defaults to ${XDG_CACHE_HOME:-~/.cache}/ombrik; it holds httplib.h, the
# package's split.py (which writes the header's declarations and its
# implementation as two files) and the licence. The package is fetched with
# apt-get from its own list of sources in a temporary folder, checked against
# Debian's signed index; the system's apt sources are left as they are.
set -euo pipefail

VERSION=0.11.4+ds-1+deb12u1
SUITE=bookworm

cache=${OMBRIK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ombrik}
dest="$cache/cpp-httplib-$VERSION"

if [ "${1:-}" = "--print-dir" ]; then
  echo "$dest"
  exit 0
fi
if [ -f "$dest/httplib.h" ] && [ -f "$dest/split.py" ]; then
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.fetch-httplib.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's downloads run as its own unprivileged user when started as root.
chmod 755 "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian %s main\n' \
  "$SUITE" > "$work/apt/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=/nonexistent"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
)

echo "Fetching cpp-httplib $VERSION (Debian source package) into $dest" >&2
log="$work/apt.log"
if ! (cd "$work" && apt-get "${apt_options[@]}" update \
      && apt-get "${apt_options[@]}" source --download-only "cpp-httplib=$VERSION") >"$log" 2>&1; then
  cat "$log" >&2
  echo "fetch-httplib: could not fetch cpp-httplib $VERSION from Debian $SUITE" >&2
  exit 1
fi
if ! dpkg-source -x "$work/cpp-httplib_$VERSION.dsc" "$work/src" >"$log" 2>&1; then
  cat "$log" >&2
  echo "fetch-httplib: could not unpack the source package" >&2
  exit 1
fi

mkdir -p "$work/out"
cp "$work/src/httplib.h" "$work/src/split.py" "$work/src/LICENSE" "$work/out/"
cp "$work/src/debian/copyright" "$work/out/debian-copyright"
# Another checkout fetching at the same time may have got there first: both
# copies are the same, and the one already in place stays.
mv -T "$work/out" "$dest" 2>/dev/null || [ -f "$dest/httplib.h" ]
