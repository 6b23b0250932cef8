#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets that read peers' replies from real
# replies of the cloud simulator: runs the simulator (keeping its replies) and
# the widget host against it through a normal start, a relogin after a 401 of
# the cloud (a fault switched on through the control port) and a refused
# relogin, then writes each reply as its target reads it into
# fuzz/corpus/<target>/sim-*; asks the same simulator with curl for the replies
# a start doesn't bring (sign_in_reply, download_reply), and has the crash
# writers write the crash_record seeds. Needs the release build of cloud-sim
# and ombrik-host, and the fuzz build (FUZZ_BUILD, default build/fuzz) for the
# crash files.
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

# Replies the host doesn't ask for in a start, asked of the same simulator with
# curl: the service-token step's first reply, the social login's two replies,
# the recharge balance, the encrypted channel's token, and a file served whole,
# in a range, past its end and for an older version.
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/cloud-sim/endpoint.json")
ca=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["caFile"])' "$work/cloud-sim/endpoint.json")
get() {  # HOST PATH [curl options...]: the raw reply, head and body as sent
  local host=$1 path=$2
  shift 2
  curl -s -i --raw --cacert "$ca" --resolve "$host:$port:127.0.0.1" "$@" "https://$host:$port$path"
}
seed() {  # TARGET NAME FIRST-BYTE(octal): the reply on stdin, after that byte
  { printf "\\$3"; cat; } >"fuzz/corpus/$1/sim-$2"
}
body() { python3 -c 'import sys; d=sys.stdin.buffer.read(); sys.stdout.buffer.write(d[d.find(b"\r\n\r\n")+4:])'; }
passToken=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accounts"][0]["passToken"])' \
  tools/cloud-sim/scenarios/demo/scenario.json)
get account.test "/pass/serviceLogin?sid=recharge-web&_json=true" -b "userId=$account; passToken=$passToken" | body |
  seed sign_in_reply service-login 0
get account.test "/pass/serviceLogin?sid=recharge-web&_json=true" -b "userId=$account; passToken=V1:gone" | body |
  seed sign_in_reply service-login-refused 0
get api.iot.test "/app/thirdlogin/weixintoken?code=unbound-demo" >"$work/social-token"
body <"$work/social-token" | seed sign_in_reply social-token 2
get api.iot.test "/app/thirdlogin/weixintoken?code=wrong" | body | seed sign_in_reply social-token-refused 2
social=$(body <"$work/social-token" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["access_token"])')
get account.test "/pass/sns/login/load/entoken?access_token=$social" | body | seed sign_in_reply social-session-link 3
get account.test "/pass/sns/login/load/entoken?access_token=unknown" | body | seed sign_in_reply social-session-unknown 3
get web.iot.test "/recharge/balance?cityName=Beijing" | body | seed sign_in_reply recharge-balance 4
get ca.account.test "/ca/getTokenCA?_ver=0006" | body | seed sign_in_reply channel-token 7
printf 'firmware image v2 -- 0123456789abcdef0123456789abcdef' |
  curl -s -X PUT --data-binary @- "http://127.0.0.1:$control/__control/files/firmware.bin" >/dev/null
etag=$(get web.iot.test /files/firmware.bin | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
# The download target's first byte: bit 0 a part on disk, bit 1 its validator;
# the second byte the part's length less one.
get web.iot.test /files/firmware.bin | seed download_reply whole '000\007'
get web.iot.test /files/firmware.bin -H 'Range: bytes=16-' -H "If-Range: $etag" | seed download_reply range '003\017'
get web.iot.test /files/firmware.bin -H 'Range: bytes=999-' | seed download_reply past-the-end '001\007'
get web.iot.test /files/firmware.bin -H 'Range: bytes=16-' -H 'If-Range: "0-old"' |
  seed download_reply older-version '003\017'
get web.iot.test /files/missing.bin | seed download_reply no-such-file '000\007'

# A provisioning run polls for new devices in the device list's reply shape.
{ printf '\002'; cat fuzz/corpus/cloud_reply/sim-cloud-app_home_device_list-200-0; } \
  >fuzz/corpus/provisioning_reply/sim-cloud-app_home_device_list-200-0

# The crash files, as the crash writers leave them (the target writes them and ends).
crash=${FUZZ_BUILD:-build/fuzz}/fuzz/fuzz_crash_record
if [ -x "$crash" ]; then OMBRIK_FUZZ_WRITE_SEEDS=fuzz/corpus/crash_record "$crash"; fi
