"""assert_same: strict equality of client values for the tests. Types,
dtypes, shapes and every bit must agree (NaN with any payload matches NaN
where the wire does not keep payloads); -0 differs from 0."""

import numpy as np

import kyzor

try:
    import scipy.sparse as scipy_sparse
except ImportError:  # pragma: no cover
    scipy_sparse = None


def _bits(array):
    """The array's elements as unsigned integers of their width (complex: real, then imaginary)."""
    if array.dtype.kind == "c":
        return np.concatenate([_bits(array.real), _bits(array.imag)])
    flat = np.ascontiguousarray(array).reshape(-1)
    return flat.view(np.dtype("u%d" % flat.dtype.itemsize)) if flat.dtype.kind in "fiu" else flat


def _parts(array):
    """A complex array's real and imaginary parts, or the array itself."""
    return [array.real, array.imag] if array.dtype.kind == "c" else [array]


def assert_same(test, got, expected, nan_payloads=True, where="value"):
    if isinstance(expected, np.ndarray):
        test.assertIsInstance(got, np.ndarray, where)
        test.assertEqual(got.dtype, expected.dtype, where)
        test.assertEqual(got.shape, expected.shape, where)
        if expected.dtype.kind in "fc" and not nan_payloads:  # NaN stays NaN, its payload may go
            for a, b in zip(_parts(got), _parts(expected)):
                test.assertTrue(np.array_equal(np.isnan(a), np.isnan(b)), "%s: %r != %r" % (where, got, expected))
                test.assertTrue(np.array_equal(_bits(np.where(np.isnan(a), 0, a)), _bits(np.where(np.isnan(b), 0, b))),
                                "%s: %r != %r" % (where, got, expected))
        elif expected.dtype.kind in "fc":
            test.assertTrue(np.array_equal(_bits(got), _bits(expected)), "%s: %r != %r" % (where, got, expected))
        else:
            test.assertTrue(np.array_equal(got, expected), "%s: %r != %r" % (where, got, expected))
    elif isinstance(expected, kyzor.Cell):
        test.assertIsInstance(got, kyzor.Cell, where)
        test.assertEqual(got.shape, expected.shape, where)
        for k, (a, b) in enumerate(zip(got, expected)):
            assert_same(test, a, b, nan_payloads, "%s{%d}" % (where, k))
    elif isinstance(expected, dict):
        test.assertIsInstance(got, dict, where)
        test.assertEqual(sorted(got), sorted(expected), where)
        for name in expected:
            assert_same(test, got[name], expected[name], nan_payloads, "%s.%s" % (where, name))
    elif isinstance(expected, kyzor.StructArray):
        test.assertIsInstance(got, kyzor.StructArray, where)
        test.assertEqual(got.shape, expected.shape, where)
        test.assertEqual(sorted(got.fields), sorted(expected.fields), where)
        for name, values in expected.fields.items():
            for k, (a, b) in enumerate(zip(got.fields[name], values)):
                assert_same(test, a, b, nan_payloads, "%s(%d).%s" % (where, k, name))
    elif scipy_sparse is not None and scipy_sparse.issparse(expected):
        test.assertTrue(scipy_sparse.isspmatrix_csc(got), where)
        test.assertEqual(got.shape, expected.shape, where)
        test.assertEqual(got.dtype, expected.dtype, where)
        expected = scipy_sparse.csc_matrix(expected)
        for part in ("indices", "indptr"):
            test.assertTrue(np.array_equal(getattr(got, part), getattr(expected, part)), "%s.%s" % (where, part))
        assert_same(test, got.data, expected.data, nan_payloads, where + ".data")
    else:
        test.assertIs(type(got), type(expected), where)
        test.assertEqual(got, expected, where)
