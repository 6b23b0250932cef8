#!/usr/bin/env python3
"""The layering check over small fixture trees: a clean tree passes, and each
kind of wrong include is caught."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_layering.py")

CLEAN_TREE = {
    "platform/Value.h": "#pragma once\n#include <sys/types.h>\n",
    "account/KNPassport.h": '#include "platform/Value.h"\n',
    "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h": '#include "platform/Value.h"\n',
    "cloud/QZNetworkEngine.h": '#include "account/KNPassport.h"\n',
    "diagnostics/QZStat.h": '#include "cloud/QZNetworkEngine.h"\n'
                            '#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"\n',
    "devices/QZDevice.h": '#include "cloud/QZNetworkEngine.h"\n'
                          '#include "diagnostics/QZStat.h"\n',
    "Ivok/QZBonjourDeviceListManager.h": '#include "devices/QZDevice.h"\n',
    "bluetooth/QZBtDevice.h": '#include "devices/QZDevice.h"\n#include "Ivok/IvokSignalThread.h"\n',
    "core/QZCoreContext.cpp": '#include "Ivok/QZBonjourDeviceListManager.h"\n#include "bluetooth/QZBtDevice.h"\n',
    "devices/tests/LocalTests.cpp": '#include "Ivok/QZBonjourDeviceListManager.h"\n'
                                    '#include "core/QZCoreContext.h"\n',
    "widget/Today.h": '#include "devices/QZDevice.h"\n',
    "host/main.cpp": '#include "widget/Today.h"\n',
    "cloud/tests/EngineTests.cpp": '#include <unistd.h>\n#include "testing/Sandbox.h"\n'
                                   '#include "cloud-sim/Simulator.h"\n',
    "testing/Sandbox.h": '#include "widget/Today.h"\n#include <sys/stat.h>\n',
    "tools/cloud-sim/Simulator.h": "#pragma once\n",
}


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout


class LayeringCheckTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        status, out = run_check(CLEAN_TREE)
        self.assertEqual(status, 0, out)

    def test_wrong_way_includes_fail(self):
        cases = [
            ("a kit includes the core", "account/KNPassport.cpp", '#include "cloud/QZNetworkEngine.h"\n',
             'account (kit) must not include "cloud/QZNetworkEngine.h"'),
            ("a kit includes another kit", "account/Other.cpp",
             '#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"\n', "account (kit) must not include"),
            ("platform includes a kit", "platform/Bad.cpp", '#include "account/KNPassport.h"\n',
             "platform (platform) must not include"),
            ("the core includes the widget", "devices/Bad.cpp", '#include "widget/Today.h"\n',
             "devices (core) must not include"),
            ("the widget includes the host", "widget/Bad.cpp", '#include "host/Page.h"\n',
             "widget (widget) must not include"),
            ("production code includes test support", "cloud/Bad.cpp", '#include "testing/Sandbox.h"\n',
             "cloud (core) must not include"),
            ("an OS header outside platform", "cloud/Net.cpp", "#include <ifaddrs.h>\n",
             "<ifaddrs.h> is an operating-system header"),
            ("the cloud includes the devices", "cloud/Uses.cpp", '#include "devices/QZDevice.h"\n',
             'cloud (core) must not include "devices/QZDevice.h" of devices (core): the core\'s folders form a line'),
            ("the engine includes the statistics side", "cloud/Stat.cpp", '#include "diagnostics/QZStat.h"\n',
             "cloud (core) must not include"),
            ("the devices include the local network", "devices/Lan.cpp",
             '#include "Ivok/QZBonjourDeviceListManager.h"\n', "devices (core) must not include"),
            ("the device factory includes a Bluetooth class", "devices/QZDevFactory.cpp",
             '#include "bluetooth/QZBtDevice.h"\n', "devices (core) must not include"),
            ("the local network includes Bluetooth", "Ivok/Bt.cpp", '#include "bluetooth/QZBtDevice.h"\n',
             "Ivok (core) must not include"),
            ("a folder of the core includes the core context", "bluetooth/Ctx.cpp",
             '#include "core/QZCoreContext.h"\n', "bluetooth (core) must not include"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                tree = dict(CLEAN_TREE)
                tree[path] = text
                status, out = run_check(tree)
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)
                self.assertIn(path, out)


if __name__ == "__main__":
    unittest.main()
