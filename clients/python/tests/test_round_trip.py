"""Round trips through the demo host's echo, in both formats: every class,
shape, memory order and special value comes back as it went, exactly
where the format can carry it."""

import unittest
import warnings

import numpy as np

import demo_host  # noqa: F401  (puts the package on sys.path)
import kyzor
from exact import assert_same

try:
    import scipy.sparse as scipy_sparse
except ImportError:  # pragma: no cover
    scipy_sparse = None

F64 = np.float64
DOUBLES = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
                    1.7976931348623157e308, -1.7976931348623157e308, 0.1, 1 / 3, 1e-300, 1e300, 123456789012.0,
                    2.0 ** 53 + 2, -7.5, 1e-11, 9.99999999999e-12, 1e17])
PAYLOAD_NANS = np.array([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF800000000BEEF], dtype=np.uint64).view(F64)
SINGLES = np.array([np.nan, np.inf, -np.inf, -0.0, 1e-45, -1e-45, 1.1754944e-38, 3.4028235e38, -3.4028235e38, 0.1,
                    1 / 3, 16777217.0], dtype=np.float32)
RNG = np.random.default_rng(31)


def extremes(dtype):
    info = np.iinfo(dtype)
    return np.array([[info.min, 0, 1, info.max]], dtype=dtype)


def random_bits(count, dtype=F64):
    """count values of every bit pattern of dtype (NaNs with payloads, subnormals, infinities)."""
    width = np.dtype(dtype).itemsize
    return RNG.integers(0, 2 ** (8 * width), count, dtype=np.dtype("u%d" % width)).view(dtype)


def c_and_f(array):
    return [("C", np.ascontiguousarray(array)), ("F", np.asfortranarray(array)),
            ("strided", np.repeat(np.repeat(array, 2, axis=0), 3, axis=1)[::2, ::3])]


# (name, input, expected output); expected None: the input itself.
COMMON = [
    ("double_scalar", np.array([[2.5]]), None),
    ("double_row_from_1d", np.arange(5, dtype=F64), np.arange(5, dtype=F64).reshape(1, 5)),
    ("double_0d", np.array(4.0), np.array([[4.0]])),
    ("double_column", np.arange(5, dtype=F64).reshape(5, 1), None),
    ("double_3d", np.arange(24, dtype=F64).reshape(2, 3, 4), None),
    ("double_4d_singletons", np.arange(6, dtype=F64).reshape(1, 2, 1, 3), None),
    ("double_empty", np.zeros((0, 0)), None),
    ("double_empty_0x3", np.zeros((0, 3)), None),
    ("double_empty_3d", np.zeros((2, 0, 4)), None),
    ("double_specials", DOUBLES.reshape(4, 5), None),
    ("single_specials", SINGLES.reshape(3, 4), None),
    ("logical", np.array([[True, False, True], [False, False, True]]), None),
    ("logical_empty", np.zeros((0, 2), dtype=bool), None),
    ("complex_double", np.array([[complex(1, np.inf), complex(np.nan, -0.0), complex(-np.inf, 5e-324),
                                  complex(-0.0, 0.0)]]), None),
    ("complex_single", np.array([[complex(1.5, -np.inf), complex(0, 1e-45)]], dtype=np.complex64), None),
    ("large_random_doubles", RNG.standard_normal((40, 60)) * 10.0 ** RNG.integers(-8, 9, (40, 60)), None),
    ("large_uniform_doubles", RNG.random((3000, 1)), None),
    ("large_integral_doubles", RNG.integers(-2 ** 53, 2 ** 53, (1, 2000)).astype(F64), None),
    ("large_singles", random_bits(5000, np.float32).reshape(50, 100), None),
    ("large_random_bits", random_bits(4096).reshape(64, 64), None),
    ("large_subnormals", RNG.integers(1, 2 ** 52, (1, 2000), dtype=np.uint64).view(F64), None),
    ("large_logical", RNG.random((70, 30)) < 0.5, None),
    ("large_complex", (RNG.random(1500) + 1j * RNG.standard_normal(1500)).reshape(1, 1500), None),
    ("large_int32", RNG.integers(-2 ** 31, 2 ** 31, (2000, 2)).astype(np.int32), None),
    ("large_uint16", RNG.integers(0, 2 ** 16, (1, 4000)).astype(np.uint16), None),
    ("python_float", 2.5, np.array([[2.5]])),
    ("python_int", 7, np.array([[7.0]])),
    ("python_bool", True, np.array([[True]])),
    ("python_complex", complex(0, -np.inf), np.array([[complex(0, -np.inf)]])),
    ("numpy_scalar_keeps_class", np.int16(-3), np.array([[-3]], dtype=np.int16)),
    ("big_endian", np.array([[1.5, -2.0]], dtype=">f8"), np.array([[1.5, -2.0]])),
    ("char_row", "héllo 😀", None),
    ("char_empty", "", None),
    ("char_matrix", np.array(["ab", "cd", "ef"]), None),
    ("char_matrix_padded", np.array(["abc", "d"]), np.array(["abc", "d  "])),
    ("cell_from_list", [1.0, "a", [np.int8(2)]],
     kyzor.Cell([np.array([[1.0]]), "a", kyzor.Cell([np.array([[2]], dtype=np.int8)])])),
    ("cell_from_tuple", (True, ()), kyzor.Cell([np.array([[True]]), kyzor.Cell([])])),
    ("cell_2x2", kyzor.Cell(["a", np.zeros((0, 0)), np.ones((2, 1)), {"x": np.array([[1.0]])}], shape=(2, 2)), None),
    ("cell_empty", kyzor.Cell([], shape=(0, 0)), None),
    ("struct_1x1", {"alpha": np.array([[1.0]]), "beta": "x", "gamma": kyzor.Cell(["y"])}, None),
    ("struct_no_fields", {}, None),
    ("struct_1x2", kyzor.StructArray((1, 2), {"a": [np.array([[1.0]]), "two"], "b": ["x", np.zeros((2, 2))]}), None),
    ("struct_empty_with_field", kyzor.StructArray((0, 0), {"a": []}), None),
    ("struct_3d", kyzor.StructArray((1, 1, 2), {"v": [np.array([[1.0]]), np.array([[2.0]])]}), None),
]
INTEGERS = [("%s_extremes" % np.dtype(t).name, extremes(t), None)
            for t in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32)]
