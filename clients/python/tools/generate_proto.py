"""Generates the package's protobuf message modules, kyzor/_proto/*_pb2.py,
from the project's wire messages in in_veltra/proto/ with protoc.

protoc names the module of "orv.in_veltra.X.proto" orv/in_veltra/X_pb2.py
and makes the modules import each other from the package orv.in_veltra;
inside kyzor they live in kyzor._proto, so the imports are made relative
and the module names follow. The descriptors (file names, message names)
stay as protoc wrote them.

    python3 tools/generate_proto.py            rewrites kyzor/_proto/
    python3 tools/generate_proto.py --check    exits 1 if they differ from
                                               what protoc generates now
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE_PROTO_DIR = HERE.parent / "kyzor" / "_proto"
DEFAULT_PROTO_DIR = HERE.parents[2] / "in_veltra" / "proto"
PROTOC_PACKAGE = "orv.in_veltra"
TARGET_PACKAGE = "kyzor._proto"


def generate(proto_dir=DEFAULT_PROTO_DIR, protoc="protoc"):
    """Returns {file name: text} of the modules generated from the .proto
    files in proto_dir."""
    protos = sorted(p.name for p in pathlib.Path(proto_dir).glob("*.proto"))
    if not protos:
        raise RuntimeError("no .proto files in %s" % proto_dir)
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([protoc, "--proto_path=%s" % proto_dir, "--python_out=%s" % out, *protos],
                       check=True, cwd=proto_dir)
        generated_dir = pathlib.Path(out, *PROTOC_PACKAGE.split("."))
        modules = {}
        for path in sorted(generated_dir.glob("*_pb2.py")):
            text = path.read_text(encoding="utf-8")
            text = text.replace("from %s import " % PROTOC_PACKAGE, "from . import ")
            text = re.sub(r"'%s\.(\w+_pb2)'" % re.escape(PROTOC_PACKAGE), r"'%s.\1'" % TARGET_PACKAGE, text)
            modules[path.name] = text
    return modules


def shipped():
    return {p.name: p.read_text(encoding="utf-8") for p in sorted(PACKAGE_PROTO_DIR.glob("*_pb2.py"))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the shipped modules, change nothing")
    parser.add_argument("--proto-dir", default=str(DEFAULT_PROTO_DIR))
    parser.add_argument("--protoc", default=os.environ.get("PROTOC", "protoc"))
    args = parser.parse_args()
    modules = generate(args.proto_dir, args.protoc)
    if args.check:
        if modules != shipped():
            print("kyzor/_proto differs from what protoc generates; run tools/generate_proto.py", file=sys.stderr)
            return 1
        return 0
    for stale in set(shipped()) - set(modules):
        (PACKAGE_PROTO_DIR / stale).unlink()
    for name, text in modules.items():
        (PACKAGE_PROTO_DIR / name).write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
