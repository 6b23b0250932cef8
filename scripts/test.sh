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
# The builds share the compiler cache: room for all of them, so a second run
# finds its objects instead of evicting one build's with the next.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-16G}"
status=0
# What failed is gathered here and printed again at the very end, since a CI
# log is often read from its tail only.
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests ==="
  if ! ctest --preset "$preset" -j "$jobs" --no-tests=error 2>&1 | tee "$summary.ctest"; then
    status=1
    { echo "=== $preset: tests FAILED ==="
      sed -n '/tests FAILED:/,$p' "$summary.ctest" | grep -E '^[[:space:]]+[0-9]+ - ' | head -n 50 || true
    } >>"$summary"
  fi
  rm -f "$summary.ctest"
  # CTest runs each test in a process of its own; in the normal build each
  # test executable also runs once whole, so a test that leans on running
  # alone shows (the sanitizer builds skip it: it would double their time).
  if [ "$preset" = release ] || [ "$preset" = debug ]; then
    echo "=== $preset: each test executable whole, in one process ==="
    if ! scripts/whole-binaries.sh "build/$preset" "$jobs" 2>&1 | tee "$summary.whole"; then
      status=1
      { echo "=== $preset: whole executables FAILED ==="
        grep -v ': passed$' "$summary.whole" | tail -n 120 || true
      } >>"$summary"
    fi
    rm -f "$summary.whole"
  fi
  # CI builds from a fresh clone: each build folder goes once its tests have
  # run, so the builds never hold the disk at once.
  if [ "${CI:-}" = "true" ]; then rm -rf "build/$preset"; fi
done
cat "$summary"
exit $status