EXACT_ONLY = [  # carried exactly by protobuf only
    ("int64_extremes", extremes(np.int64), None),
    ("uint64_extremes", extremes(np.uint64), None),
    ("int64_beyond_2_53", np.array([[2 ** 53 + 1, -(2 ** 63) + 1]], dtype=np.int64), None),
    ("double_nan_payloads", PAYLOAD_NANS.reshape(1, 3), None),
    ("large_int64", RNG.integers(-2 ** 63, 2 ** 63 - 1, (1, 3000), dtype=np.int64), None),
    ("large_uint64", RNG.integers(0, 2 ** 64 - 1, (3000, 1), dtype=np.uint64), None),
    ("char_unpaired_surrogate", "a\ud800b", None),
]


class RoundTrip:
    FORMAT = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.client = kyzor.Client(cls.host.url, format=cls.FORMAT, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        super().tearDownClass()

    def echo(self, value, expected=None, nan_payloads=True):
        with warnings.catch_warnings():
            warnings.simplefilter("error", kyzor.InexactWarning)
            got, = self.client.call("demo", "echo", value)
        assert_same(self, got, value if expected is None else expected, nan_payloads)

    def test_common_cases(self):
        for name, value, expected in COMMON + INTEGERS:
            with self.subTest(name):
                self.echo(value, expected, nan_payloads=self.FORMAT == "protobuf")

    def test_every_memory_order(self):
        matrix = np.arange(12).reshape(3, 4) * 1.5
        for dtype in (F64, np.float32, np.int16, np.uint64, np.bool_, np.complex128, np.complex64):
            for order, array in c_and_f(matrix.astype(dtype) if dtype is not np.complex128 else matrix + 1j):
                with self.subTest(dtype=np.dtype(dtype).name, order=order):
                    self.echo(array, np.asfortranarray(array))

    def test_outputs_of_every_class(self):
        """demo/types builds its outputs in the host, so they test reading on its own."""
        count = 17 if self.FORMAT == "protobuf" else 15
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", kyzor.InexactWarning)
            outputs = self.client.call("demo", "types", nargout=count)
        expected = [extremes(t)[:, [0, 1, 3]] for t in (np.int8, np.uint8, np.int16, np.uint16, np.int32,
                                                          np.uint32, np.int64, np.uint64)]
        expected[0], expected[1] = np.array([[-128, 0, 127]], np.int8), np.array([[0, 0, 255]], np.uint8)
        expected[3], expected[5] = np.array([[0, 0, 65535]], np.uint16), np.array([[0, 0, 4294967295]], np.uint32)
        expected[7] = np.array([[0, 0, 2 ** 64 - 1]], np.uint64)
        expected += [np.array([[1.5, -0.25, np.inf]], np.float32), np.array([[1.0, np.nan, -np.inf]]),
                     np.array([[1 + 2j, -3 + 0.5j]]), np.array([[True, False, True]]), "héllo",
                     kyzor.Cell([np.array([[7.0]]), "seven"]), {"name": "answer", "value": np.array([[42.0]])}]
        if self.FORMAT == "protobuf":
            expected += [scipy_sparse.identity(3, format="csc"), scipy_sparse.identity(3, dtype=bool, format="csc")]
        for k, (got, want) in enumerate(zip(outputs, expected)):
            assert_same(self, got, want, nan_payloads=False, where="types output %d" % k)
        self.assertEqual(len(outputs), count)

    def test_output_counts(self):
        self.assertEqual(self.client.call("demo", "nothing", nargout=0), [])
        a, b, c = self.client.call("demo", "echo", 1.0, "two", [3.0], nargout=3)
        assert_same(self, b, "two")
        self.assertEqual(self.client.call("demo", "echo", 1.0, 2.0, nargout=1)[0].shape, (1, 1))

    def test_one_by_one_stays_and_squeeze_drops_it(self):
        got, = self.client.call("demo", "magic", 3.0)
        self.assertEqual(got.shape, (3, 3))
        scalar, = self.client.call("demo", "echo", 5.0)
        self.assertEqual(scalar.shape, (1, 1))
        self.assertEqual(kyzor.squeeze(scalar), 5.0)
        row, = self.client.call("demo", "echo", np.arange(3.0))
        self.assertEqual(kyzor.squeeze(row).shape, (3,))

    def test_host_reads_column_major(self):
        """The host sees the elements where numpy has them: a C-ordered
        matrix plus a scalar, summed in the host, is the numpy sum."""
        a = np.arange(12, dtype=F64).reshape(3, 4)
        total, = self.client.call("demo", "add", a, 0.5)
        assert_same(self, total, a + 0.5)


class JsonRoundTrip(RoundTrip, demo_host.HostTestCase):
    FORMAT = "json"

    def test_what_json_cannot_carry_exactly_warns(self):
        cases = [
            ("int64_extremes", extremes(np.int64),
             np.array([[-(2 ** 63) + 1024, 0, 1, 2 ** 63 - 1024]], dtype=np.int64)),
            ("uint64_extremes", extremes(np.uint64), np.array([[0, 0, 1, 2 ** 64 - 2048]], dtype=np.uint64)),
            ("int64_beyond_2_53", np.array([[2 ** 53 + 1]], dtype=np.int64), np.array([[2 ** 53]], dtype=np.int64)),
            ("python_int_beyond_2_53", 2 ** 53 + 1, np.array([[2.0 ** 53]])),
        ]
        for name, value, expected in cases:
            with self.subTest(name), self.assertWarns(kyzor.InexactWarning):
                got, = self.client.call("demo", "echo", value)
                assert_same(self, got, expected)

    def test_empty_complex_stays_complex(self):
        self.echo(np.zeros((0, 1), dtype=np.complex128))

    def test_64_bit_integers_up_to_2_53_are_exact(self):
        self.echo(np.array([[2 ** 53, -(2 ** 53), 12345]], dtype=np.int64))
        self.echo(np.array([[2 ** 53, 0]], dtype=np.uint64))

    def test_nan_comes_back_as_nan(self):
        got, = self.client.call("demo", "echo", PAYLOAD_NANS.reshape(1, 3))
        self.assertTrue(np.isnan(got).all())

    def test_sparse_is_refused_before_anything_is_sent(self):
        nowhere = kyzor.Client("http://127.0.0.1:9", format="json")  # nothing listens there
        sparse = scipy_sparse.identity(3, format="csr") if scipy_sparse else kyzor.Sparse((1, 1), [1.0], [0], [0, 1])
        for value in (sparse, [sparse], {"s": sparse}):
            with self.subTest(type(value).__name__), self.assertRaisesRegex(ValueError, "sparse.*protobuf"):
                nowhere.call("demo", "echo", value)

    def test_unpaired_surrogate_is_refused_before_anything_is_sent(self):
        with self.assertRaisesRegex(ValueError, "surrogate"):
            kyzor.Client("http://127.0.0.1:9").call("demo", "echo", "a\ud800")


class ProtobufRoundTrip(RoundTrip, demo_host.HostTestCase):
    FORMAT = "protobuf"

    def test_exact_cases(self):
        for name, value, expected in EXACT_ONLY:
            with self.subTest(name):
                self.echo(value, expected)

    @unittest.skipIf(scipy_sparse is None, "scipy is not installed")
    def test_sparse(self):
        cases = [
            ("double", scipy_sparse.random(6, 5, density=0.3, random_state=1, format="csc")),
            ("complex", scipy_sparse.random(4, 4, density=0.5, random_state=2, format="csc")
             + 1j * scipy_sparse.identity(4, format="csc")),
            ("logical", scipy_sparse.csc_matrix(np.eye(3, 4, dtype=bool))),
            ("empty", scipy_sparse.csc_matrix((3, 0))),
            ("from_coo_with_duplicates", scipy_sparse.coo_matrix(([1.0, 2.0], ([0, 0], [1, 1])), shape=(2, 2))),
        ]
        for name, matrix in cases:
            with self.subTest(name):
                got, = self.client.call("demo", "echo", matrix)
                assert_same(self, got, scipy_sparse.csc_matrix(matrix))
        got, = self.client.call("demo", "sparse_eye", 4.0)
        assert_same(self, got, scipy_sparse.identity(4, format="csc"))

    def test_empty_complex_comes_back_real(self):
        """Protobuf makes an array complex by its imaginary values: an empty one has none."""
        self.echo(np.zeros((0, 1), dtype=np.complex128), np.zeros((0, 1)))

    def test_sparse_without_scipy_class(self):
        value = kyzor.Sparse((2, 3), [1.5, -2.0], [1, 0], [0, 1, 1, 2])
        got, = self.client.call("demo", "echo", value)
        self.assertTrue(np.array_equal(got.toarray(), value.toarray()))


if __name__ == "__main__":
    unittest.main()
