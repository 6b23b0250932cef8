#!/usr/bin/env bash
# Runs each test executable of a build folder once, whole, in one process
# (CTest gives every test a process of its own, which would hide a test that
# passes only because no earlier test ran beside it). The executables run side
# by side; each one's output goes to BUILD/whole-binaries/NAME.log, and the
# tail of a failing one is printed.
#   scripts/whole-binaries.sh BUILD_DIR [JOBS]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/whole-binaries.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
logs="$build/whole-binaries"
mkdir -p "$logs"
mapfile -t exes < <(find "$build" -type f -name '*_tests' -perm -u+x | sort)
if [ ${#exes[@]} -eq 0 ]; then
  echo "no test executables under $build" >&2
  exit 1
fi
# The tests run from the source folder and off the machine's own system
# services, as CTest runs them.
export OMBRIK_NO_SYSTEM_SERVICES=1
printf '%s\n' "${exes[@]}" | xargs -P "$jobs" -I{} bash -c '
  exe=$1; log="$2/$(basename "$exe").log"
  timeout 1800 "$exe" --gtest_brief=1 >"$log" 2>&1
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "whole $(basename "$exe"): passed"
  else
    # 124 is the time-out; above 128 a signal ended it (139: a segmentation fault).
    echo "whole $(basename "$exe"): FAILED with exit status $rc (log: $log)"
    tail -n 60 "$log"
    exit 1
  fi' _ {} "$logs"
