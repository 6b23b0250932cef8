#!/usr/bin/env bash
# Builds the libFuzzer targets (clang: the fuzz preset, or fuzz-smoke for
# --smoke) and runs them.
#   scripts/fuzz.sh [seconds] [target...]   fuzz each target for that long
#                                           (20 s by default), one after another
#   scripts/fuzz.sh --smoke [target...]     run each target once over every
#                                           input of its seed corpus, no mutation
# Targets are named as their files in fuzz/ (value_json, http_date, ...).
# Fuzzing grows a working corpus in build/fuzz/corpus/<target>/ and leaves any
# crashing input in build/fuzz/artifacts/<target>/; the seeds in
# fuzz/corpus/<target>/ are only read. A crash input worth keeping belongs in
# fuzz/corpus/<target>/ beside a unit test, so the smoke run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fuzz
seconds=20
if [ "${1:-}" = "--smoke" ]; then
  mode=smoke
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

scripts/install-deps.sh

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("$name")
  done
fi

# Replaying seeds needs no speed, so the smoke run builds unoptimised (about a
# third less compile time) in a folder of its own.
preset=fuzz
if [ "$mode" = smoke ]; then preset=fuzz-smoke; fi
echo "=== $preset: configure and build ==="
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"

build=build/$preset
status=0
for name in "${targets[@]}"; do
  exe=$build/fuzz/fuzz_$name
  seeds=fuzz/corpus/$name
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target named $name" >&2
    status=1
    continue
  fi
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "fuzz: $name has no seed corpus in $seeds" >&2
    status=1
    continue
  fi
  log=$build/logs/$name.log
  mkdir -p "$build/logs" "$build/artifacts/$name"
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=("-dict=fuzz/$name.dict"); fi

  if [ "$mode" = smoke ]; then
    # Given files rather than folders, libFuzzer runs each once and stops.
    inputs=("$seeds"/*)
    if "$exe" -artifact_prefix="$build/artifacts/$name/" "${inputs[@]}" >"$log" 2>&1; then
      echo "fuzz smoke: $name: ${#inputs[@]} seed inputs ran clean"
    else
      echo "fuzz smoke: $name FAILED; its output:" >&2
      tail -n 60 "$log" >&2
      status=1
    fi
  else
    work=$build/corpus/$name
    mkdir -p "$work"
    echo "=== fuzz: $name for ${seconds}s ==="
    if "$exe" -max_total_time="$seconds" -print_final_stats=1 "${dict[@]}" \
         -artifact_prefix="$build/artifacts/$name/" "$work" "$seeds" >"$log" 2>&1; then
      grep -E "^(Done|stat::number_of_executed_units)" "$log" || true
    else
      echo "fuzz: $name FAILED (inputs kept in $build/artifacts/$name/); its output:" >&2
      tail -n 60 "$log" >&2
      status=1
    fi
  fi
done
exit $status
