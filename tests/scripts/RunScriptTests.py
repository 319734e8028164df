#!/usr/bin/env python3
"""Runs scripts/run as a user does, from a folder of the user's own, on a capture named by a path
relative to that folder. The script is a copy in a repository of its own, whose setup and build
steps do nothing (a `cmake` earlier on PATH, an empty `scripts/setup`) and whose built filter is
the one this build made, so that the test costs no Release build.

Arguments: the source folder and the built tovrin-filter."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, FILTER = sys.argv[1:3]


class RunScriptTests(unittest.TestCase):
    def test_a_relative_capture_is_the_callers(self):
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            repository = scratch / "repository"
            (repository / "scripts").mkdir(parents=True)
            shutil.copy(pathlib.Path(SOURCE) / "scripts/run", repository / "scripts/run")
            (repository / "scripts/setup").write_text("#!/bin/sh\nexit 0\n")
            (repository / "scripts/setup").chmod(0o755)
            shutil.copytree(pathlib.Path(SOURCE) / "samples/state", repository / "samples/state")
            (repository / "TovrinFilter").mkdir()
            shutil.copy(pathlib.Path(SOURCE) / "TovrinFilter/Info.json", repository / "TovrinFilter/Info.json")
            (repository / "build/release").mkdir(parents=True)
            os.symlink(FILTER, repository / "build/release/tovrin-filter")
            tools = scratch / "tools"
            tools.mkdir()
            (tools / "cmake").write_text("#!/bin/sh\nexit 0\n")
            (tools / "cmake").chmod(0o755)

            # The user's folder holds the capture under a name the repository does not have.
            user = scratch / "user"
            (user / "captures").mkdir(parents=True)
            shutil.copy(pathlib.Path(SOURCE) / "samples/sample.pcapng", user / "captures/mine.pcapng")
            result = subprocess.run([str(repository / "scripts/run"), "captures/mine.pcapng"], cwd=user,
                                    env={**os.environ, "PATH": str(tools) + os.pathsep + os.environ["PATH"]},
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("packets: 64", result.stdout)
            self.assertIn("www.example.net", result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
