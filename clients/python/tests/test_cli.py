"""python3 -m kyzor URL component/function [inputs as JSON]."""

import os
import subprocess
import sys
import unittest

import demo_host


def run(*args):
    env = dict(os.environ, PYTHONPATH=demo_host.PACKAGE_ROOT)
    return subprocess.run([sys.executable, "-B", "-m", "kyzor", *args], capture_output=True, text=True,
                          timeout=60, env=env, stdin=subprocess.DEVNULL)


class CommandLine(demo_host.HostTestCase):
    def test_prints_the_outputs(self):
        cases = [  # (name, arguments, lines expected in stdout)
            ("magic", ["demo/magic", "3"], ["[0] double 3x3", "  [[8. 1. 6.]", "   [3. 5. 7.]", "   [4. 9. 2.]]"]),
            ("row_and_text", ["demo/echo", "[[1,2.5,-0]]", '"héllo"', "--nargout", "2"],
             ["[0] double 1x3", "  [[ 1.   2.5 -0. ]]", "[1] char 1x5", '  "héllo"']),
            ("large_form_protobuf", ["--format", "protobuf", "demo/echo",
                                     '{"kytype":"int8","kysize":[1,2],"kydata":[-128,127]}'],
             ["[0] int8 1x2", "  [[-128  127]]"]),
            ("struct_and_cell", ["demo/types", "--nargout", "15"],
             ["[13] cell 1x2", "  {0}: double 1x1", "  {1}: char 1x5", '    "seven"', "[14] struct 1x1",
              "  name: char 1x6", '    "answer"']),
            ("no_outputs", ["demo/nothing", "--nargout", "0"], []),
        ]
        for name, args, lines in cases:
            with self.subTest(name):
                done = run(self.host.url, *args)
                self.assertEqual(done.returncode, 0, done.stderr)
                out = done.stdout.splitlines()
                for line in lines:
                    self.assertIn(line, out)
                if not lines:
                    self.assertEqual(out, [])

    def test_failures(self):
        cases = [  # (name, arguments, exit status, start of stderr)
            ("host_error", ["demo/fail", '"boom"'], 1, "host error demo:failure: boom\n  in fail_inner ("),
            ("refused", ["demo/nope"], 1, "404 work_type_error: the component does not offer this function"),
            ("sparse_in_json", ["demo/sparse_eye", "2"], 1, "500 return_type_not_supported"),
            ("bad_json_input", ["demo/echo", "[1,"], 2, "usage:"),
            ("null_input", ["demo/echo", "null"], 2, "usage:"),
            ("bad_function_name", ["magic", "3"], 2, "usage:"),
        ]
        for name, args, status, stderr in cases:
            with self.subTest(name):
                done = run(self.host.url, *args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stderr.startswith(stderr), done.stderr)

    def test_no_server(self):
        done = run("http://127.0.0.1:9", "demo/magic", "3")
        self.assertEqual(done.returncode, 1)
        self.assertIn("Connection", done.stderr)


if __name__ == "__main__":
    unittest.main()
