#!/usr/bin/env python3
"""Measures the widget host against the cloud simulator.

Over several runs in one go, for the demo scenario or for scenarios of N
devices made on the fly (`--devices 5,50,500`: N devices of the first
account, each with a fast-operation row):
  - the host's time from exec to the first snapshot with the rows (the
    clock starts just before the process is started, so the dynamic
    loader, static initialisation and set-up count; `ombrik-host --snapshot`
    reports on the monotonic clock when its view tree last changed; its time
    from its main function and the whole run, which also waits for the tree
    to stay still, are shown beside it);
  - beside it, the same two HTTPS requests (device list and user config) made
    by plain curl with the same headers to the same simulator, both at once as
    the widget sends them, timed the same way: from just before curl is
    started to when it reports the second reply done; and the ratio of the
    two (aims: at most 1.2 at 5 devices, 1.3 at 500);
  - the host's private dirty memory at its peak (sampled from
    /proc/PID/smaps_rollup while it runs, and read by the host itself when it
    settles), in runs of their own beside the timed ones: reading a
    process's memory map holds up its own mappings and page faults, which
    curl's runs are spared: the phone's footprint measure, against the 16 MB that the phone
    gives its Today widgets (aims: at most 4 MB at 5 devices, 8 MB at 500);
    its peak resident memory, most of which is clean pages of shared libraries
    that every process using them maps; and its peak thread count (aim: at
    most 6, on the first run too, which shows the locked-use notice).
  - the private dirty memory per device: the growth of the peak from the
    smallest list measured to each larger one, over the devices added (aim:
    at most 2 KB, so that the 16 MB budget holds at 5,000 devices).

    bench/host_startup.py [--build build/release] [--runs 7] [--devices 5,50,500]
                          [--baseline OTHER_BUILD] [--first-runs N]

With --first-runs N, the first launch (the one that shows the locked-use
notice) is made N times, each in a fresh root against a simulator of its own,
and the peak thread count of each is shown (threads are started as the launch
needs them, so the first launch, which does the most at once, is where a
bound on them is tested).

With --baseline, every run also runs the host of another build folder (an
older tree, say) against the same simulator, right after this build's host,
and its figures are shown beside, so that a change is measured in one go.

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
import threading
import time
import urllib.parse
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(SOURCE, "tools", "cloud-sim", "scenarios", "demo")
SCENARIO = os.path.join(DEMO, "scenario.json")
WIDGET_LIMIT_KB = 16 * 1024
AIM_DIRTY_MB = {5: 4.0, 500: 8.0}
AIM_THREADS = 6
AIM_RATIO = {5: 1.2, 500: 1.3}
AIM_KB_PER_DEVICE = 2.0


def read_scenario(path=SCENARIO):
    with open(path, encoding="utf-8") as f:
        return json.loads(re.sub(r"^\s*//.*$", "", f.read(), flags=re.M))


def make_scenario(folder, count):
    """The demo scenario with `count` devices of the first account, each with a
    fast-operation row; its pictures and icons are the demo's."""
    scenario = read_scenario()
    account = scenario["accounts"][0]
    kinds = [d for d in scenario["devices"] if d.get("owner") == account["userId"] and d.get("online", True)]
    devices, operations = [], []
    for k in range(count):
        kind = kinds[k % len(kinds)]
        did = str(200000000 + k)
        device = {key: kind[key] for key in ("model", "props", "picture", "ssid", "bssid", "extra") if key in kind}
        device.update({"did": did, "name": f"Device {k + 1:04d}", "owner": account["userId"],
                       "online": k % 7 != 3, "localip": f"192.168.{1 + k // 250}.{2 + k % 250}",
                       "token": f"{k:032X}"})
        devices.append(device)
        operations.append({"did": did, "isSelected": True, "contents": [
            {"name": "On", "iconurl": "power_on", "method": "set_power", "params": "on"},
            {"name": "Off", "iconurl": "power_off", "method": "set_power", "params": "off"}]})
    account["fastOperations"] = operations
    scenario["devices"] = devices
    scenario["description"] = f"{count} devices of one account, each with a fast-operation row"
    os.makedirs(folder, exist_ok=True)
    for name in ("pictures", "icons"):
        os.symlink(os.path.join(DEMO, name), os.path.join(folder, name))
    path = os.path.join(folder, "scenario.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(scenario, f)
    return path, scenario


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

def start_simulator(build, root, scenario_path):
    log = open(os.path.join(root, "cloud-sim.log"), "w+")
    sim = subprocess.Popen([os.path.join(build, "tools", "cloud-sim", "cloud-sim"), "serve",
                            "--scenario", scenario_path, "--root", root, "--port", "0", "--handoff"],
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


def thread_names(pid):
    names = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
    except OSError:
        pass
    return sorted(names)


def read_proc(pid):
    """(private dirty kB, threads) of a running process; None once it has gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            dirty = sum(int(m.group(1)) for m in re.finditer(r"^Private_Dirty:\s+(\d+) kB", f.read(), re.M))
        with open(f"/proc/{pid}/status") as f:
            threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        return dirty, threads
    except (OSError, AttributeError, ValueError):
        return None


def run_host(build, root, extra, sample=True):
    """One snapshot run: (stdout, time from exec to the rows in ms, peak RSS kB, peak dirty MB, peak threads,
    wall ms, time from the host's main function to the rows in ms). With `sample`, its memory and threads
    are read from /proc while it runs; reading the memory map takes the process's memory lock, which holds
    up its own mappings and page faults (new threads' stacks, the allocator growing), so a timed run goes
    without, and its peaks are those the host reports itself when it settles."""
    host = os.path.join(build, "host", "ombrik-host")
    started = time.monotonic()
    proc = subprocess.Popen([host, "--root", root, "--snapshot", "--timeout", "30"] + extra,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = {"dirty": 0, "threads": 0, "names": []}
    finished = threading.Event()

    def sample():
        while sample and not finished.is_set():
            seen = read_proc(proc.pid)
            if seen:
                peak["dirty"] = max(peak["dirty"], seen[0])
                if seen[1] > peak["threads"]:
                    peak["threads"] = seen[1]
                    peak["names"] = thread_names(proc.pid)
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        out, err = proc.communicate(timeout=90)
    finally:
        finished.set()
        sampler.join()
    wall = (time.monotonic() - started) * 1000
    if proc.returncode != 0:
        sys.exit(f"ombrik-host failed ({proc.returncode}):\n{err}")
    settled = re.search(r"(settled|timed out) after (\d+) ms; the view tree last changed at ([\d.]+) ms"
                        r"(?: \(monotonic clock ([\d.]+) s\))?", err)
    rss = re.search(r"peak resident memory ([\d.]+) MB", err)
    own = re.search(r"\(dirty ([\d.]+) MB\); (\d+) threads", err)
    if not settled or not rss or not own:
        sys.exit("unexpected output of ombrik-host:\n" + err)
    if settled.group(1) != "settled":
        sys.exit("ombrik-host timed out:\n" + out + err)
    dirty_mb = max(peak["dirty"] / 1024, float(own.group(1)))
    threads = max(peak["threads"], int(own.group(2)))
    # Both clocks are the system's monotonic clock. A host of an older build
    # (--baseline) may not tell it: its time then counts from its main function.
    from_exec = (float(settled.group(4)) - started) * 1000 if settled.group(4) else float(settled.group(3))
    run_host.names = peak["names"]
    return out, from_exec, float(rss.group(1)) * 1024, dirty_mb, threads, wall, float(settled.group(3))


def run_curl(port, ca, account, country, requests):
    host = f"{country}.api.iot.test" if country and country != "cn" else "api.iot.test"
    # Both at once, as the widget sends them.
    # Each transfer's status goes to the unbuffered standard error as it
    # ends, so the second line marks the moment both replies are in.
    report = "%{stderr}%{http_code}\n"
    argv = ["curl", "--parallel", "--parallel-immediate", "--no-progress-meter", "-s", "-o", "/dev/null", "-w", report,
            "--cacert", ca,
            "--resolve", f"{host}:{port}:127.0.0.1"]
    cookies = f"userId={account['userId']}; serviceToken={account['serviceToken']}"
    first = True
    for path, data in requests:
        if not first:
            argv.append("--next")
            argv += ["-s", "-o", "/dev/null", "-w", report, "--cacert", ca,
                     "--resolve", f"{host}:{port}:127.0.0.1"]
        first = False
        form = signed_form(path[len("/app"):], data, account["ssecurity"])
        # The widget's coding choice for encrypted calls.
        argv += ["-b", cookies, "-H", "Accept-Encoding: gzip", "--data-binary", form, f"https://{host}:{port}{path}"]
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    codes = []
    elapsed = None
    for line in proc.stderr:
        # The parallel mode's progress lines, if any, are not statuses.
        if not re.fullmatch(r"\d{3}", line.strip()):
            continue
        codes.append(line.strip())
        if len(codes) == len(requests):
            elapsed = (time.monotonic() - started) * 1000
    proc.wait(timeout=30)
    if proc.returncode != 0 or codes != ["200"] * len(requests) or elapsed is None:
        sys.exit(f"curl failed ({proc.returncode}, {codes})")
    return elapsed


def first_launch(args, scenario_path):
    """One first launch in a fresh root against a simulator of its own: (peak threads, names at the peak)."""
    root = tempfile.mkdtemp(prefix="ombrik-bench-first-")
    sim = None
    try:
        shutil.copytree(os.path.join(SOURCE, "widget", "Resources"), os.path.join(root, "bundles", "ombrik.widget"))
        sim, _, _ = start_simulator(args.build, root, scenario_path)
        _, _, _, _, threads, _, _ = run_host(args.build, root, ["--tap", f"{args.width / 2},{110 - 10 - 14.5}"])
        return threads, run_host.names
    finally:
        if sim:
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


def measure(args, label, scenario_path, scenario):
    """The runs for one scenario; answers whether its aims were met."""
    account = scenario["accounts"][0]
    mine = [d for d in scenario["devices"]
            if d.get("owner") == account["userId"] or account["userId"] in d.get("sharedWith", [])]
    names = [d["name"] for d in mine]
    rows = len(account.get("fastOperations", []))

    root = tempfile.mkdtemp(prefix="ombrik-bench-")
    sim = None
    try:
        bundle = os.path.join(root, "bundles", "ombrik.widget")
        shutil.copytree(os.path.join(SOURCE, "widget", "Resources"), bundle)
        sim, port, control = start_simulator(args.build, root, scenario_path)
        ca = os.path.join(root, "cloud-sim", "ca.pem")

        def check(out):
            # Every row is in the table; the rows on screen show their devices.
            if f"rows {rows}" not in out:
                sys.exit(f"the snapshot lacks rows (expected {rows}):\n" + out[:4000])
            shown = [n for n in names[:3] if f'"{n}"' in out]
            if not shown:
                sys.exit("the snapshot shows none of the first devices:\n" + out[:4000])

        # First run: acknowledge the locked-use notice with a tap on its button
        # (centred, 10 points above the bottom of the 110-point widget).
        out, _, _, first_dirty, first_threads, _, _ = run_host(
            args.build, root, ["--tap", f"{args.width / 2},{110 - 10 - 14.5}"])
        check(out)
        first_names = run_host.names

        # The two requests as the widget made them.
        requests = []
        for path in ("/app/home/device_list", "/app/user/get_user_config"):
            recorded = [r for r in control_get(control, "/__control/requests?service=cloud")
                        if r.get("path") == path and r.get("status") == 200 and "params" in r]
            if not recorded:
                sys.exit(f"the widget made no {path} request")
            requests.append((path, json.dumps(recorded[-1]["params"], separators=(",", ":"))))

        host_ms, main_ms, rss_kb, dirty_mb, threads, walls, curl_ms = [], [], [], [], [], [], []
        base_ms, base_dirty = [], []
        # Each host is run twice in its turn: once timed, and once with its
        # memory and threads sampled while it runs (see run_host).
        def run_baseline():
            out, ms, _, _, _, _, _ = run_host(args.baseline, root, [], sample=False)
            check(out)
            base_ms.append(ms)
            out, _, _, dirty, _, _, _ = run_host(args.baseline, root, [])
            check(out)
            base_dirty.append(dirty)

        def run_this():
            out, ms, _, _, _, wall, in_main = run_host(args.build, root, [], sample=False)
            check(out)
            host_ms.append(ms)
            main_ms.append(in_main)
            out, _, kb, dirty, count, _, _ = run_host(args.build, root, [])
            check(out)
            rss_kb.append(kb)
            dirty_mb.append(dirty)
            threads.append(count)
            walls.append(wall)

        def run_plain_curl():
            curl_ms.append(run_curl(port, ca, account, account.get("country", ""), requests))

        for k in range(args.runs):
            # The programs take turns at going first.
            order = [run_this, run_plain_curl] + ([run_baseline] if args.baseline else [])
            shift = k % len(order)
            for step in order[shift:] + order[:shift]:
                step()

        # More first launches, each in a root of its own.
        first_counts = [first_threads]
        most_names = first_names
        for _ in range(args.first_runs - 1):
            count, names_at_peak = first_launch(args, scenario_path)
            if count > max(first_counts):
                most_names = names_at_peak
            first_counts.append(count)

        med = statistics.median
        ratio = med(host_ms) / med(curl_ms)
        count = len(mine)
        aim_ratio = AIM_RATIO.get(count)
        print(f"== {label}: {count} devices, {rows} rows; {args.runs} runs (after one that acknowledged the notice)")
        print(f"host, exec to the snapshot with the rows: median {med(host_ms):.1f} ms "
              f"(min {min(host_ms):.1f}, max {max(host_ms):.1f}); from its main function {med(main_ms):.1f} ms; "
              f"whole --snapshot run {med(walls):.0f} ms")
        print(f"curl, exec to the same two HTTPS replies: median {med(curl_ms):.1f} ms "
              f"(min {min(curl_ms):.1f}, max {max(curl_ms):.1f})")
        print(f"ratio host / curl: {ratio:.2f}" + (f" (aim: at most {aim_ratio})" if aim_ratio else ""))
        aim = AIM_DIRTY_MB.get(count)
        print(f"host private dirty memory at its peak: median {med(dirty_mb):.2f} MB, max {max(dirty_mb):.2f} MB"
              + (f" (aim: at most {aim:.0f} MB)" if aim else "")
              + f"; first run (the notice shown) {first_dirty:.2f} MB; Today widget budget {WIDGET_LIMIT_KB / 1024:.0f} MB")
        print(f"host peak resident memory: median {med(rss_kb) / 1024:.1f} MB (mostly shared library pages)")
        print(f"host threads at their peak: max {max(threads)}, first run (the notice shown) {first_threads} "
              f"(aim: at most {AIM_THREADS}); at the first run's peak: {', '.join(first_names)}")
        if len(first_counts) > 1:
            spread = ", ".join(f"{n} threads: {first_counts.count(n)}" for n in sorted(set(first_counts)))
            print(f"host threads at their peak over {len(first_counts)} first launches: {spread} "
                  f"(aim: at most {AIM_THREADS}); at the highest peak: {', '.join(most_names)}")
        if base_ms:
            print(f"baseline host ({args.baseline}): exec to the snapshot median {med(base_ms):.1f} ms "
                  f"(ratio to curl {med(base_ms) / med(curl_ms):.2f}); private dirty memory at its peak "
                  f"median {med(base_dirty):.2f} MB, max {max(base_dirty):.2f} MB")
            print(f"this build / baseline: time {med(host_ms) / med(base_ms):.2f}, "
                  f"peak dirty memory {med(dirty_mb) / med(base_dirty):.2f}")
        met = max(dirty_mb) * 1024 <= WIDGET_LIMIT_KB
        if not met:
            print("over the widget budget", file=sys.stderr)
        return met, count, med(dirty_mb)
    finally:
        if sim:
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


def settle_binaries(build):
    """Writes the freshly built programs' pages out to disk. Until the kernel
    has written a newly linked file back, its mapped pages count as the
    process's private dirty memory (megabytes of code the process never
    wrote), so a run right after a build would read several MB too high."""
    for path in (os.path.join(build, "host", "ombrik-host"), os.path.join(build, "tools", "cloud-sim", "cloud-sim")):
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--baseline", default="",
                        help="another build folder whose host runs beside this build's in every run")
    parser.add_argument("--first-runs", type=int, default=1,
                        help="how many first launches (the locked-use notice shown), each in a fresh root")
    parser.add_argument("--width", type=float, default=375)
    parser.add_argument("--devices", default="",
                        help="comma-separated device counts, each a scenario made on the fly (e.g. 5,50,500); "
                             "without it, the demo scenario")
    args = parser.parse_args()
    settle_binaries(args.build)
    if args.baseline:
        settle_binaries(args.baseline)

    ok = True
    if not args.devices:
        return 0 if measure(args, "demo scenario", SCENARIO, read_scenario())[0] else 1
    folder = tempfile.mkdtemp(prefix="ombrik-scenarios-")
    peaks = []
    try:
        for text in args.devices.split(","):
            count = int(text)
            if count < 1:
                sys.exit("--devices takes counts of at least 1")
            path, scenario = make_scenario(os.path.join(folder, str(count)), count)
            met, devices, dirty = measure(args, f"{count} devices", path, scenario)
            ok = met and ok
            peaks.append((devices, dirty))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    peaks.sort()
    for devices, dirty in peaks[1:]:
        base_devices, base_dirty = peaks[0]
        per_device = (dirty - base_dirty) * 1024 / (devices - base_devices)
        budget = base_devices + (WIDGET_LIMIT_KB - base_dirty * 1024) / per_device if per_device > 0 else float("inf")
        print(f"private dirty memory per device, {base_devices} to {devices} devices: {per_device:.2f} KB "
              f"(aim: at most {AIM_KB_PER_DEVICE:.0f} KB); at this rate the {WIDGET_LIMIT_KB // 1024} MB budget "
              f"is reached near {budget:,.0f} devices")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
