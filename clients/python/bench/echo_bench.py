"""How much of a large call the client's conversions take: a 2000x2000
double echo through the demo host, in both formats, beside a hand-written
client that fills and reads the generated protobuf classes element by
element (the way the message classes alone invite).

    python3 clients/python/bench/echo_bench.py [--host PATH] [--runs N] [--size N]

It starts the demo host (--quiet --no-inspector, on a free port), runs
each call --runs times, and prints the medians of: encode (inputs to
body), decode (answer body to outputs), the whole call (encode, HTTP
exchange, decode, as client.call() makes it), and the client's share,
(encode + decode) / call.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

import numpy as np
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from kyzor import _json_codec, _protobuf_codec  # noqa: E402
from kyzor._proto import VELTRAArray_pb2, VELTRAParams_pb2, VELTRAResult_pb2  # noqa: E402

DEFAULT_HOST = os.path.join(HERE, "..", "..", "..", "build", "default", "apps", "kyzor_demo_host")
CODECS = {"json": _json_codec, "protobuf": _protobuf_codec}


def start_host(program):
    process = subprocess.Popen([program, "--port", "0", "--quiet", "--no-inspector", "--no-console"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    for line in process.stdout:
        match = re.match(r"listening on port (\d+)$", line.strip())
        if match:
            return process, "http://127.0.0.1:%s" % match.group(1)
    raise RuntimeError("the demo host did not start")


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


class HandWritten:
    """The reference: generated classes, elements copied one by one."""
    CONTENT_TYPE = _protobuf_codec.CONTENT_TYPE
    Array = VELTRAArray_pb2.VELTRA_Array

    def encode_request(self, nargout, inputs):
        params = VELTRAParams_pb2.VELTRA_Params(nargout=nargout)
        for x in inputs:
            array = params.rhs.add(type=self.Array.DOUBLE, dimension=list(x.shape))
            array.Extensions[self.Array.kydouble].elements.extend(x.reshape(-1, order="F").tolist())
        return params.SerializeToString()

    def decode_response(self, body):
        result = VELTRAResult_pb2.VELTRA_Result.FromString(body)
        return [np.array(a.Extensions[self.Array.kydouble].elements).reshape(tuple(a.dimension), order="F")
                for a in result.lhs]


def measure(url, name, codec, x, runs):
    """Times runs calls of demo/echo with x, each as client.call() makes it
    (encode, POST, decode), timing its encode and decode on the way."""
    session = requests.Session()
    headers = {"Content-Type": codec.CONTENT_TYPE}
    encode, decode, call = [], [], []
    for _ in range(runs):
        start = time.perf_counter()
        body = codec.encode_request(1, [x])
        encoded = time.perf_counter()
        answer = session.post(url + "/demo/echo", data=body, headers=headers)
        answered = time.perf_counter()
        y, = codec.decode_response(answer.content)
        done = time.perf_counter()
        if answer.status_code != 200 or y.shape != x.shape or not np.array_equal(y, x):
            raise AssertionError("%s: the echo differs from its input" % name)
        encode.append(encoded - start)
        decode.append(done - answered)
        call.append(done - start)
    e, d, c = statistics.median(encode), statistics.median(decode), statistics.median(call)
    print("%-34s encode %6.3f s  decode %6.3f s  call %6.3f s  client %3.0f%%"
          % (name, e, d, c, 100 * statistics.median((a + b) / t for a, b, t in zip(encode, decode, call))),
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default=os.environ.get("KYZOR_DEMO_HOST", DEFAULT_HOST))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size", type=int, default=2000)
    args = parser.parse_args()
    process, url = start_host(args.host)
    try:
        rng = np.random.default_rng(1)
        x = rng.random((args.size, args.size))
        counts = rng.integers(0, 10 ** 6, (args.size, args.size)).astype(np.float64)
        print("%dx%d doubles in C order, median of %d calls of demo/echo" % (args.size, args.size, args.runs))
        measure(url, "protobuf, random", _protobuf_codec, x, args.runs)
        measure(url, "protobuf, random, in F order", _protobuf_codec, np.asfortranarray(x), args.runs)
        measure(url, "protobuf, random, hand-written", HandWritten(), x, args.runs)
        measure(url, "json, random (17 digits)", _json_codec, x, args.runs)
        measure(url, "json, whole numbers below 1e6", _json_codec, counts, args.runs)
    finally:
        process.terminate()
        process.wait()


if __name__ == "__main__":
    main()
