#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh [preset...]     presets: release (default), debug, asan, tsan
# With CI=true and no preset named, runs the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the
# ThreadSanitizer build (its tests read scripts/tsan.supp).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  if [ "${CI:-}" = "true" ]; then presets=(release asan tsan); else presets=(release); fi
fi

jobs=$(nproc)
status=0
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests ==="
  if ! ctest --preset "$preset" -j "$jobs" --no-tests=error; then
    status=1
  fi
done
exit $status
