#!/usr/bin/env python3
"""Installs the control client with DESTDIR into a temporary folder and checks the trust-store
record the install writes for it: its final path (without DESTDIR), the companion app's identifier
and team from the bundle settings, the SHA-256 of the installed file (computed here with hashlib)
and a mode that lets every user read it but only its owner change it. Installs everything under a
prefix and checks that what it wrote names that prefix.

Arguments: the cmake program, the build folder, the built tovrin-ctl and the bundle settings."""

import hashlib
import json
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import unittest

CMAKE, BUILD, BUILT_CLIENT, INFO = sys.argv[1:5]


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


class InstallSigningTests(unittest.TestCase):
    def install_everything(self, prefix, destdir):
        """Installs every component under the prefix into destdir; the installed prefix's folder."""
        result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix],
                                env={**os.environ, "DESTDIR": destdir}, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return pathlib.Path(destdir + prefix)

    def test_install_writes_the_client_record(self):
        info = json.loads(pathlib.Path(INFO).read_text())
        # A plain prefix, and one whose quotes must come out of the JSON unchanged.
        for prefix in ["/opt/tovrin-check", '/opt/odd "name" dir']:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as destdir:
                result = subprocess.run(
                    [CMAKE, "--install", BUILD, "--component", "control", "--prefix", prefix],
                    env={**os.environ, "DESTDIR": destdir}, capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

                installed = pathlib.Path(destdir + prefix) / "bin" / "tovrin-ctl"
                record_path = pathlib.Path(destdir) / "etc/tovrin/signatures.d/tovrin-ctl.json"
                record = json.loads(record_path.read_text())
                self.assertEqual(record, {
                    "path": prefix + "/bin/tovrin-ctl",
                    "identifier": info["TovrinAppBundleID"],
                    "teamIdentifier": info["TovrinTeamID"],
                    "sha256": sha256(installed),
                })
                self.assertEqual(record["sha256"], sha256(BUILT_CLIENT))
                self.assertEqual(stat.S_IMODE(record_path.stat().st_mode), 0o644)

    def test_install_under_a_prefix_names_that_prefix(self):
        # Everything the install writes under the prefix names the prefix: the unit's program and
        # the bundle settings the installed programs find beside them. The trust store stays the
        # system's /etc/tovrin, where the filter reads it.
        prefix = "/opt/tovrin-prefixed"
        with tempfile.TemporaryDirectory() as destdir:
            root = self.install_everything(prefix, destdir)

            unit = (root / "lib/systemd/system/tovrin-filter.service").read_text()
            exec_start = [line for line in unit.splitlines() if line.startswith("ExecStart=")]
            self.assertEqual(exec_start, ["ExecStart=" + prefix + "/bin/tovrin-filter $TOVRIN_OPTIONS ${TOVRIN_CAPTURE}"])
            self.assertNotIn("/usr/local", unit)
            self.assertEqual(json.loads((root / "share/tovrin/Info.json").read_text()), json.loads(pathlib.Path(INFO).read_text()))
            record = json.loads((pathlib.Path(destdir) / "etc/tovrin/signatures.d/tovrin-ctl.json").read_text())
            self.assertEqual(record["path"], prefix + "/bin/tovrin-ctl")

            # The installed client finds the service name in its own Info.json (no filter runs
            # behind the socket it names), where a client without settings has no name at all.
            env = {k: v for k, v in os.environ.items() if k != "TOVRIN_INFO_JSON"}
            found = subprocess.run([str(root / "bin/tovrin-ctl"), "--folder", destdir, "status"],
                                   env=env, capture_output=True, text=True)
            self.assertEqual(found.returncode, 1, found.stderr)
            self.assertIn("cannot reach the filter", found.stderr)
            (root / "share/tovrin/Info.json").unlink()
            lost = subprocess.run([str(root / "bin/tovrin-ctl"), "--folder", destdir, "status"],
                                  env=env, capture_output=True, text=True)
            self.assertEqual(lost.returncode, 2, lost.stderr)
            # It names the file it looked for and why it could not read it.
            self.assertIn("cannot read the bundle settings " + str(root / "share/tovrin/Info.json") +
                          ": No such file or directory", lost.stderr)
            (root / "share/tovrin/Info.json").write_text('{"NetworkExtension": {"NEMachServiceName": "a/b"}}')
            bad = subprocess.run([str(root / "bin/tovrin-ctl"), "--folder", destdir, "status"],
                                 env=env, capture_output=True, text=True)
            self.assertEqual(bad.returncode, 2, bad.stderr)
            self.assertIn("no valid control service name in " + str(root / "share/tovrin/Info.json"), bad.stderr)

    def test_the_unit_offers_only_what_a_service_can_run(self):
        # A service's standard input is /dev/null and it sees neither /tmp nor /home: the unit
        # offers no capture on standard input, and a start refused for its options (status 2) is
        # not tried again every second.
        with tempfile.TemporaryDirectory() as destdir:
            root = self.install_everything("/opt/tovrin-unit", destdir)
            lines = (root / "lib/systemd/system/tovrin-filter.service").read_text().splitlines()
            settings = {}
            for line in lines:
                if "=" in line and not line.startswith("#"):
                    key, value = line.split("=", 1)
                    settings.setdefault(key, []).append(value)
            self.assertEqual(settings["Environment"], ["TOVRIN_CAPTURE=--live"])
            self.assertEqual(settings["Restart"], ["on-failure"])
            self.assertIn("2", settings["RestartPreventExitStatus"][0].split())
            self.assertNotIn("StandardInput", settings)
            self.assertEqual(settings["PrivateTmp"], ["yes"])
            self.assertEqual(settings["ProtectHome"], ["yes"])
            comments = " ".join(line for line in lines if line.startswith("#"))
            self.assertNotIn('"-" for a pipe', comments)
            self.assertIn("/dev/null", comments)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
