"""python3 -m kyzor URL component/function [inputs as JSON]: calls a function
and prints its outputs.

Each input is one JSON value in any form the server reads: 3 (a double),
"text" (a char row), [[1,2,3]] (a 1x3 double; [1,2,3] is a 3x1 column),
true, {"a": 1} (a 1x1 struct), or the large form
'{"kytype":"int8","kysize":[1,2],"kydata":[1,2]}'. The call is made in the
chosen format (--format protobuf sends the same values as protobuf).

Exit status: 0 for a result, 1 for a host error, a refusal or a failed
connection (the reason on standard error), 2 for wrong arguments.
"""

import argparse
import json
import sys

import numpy as np
import requests

from . import Cell, Client, HostError, ProtocolError, Refused, Sparse, StructArray, _json_codec, _values


def _describe(value):
    if isinstance(value, np.ndarray):
        kind = _values.CLASS_OF_DTYPE.get(value.dtype, str(value.dtype))
        if value.dtype.kind == "U":
            kind = "char rows"
        complex_ = " complex" if value.dtype.kind == "c" else ""
        return "%s%s %s" % (kind, complex_, "x".join(map(str, value.shape)))
    if isinstance(value, str):
        return "char 1x%d" % (len(value.encode("utf-16-le", "surrogatepass")) // 2)
    if isinstance(value, Cell):
        return "cell %s" % "x".join(map(str, value.shape))
    if isinstance(value, dict):
        return "struct 1x1"
    if isinstance(value, StructArray):
        return "struct %s" % "x".join(map(str, value.shape))
    return "sparse %s" % "x".join(map(str, value.shape))


def _lines(value, indent):
    """The printed lines of one value, indented."""
    pad = " " * indent
    if isinstance(value, np.ndarray):
        with np.printoptions(floatmode="unique", threshold=2000, linewidth=120):
            text = str(value) if value.size else "[]"
        return [pad + line for line in text.splitlines()]
    if isinstance(value, str):
        return [pad + json.dumps(value, ensure_ascii=False)]
    if isinstance(value, Cell):
        out = []
        for k, element in enumerate(value):
            out.append("%s{%d}: %s" % (pad, k, _describe(element)))
            out += _lines(element, indent + 2)
        return out
    if isinstance(value, (dict, StructArray)):
        elements = [value] if isinstance(value, dict) else list(value)
        out = []
        for k, element in enumerate(elements):
            for name, field in element.items():
                label = name if isinstance(value, dict) else "(%d).%s" % (k, name)
                out.append("%s%s: %s" % (pad, label, _describe(field)))
                out += _lines(field, indent + 2)
        return out
    if isinstance(value, Sparse):
        value = value.toarray()
        return _lines(value, indent)
    return [pad + line for line in str(value).splitlines()]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m kyzor", description=__doc__.splitlines()[0],
                                     epilog="\n".join(__doc__.splitlines()[2:]),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("url", help="the server, e.g. http://127.0.0.1:9910")
    parser.add_argument("function", help="component/function, e.g. demo/magic")
    parser.add_argument("inputs", nargs="*", help="the inputs, each one JSON value")
    parser.add_argument("--format", choices=("json", "protobuf"), default="json")
    parser.add_argument("--nargout", type=int, default=1, help="how many outputs to ask for (default 1)")
    parser.add_argument("--timeout", type=float, default=None, help="seconds to wait for the server")
    args = parser.parse_args(argv)
    component, slash, function = args.function.partition("/")
    if not slash or not component or not function or "/" in function:
        parser.error("the function is named component/function, not %r" % args.function)
    inputs = []
    for i, text in enumerate(args.inputs):
        try:
            inputs.append(_json_codec.decode_value(json.loads(text, parse_int=float)))
        except (ValueError, ProtocolError) as e:
            parser.error("input %d is not a host array in JSON: %s" % (i + 1, e))
    with Client(args.url, format=args.format, timeout=args.timeout) as client:
        try:
            outputs = client.call(component, function, *inputs, nargout=args.nargout)
        except HostError as e:
            print("host error %s" % e, file=sys.stderr)
            for frame in e.stack:
                print("  in %s (%s:%d)" % (frame.name, frame.file, frame.line), file=sys.stderr)
            return 1
        except (Refused, ProtocolError, requests.RequestException, TypeError, ValueError) as e:
            print(str(e), file=sys.stderr)
            return 1
    for k, value in enumerate(outputs):
        print("[%d] %s" % (k, _describe(value)))
        for line in _lines(value, 2):
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
