#!/usr/bin/env python3
"""Runs scripts/check-layers on small planted trees: it must pass includes that follow the layer
order and fail, naming the file and line, on every kind of include that runs against it."""

import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layers"

# A tree with three core folders (traffic listed but absent), a contract file, two platform folders
# (replay listed but absent), the platform's doubles and the filter, each header including nothing yet.
BASE = {
    "CMakeLists.txt": "set(TOVRIN_CORE_LAYERS values\n  inspection rules traffic)\n"
    "set(TOVRIN_PLATFORM_LAYERS system replay\n  live)\n",
    "TovrinCore/values/Value.h": "",
    "TovrinCore/inspection/Reader.h": "",
    "TovrinCore/rules/Rule.h": "",
    "TovrinCore/rules/deeper/Helper.h": "",
    "TovrinCore/Contract.h": "",
    "TovrinPlatform/system/Clock.h": "",
    "TovrinPlatform/live/Host.h": "",
    "TovrinPlatform/testing/ManualClock.h": "",
    "TovrinFilter/Runtime.h": "",
    "tests/support/Fixture.h": "",
}


def run(extra):
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        for path, text in {**BASE, **extra}.items():
            file = root / path
            file.parent.mkdir(parents=True, exist_ok=True)
            file.write_text(text)
        result = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
        return result.returncode, result.stderr


def including(*targets, angle=False):
    return "".join(f"#include <{t}>\n" if angle else f'#include "{t}"\n' for t in targets)


