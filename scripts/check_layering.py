#!/usr/bin/env python3
"""Checks the folder dependency rules of the source tree.

Layers, lowest first; a file may include its own unit and the layers below it:

  platform            our stand-ins for the phone platform; the only code that
                      calls the operating system
  kits                account/, diagnostics/ZoAnalyticsSDK/, ZoPushSDK/; a kit
                      includes platform only (never another kit or the core)
  core                cloud/, diagnostics/, push/, devices/, Ivok/, bluetooth/,
                      core/ (the core context that wires them)
  widget
  host
  tools, testing, bench, fuzz   on top: may include anything

Inside the core, the folders form one line (CORE_LINE, lowest first): a
folder includes only the folders before it. Where a lower folder needs an
object of a higher one, it names what it needs as an interface of its own and
the core context connects the two. A test (a file in a tests/ folder) may
include what its area may, any folder of the core, testing/ and the
simulators in tools/.

Production code outside platform/ includes no operating-system header.

Usage: check_layering.py [--root DIR]   (exit status 1 on a broken rule)
"""

import argparse
import os
import re
import sys

LAYERS = {"platform": 0, "kit": 1, "core": 2, "widget": 3, "host": 4, "top": 5}

# Folder (relative to the root) -> (unit, layer). The longest matching prefix wins.
UNITS = {
    "platform": ("platform", "platform"),
    "account": ("account", "kit"),
    "diagnostics/ZoAnalyticsSDK": ("analytics", "kit"),
    "ZoPushSDK": ("pushkit", "kit"),
    "cloud": ("cloud", "core"),
    "devices": ("devices", "core"),
    "Ivok": ("Ivok", "core"),
    "bluetooth": ("bluetooth", "core"),
    "diagnostics": ("diagnostics", "core"),
    "push": ("push", "core"),
    "core": ("core", "core"),
    "widget": ("widget", "widget"),
    "host": ("host", "host"),
    "tools": ("tools", "top"),
    "testing": ("testing", "top"),
    "bench": ("bench", "top"),
    "fuzz": ("fuzz", "top"),
}

# Include prefixes that resolve elsewhere than the folder of the same name:
# the simulators expose their own folders (tools/cloud-sim as "cloud-sim/").
INCLUDE_ALIASES = {"cloud-sim": "tools/cloud-sim"}

# The core's folders, lowest first; each builds on the ones before it (the
# build links them in this order too, see core/CMakeLists.txt).
CORE_LINE = ["cloud", "diagnostics", "push", "devices", "Ivok", "bluetooth", "core"]

# Operating-system headers only platform/ may include.
OS_HEADER = re.compile(
    r"^(sys/|netinet/|arpa/|net/|linux/|netpacket/|ifaddrs\.h|netdb\.h|unistd\.h|signal\.h|"
    r"csignal|execinfo\.h|dlfcn\.h|fcntl\.h|dirent\.h|pthread\.h|cxxabi\.h|ucontext\.h|poll\.h|"
    r"termios\.h|pwd\.h|grp\.h|spawn\.h|syslog\.h)")

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
SKIPPED_DIRS = {"build", ".git", "node_modules", "corpus"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def unit_of(path):
    """(unit, layer) of a path relative to the root, or None outside every unit."""
    best = None
    for prefix, unit in UNITS.items():
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, unit)
    return best[1] if best else None


def is_test(path):
    return "/tests/" in "/" + path


def resolve(include):
    """The root-relative path a quoted include names, or None for a local one."""
    first, _, rest = include.partition("/")
    if not rest:
        return None
    if first in INCLUDE_ALIASES:
        return INCLUDE_ALIASES[first] + "/" + rest
    return include


def sources(root):
    for folder in UNITS:
        if "/" in folder:
            continue
        top = os.path.join(root, folder)
        for directory, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(directory, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/"), full


def allowed(source_unit, source_layer, target_unit, target_layer, test):
    if source_unit == target_unit:
        return True
    if source_layer == "top":
        return True
    if test and target_unit in ("testing", "tools"):
        return True
    if LAYERS[target_layer] < LAYERS[source_layer]:
        return True
    if source_layer == "core" and target_layer == "core":
        return test or CORE_LINE.index(target_unit) < CORE_LINE.index(source_unit)
    return False


def check(root):
    problems = []
    for path, full in sources(root):
        located = unit_of(path)
        if not located:
            continue
        source_unit, source_layer = located
        test = is_test(path)
        with open(full, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                bracket, include = m.groups()
                where = f"{path}:{number}"
                if bracket == "<":
                    if (source_layer != "platform" and source_layer != "top" and not test
                            and OS_HEADER.match(include)):
                        problems.append(f"{where}: <{include}> is an operating-system header; "
                                        "only platform/ calls the operating system")
                    continue
                target = resolve(include)
                if target is None:
                    continue
                target_located = unit_of(target)
                if not target_located:
                    continue
                target_unit, target_layer = target_located
                if not allowed(source_unit, source_layer, target_unit, target_layer, test):
                    problem = (f"{where}: {source_unit} ({source_layer}) must not include "
                               f"\"{include}\" of {target_unit} ({target_layer})")
                    if source_layer == "core" and target_layer == "core":
                        problem += (": the core's folders form a line (" + " <- ".join(CORE_LINE) +
                                    ") and a folder includes only those before it")
                    problems.append(problem)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    args = parser.parse_args()
    problems = check(os.path.abspath(args.root))
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layering problem(s)")
        return 1
    print("layering: every include follows the folder rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
