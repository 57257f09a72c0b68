"""The two message formats without a server: the number text reads back
bit for bit, the varints match protobuf's, the bodies written here parse
with the generated message classes (column-major, element-major structs),
and answers in encodings other than the canonical one still read."""

import json
import unittest
import warnings

import numpy as np

import demo_host  # noqa: F401  (puts the package on sys.path)
import kyzor
from exact import assert_same
from kyzor import _json_codec, _number_text, _protobuf_codec
from kyzor._proto import VELTRAArray_pb2, VELTRAParams_pb2, VELTRAResult_pb2

Array = VELTRAArray_pb2.VELTRA_Array
RNG = np.random.default_rng(7)
EDGES = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 5e-324, -5e-324, 2.2250738585072014e-308,
                  2.225073858507201e-308, 1.7976931348623157e308, 1e-11, 9.999999999999999e-12, 1e17,
                  9.999999999999998e16, 1e16, 2.0 ** 53, 2.0 ** 53 + 2, 0.1, 0.3, 1 / 3, 123456789012.0, -1.0, 0.5])


def json_doubles(text):
    """The doubles of number text, read by the json module (specials by name)."""
    names = {"NaN": np.nan, "Inf": np.inf, "-Inf": -np.inf}
    items = json.loads(b"[" + text + b"]", parse_int=float)
    return np.array([names[v] if isinstance(v, str) else v["kydata"] if isinstance(v, dict) else v for v in items]
                    if any(isinstance(v, (str, dict)) for v in items) else items, dtype=np.float64)


def same_doubles(a, b):
    return np.array_equal(np.isnan(a), np.isnan(b)) and np.array_equal(
        np.where(np.isnan(a), 0, a).view(np.uint64), np.where(np.isnan(b), 0, b).view(np.uint64))


