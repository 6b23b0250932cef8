#!/usr/bin/env python3
"""Measures the widget host against the cloud simulator's demo scenario.

Over several runs in one go:
  - the host's time from start to the first snapshot with the demo rows
    (`ombrik-host --snapshot` reports when, counted from its main function,
    its view tree last changed; the whole run, which also waits for the tree
    to stay still, is shown beside it);
  - beside it, the same two HTTPS requests (device list and user config) made
    by plain curl to the same simulator, both at once as the widget sends them,
    and the ratio of the two;
  - the host's peak resident memory (from /usr/bin/time -v), and the part of
    it that is the process's own (its private pages; the rest are clean pages
    of shared libraries that every process using them maps), against the
    16 MB that the phone gives its Today widgets, which counts an extension's
    own memory.

    bench/host_startup.py [--build build/release] [--runs 7]

Everything runs on 127.0.0.1 in a temporary root folder.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCENARIO = os.path.join(SOURCE, "tools", "cloud-sim", "scenarios", "demo", "scenario.json")
WIDGET_LIMIT_KB = 16 * 1024


def read_scenario():
    with open(SCENARIO, encoding="utf-8") as f:
        return json.loads(re.sub(r"^\s*//.*$", "", f.read(), flags=re.M))


# --- the cloud's request coding, written here from the protocol, for curl ---

def rc4_drop(key, chunks):
    """RC4 keyed with `key`, 1024 key-stream bytes dropped, one stream over the chunks."""
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0

    def stream():
        nonlocal i, j
        while True:
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            yield s[(s[i] + s[j]) & 0xFF]

    ks = stream()
    for _ in range(1024):
        next(ks)
    return [bytes(b ^ next(ks) for b in chunk) for chunk in chunks]


def signature(method, api, params, security):
    parts = [method.upper(), api] + [f"{k}={params[k]}" for k in sorted(params)] + [security]
    return base64.b64encode(hashlib.sha1("&".join(parts).encode()).digest()).decode()


def signed_form(api, data, ssecurity_b64):
    minutes = int(time.time()) // 60
    nonce = os.urandom(8) + minutes.to_bytes(4, "big", signed=True)
    security_raw = hashlib.sha256(base64.b64decode(ssecurity_b64) + nonce).digest()
    security = base64.b64encode(security_raw).decode()
    inner = signature("POST", api, {"data": data}, security)
    enc_data, enc_hash = rc4_drop(security_raw, [data.encode(), inner.encode()])
    fields = {"data": base64.b64encode(enc_data).decode(), "rc4_hash__": base64.b64encode(enc_hash).decode()}
    fields["signature"] = signature("POST", api, fields, security)
    fields["_nonce"] = base64.b64encode(nonce).decode()
    return urllib.parse.urlencode(fields)


# --- processes ---

def start_simulator(build, root):
    log = open(os.path.join(root, "cloud-sim.log"), "w+")
    sim = subprocess.Popen([os.path.join(build, "tools", "cloud-sim", "cloud-sim"), "serve",
                            "--scenario", SCENARIO, "--root", root, "--port", "0", "--handoff"],
                           stdout=log, stderr=subprocess.STDOUT)
    for _ in range(300):
        log.seek(0)
        text = log.read()
        if "widget settings written" in text:
            port = int(re.search(r"serving https://127\.0\.0\.1:(\d+)", text).group(1))
            control = re.search(r"control (http://127\.0\.0\.1:\d+)/", text).group(1)
            return sim, port, control
        if sim.poll() is not None:
            sys.exit("cloud-sim stopped:\n" + text)
        time.sleep(0.05)
    sim.kill()
    sys.exit("cloud-sim did not start")


def control_get(control, path):
    with urllib.request.urlopen(control + path, timeout=10) as reply:
        return json.loads(reply.read())


def run_host(build, root, extra):
    """One snapshot run under /usr/bin/time -v: (stdout, time to rows in ms, peak RSS in kB, own MB, wall ms)."""
    host = os.path.join(build, "host", "ombrik-host")
    started = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-v", host, "--root", root, "--snapshot", "--timeout", "15"] + extra,
                          capture_output=True, text=True, timeout=60)
    wall = (time.monotonic() - started) * 1000
    if done.returncode != 0:
        sys.exit(f"ombrik-host failed ({done.returncode}):\n{done.stderr}")
    settled = re.search(r"(settled|timed out) after (\d+) ms; the view tree last changed at ([\d.]+) ms", done.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    own = re.search(r"of which the process's own ([\d.]+) MB", done.stderr)
    if not settled or not rss or not own:
        sys.exit("unexpected output of ombrik-host:\n" + done.stderr)
    if settled.group(1) != "settled":
        sys.exit("ombrik-host timed out:\n" + done.stdout + done.stderr)
    return done.stdout, float(settled.group(3)), int(rss.group(1)), float(own.group(1)), wall


def run_curl(port, ca, account, country, requests):
    host = f"{country}.api.iot.test" if country and country != "cn" else "api.iot.test"
    # Both at once, as the widget sends them.
    argv = ["curl", "--parallel", "--parallel-immediate", "-s", "-o", "/dev/null", "-w", "%{http_code}\n",
            "--cacert", ca,
            "--resolve", f"{host}:{port}:127.0.0.1"]
    cookies = f"userId={account['userId']}; serviceToken={account['serviceToken']}"
    first = True
    for path, data in requests:
        if not first:
            argv.append("--next")
            argv += ["-s", "-o", "/dev/null", "-w", "%{http_code}\n", "--cacert", ca,
                     "--resolve", f"{host}:{port}:127.0.0.1"]
        first = False
        form = signed_form(path[len("/app"):], data, account["ssecurity"])
        argv += ["-b", cookies, "--data-binary", form, f"https://{host}:{port}{path}"]
    started = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    elapsed = (time.monotonic() - started) * 1000
    codes = done.stdout.split()
    if done.returncode != 0 or codes != ["200"] * len(requests):
        sys.exit(f"curl failed ({done.returncode}, {codes}): {done.stderr}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--width", type=float, default=375)
    args = parser.parse_args()

    scenario = read_scenario()
    account = scenario["accounts"][0]
    names = [d["name"] for d in scenario["devices"]
             if d.get("owner") == account["userId"] or account["userId"] in d.get("sharedWith", [])]

    root = tempfile.mkdtemp(prefix="ombrik-bench-")
    sim = None
    try:
        bundle = os.path.join(root, "bundles", "ombrik.widget")
        shutil.copytree(os.path.join(SOURCE, "widget", "Resources"), bundle)
        sim, port, control = start_simulator(args.build, root)
        ca = os.path.join(root, "cloud-sim", "ca.pem")

        # First run: acknowledge the locked-use notice with a tap on its button
        # (centred, 10 points above the bottom of the 110-point widget).
        out, _, _, _, _ = run_host(args.build, root, ["--tap", f"{args.width / 2},{110 - 10 - 14.5}"])
        missing = [n for n in names if f'"{n}"' not in out]
        if missing:
            sys.exit("the snapshot lacks the demo rows " + ", ".join(missing) + ":\n" + out)

        # The two requests as the widget made them.
        requests = []
        for path in ("/app/home/device_list", "/app/user/get_user_config"):
            recorded = [r for r in control_get(control, "/__control/requests?service=cloud")
                        if r.get("path") == path and r.get("status") == 200 and "params" in r]
            if not recorded:
                sys.exit(f"the widget made no {path} request")
            requests.append((path, json.dumps(recorded[-1]["params"], separators=(",", ":"))))

        host_ms, rss_kb, own_mb, walls, curl_ms = [], [], [], [], []
        for _ in range(args.runs):
            out, ms, kb, own, wall = run_host(args.build, root, [])
            if any(f'"{n}"' not in out for n in names):
                sys.exit("a snapshot lacks the demo rows:\n" + out)
            host_ms.append(ms)
            rss_kb.append(kb)
            own_mb.append(own)
            walls.append(wall)
            curl_ms.append(run_curl(port, ca, account, account.get("country", ""), requests))

        med = statistics.median
        print(f"runs: {args.runs} (after one run that acknowledged the notice)")
        print(f"host, start to the snapshot with the demo rows: median {med(host_ms):.1f} ms "
              f"(min {min(host_ms):.1f}, max {max(host_ms):.1f}); whole --snapshot run {med(walls):.0f} ms")
        print(f"curl, the same two HTTPS requests: median {med(curl_ms):.1f} ms "
              f"(min {min(curl_ms):.1f}, max {max(curl_ms):.1f})")
        print(f"ratio host / curl: {med(host_ms) / med(curl_ms):.2f}")
        print(f"host peak resident memory: median {med(rss_kb) / 1024:.1f} MB, max {max(rss_kb) / 1024:.1f} MB; "
              f"the process's own: median {med(own_mb):.1f} MB, max {max(own_mb):.1f} MB "
              f"(Today widget limit {WIDGET_LIMIT_KB / 1024:.0f} MB)")
        if max(own_mb) * 1024 > WIDGET_LIMIT_KB:
            print("over the widget limit", file=sys.stderr)
            return 1
        return 0
    finally:
        if sim:
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
