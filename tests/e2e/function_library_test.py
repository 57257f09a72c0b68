"""End-to-end tests of function libraries served by the demo host: a library
built here with the compiler, served with --library, rebuilt while the host
serves (a changed result and a new function, while a slow call of the old
version runs), broken rebuilds that leave the version before them serving,
and the console's load, unload and reload.

The environment names the compiler (KYZOR_CXX), the include directories of
the function-library header and what it includes (KYZOR_FUNCTION_LIBRARY_INCLUDES)
and the host libraries to link (KYZOR_FUNCTION_LIBRARY_LINK), ':'-separated;
CTest sets them.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kyzor_e2e import HOST_PROGRAM, JSON, REQUEST_TIMEOUT, START_TIMEOUT, TIME, DemoHost, loads

# The library: twice (VERSION + 1 times its input, so 2x in version 1 and
# 3x in version 2), hold (waits until the file RELEASE exists, then returns
# VERSION), boom (throws a C++ exception), and from version 2 on hello.
# NO_ENTRY leaves the entry point out; OTHER makes another library, of
# triple alone.
SOURCE = r"""
#include "kyzor/FunctionLibrary.hpp"
#include "matrix/typed_array.hpp"

#include <chrono>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using veltra::host::HostCall;

HostCall::Outputs one(hyArray* array) {
  if (array == nullptr) throw std::bad_alloc();
  HostCall::Outputs outputs;
  outputs.push_back(matrix::from_veltra(array));
  return outputs;
}

HostCall::Outputs twice(HostCall& call) {
  const matrix::typed_array<const double> x(call.input(0));
  hyArray* y = hyCreateDoubleMatrix(x.rows(), x.cols(), hyREAL);
  if (y == nullptr) throw std::bad_alloc();
  matrix::typed_array<double> out(y);
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = (VERSION + 1) * x[i];
  return one(y);
}