class NumberText(unittest.TestCase):
    def test_doubles_read_back_exactly(self):
        cases = [
            ("edges", EDGES),
            ("random_bits", RNG.integers(0, 2 ** 64, 200_000, dtype=np.uint64).view(np.float64)),
            ("uniform", RNG.random(200_000)),
            ("every_fast_exponent", RNG.random(200_000) * 10.0 ** RNG.integers(-12, 18, 200_000)),
            ("near_powers_of_ten", np.nextafter(10.0 ** np.arange(-11, 18), np.inf)),
            ("just_below_powers_of_ten", np.nextafter(10.0 ** np.arange(-11, 18), 0)),
            ("integers", RNG.integers(-2 ** 53, 2 ** 53, 100_000).astype(np.float64)),
            ("more_than_one_chunk", RNG.standard_normal(_number_text.CHUNK + 17)),
        ]
        for name, values in cases:
            for objects in (False, True):
                with self.subTest(name, objects=objects):
                    text = _number_text.format_doubles(values, special_objects=objects).tobytes()
                    self.assertTrue(same_doubles(json_doubles(text), values))
                    if not objects:
                        self.assertTrue(same_doubles(_number_text.parse_doubles(text, values.size), values))

    def test_text_is_json_numbers(self):
        text = _number_text.format_doubles(np.array([0.0, -0.0, 1.0, 0.1, np.nan, -np.inf, 1e300, -3.0])).tobytes()
        self.assertEqual(text.split(b","), [b"0".ljust(24), b"-0".ljust(24), b" 100000000000000000e-17 ",
                                            b" 100000000000000006e-18 ", b'"NaN"'.ljust(24), b'"-Inf"'.ljust(24),
                                            b"1e+300".ljust(24), b"-300000000000000000e-17 "])
        self.assertEqual(_number_text.format_doubles(np.zeros(0)).tobytes(), b"")

    def test_logicals(self):
        flags = RNG.random(1000) < 0.5
        text = _number_text.format_logicals(flags).tobytes()
        self.assertEqual(json.loads(b"[" + text + b"]"), flags.tolist())
        self.assertTrue(np.array_equal(_number_text.parse_logicals(b"true,false,true", 3), [True, False, True]))
        self.assertIsNone(_number_text.parse_logicals(b"true,false", 3))

    def test_whole_numbers_read_back_exactly(self):
        cases = [  # (name, text, doubles)
            ("small", b"1,-2,30", [1.0, -2.0, 30.0]),
            ("negative_zero", b"3,-0,4", [3.0, -0.0, 4.0]),
            ("negative_zero_last", b"3,-0", [3.0, -0.0]),
            ("beyond_2_53", b"9007199254740993,123456789012345680", [9007199254740992.0, 123456789012345680.0]),
            ("beyond_int64", b"1,99999999999999999999", [1.0, 1e20]),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertTrue(same_doubles(_number_text.parse_doubles(text, len(expected)), np.array(expected)))

    def test_parse_refuses_what_it_cannot_read(self):
        for segment, count in ((b"1,2", 3), (b"1,x,3", 3), (b"1,,3", 3)):
            with self.subTest(segment):
                self.assertIsNone(_number_text.parse_doubles(segment, count))
        self.assertEqual(_number_text.flat_kind(b'1,"NaN",-2e5'), "numbers")
        self.assertEqual(_number_text.flat_kind(b"true,false"), "logicals")
        for nested in (b'{"kydata":1}', b'"a"', b"1,[2]"):
            self.assertIsNone(_number_text.flat_kind(nested), nested)


class Varints(unittest.TestCase):
    def test_match_protobuf(self):
        values = np.array([0, 1, 127, 128, 300, 2 ** 32, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1], dtype=np.uint64)
        message = Array.Uint64()
        message.elements.extend(values.tolist())
        self.assertEqual(message.SerializeToString()[2:], _protobuf_codec.encode_varints(values).tobytes())
        self.assertTrue(np.array_equal(_protobuf_codec.decode_varints(_protobuf_codec.encode_varints(values)), values))
        negative = np.array([-1, -(2 ** 63), 5], dtype=np.int64)
        signed = Array.Int64()
        signed.elements.extend(negative.tolist())
        self.assertEqual(signed.SerializeToString()[2:], _protobuf_codec.encode_varints(negative).tobytes())

    def test_truncated_varint_is_refused(self):
        with self.assertRaises(kyzor.ProtocolError):
            _protobuf_codec.decode_varints(np.array([0x80], dtype=np.uint8))


class ProtobufBodies(unittest.TestCase):
    def params(self, *inputs):
        return VELTRAParams_pb2.VELTRA_Params.FromString(bytes(_protobuf_codec.encode_request(2, inputs)))

    def test_column_major_with_its_shape(self):
        matrix = np.arange(6, dtype=np.float64).reshape(2, 3)
        params = self.params(matrix, np.arange(3, dtype=np.int16) - 1, np.array([[1 + 2j]], dtype=np.complex64))
        self.assertEqual(params.nargout, 2)
        a, b, c = params.rhs
        self.assertEqual((a.type, list(a.dimension)), (Array.DOUBLE, [2, 3]))
        self.assertEqual(list(a.Extensions[Array.kydouble].elements), [0, 3, 1, 4, 2, 5])
        self.assertEqual((b.type, list(b.dimension), list(b.Extensions[Array.int16].elements)),
                         (Array.INT16, [1, 3], [-1, 0, 1]))
        self.assertEqual(list(c.Extensions[Array.single].imag_elements), [2.0])

    def test_struct_is_element_major(self):
        params = self.params(kyzor.StructArray((1, 2), {"a": [1.0, 2.0], "b": ["x", "y"]}))
        payload = params.rhs[0].Extensions[Array.struct_]
        self.assertEqual(list(payload.field_names), ["a", "b"])
        kinds = [e.type for e in payload.elements]
        self.assertEqual(kinds, [Array.DOUBLE, Array.CHAR, Array.DOUBLE, Array.CHAR])
        self.assertEqual(payload.elements[2].Extensions[Array.kydouble].elements[0], 2.0)

    def test_answers_in_other_encodings_read(self):
        """Unpacked repeated fields and payloads split in two are valid
        protobuf; they go through the generated classes first."""
        unpacked = bytearray(b"\x08\x09\x12\x02\x01\x03")  # DOUBLE, dimensions 1 x 3
        payload = b"".join(b"\x09" + np.float64(v).tobytes() for v in (1.5, -0.0, np.inf))
        unpacked += bytes([0xCA, 0x01, len(payload)]) + payload  # kydouble (25), elements one by one
        result = VELTRAResult_pb2.VELTRA_Result()
        result.lhs.add().MergeFromString(bytes(unpacked))
        body = b"\x0a" + bytes([len(unpacked)]) + bytes(unpacked)
        self.assertEqual(result.SerializeToString() != body, True)  # the canonical form is packed
        got, = _protobuf_codec.decode_response(body)
        assert_same(self, got, np.array([[1.5, -0.0, np.inf]]))

    def test_missing_payload_reads_empty(self):
        got, = _protobuf_codec.decode_response(b"\x0a\x06\x08\x09\x12\x02\x00\x00")
        assert_same(self, got, np.zeros((0, 0)))

    def test_wrong_counts_are_refused(self):
        array = Array(type=Array.DOUBLE, dimension=[2, 2])
        array.Extensions[Array.kydouble].elements.extend([1.0, 2.0, 3.0])
        body = VELTRAResult_pb2.VELTRA_Result(lhs=[array]).SerializeToString()
        with self.assertRaises(kyzor.ProtocolError):
            _protobuf_codec.decode_response(body)


class JsonBodies(unittest.TestCase):
    def test_request_body(self):
        body = json.loads(_json_codec.encode_request(1, [np.arange(6.0).reshape(2, 3), True, "hi", {"b": 1.0}]))
        self.assertEqual(body["nargout"], 1)
        self.assertEqual(body["outputFormat"], {"mode": "large", "nanInfFormat": "string"})
        matrix, flag, text, struct = body["rhs"]
        self.assertEqual(matrix, {"kytype": "double", "kysize": [2, 3], "kydata": [0.0, 3.0, 1.0, 4.0, 2.0, 5.0]})
        self.assertEqual(flag, {"kytype": "logical", "kysize": [1, 1], "kydata": [True]})
        self.assertEqual(text, {"kytype": "char", "kysize": [1, 2], "kydata": ["hi"]})
        self.assertEqual(struct["kydata"], {"b": [{"kytype": "double", "kysize": [1, 1], "kydata": [1.0]}]})

    def test_small_forms_read_as_the_server_reads_them(self):
        cases = [
            ("number", 5.0, np.array([[5.0]])),
            ("column", [1.0, 2.0], np.array([[1.0], [2.0]])),
            ("row", [[1.0, 2.0]], np.array([[1.0, 2.0]])),
            ("empty", [], np.zeros((0, 0))),
            ("empty_nested", [[], []], np.zeros((0, 0))),
            ("logical", [True, False], np.array([[True], [False]])),
            ("special_float", {"kydata": "-Inf"}, np.array([[-np.inf]])),
            ("plain_object", {"b": "x", "a": 1.0}, {"a": np.array([[1.0]]), "b": "x"}),
            ("text_nan_is_text", "NaN", "NaN"),
        ]
        for name, value, expected in cases:
            with self.subTest(name):
                assert_same(self, _json_codec.decode_value(value), expected)

    def test_int64_near_its_limits(self):
        body = b'{"lhs":[{"kydata":[9223372036854775808,-9223372036854775808],"kysize":[1,2],"kytype":"int64"}]}'
        with self.assertWarns(kyzor.InexactWarning):
            got, = _json_codec.decode_response(body)
        assert_same(self, got, np.array([[2 ** 63 - 1, -(2 ** 63)]], dtype=np.int64))

    def test_long_flat_arrays_take_the_fast_path_and_agree(self):
        values = np.where(RNG.random(5000) < 0.01, np.nan, RNG.standard_normal(5000))
        text = json.dumps([None if np.isnan(v) else v for v in values.tolist()]).replace("null", '"NaN"')
        body = ('{"lhs":[{"kydata":%s,"kysize":[1,5000],"kytype":"double"},'
                '{"kydata":[true,false],"kysize":[1,2],"kytype":"logical"}]}' % text).encode()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            doubles, flags = _json_codec.decode_response(body)
        self.assertTrue(same_doubles(doubles.reshape(-1), values))
        assert_same(self, flags, np.array([[True, False]]))

    def test_long_kydata_that_is_not_json_is_refused(self):
        body = b'{"lhs":[{"kydata":[%s1..2],"kysize":[1,2000],"kytype":"double"}]}' % (b"1," * 1999)
        with self.assertRaises(kyzor.ProtocolError):
            _json_codec.decode_response(body)

    def test_host_error_body(self):
        body = (b'{"error":{"id":"","message":"m","stack":[{"file":"f.cpp","line":3,"name":"g"}],'
                b'"type":"veltraerror"}}')
        with self.assertRaises(kyzor.HostError) as caught:
            _json_codec.decode_response(body)
        self.assertEqual((caught.exception.identifier, caught.exception.message), ("", "m"))
        self.assertEqual(caught.exception.stack, [kyzor.StackFrame("f.cpp", "g", 3)])


class Values(unittest.TestCase):
    def test_cell_indexes_column_major(self):
        cell = kyzor.Cell(["a", "b", "c", "d"], shape=(2, 2))
        self.assertEqual([cell[k] for k in range(4)], ["a", "b", "c", "d"])
        self.assertEqual(cell[0, 1], "c")
        self.assertEqual(list(cell), ["a", "b", "c", "d"])

    def test_struct_array_elements(self):
        s = kyzor.StructArray((2, 1), {"x": [1, 2], "y": ["a", "b"]})
        self.assertEqual(s[1], {"x": 2, "y": "b"})
        self.assertEqual(s["y"], ["a", "b"])
        with self.assertRaises(ValueError):
            kyzor.StructArray((2, 2), {"x": [1]})

    def test_squeeze(self):
        cases = [("scalar", np.array([[3.0]]), np.float64(3.0)), ("row", np.array([[1, 2, 3]]), np.array([1, 2, 3])),
                 ("column", np.array([[1], [2]]), np.array([1, 2])), ("matrix", np.ones((2, 2)), np.ones((2, 2))),
                 ("str", "ab", "ab")]
        for name, value, expected in cases:
            with self.subTest(name):
                got = kyzor.squeeze(value)
                self.assertEqual(type(got), type(expected))
                self.assertTrue(np.array_equal(got, expected))

    def test_inputs_without_host_arrays(self):
        for value in (None, object(), np.array([object()]), np.zeros(2, dtype=np.float16), {1: 2}):
            with self.subTest(repr(value)), self.assertRaises(TypeError):
                _json_codec.encode_request(1, [value])


if __name__ == "__main__":
    unittest.main()