class CheckLayersTests(unittest.TestCase):
    def test_includes_that_follow_the_order_pass(self):
        cases = {
            "a folder includes itself and every folder below it": {
                "TovrinCore/rules/Rule.cpp": "#include <vector>\n"
                + including("TovrinCore/rules/Rule.h", "TovrinCore/inspection/Reader.h", "TovrinCore/values/Value.h")
            },
            "a subfolder belongs to its folder": {
                "TovrinCore/rules/deeper/Helper.cpp": including("TovrinCore/rules/Rule.h")
            },
            "the contract includes the core folders": {"TovrinCore/Contract.cpp": including("TovrinCore/rules/Rule.h")},
            "a platform folder includes itself, the folders below it and the core": {
                "TovrinPlatform/live/Host.cpp": including(
                    "TovrinPlatform/live/Host.h", "TovrinPlatform/system/Clock.h", "TovrinCore/Contract.h",
                    "TovrinCore/values/Value.h"
                )
            },
            "the filter includes the platform and the contract": {
                "TovrinFilter/Runtime.cpp": including("TovrinPlatform/system/Clock.h", "TovrinCore/Contract.h")
            },
            "a double includes the platform": {
                "TovrinPlatform/testing/ManualClock.cpp": including("TovrinPlatform/system/Clock.h")
            },
            "tests include anything, doubles too": {
                "tests/filter/RuntimeTests.cpp": including(
                    "TovrinFilter/Runtime.h", "TovrinPlatform/testing/ManualClock.h", "tests/support/Fixture.h"
                )
            },
        }
        for name, files in cases.items():
            with self.subTest(name):
                code, errors = run(files)
                self.assertEqual((code, errors), (0, ""))

    def test_includes_against_the_order_or_the_style_fail(self):
        cases = {
            "planted backward include between core folders": (
                {"TovrinCore/values/Value.cpp": "\n" + including("TovrinCore/rules/Rule.h")},
                'TovrinCore/values/Value.cpp:2: TovrinCore/values includes "TovrinCore/rules/Rule.h"',
            ),
            "a core folder includes the contract": (
                {"TovrinCore/rules/Rule.cpp": including("TovrinCore/Contract.h")},
                "TovrinCore/rules/Rule.cpp:1:",
            ),
            "the core includes the platform": (
                {"TovrinCore/Contract.cpp": including("TovrinPlatform/system/Clock.h")},
                "TovrinCore/Contract.cpp:1:",
            ),
            "planted backward include between platform folders": (
                {"TovrinPlatform/system/Clock.cpp": "\n" + including("TovrinPlatform/live/Host.h")},
                'TovrinPlatform/system/Clock.cpp:2: TovrinPlatform/system includes "TovrinPlatform/live/Host.h" '
                "of TovrinPlatform/live, a layer above it",
            ),
            "a platform folder includes a test double": (
                {"TovrinPlatform/live/Host.cpp": including("TovrinPlatform/testing/ManualClock.h")},
                "TovrinPlatform/live/Host.cpp:1:",
            ),
            "a platform folder that has no place in the order": (
                {"TovrinPlatform/extra/Thing.h": ""},
                "TovrinPlatform/extra has no place in TOVRIN_PLATFORM_LAYERS",
            ),
            "a file directly in the platform layer": (
                {"TovrinPlatform/Loose.h": ""},
                "TovrinPlatform/Loose.h lies directly in TovrinPlatform/",
            ),
            "the platform includes the filter": (
                {"TovrinPlatform/system/Clock.cpp": including("TovrinFilter/Runtime.h")},
                "TovrinPlatform/system/Clock.cpp:1:",
            ),
            "the filter includes a test double": (
                {"TovrinFilter/Runtime.cpp": including("TovrinPlatform/testing/ManualClock.h")},
                "TovrinFilter/Runtime.cpp:1:",
            ),
            "the product includes a test helper": (
                {"TovrinCore/values/Value.cpp": including("tests/support/Fixture.h")},
                "TovrinCore/values/Value.cpp:1:",
            ),
            "a folder that has no place in the order": (
                {"TovrinCore/extra/Thing.h": ""},
                "TovrinCore/extra has no place in TOVRIN_CORE_LAYERS",
            ),
            "an include relative to the including file": (
                {"tests/support/FixtureTests.cpp": including("Fixture.h")},
                '"Fixture.h" is not a path from the repository root',
            ),
            "a project header in angle brackets": (
                {"tests/support/FixtureTests.cpp": including("TovrinCore/values/Value.h", angle=True)},
                "project header <TovrinCore/values/Value.h>",
            ),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                code, errors = run(files)
                self.assertEqual(code, 1)
                self.assertIn(expected, errors)

    def test_includes_are_read_as_the_compiler_reads_them(self):
        # Only the last include of each file is one the compiler makes; every other line names a
        # header above the file's layer in a place where the compiler sees no directive.
        upward = '#include "TovrinCore/rules/Rule.h"'
        passing = {
            "inside a block comment": f"/*\n{upward}\n*/\n",
            "after a block comment's start on its line": f"/* old: {upward} */\n",
            "in a block comment that starts on an earlier line": f"int x; /* was\n   {upward}\n*/\n",
            "behind a line comment": f"// {upward}\n",
            "in a line comment continued by a backslash": f"// the old include \\\n{upward}\n",
            "inside a string literal": f'const char* text = "\\n{upward}";\n',
            "inside a raw string literal": f'const char* text = R"x(\n{upward}\n)x";\n',
            "after a digit separator, in a comment": f"int n = 1'000; /*\n{upward}\n*/\n",
            "a comment opener inside a string": f'const char* a = "/*";\n#include "TovrinCore/values/Value.h"\n',
        }
        for name, text in passing.items():
            with self.subTest(name):
                self.assertEqual(run({"TovrinCore/values/Value.cpp": text}), (0, ""))

        failing = {
            "after a block comment closed on its line": (f"/* note */ {upward}\n", 1),
            "after a comment that ends on the line": (f"/* a comment\n   ends here */ {upward}\n", 2),
            "a directive joined by a backslash": ('#include \\\n"TovrinCore/rules/Rule.h"\n', 1),
            "after a string holding a comment opener": (f'const char* a = "/*";\n{upward}\n', 2),
        }
        for name, (text, line) in failing.items():
            with self.subTest(name):
                code, errors = run({"TovrinCore/values/Value.cpp": text})
                self.assertEqual(code, 1)
                self.assertIn(f'TovrinCore/values/Value.cpp:{line}: TovrinCore/values includes', errors)

    def test_the_repository_platform_order_holds_against_a_planted_include(self):
        # The order the build uses: in each platform folder a file includes the folder just above
        # it, which must fail; the same includes the other way round pass.
        text = (ROOT / "CMakeLists.txt").read_text()
        order = re.search(r"set\(\s*TOVRIN_PLATFORM_LAYERS\s+([^)]*)\)", text).group(1).split()
        self.assertGreater(len(order), 1)
        parts = {f"TovrinPlatform/{folder}/Part.h": "" for folder in order}
        pairs = list(zip(order, order[1:]))
        def part(folder, suffix):
            return f"TovrinPlatform/{folder}/Part.{suffix}"

        with self.subTest("each folder includes the one below it"):
            upward = {part(upper, "cpp"): including(part(lower, "h")) for lower, upper in pairs}
            self.assertEqual(run({"CMakeLists.txt": text, **parts, **upward}), (0, ""))
        with self.subTest("each folder includes the one above it"):
            planted = {part(lower, "cpp"): including(part(upper, "h")) for lower, upper in pairs}
            code, errors = run({"CMakeLists.txt": text, **parts, **planted})
            self.assertEqual(code, 1)
            for lower, upper in pairs:
                self.assertIn(
                    f'{part(lower, "cpp")}:1: TovrinPlatform/{lower} includes "{part(upper, "h")}" '
                    f"of TovrinPlatform/{upper}, a layer above it",
                    errors,
                )


if __name__ == "__main__":
    unittest.main()
