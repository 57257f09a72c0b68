"""The shipped message modules are what protoc generates from the
project's .proto files now (tools/generate_proto.py regenerates them)."""

import shutil
import sys
import unittest

import demo_host

sys.path.insert(0, demo_host.PACKAGE_ROOT + "/tools")
import generate_proto  # noqa: E402


class GeneratedModules(unittest.TestCase):
    @unittest.skipIf(shutil.which("protoc") is None, "protoc is not installed")
    def test_shipped_modules_match_protoc(self):
        generated = generate_proto.generate()
        shipped = generate_proto.shipped()
        self.assertEqual(sorted(generated), sorted(shipped))
        for name in generated:
            self.assertEqual(generated[name], shipped[name], "%s is stale: run tools/generate_proto.py" % name)

    def test_modules_import_inside_the_package(self):
        from kyzor._proto import VELTRAParams_pb2, VELTRAResult_pb2
        self.assertEqual(VELTRAResult_pb2.VELTRA_Result.DESCRIPTOR.full_name, "orv.in_veltra.VELTRA_Result")
        self.assertEqual(VELTRAParams_pb2.VELTRA_Params.__module__, "kyzor._proto.VELTRAParams_pb2")


if __name__ == "__main__":
    unittest.main()
