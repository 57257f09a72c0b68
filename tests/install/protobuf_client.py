"""A protobuf client of the demo host, run by example_test.sh with the
Python modules that protoc generates from the installed .proto files on its
path, as a client developer would write it (requests, google.protobuf).

    protobuf_client.py PORT

Calls demo/echo with the 1x2 int64 [2^53 + 1, -2^63], which only int64
carries exactly, and prints the output: "INT64 [1, 2] [9007199254740993,
-9223372036854775808]".
"""
import sys

import requests
from orv.in_veltra import VELTRAArray_pb2, VELTRAParams_pb2, VELTRAResult_pb2

Array = VELTRAArray_pb2.VELTRA_Array
params = VELTRAParams_pb2.VELTRA_Params(nargout=1)
x = params.rhs.add(type=Array.INT64, dimension=[1, 2])
x.Extensions[Array.int64].elements.extend([2**53 + 1, -2**63])

answer = requests.post(f"http://127.0.0.1:{sys.argv[1]}/demo/echo", data=params.SerializeToString(),
                       headers={"Content-Type": "application/x-google-protobuf"}, timeout=30)
answer.raise_for_status()
result = VELTRAResult_pb2.VELTRA_Result.FromString(answer.content)
if result.HasField("error"):
    sys.exit("error: " + result.error.message)
y = result.lhs[0]
print(Array.KYType.Name(y.type), list(y.dimension), list(y.Extensions[Array.int64].elements))
