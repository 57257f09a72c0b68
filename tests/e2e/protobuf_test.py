"""End-to-end tests of protobuf calls of the demo host over HTTP."""

import struct
import unittest

from kyzor_e2e import PROTOBUF, TIME, HostTestCase

from google.protobuf import text_format
from orv.in_veltra import VELTRAArray_pb2, VELTRAParams_pb2, VELTRAResult_pb2

Array = VELTRAArray_pb2.VELTRA_Array
Sparse = Array.Sparse
Params = VELTRAParams_pb2.VELTRA_Params
Result = VELTRAResult_pb2.VELTRA_Result

PAYLOAD = {
    Array.UINT8: Array.uint8,
    Array.INT8: Array.int8,
    Array.UINT16: Array.uint16,
    Array.INT16: Array.int16,
    Array.UINT32: Array.uint32,
    Array.INT32: Array.int32,
    Array.UINT64: Array.uint64,
    Array.INT64: Array.int64,
    Array.SINGLE: Array.single,
    Array.DOUBLE: Array.kydouble,
    Array.LOGICAL: Array.logical,
    Array.CHAR: Array.kychar,
}


def f64(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def f32(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


INF = float("inf")
NAN_BITS_64 = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF800000000BEEF]  # quiet, negative, payload
NAN_BITS_32 = [0x7FC00000, 0xFFC00000, 0x7FC0BEEF]
DOUBLES = [f64(b) for b in NAN_BITS_64] + [INF, -INF, -0.0, 5e-324, 1.7976931348623157e308, 0.1]
SINGLES = [f32(b) for b in NAN_BITS_32] + [INF, -INF, -0.0, f32(1), f32(0x7F7FFFFF), f32(0x3DCCCCCD)]


def _bytes(kind, values):
    return bytes(v & 0xFF for v in values) if kind == Array.INT8 else bytes(values)


def numeric(kind, dims, real, imag=None):
    """A numeric, logical or char array; imag makes it complex."""
    array = Array(type=kind)
    array.dimension.extend(dims)
    payload = array.Extensions[PAYLOAD[kind]]
    payload.SetInParent()
    if kind in (Array.UINT8, Array.INT8):
        payload.elements = _bytes(kind, real)
        if imag is not None:
            payload.imag_elements = _bytes(kind, imag)
    else:
        payload.elements.extend(real)
        if imag is not None:
            payload.imag_elements.extend(imag)
    return array


def char(dims, text=None, units=None):
    if units is None:
        encoded = text.encode("utf-16-le")
        units = list(struct.unpack("<%dH" % (len(encoded) // 2), encoded))
    return numeric(Array.CHAR, dims, units)


def cell(dims, elements):
    array = Array(type=Array.CELL)
    array.dimension.extend(dims)
    payload = array.Extensions[Array.cell]
    payload.SetInParent()
    for element in elements:
        payload.elements.add().CopyFrom(element)
    return array


def struct_array(dims, field_names, elements):
    """elements element-major: all fields of element 1, then of element 2..."""
    array = Array(type=Array.STRUCT)
    array.dimension.extend(dims)
    payload = array.Extensions[Array.struct_]
    payload.SetInParent()
    payload.field_names.extend(field_names)
    for element in elements:
        payload.elements.add().CopyFrom(element)
    return array


def sparse(dims, ir, jc, real, imag=None, logical=False):
    array = Array(type=Array.SPARSE)
    array.dimension.extend(dims)
    payload = array.Extensions[Array.sparse]
    payload.type = Sparse.LOGICAL if logical else Sparse.DOUBLE
    values = payload.Extensions[Sparse.logical if logical else Sparse.kysparsedouble]
    values.SetInParent()
    values.elements.extend(real)
    if imag is not None:
        values.imag_elements.extend(imag)
    payload.ir.extend(ir)
    payload.jc.extend(jc)
    return array


def double(dims, real, imag=None):
    return numeric(Array.DOUBLE, dims, real, imag)


def params(nargout, *rhs):
    message = Params(nargout=nargout)
    for array in rhs:
        message.rhs.add().CopyFrom(array)
    return message


def result(*lhs):
    message = Result()
    for array in lhs:
        message.lhs.add().CopyFrom(array)
    return message


# (name, array): each must come back from echo bit for bit.
ROUND_TRIPS = [
    ("int8 extremes", numeric(Array.INT8, [1, 4], [-128, -1, 0, 127])),
    ("uint8 extremes", numeric(Array.UINT8, [1, 3], [0, 1, 255])),
    ("int16 extremes", numeric(Array.INT16, [1, 3], [-32768, -1, 32767])),
    ("uint16 extremes", numeric(Array.UINT16, [1, 2], [0, 65535])),
    ("int32 extremes", numeric(Array.INT32, [1, 3], [-(2**31), -1, 2**31 - 1])),
    ("uint32 extremes", numeric(Array.UINT32, [1, 2], [0, 2**32 - 1])),
    ("int64 extremes", numeric(Array.INT64, [1, 3], [-(2**63), -1, 2**63 - 1])),
    ("uint64 extremes", numeric(Array.UINT64, [1, 3], [0, 2**63, 2**64 - 1])),
    ("double specials", double([3, 3], DOUBLES)),
    ("single specials", numeric(Array.SINGLE, [1, 9], SINGLES)),
    ("double three dimensions", double([2, 1, 3], [1, 2, 3, 4, 5, 6])),
    ("complex double", double([1, 3], DOUBLES[:3], DOUBLES[3:6])),
    ("complex single", numeric(Array.SINGLE, [3, 1], SINGLES[:3], SINGLES[3:6])),
    ("complex int8", numeric(Array.INT8, [1, 2], [-128, 127], [127, -128])),
    ("complex uint8", numeric(Array.UINT8, [1, 2], [0, 255], [255, 0])),
    ("complex int16", numeric(Array.INT16, [1, 2], [-32768, 32767], [1, -1])),
    ("complex uint16", numeric(Array.UINT16, [1, 1], [65535], [0])),
    ("complex int32", numeric(Array.INT32, [1, 1], [-(2**31)], [2**31 - 1])),
    ("complex uint32", numeric(Array.UINT32, [1, 1], [2**32 - 1], [0])),
    ("complex int64", numeric(Array.INT64, [1, 1], [-(2**63)], [2**63 - 1])),
    ("complex uint64", numeric(Array.UINT64, [1, 1], [2**64 - 1], [1])),
    ("logical", numeric(Array.LOGICAL, [2, 2], [True, False, False, True])),
    ("char beyond ASCII", char([1, 8], "h\u00e9\u20ac\U0001F600\uffff\x00!")),
    ("char matrix", char([2, 2], "acbd")),
    ("cells three deep", cell([1, 2], [
        cell([1, 1], [cell([2, 1], [numeric(Array.INT8, [1, 1], [-5]), char([1, 2], "ok")])]),
        double([1, 1], [3]),
    ])),
    ("structs three deep", struct_array([1, 1], ["outer", "tag"], [
        struct_array([1, 1], ["middle"], [
            struct_array([1, 2], ["leaf", "n"], [
                double([1, 1], [1]), numeric(Array.UINT16, [1, 1], [2]),
                char([1, 1], "x"), numeric(Array.LOGICAL, [1, 1], [True]),
            ]),
        ]),
        char([1, 3], "top"),
    ])),
    ("struct in cell in struct", struct_array([2, 1], ["c"], [
        cell([1, 1], [struct_array([1, 1], ["v"], [numeric(Array.SINGLE, [1, 1], [f32(0x7FC0BEEF)])])]),
        cell([0, 0], []),
    ])),
    ("struct without fields", struct_array([1, 1], [], [])),
    ("sparse double", sparse([3, 3], [0, 2], [0, 1, 1, 2], [1.5, -2.0])),
    ("sparse double with specials", sparse([2, 2], [0, 1, 1], [0, 2, 3], [f64(NAN_BITS_64[2]), INF, -0.0])),
    ("complex sparse", sparse([2, 3], [1, 0], [0, 1, 1, 2], [1.0, -3.0], [2.0, 0.5])),
    ("sparse logical", sparse([3, 2], [0, 2, 1], [0, 2, 3], [True, True, True], logical=True)),
    ("sparse without values", sparse([2, 3], [], [0, 0, 0, 0], [])),
    ("empty double", double([0, 0], [])),
    ("empty double 0x3", double([0, 3], [])),
    ("empty single", numeric(Array.SINGLE, [1, 0], [])),
    ("empty int8", numeric(Array.INT8, [0, 0], [])),
    ("empty uint8", numeric(Array.UINT8, [0, 1], [])),
    ("empty int16", numeric(Array.INT16, [0, 0], [])),
    ("empty uint16", numeric(Array.UINT16, [0, 0], [])),
    ("empty int32", numeric(Array.INT32, [0, 0], [])),
    ("empty uint32", numeric(Array.UINT32, [0, 0], [])),
    ("empty int64", numeric(Array.INT64, [0, 0], [])),
    ("empty uint64", numeric(Array.UINT64, [0, 0], [])),
    ("empty complex uint8", numeric(Array.UINT8, [0, 0], [], [])),
    ("empty logical", numeric(Array.LOGICAL, [0, 0], [])),
    ("empty char", char([0, 0], "")),
    ("empty cell", cell([0, 0], [])),
    ("empty struct with fields", struct_array([0, 0], ["a", "b"], [])),
    ("empty sparse", sparse([0, 0], [], [0], [])),
    ("empty sparse logical", sparse([3, 0], [], [0], [], logical=True)),
    ("empty three dimensions", double([2, 0, 3], [])),
]


def describe(message):
    return text_format.MessageToString(message, as_one_line=True)


class ProtobufTestCase(HostTestCase, unittest.TestCase):
    host_args = ("--verbose",)

    def call(self, function, message):
        return self.host.post_protobuf("demo/" + function, message)

    def assertResult(self, response, expected):
        """The response is exactly the encoding of the expected result."""
        self.assertEqual(response.status_code, 200, response.content[:200])
        self.assertEqual(response.headers["Content-Type"], PROTOBUF)
        got = Result()
        got.ParseFromString(response.content)
        if response.content != expected.SerializeToString():
            self.fail("got %s\nwanted %s" % (describe(got), describe(expected)))


class RoundTripTest(ProtobufTestCase):
    """Every class comes back from echo bit for bit."""

    def test_round_trip(self):
        for name, array in ROUND_TRIPS:
            with self.subTest(name):
                self.assertResult(self.call("echo", params(1, array)), result(array))

    def test_all_in_one_call(self):
        arrays = [array for _, array in ROUND_TRIPS]
        self.assertResult(self.call("echo", params(len(arrays), *arrays)), result(*arrays))

    def test_no_inputs_no_outputs(self):
        response = self.call("echo", params(0))
        self.assertResult(response, result())
        self.assertEqual(response.content, b"")

    def test_large_array(self):
        # Enough data to arrive in many chunks and to be answered in many.
        n = 1 << 18
        array = double([n, 1], [float(i) for i in range(n)])
        self.assertResult(self.call("echo", params(1, array)), result(array))

    def test_large_answers_come_back_whole(self):
        # Answers of 8 MiB and more are gathered as they are written: dense
        # doubles referred to where they lie, other classes copied.
        n = 9 << 17  # 9 MiB of doubles
        doubles = double([n, 1], [float(i) for i in range(n)])
        halves = double([1, n // 2], [-float(i) for i in range(n // 2)])
        ints = numeric(Array.INT32, [n, 1], [i - n // 2 for i in range(n)])
        for name, arrays in (("doubles", [doubles]), ("two arrays", [doubles, halves]),
                             ("int32", [ints]), ("mixed", [ints, doubles])):
            with self.subTest(name):
                self.assertResult(self.call("echo", params(len(arrays), *arrays)), result(*arrays))


def extremes(kind, low, high):
    return numeric(kind, [1, 3], [low, 0, high])


class DemoFunctionTest(ProtobufTestCase):
    """Demo functions whose outputs protobuf can carry, sparse ones included."""

    def test_types(self):
        expected = [
            extremes(Array.INT8, -128, 127),
            extremes(Array.UINT8, 0, 255),
            extremes(Array.INT16, -32768, 32767),
            extremes(Array.UINT16, 0, 65535),
            extremes(Array.INT32, -(2**31), 2**31 - 1),
            extremes(Array.UINT32, 0, 2**32 - 1),
            extremes(Array.INT64, -(2**63), 2**63 - 1),
            extremes(Array.UINT64, 0, 2**64 - 1),
            numeric(Array.SINGLE, [1, 3], [1.5, -0.25, INF]),
            double([1, 3], [1.0, float("nan"), -INF]),
            double([1, 2], [1.0, -3.0], [2.0, 0.5]),
            numeric(Array.LOGICAL, [1, 3], [True, False, True]),
            char([1, 5], "h\u00e9llo"),
            cell([1, 2], [double([1, 1], [7]), char([1, 5], "seven")]),
            struct_array([1, 1], ["name", "value"], [char([1, 6], "answer"), double([1, 1], [42])]),
            sparse([3, 3], [0, 1, 2], [0, 1, 2, 3], [1.0, 1.0, 1.0]),
            sparse([3, 3], [0, 1, 2], [0, 1, 2, 3], [True, True, True], logical=True),
        ]
        self.assertResult(self.call("types", params(len(expected))), result(*expected))

    def test_calls(self):
        # (name, function, params, expected result)
        cases = [
            ("add", "add", params(1, double([1, 2], [1, 2]), double([1, 1], [0.5])), result(double([1, 2], [1.5, 2.5]))),
            ("magic", "magic", params(1, double([1, 1], [3])),
             result(double([3, 3], [8, 3, 4, 1, 5, 9, 6, 7, 2]))),
            ("sparse_eye", "sparse_eye", params(1, double([1, 1], [2])),
             result(sparse([2, 2], [0, 1], [0, 1, 2], [1.0, 1.0]))),
            ("slow", "slow", params(1, double([1, 1], [0.01])), result(double([1, 1], [0.01]))),
            ("nothing", "nothing", params(0), result()),
            ("unset output", "fault", params(1, char([1, 4], "null")), result(double([0, 0], []))),
        ]
        for name, function, message, expected in cases:
            with self.subTest(name):
                self.assertResult(self.call(function, message), expected)

    def test_unsupported_output(self):
        mark = self.host.stdout.mark()
        response = self.call("handle", params(1))
        self.assertEqual(response.status_code, 500, response.content)
        self.assertTrue(response.text.startswith("return_type_not_supported:"), response.text)
        start = self.host.stdout.wait_for(r"^%s #(\d+) demo/handle start: " % TIME, mark)
        self.assertIsNotNone(start)
        done = self.host.stdout.wait_for(r"^%s #%s demo/handle (error .*)$" % (TIME, start.group(1)), mark)
        self.assertIsNotNone(done)
        self.assertEqual(done.group(1), 'error "Unsupported result type."')


class HostErrorTest(ProtobufTestCase):
    """A host error is answered with VELTRA_Result.error."""

    def test_error(self):
        # (name, function, params, message, identifier, frame names)
        cases = [
            ("default message", "fail", params(0), "Demo failure.", "demo:failure", ["fail_inner", "fail"]),
            ("message beyond ASCII", "fail", params(0, char([1, 5], "\u00e9\u20ac \U0001F600")),
             "\u00e9\u20ac \U0001F600", "demo:failure", ["fail_inner", "fail"]),
            ("too many outputs", "echo", params(2, double([1, 1], [1])),
             "echo has 1 inputs and cannot return 2 outputs.", "demo:echo:nargout", ["echo"]),
        ]
        for name, function, message, text, identifier, frames in cases:
            with self.subTest(name):
                response = self.call(function, message)
                self.assertEqual(response.status_code, 200, response.content)
                self.assertEqual(response.headers["Content-Type"], PROTOBUF)
                got = Result()
                got.ParseFromString(response.content)
                self.assertEqual(len(got.lhs), 0)
                self.assertTrue(got.HasField("error"))
                self.assertEqual(got.error.message, text)
                self.assertTrue(got.error.HasField("identifier"))
                self.assertEqual(got.error.identifier, identifier)
                self.assertEqual([frame.name for frame in got.error.stack], frames)
                for frame in got.error.stack:
                    self.assertTrue(frame.file.endswith("DemoFunctions.cpp"), frame)
                    self.assertGreater(frame.line, 0)


def truncated(message, keep):
    data = message.SerializeToString()
    return data[: len(data) - keep]


def without_type():
    message = Params(nargout=1)
    message.rhs.add().dimension.extend([1, 1])
    return message.SerializePartialToString()


class ReadingFailureTest(ProtobufTestCase):
    """A body that cannot be read is answered with its error status."""

    def test_bodies_that_are_not_params(self):
        # (name, body, what the "Parse failed:" line goes on with)
        cases = [
            ("garbage", b"\xff\xff\xff\xff", ""),
            ("empty body", b"", r"\[google::protobuf\] ERROR: .*missing required fields: nargout"),
            ("a JSON body", b'{"nargout":1,"rhs":[]}', ""),
            ("truncated", truncated(params(1, double([1, 3], [1, 2, 3])), 5), ""),
            ("array without type", without_type(), r"missing required fields: rhs\[0\]\.type"),
            # nargout 1, then an array whose type is 99: an unknown enum
            # value, which leaves the required type missing.
            ("type outside the enum", b"\x08\x01\x12\x02\x08\x63", r"missing required fields: rhs\[0\]\.type"),
            ("sparse type outside the enum",
             b"\x08\x01\x12\x0b\x08\x0e\x12\x02\x00\x00\xf2\x01\x02\x08\x07",
             r"missing required fields: rhs\[0\]\..*type"),
        ]
        for name, body, diagnostic in cases:
            with self.subTest(name):
                mark = self.host.stderr.mark()
                response = self.call("echo", body)
                self.assertEqual(response.status_code, 500, response.content)
                self.assertTrue(response.text.startswith("unknown_error:"), response.text)
                self.assertIsNotNone(self.host.stderr.wait_for("^Parse failed:.*" + diagnostic, mark),
                                     self.host.stderr.since(mark))

    def test_negative_nargout(self):
        response = self.call("echo", params(-1, double([1, 1], [1])))
        self.assertEqual(response.status_code, 500, response.content)
        self.assertTrue(response.text.startswith("unknown_error:"), response.text)

    def test_inputs_that_cannot_be_converted(self):
        # (name, array, the conversion's text)
        cases = [
            ("too few values", double([2, 2], [1, 2, 3]), "src and dst size mismatch"),
            ("too many values", numeric(Array.INT32, [1, 1], [1, 2]), "src and dst size mismatch"),
            ("too few imaginary values", double([2, 2], [1, 2, 3, 4], [1, 2, 3]), "src and dst size mismatch"),
            ("empty imaginary bytes", numeric(Array.UINT8, [1, 2], [1, 2], []), "src and dst size mismatch"),
            ("char count", char([1, 3], "ab"), "src and dst size mismatch"),
            ("uint16 count", numeric(Array.UINT16, [2, 1], [1]), "src and dst size mismatch"),
            ("cell count", cell([1, 2], [double([1, 1], [1])]), "src and dst size mismatch"),
            ("struct count", struct_array([1, 2], ["a", "b"], [double([1, 1], [1])] * 3),
             "src and dst size mismatch"),
            ("nested count", cell([1, 1], [double([1, 2], [1])]), "src and dst size mismatch"),
            ("sparse rank", sparse([1, 1, 1], [0], [0, 1], [1.0]), "sparse rank must be 2"),
            ("sparse ir count", sparse([2, 2], [0], [0, 1, 2], [1.0, 2.0]), "src and dst size mismatch"),
            ("sparse jc count", sparse([2, 2], [0, 1], [0, 2], [1.0, 2.0]), "src and dst size mismatch"),
            ("sparse imaginary count", sparse([2, 2], [0, 1], [0, 1, 2], [1.0, 2.0], [1.0]),
             "src and dst size mismatch"),
            ("sparse row index out of range", sparse([3, 3], [7], [0, 1, 1, 1], [1.0]), "sparse index out of range"),
            ("sparse column starts decreasing", sparse([3, 3], [0, 1], [0, 2, 1, 2], [1.0, 2.0]),
             "sparse index out of range"),
            ("sparse last column start not the count", sparse([3, 3], [0, 1], [0, 1, 1, 1], [1.0, 2.0]),
             "sparse index out of range"),
            ("dimensions overflow", double([2**32, 2**32], []), "src and dst size mismatch"),
            ("huge cell without elements", cell([2**40, 2**40], []), "src and dst size mismatch"),
        ]
        for name, array, text in cases:
            with self.subTest(name):
                mark = self.host.stderr.mark()
                response = self.call("echo", params(1, array))
                self.assertEqual(response.status_code, 400, response.content)
                self.assertTrue(response.text.startswith("invalid_rhs:"), response.text)
                self.assertIsNotNone(self.host.stderr.wait_for(text, mark), self.host.stderr.since(mark))

    def test_host_still_serves_after_failures(self):
        self.call("echo", b"\xff")
        self.call("echo", params(1, double([2, 2], [1])))
        array = double([1, 1], [2])
        self.assertResult(self.call("echo", params(1, array)), result(array))


if __name__ == "__main__":
    unittest.main()
