#!/usr/bin/env bash
# Runs the widget on this machine: installs what is missing, builds, starts the
# cloud simulator with the demo scenario, writes the demo account's hand-off and
# the widget bundle's settings into a root folder of its own, starts the widget
# host and prints the page's address. Ctrl-C stops both.
#
#   scripts/run.sh [--port N] [--width W] [--root DIR] [--fresh]
#
# --port   the page's port (default: a free one)
# --width  the screen width in points (375)
# --root   the root folder (default build/demo-root)
# --fresh  start from an empty root folder (forgets the acknowledged notice)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

port=0
width=375
root="$source_dir/build/demo-root"
fresh=false
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --width) width=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --fresh) fresh=true; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ombrik-host cloud-sim

build="$source_dir/build/release"
# What the run makes holds the account's hand-off and the device identifier
# (in the logs): folders 0700 and files 0600, also when they exist from before.
umask 077
if $fresh; then rm -rf "$root"; fi
mkdir -p "$root"
chmod 700 "$root"
root=$(cd "$root" && pwd)
bundle="$root/bundles/ombrik.widget"
mkdir -p "$bundle"
# The widget's own resources first; the simulator's hand-off merges its
# settings into the bundle's Info.json afterwards.
if [ -d widget/Resources ]; then cp -R widget/Resources/. "$bundle/"; fi

logs="$root/logs"
mkdir -p "$logs"
chmod 700 "$logs"
for log in "$logs/cloud-sim.log" "$logs/host.log"; do
  : >"$log"
  chmod 600 "$log"
done
sim_pid=""
host_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'echo; echo "stopping"; exit 0' INT TERM

# Waits until a line matching $2 shows in the log $1 while process $3 lives.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 1 300); do
    if grep -q "$pattern" "$file" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run.sh: the process stopped; its log:" >&2
      cat "$file" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run.sh: timed out waiting for '$pattern' in $file" >&2
  exit 1
}

"$build/tools/cloud-sim/cloud-sim" serve --scenario tools/cloud-sim/scenarios/demo/scenario.json \
  --root "$root" --port 0 --handoff >"$logs/cloud-sim.log" 2>&1 &
sim_pid=$!
wait_for_line "$logs/cloud-sim.log" "widget settings written" "$sim_pid"
# The simulator's hand-off sets modes of its own: nothing in the root is for others.
chmod -R go= "$root"

"$build/host/ombrik-host" --root "$root" --port "$port" --width "$width" >"$logs/host.log" 2>&1 &
host_pid=$!
wait_for_line "$logs/host.log" "the widget is at" "$host_pid"

sed -n 's/^cloud-sim: //p' "$logs/cloud-sim.log" | head -2
url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$logs/host.log" | head -1)
echo
echo "The widget is at $url   (Ctrl-C stops it)"
echo "Logs: $logs"
wait "$host_pid"
