#!/usr/bin/env python3
"""The layer check against small trees, each holding the fault it must see."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check_layers.py")

MAP = textwrap.dedent("""\
    # map

    ## Folder groups

    | group | folder | what |
    |---|---|---|
    | base | `sdk/base` | foundation |
    | net | `sdk/net` | network |
    | sim | `sim` | simulators |

    ## Libraries and layers

    | folder | CMake target | include prefix | namespace | layer | may link |
    |---|---|---|---|---|---|
    | `sdk/base/core` | `core` | `core/` | `Base` | 0 | — |
    | `sdk/base/text` | `text` | `text/` | `Base` | 10 | `core` |
    | `sdk/net/sock` | `sock` | `sock/` | `Net` | 20 | `text` |
    | `sim/peer` | `peer` | `peer/` | global | 30 | `sock` |
    """)

# A tree that passes: target -> (folder, links, files {relative path: text}).
GOOD = {
    "core": ("sdk/base/core", [], {
        "include/core/core.h": "namespace Base {}\n",
        "src/core.cpp": '#include "core/core.h"\n',
    }),
    "text": ("sdk/base/text", ["core"], {
        "include/text/text.h": '#include "core/core.h"\nnamespace Base {}\n',
        "src/text.cpp": '#include "text/text.h"\n',
        "tests/CMakeLists.txt": "target_include_directories(t PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)\n",
    }),
    "sock": ("sdk/net/sock", ["text"], {
        "include/sock/sock.h": '#include "text/text.h"\n#include "core/core.h"\nnamespace Net {}\n',
        "src/sock.cpp": '#include "sock/sock.h"\n',
        "tests/CMakeLists.txt":
            "target_include_directories(t PRIVATE ${QZ_SOURCE_ROOT}/tests/support/include)\n",
    }),
    "peer": ("sim/peer", ["sock"], {
        "include/peer/peer.h": '#include "sock/sock.h"\n',
    }),
}


def build_tree(root, libs, map_text=MAP, extra=None):
    os.makedirs(os.path.join(root, "docs"))
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w") as f:
        f.write(map_text)
    lines = []
    for target, (folder, links, files) in libs.items():
        lines.append("%s|%s|%s" % (target, folder, " ".join(links)))
        for rel, text in files.items():
            write(root, os.path.join(folder, rel), text)
    for rel, text in (extra or {}).items():
        write(root, rel, text)
    layers = os.path.join(root, "qz_layers.txt")
    with open(layers, "w") as f:
        f.write("\n".join(lines) + "\n")
    return layers


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def run_checker(root, layers):
    p = subprocess.run([sys.executable, CHECKER, "--root", root, layers],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    return p.returncode, p.stdout


def with_change(target, folder=None, links=None, files=None):
    libs = {t: (f, list(l), dict(fs)) for t, (f, l, fs) in GOOD.items()}
    f, l, fs = libs[target]
    fs.update(files or {})
    libs[target] = (folder or f, l if links is None else links, fs)
    return libs


class CheckLayers(unittest.TestCase):
    def check(self, libs, map_text=MAP, extra=None):
        with tempfile.TemporaryDirectory() as root:
            return run_checker(root, build_tree(root, libs, map_text, extra))

    def test_a_tree_that_keeps_the_rules_passes(self):
        code, out = self.check(GOOD)
        self.assertEqual(0, code, out)
        self.assertIn("4 libraries match", out)

    def test_each_fault_is_reported(self):
        group_above = MAP.replace("| `sdk/net/sock` | `sock` | `sock/` | `Net` | 20 | `text` |",
                                  "| `sdk/net/sock` | `sock` | `sock/` | `Net` | 20 | `text` |\n"
                                  "| `sdk/base/low` | `low` | `low/` | global | 25 | `sock` |")
        cases = [
            # (what, libs, map, extra files, text the report must hold)
            ("a link to a layer not below",
             with_change("text", links=["core", "sock"]),
             MAP.replace("| 10 | `core` |", "| 10 | `core`, `sock` |"), None,
             "text (layer 10) links sock (layer 20), which is not below it"),
            ("a group that links a group listed above it",
             dict(GOOD, low=("sdk/base/low", ["sock"], {"include/low/low.h": ""})),
             group_above, None,
             "low (group sdk/base) links sock of group sdk/net, which is listed above it"),
            ("a library in no listed group",
             with_change("sock", folder="sdk/other/sock"),
             MAP.replace("`sdk/net/sock`", "`sdk/other/sock`"), None,
             "sock: folder sdk/other/sock is in no listed folder group"),
            ("the kit linking a simulator",
             with_change("sock", links=["text", "peer"]),
             MAP.replace("| 20 | `text` |", "| 40 | `text`, `peer` |"), None,
             "sock: the kit links peer (sim/peer)"),
            ("links that differ from CMake",
             with_change("sock", links=["text", "core"]), MAP, None,
             "sock: links text in the map, core, text in CMake"),
            ("a header of a library not linked",
             with_change("text", files={"src/bad.cpp": '#include "sock/sock.h"\n'}), MAP, None,
             "includes sock/ of sock, which it does not link"),
            ("a namespace the code lacks",
             with_change("sock", files={"include/sock/sock.h": '#include "text/text.h"\n'}), MAP, None,
             "sock: namespace Net named in the map but not in its code"),
            ("another library's src/ among a CMake file's include folders",
             with_change("sock", files={"tests/CMakeLists.txt":
                                        "target_include_directories(t PRIVATE\n"
                                        "  ${QZ_SOURCE_ROOT}/sdk/base/text/src)\n"}), MAP, None,
             "sdk/net/sock/tests/CMakeLists.txt: reaches into sdk/base/text/src/"),
            ("another library's tests/ by a relative CMake path",
             with_change("sock", files={"tests/CMakeLists.txt":
                                        "include_directories(${CMAKE_CURRENT_SOURCE_DIR}/../../../base/text/tests)\n"}),
             MAP, None, "reaches into sdk/base/text/tests/"),
            ("a program outside the libraries reaching into src/",
             GOOD, MAP,
             {"demo/app/CMakeLists.txt": "target_include_directories(app PRIVATE ${QZ_SOURCE_ROOT}/sdk/net/sock/src)\n"},
             "demo/app/CMakeLists.txt: reaches into sdk/net/sock/src/"),
            ("a relative include into another library's tests/",
             with_change("sock", files={"tests/x_test.cpp": '#include "../../../base/text/tests/util.h"\n'}),
             MAP, None, "sdk/net/sock/tests/x_test.cpp: includes ../../../base/text/tests/util.h"),
            ("a map without the group table",
             GOOD, MAP.replace("| group | folder | what |", "| grp | folder | what |"), None,
             "no table with the columns group | folder | what"),
        ]
        for what, libs, map_text, extra, expected in cases:
            with self.subTest(what):
                code, out = self.check(libs, map_text, extra)
                self.assertEqual(1, code, out)
                self.assertIn(expected, out)

    def test_shared_support_and_data_folders_are_allowed(self):
        extra = {
            # tests/support is what suites share.
            "fuzz/x/CMakeLists.txt": "target_include_directories(x PRIVATE ${QZ_SOURCE_ROOT}/tests/support/include)\n"
                                     "qz_fuzz(x CORPUS ${QZ_SOURCE_ROOT}/sdk/base/text/tests/corpus)\n",
        }
        code, out = self.check(GOOD, MAP, extra)
        self.assertEqual(0, code, out)


if __name__ == "__main__":
    unittest.main()
