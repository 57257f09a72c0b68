"""`pip install ./clients/python` into a new virtual environment made with
--system-site-packages installs the package without any network, from
Debian's python3-setuptools and python3-wheel, and it imports there."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import demo_host


class OfflineInstall(unittest.TestCase):
    def test_pip_install_in_a_fresh_venv(self):
        with tempfile.TemporaryDirectory() as scratch:
            # A copy of the package: a setup.py build writes build/ beside it.
            source = os.path.join(scratch, "python")
            shutil.copytree(demo_host.PACKAGE_ROOT, source,
                            ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
            venv = os.path.join(scratch, "venv")
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True, timeout=120)
            # No index at all: any download would fail at once instead of retrying.
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            done = subprocess.run([os.path.join(venv, "bin", "pip"), "install", "./python"], cwd=scratch, env=env,
                                  capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            check = subprocess.run([os.path.join(venv, "bin", "python"), "-c",
                                    "import kyzor, kyzor._proto.VELTRAResult_pb2; print(kyzor.__file__)"],
                                   cwd=scratch, capture_output=True, text=True, timeout=60)
            self.assertEqual(check.returncode, 0, check.stderr)
            self.assertTrue(check.stdout.startswith(venv), check.stdout)


if __name__ == "__main__":
    unittest.main()
