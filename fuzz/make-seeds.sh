#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets that read peers' replies from real
# replies of the cloud simulator: runs the simulator (keeping its replies) and
# the widget host against it through a normal start, a relogin after a 401 of
# the cloud (a fault switched on through the control port) and a refused
# relogin, then writes each reply as its target reads it into
# fuzz/corpus/<target>/sim-*. Needs the release build of cloud-sim and
# ombrik-host.
#   fuzz/make-seeds.sh [BUILD_DIR]      (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
sim=$build/tools/cloud-sim/cloud-sim
host=$build/host/ombrik-host
umask 077
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -z "${KEEP_WORK:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

cp -R widget/Resources/. "$work/bundle/" 2>/dev/null || mkdir -p "$work/bundle"
"$sim" serve --scenario tools/cloud-sim/scenarios/demo/scenario.json --root "$work" --port 0 \
  --control-port 0 --handoff --record-replies >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q "widget settings written" "$work/sim.log" 2>/dev/null && break
  sleep 0.1
done
control=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["controlPort"])' "$work/cloud-sim/endpoint.json")
account=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accounts"][0]["userId"])' \
  tools/cloud-sim/scenarios/demo/scenario.json)

"$host" --root "$work" --snapshot --timeout 10 >>"$work/host.log" 2>&1 || true
fault='{"service":"cloud","path":"/app/home/device_list","status":401,"count":1,"body":"{\"code\":401,\"message\":\"auth err\"}"}'
curl -s -X POST -H 'Content-Type: application/json' -d "$fault" "http://127.0.0.1:$control/__control/faults" >/dev/null
"$host" --root "$work" --snapshot --timeout 10 >>"$work/host.log" 2>&1 || true
curl -s -X POST -H 'Content-Type: application/json' -d "$fault" "http://127.0.0.1:$control/__control/faults" >/dev/null
curl -s -X POST "http://127.0.0.1:$control/__control/accounts/$account/revoke-pass-token" >/dev/null
"$host" --root "$work" --snapshot --timeout 10 >>"$work/host.log" 2>&1 || true
curl -s "http://127.0.0.1:$control/__control/requests" >"$work/requests.json"

python3 - "$work/requests.json" <<'PY'
import json, os, sys
entries = json.load(open(sys.argv[1]))
def write(target, name, data):
    folder = os.path.join("fuzz/corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
def head(reply, status_line=False):
    lines = ["HTTP/1.1 %d OK\r\n" % reply["status"]] if status_line else []
    if not any(n.lower() == "content-type" for n, _ in reply["headers"]):
        lines.append("Content-Type: %s\r\n" % reply["contentType"])
    lines += ["%s: %s\r\n" % (n, v) for n, v in reply["headers"]]
    return ("".join(lines) + "\r\n").encode()
count = {}
for e in entries:
    reply = e.get("reply")
    if not reply:
        continue
    service = e["service"]
    label = "%s-%s-%d" % (service, e["path"].strip("/").replace("/", "_") or "root", reply["status"])
    n = count.get(label, 0)
    count[label] = n + 1
    if n >= 2:
        continue
    name = "sim-%s-%d" % (label, n)
    body = reply["body"].encode()
    write("http_reply", name, head(reply, True) + body)
    if service == "cloud":
        write("cloud_reply", name, ("%s\n%d\n" % (reply.get("key", ""), reply["status"])).encode() + body)
    elif service in ("account", "token"):
        write("login_reply", name, head(reply) + body)
    elif service == "stats":
        write("analytics_reply", name, body)
print("seeds written for", len(count), "kinds of reply")
PY
plist=$(find "$work/groups" -name '*.plist' | head -1)
if [ -n "$plist" ]; then cp "$plist" fuzz/corpus/handoff/sim-group-defaults.plist; fi