HostCall::Outputs hold(HostCall& call) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(RELEASE)) {
    if (call.cancelled() || std::chrono::steady_clock::now() > give_up) {
      veltra::host::host_error("geo:hold", "hold was not released.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return one(hyCreateDoubleScalar(VERSION));
}

HostCall::Outputs boom(HostCall&) { throw std::runtime_error("boom in version " + std::to_string(VERSION)); }

#if VERSION >= 2
HostCall::Outputs hello(HostCall&) { return one(hyCreateString("hello from version 2")); }
#define HELLO , KYZOR_FUNCTION(hello)
#else
#define HELLO
#endif

}  // namespace

#if defined(OTHER)
// Another library: a function of its own only.
namespace {
HostCall::Outputs triple(HostCall& call) {
  const matrix::typed_array<const double> x(call.input(0));
  return one(hyCreateDoubleScalar(3 * x[0]));
}
}  // namespace
KYZOR_FUNCTION_LIBRARY(KYZOR_FUNCTION(triple))
#elif !defined(NO_ENTRY)
KYZOR_FUNCTION_LIBRARY(KYZOR_FUNCTION(twice), KYZOR_FUNCTION(hold), KYZOR_FUNCTION(boom) HELLO)
#endif
"""

VARIANTS = {
    "v1": ["-DVERSION=1"],
    "v2": ["-DVERSION=2"],
    "no_entry": ["-DVERSION=1", "-DNO_ENTRY"],
    "other": ["-DVERSION=1", "-DOTHER"],
}

NOT_A_LIBRARY = b"This text was written where the build writes its library, which it is not.\n" * 4

builds = None  # {variant: path}, made once for the module
build_dir = None


def setUpModule():
    """Builds every variant at once, as the compiler would for a user."""
    global builds, build_dir
    build_dir = tempfile.mkdtemp(prefix="kyzor-e2e-library-")
    source = os.path.join(build_dir, "geo.cpp")
    with open(source, "w") as out:
        out.write(SOURCE)
    includes = ["-I" + d for d in os.environ["KYZOR_FUNCTION_LIBRARY_INCLUDES"].split(":") if d]
    link = [f for f in os.environ["KYZOR_FUNCTION_LIBRARY_LINK"].split(":") if f]
    release = '-DRELEASE="%s"' % os.path.join(build_dir, "release")
    compilers = {}
    builds = {}
    for variant, defines in VARIANTS.items():
        builds[variant] = os.path.join(build_dir, "libgeo_%s.so" % variant)
        command = [os.environ["KYZOR_CXX"], "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden",
                   *defines, release, *includes, source, *link, "-o", builds[variant]]
        compilers[variant] = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for variant, compiler in compilers.items():
        output, _ = compiler.communicate(timeout=120)
        if compiler.returncode != 0:
            raise RuntimeError("building %s failed:\n%s" % (variant, output))


def tearDownModule():
    shutil.rmtree(build_dir, ignore_errors=True)


def replace_by_rename(source, target):
    """As a build that writes its output beside the target and renames it
    into place."""
    shutil.copyfile(source, target + ".tmp")
    os.rename(target + ".tmp", target)


def rewrite_in_place(data, target):
    """As a build that truncates the target and writes it anew."""
    with open(target, "r+b") as out:
        out.truncate(0)
        out.write(data)


def contents(variant):
    with open(builds[variant], "rb") as f:
        return f.read()


def mapped_versions(pid, name):
    """The version numbers of the private copies of library `name` that the
    process maps."""
    with open("/proc/%d/maps" % pid) as maps:
        return {int(m.group(1)) for m in re.finditer(r"/kyzor-libraries-[^/\n]+/%s\.(\d+)\.so$" % re.escape(name),
                                                      maps.read(), re.M)}


class LibraryHostCase(unittest.TestCase):
    """A demo host serving the library at self.library (version 1 first),
    with a private temporary directory of its own."""

    host_args = ()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kyzor-e2e-served-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tmp = os.path.join(self.work, "tmp")
        os.mkdir(self.tmp)
        self.library = os.path.join(self.work, "libgeo.so")
        shutil.copyfile(builds["v1"], self.library)
        release = os.path.join(build_dir, "release")
        if os.path.exists(release):
            os.remove(release)
        self.host = self.start_host()
        self.addCleanup(self.stop_host)

    def start_host(self):
        return DemoHost(extra_env={"TMPDIR": self.tmp}, args=["--library", self.library, *self.host_args])

    def stop_host(self):
        self.assertEqual(self.host.stop(), 0, self.host.stderr.since(0)[-10:])
        # The private copies go with the host.
        self.assertEqual(os.listdir(self.tmp), [])

    def record(self, pattern, start=0):
        """Waits for the [library] record matching pattern; returns the match."""
        match = self.host.stdout.wait_for(r"^%s \[library\] %s" % (TIME, pattern), start)
        self.assertIsNotNone(match, "no record %r in %r" % (pattern, self.host.stdout.since(start)))
        return match

    def call(self, function, rhs, nargout=1):
        return self.host.post_json("geo/" + function,
                                   {"nargout": nargout, "rhs": rhs, "outputFormat": {"mode": "small"}})

    def assert_answer(self, function, rhs, lhs):
        response = self.call(function, rhs)
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(loads(response.text), {"lhs": lhs})

    def mapped(self):
        return mapped_versions(self.host.process.pid, "geo")


class LiveReloadTest(LibraryHostCase):
    host_args = ("--verbose",)

    def test_a_rebuild_while_a_slow_call_runs_serves_the_next_call(self):
        self.record(r"loaded geo \(version 1\) from %s in [\d.]+ ms: twice, hold, boom$" % re.escape(self.library))
        self.assertIsNotNone(self.host.stdout.wait_for(r"^component geo: twice, hold, boom$"))
        self.assert_answer("twice", [[1, 2]], [[2, 4]])
        self.assertEqual(self.mapped(), {1})

        mark = self.host.stdout.mark()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            slow = pool.submit(self.call, "hold", [])
            started = self.host.stdout.wait_for(r"^%s #\d+ geo/hold start:" % TIME, mark)
            self.assertIsNotNone(started, self.host.stdout.since(mark))

            replace_by_rename(builds["v2"], self.library)
            self.record(r"geo: %s changed; it is loaded again between host calls$" % re.escape(self.library), mark)
            self.assertFalse(slow.done())

            open(os.path.join(build_dir, "release"), "w").close()
            answer = slow.result(timeout=REQUEST_TIMEOUT)
        # The call that ran finished on the code it began with.
        self.assertEqual(answer.status_code, 200, answer.text)
        self.assertEqual(loads(answer.text), {"lhs": [1]})

        self.record(r"reloaded geo \(version 2\) from %s in [\d.]+ ms: twice, hold, boom, hello; version 1 unloaded$"
                    % re.escape(self.library), mark)
        self.assert_answer("twice", [[1, 2]], [[3, 6]])
        self.assert_answer("hello", [], ["hello from version 2"])
        self.assert_answer("hold", [], [2])
        self.assertEqual(self.mapped(), {2})

        # A C++ exception of the library's is a host error with its frame.
        boom = self.call("boom", [], nargout=0)
        self.assertEqual(boom.status_code, 200, boom.text)
        error = loads(boom.text)["error"]
        self.assertEqual(error["id"], "VELTRA:CppException")
        self.assertEqual(error["message"], "The host function 'boom' failed with a C++ exception: boom in version 2")
        self.assertEqual([frame["name"] for frame in error["stack"]], ["boom"])
        self.assertTrue(error["stack"][0]["file"].endswith("geo.cpp"), error["stack"])

    def test_a_broken_rebuild_keeps_the_version_before_it_serving(self):
        self.record(r"loaded geo \(version 1\)")
        broken = [
            ("not a library", NOT_A_LIBRARY, r"invalid ELF header"),
            ("no entry point", contents("no_entry"),
             r"has no entry point kyzor_function_library \(a library of host functions defines it with "
             r"KYZOR_FUNCTION_LIBRARY\)"),
        ]
        for name, data, reason in broken:
            with self.subTest(name):
                mark = self.host.stdout.mark()
                rewrite_in_place(data, self.library)
                self.record(r"reload of geo failed: %s.*%s; version 1 goes on serving$"
                            % (re.escape(self.library), reason), mark)
                # The loaded version is a copy: rewriting the file in place
                # leaves it whole.
                self.assert_answer("twice", [5], [10])
                self.assertEqual(self.mapped(), {1})

        mark = self.host.stdout.mark()
        replace_by_rename(builds["v2"], self.library)
        self.record(r"reloaded geo \(version 2\) .*: twice, hold, boom, hello; version 1 unloaded$", mark)
        self.assert_answer("hello", [], ["hello from version 2"])

        # Back to a version without hello, rewritten in place: hello is no
        # longer offered.
        mark = self.host.stdout.mark()
        rewrite_in_place(contents("v1"), self.library)
        self.record(r"reloaded geo \(version 3\) .*: twice, hold, boom; version 2 unloaded$", mark)
        gone = self.call("hello", [])
        self.assertEqual(gone.status_code, 404, gone.text)
        self.assertTrue(gone.text.startswith("work_type_error:"), gone.text)
        self.assert_answer("twice", [5], [10])
        self.assertEqual(self.mapped(), {3})


class ConsoleLibraryTest(LibraryHostCase):
    """load, unload and reload typed on the host's terminal."""

    def start_host(self):
        host = DemoHost(extra_env={"TMPDIR": self.tmp}, terminal=True)
        self.assertIsNotNone(host.stdout.wait_for(r'^console: type "help"'), host.stdout.since(0))
        return host

    def type(self, line, pattern):
        mark = self.host.type(line)
        match = self.host.stdout.wait_for(pattern, mark)
        self.assertIsNotNone(match, "%r: no %r in %r" % (line, pattern, self.host.stdout.since(mark)))
        return match

    def test_load_unload_and_reload(self):
        library = re.escape(self.library)
        self.type("load " + self.library,
                  r"\[library\] loaded geo \(version 1\) from %s in [\d.]+ ms: twice, hold, boom$" % library)
        self.assert_answer("twice", [4], [8])
        self.type("components", r"^geo: twice, hold, boom; library %s, version 1$" % library)
        self.type("remove geo", r'^remove failed: geo is served from a library; "unload geo" withdraws it$')
        self.type("load " + self.library, r"\[library\] load of geo failed: the library %s is served as geo already"
                  % library)

        # reload loads the file again without a change on disk.
        self.type("reload geo", r"\[library\] reloaded geo \(version 2\) .*; version 1 unloaded$")
        self.assertEqual(self.mapped(), {2})

        # A script that rebuilds and calls at once waits for the new version
        # first: wait-reload returns once the file as it is now serves.
        self.type("wait-reload geo", r"^wait-reload: geo version 2 serves \(functions twice, hold, boom\)$")
        replace_by_rename(builds["v2"], self.library)
        self.type("wait-reload geo 20",
                  r"^wait-reload: geo version 3 serves \(functions twice, hold, boom, hello\)$")
        self.assert_answer("twice", [[1, 2]], [[3, 6]])
        rewrite_in_place(b"not a library", self.library)
        self.type("wait-reload geo 20", r"^wait-reload: reload of geo failed: .*; version 3 goes on serving$")
        self.type("wait-reload nope", r"^wait-reload failed: no library is served as nope$")
        replace_by_rename(builds["v1"], self.library)
        self.type("wait-reload geo 20", r"^wait-reload: geo version 4 serves \(functions twice, hold, boom\)$")

        self.type("unload geo", r"\[library\] unloaded geo \(version 4\): its calls are answered 404 from now on$")
        gone = self.call("twice", [[4]])
        self.assertEqual(gone.status_code, 404, gone.text)
        self.assertTrue(gone.text.startswith("component_not_found:"), gone.text)
        self.assertEqual(self.mapped(), set())
        self.type("reload geo", r"\[library\] reload of geo failed: no library is served as geo$")

        self.type("load %s other" % builds["no_entry"],
                  r"\[library\] load of other failed: .* has no entry point kyzor_function_library")
        self.type("load %s shape" % builds["v2"],
                  r"\[library\] loaded shape \(version 1\) .*: twice, hold, boom, hello$")
        response = self.host.post_json("shape/hello", {"nargout": 1, "rhs": [], "outputFormat": {"mode": "small"}})
        self.assertEqual(loads(response.text), {"lhs": ["hello from version 2"]})
        # The functions are the host's: a second library with the same ones is refused.
        self.type("load " + self.library, r"\[library\] load of geo failed: the host has a function twice already "
                  r"\(from the library served as shape\)$")


class CommandLineLibraryTest(unittest.TestCase):
    def test_several_libraries_each_a_component_and_one_that_cannot_load(self):
        with tempfile.TemporaryDirectory() as work:
            first = os.path.join(work, "libgeo.so")
            second = os.path.join(work, "other.so")
            shutil.copyfile(builds["v1"], first)
            shutil.copyfile(builds["no_entry"], second)
            # A library that cannot be loaded ends the start.
            result = subprocess.run([HOST_PROGRAM, "--port", "0", "--library", first, "--library", second],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=START_TIMEOUT)
            self.assertEqual(result.returncode, 1, result)
            self.assertRegex(result.stderr, r"^kyzor_demo_host: load of other failed: %s has no entry point "
                             % re.escape(second))
            self.assertNotIn("listening", result.stdout)

            shutil.copyfile(builds["other"], second)
            with DemoHost(args=["--library", first, "--library", second, "--component", "more"]) as host:
                for line in (r"^component geo: twice, hold, boom$", r"^component more: triple$"):
                    self.assertIsNotNone(host.stdout.wait_for(line), host.stdout.since(0))
                for path, lhs in (("geo/twice", [4]), ("more/triple", [6])):
                    response = host.post_json(path, {"nargout": 1, "rhs": [2], "outputFormat": {"mode": "small"}})
                    self.assertEqual(loads(response.text), {"lhs": lhs}, path)
            self.assertEqual(host.exit_status, 0)


if __name__ == "__main__":
    unittest.main()
