"""The values that travel: the Python side of host arrays.

Numeric, logical and char arrays are numpy arrays (a char row is a str);
the host's cell arrays are Cell, its struct arrays dict (1x1) or
StructArray, its sparse matrices scipy.sparse.csc_matrix or, without
scipy, Sparse. Host arrays have at least two dimensions and keep their
elements in column-major order; classify() turns any accepted input into
one of a few plain forms in that order, for both wire formats to write.
"""

import os
import sys
import warnings

import numpy as np

try:  # scipy is optional: sparse matrices come back as Sparse without it
    import scipy.sparse as _scipy_sparse
except ImportError:  # pragma: no cover - depends on the installation
    _scipy_sparse = None


class InexactWarning(UserWarning):
    """A value could not travel exactly (JSON carries every number as a
    double, so 64-bit integers beyond 2**53 are rounded)."""


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def warn_inexact(message):
    """Warns with InexactWarning, naming the caller's line outside this package."""
    level, frame = 1, sys._getframe(1)
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE_DIR:
        level, frame = level + 1, frame.f_back
    warnings.warn(message, InexactWarning, stacklevel=level)


# The numeric classes of the host by numpy dtype, and back.
CLASS_OF_DTYPE = {
    np.dtype(np.float64): "double", np.dtype(np.float32): "single",
    np.dtype(np.int8): "int8", np.dtype(np.uint8): "uint8",
    np.dtype(np.int16): "int16", np.dtype(np.uint16): "uint16",
    np.dtype(np.int32): "int32", np.dtype(np.uint32): "uint32",
    np.dtype(np.int64): "int64", np.dtype(np.uint64): "uint64",
    np.dtype(np.bool_): "logical",
    np.dtype(np.complex128): "double", np.dtype(np.complex64): "single",
}
DTYPE_OF_CLASS = {
    "double": np.dtype(np.float64), "single": np.dtype(np.float32),
    "int8": np.dtype(np.int8), "uint8": np.dtype(np.uint8),
    "int16": np.dtype(np.int16), "uint16": np.dtype(np.uint16),
    "int32": np.dtype(np.int32), "uint32": np.dtype(np.uint32),
    "int64": np.dtype(np.int64), "uint64": np.dtype(np.uint64),
    "logical": np.dtype(np.bool_),
}
COMPLEX_DTYPE = {"double": np.dtype(np.complex128), "single": np.dtype(np.complex64)}


def _element_equal(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype
                and a.shape == b.shape and bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")))
    if type(a) is not type(b):
        return False
    return bool(a == b)


def _object_array(elements, shape):
    """An object array of shape holding elements, given in column-major order."""
    array = np.empty(shape, dtype=object, order="F")
    flat = array.reshape(-1, order="F")  # a view of the F-ordered array
    for i, element in enumerate(elements):
        flat[i] = element
    return array


class Cell:
    """A host cell array: an object ndarray of at least two dimensions.

    Cell(ndarray of objects) keeps the array's shape (a 1-d array is a
    row); Cell(list) is a 1xN row; Cell(list, shape=...) lays the list out
    in column-major order. c[k] with an int is the k-th element in
    column-major order (the host's linear index), c[i, j] indexes the
    array; iteration and len() go over the elements in column-major order.
    """

    def __init__(self, elements=(), shape=None):
        if isinstance(elements, np.ndarray) and shape is None:
            array = elements.astype(object, copy=True)
            if array.ndim < 2:
                array = array.reshape((1, -1) if array.ndim == 1 else (1, 1))
        else:
            items = list(elements.reshape(-1, order="F")) if isinstance(elements, np.ndarray) else list(elements)
            shape = (1, len(items)) if shape is None else tuple(int(d) for d in shape)
            if len(shape) < 2:
                shape = (1,) * (2 - len(shape)) + shape if shape else (1, 1)
            if int(np.prod(shape)) != len(items):
                raise ValueError("a cell of shape %s holds %d elements, not %d"
                                 % (shape, int(np.prod(shape)), len(items)))
            array = _object_array(items, shape)
        self.array = array

    @property
    def shape(self):
        return self.array.shape

    def __len__(self):
        return self.array.size

    def __iter__(self):
        return iter(self.array.reshape(-1, order="F"))

    def __getitem__(self, index):
        if isinstance(index, (int, np.integer)):
            return self.array.reshape(-1, order="F")[index]
        return self.array[index]

    def __setitem__(self, index, value):
        if isinstance(index, (int, np.integer)):
            index = np.unravel_index(index if index >= 0 else index + self.array.size, self.array.shape, order="F")
        self.array[index] = value

    def __eq__(self, other):
        return (isinstance(other, Cell) and self.shape == other.shape
                and all(_element_equal(a, b) for a, b in zip(self, other)))

    def __repr__(self):
        return "kyzor.Cell(%r, shape=%r)" % (list(self), self.shape)


class StructArray:
    """A host struct array of any shape: StructArray(shape, {field: list of
    values}), each list holding the field's values of all elements in
    column-major order. s[k] is element k (a dict), s["name"] the list of a
    field's values; len() is the number of elements. A 1x1 struct travels
    as a plain dict too."""

    def __init__(self, shape, fields):
        shape = tuple(int(d) for d in shape)
        if len(shape) < 2:
            shape = (1,) * (2 - len(shape)) + shape if shape else (1, 1)
        count = int(np.prod(shape))
        self.shape = shape
        self.fields = {}
        for name, values in dict(fields).items():
            if not isinstance(name, str):
                raise TypeError("struct field names are str, not %s" % type(name).__name__)
            values = list(values)
            if len(values) != count:
                raise ValueError("field %r of a struct of shape %s needs %d values, not %d"
                                 % (name, shape, count, len(values)))
            self.fields[name] = values

    @property
    def field_names(self):
        return list(self.fields)

    def __len__(self):
        return int(np.prod(self.shape))

    def __getitem__(self, key):
        if isinstance(key, str):
            return self.fields[key]
        return {name: values[key] for name, values in self.fields.items()}

    def __iter__(self):
        return (self[k] for k in range(len(self)))

    def __eq__(self, other):
        return (isinstance(other, StructArray) and self.shape == other.shape
                and list(self.fields) == list(other.fields)
                and all(_element_equal(a, b) for name in self.fields
                        for a, b in zip(self.fields[name], other.fields[name])))

    def __repr__(self):
        return "kyzor.StructArray(%r, %r)" % (self.shape, self.fields)


class Sparse:
    """A host sparse matrix in compressed-column form, for installations
    without scipy: shape (rows, columns), data (float64, complex128 or
    bool), indices (the row of each stored value) and indptr (the column
    starts, columns + 1 entries), as scipy.sparse.csc_matrix has them."""

    def __init__(self, shape, data, indices, indptr):
        self.shape = (int(shape[0]), int(shape[1]))
        self.data = np.asarray(data)
        self.indices = np.asarray(indices, dtype=np.int64)
        self.indptr = np.asarray(indptr, dtype=np.int64)
        if self.indptr.size != self.shape[1] + 1 or self.indices.size != self.data.size:
            raise ValueError("a sparse matrix of %d columns needs %d column starts and one row index per value"
                             % (self.shape[1], self.shape[1] + 1))

    @property
    def dtype(self):
        return self.data.dtype

    def toarray(self):
        dense = np.zeros(self.shape, dtype=self.data.dtype)
        columns = np.repeat(np.arange(self.shape[1]), np.diff(self.indptr))
        dense[self.indices, columns] = self.data
        return dense

    def __eq__(self, other):
        return (isinstance(other, Sparse) and self.shape == other.shape and self.dtype == other.dtype
                and np.array_equal(self.indices, other.indices) and np.array_equal(self.indptr, other.indptr)
                and np.array_equal(self.data, other.data, equal_nan=self.dtype.kind in "fc"))

    def __repr__(self):
        return "kyzor.Sparse(%r, nnz=%d, dtype=%s)" % (self.shape, self.data.size, self.dtype)


def squeeze(x):
    """x without its singleton dimensions: a numpy scalar for one element,
    a 1-d array for a row, a column or any array with one dimension above
    1, numpy.squeeze otherwise. Other values come back as they are."""
    if not isinstance(x, np.ndarray):
        return x
    if x.size == 1:
        return x.reshape(-1)[0]
    if sum(d != 1 for d in x.shape) <= 1:
        return x.reshape(-1, order="F")
    return np.squeeze(x)


# ---------------------------------------------------------------------------
# Inputs in plain forms, elements in column-major order:
#   ("numeric", ndarray)              ndim >= 2, a dtype of CLASS_OF_DTYPE
#   ("char", dims, units)             units: uint16 code units, column-major
#   ("cell", dims, [elements])
#   ("struct", dims, [names], {name: [values]})
#   ("sparse", (m, n), data, ir, jc)  data float64, complex128 or bool

def _dims(shape):
    shape = tuple(int(d) for d in shape)
    return shape if len(shape) >= 2 else ((1,) + shape if shape else (1, 1))


def _utf16(text):
    return np.frombuffer(text.encode("utf-16-le", "surrogatepass"), dtype="<u2")


def _char_matrix(array):
    """The char array of a numpy str array: one row per string (along the
    second dimension), shorter strings padded with spaces as the host's
    char() pads them."""
    encoded = [_utf16(s) for s in array.reshape(-1).tolist()]
    width = max((len(u) for u in encoded), default=0)
    units = np.full((len(encoded), width), 0x20, dtype=np.uint16)
    for row, u in zip(units, encoded):
        row[:len(u)] = u
    units = np.moveaxis(units.reshape(array.shape + (width,)), -1, 1)
    return ("char", units.shape, units.reshape(-1, order="F"))


def _python_int(value):
    as_double = float(value)
    if int(as_double) != value:
        warn_inexact("the int %d is sent as the double %r, the nearest one" % (value, as_double))
    return as_double


def classify(value):
    """The plain form of one input. Raises TypeError for a value that has
    no host array."""
    if isinstance(value, np.ndarray):
        if not value.dtype.isnative:
            value = value.astype(value.dtype.newbyteorder("="))
        if value.dtype in CLASS_OF_DTYPE:
            return ("numeric", value.reshape(_dims(value.shape)))
        if value.dtype.kind == "U":
            if value.ndim == 0:
                return classify(str(value))
            return _char_matrix(value)
        if value.dtype.kind == "O":
            raise TypeError("a numpy object array has no host class: wrap it in kyzor.Cell")
        raise TypeError("numpy arrays of dtype %s have no host class" % value.dtype)
    if isinstance(value, (bool, np.bool_)):
        return ("numeric", np.array([[value]], dtype=np.bool_))
    if isinstance(value, np.generic):
        return classify(np.asarray(value))
    if isinstance(value, int):
        return ("numeric", np.array([[_python_int(value)]], dtype=np.float64))
    if isinstance(value, float):
        return ("numeric", np.array([[value]], dtype=np.float64))
    if isinstance(value, complex):
        return ("numeric", np.array([[value]], dtype=np.complex128))
    if isinstance(value, str):
        units = _utf16(value)
        return ("char", (1, units.size), units)
    if isinstance(value, (list, tuple)):
        return ("cell", (1, len(value)), list(value))
    if isinstance(value, Cell):
        return ("cell", value.shape, list(value))
    if isinstance(value, dict):
        for name in value:
            if not isinstance(name, str):
                raise TypeError("struct field names are str, not %s" % type(name).__name__)
        return ("struct", (1, 1), list(value), {name: [v] for name, v in value.items()})
    if isinstance(value, StructArray):
        return ("struct", value.shape, value.field_names, value.fields)
    if isinstance(value, Sparse):
        return _sparse(value.shape, value.data, value.indices, value.indptr)
    if _scipy_sparse is not None and _scipy_sparse.issparse(value):
        csc = _scipy_sparse.csc_matrix(value, copy=True)
        csc.sum_duplicates()
        csc.sort_indices()
        return _sparse(csc.shape, csc.data, csc.indices, csc.indptr)
    if value is None:
        raise TypeError("None has no host array (an empty array is numpy.zeros((0, 0)))")
    raise TypeError("%s has no host array" % type(value).__name__)


def _sparse(shape, data, indices, indptr):
    data = np.asarray(data)
    if data.dtype == np.bool_:
        pass
    elif data.dtype.kind == "c":
        data = data.astype(np.complex128)
    elif data.dtype.kind in "fiu":
        data = data.astype(np.float64)
    else:
        raise TypeError("sparse matrices of dtype %s have no host class" % data.dtype)
    return ("sparse", (int(shape[0]), int(shape[1])), data,
            np.asarray(indices, dtype=np.uint64), np.asarray(indptr, dtype=np.uint64))


# ---------------------------------------------------------------------------
# Outputs from decoded parts.

def char_value(dims, units):
    """The Python value of a char array: str for a row (or an empty 2-d
    array), otherwise a numpy str array with one string per row."""
    units = np.asarray(units, dtype="<u2")
    if len(dims) == 2 and (dims[0] == 1 or tuple(dims) == (0, 0)):
        return units.tobytes().decode("utf-16-le", "surrogatepass")
    grid = np.moveaxis(units.reshape(dims, order="F"), 1, -1)
    rows = np.ascontiguousarray(grid).reshape(-1, dims[1])
    strings = [row.tobytes().decode("utf-16-le", "surrogatepass") for row in rows]
    shape = grid.shape[:-1]
    if not strings:
        return np.zeros(shape, dtype="<U1")
    return np.array(strings, dtype="<U%d" % max(1, max(len(s) for s in strings))).reshape(shape)


def cell_value(dims, elements):
    return Cell(elements, shape=dims)


def struct_value(dims, names, fields):
    if tuple(dims) == (1, 1):
        return {name: fields[name][0] for name in names}
    return StructArray(dims, {name: fields[name] for name in names})


def sparse_value(shape, data, ir, jc):
    if _scipy_sparse is not None:
        return _scipy_sparse.csc_matrix((data, ir.astype(np.int64), jc.astype(np.int64)), shape=shape)
    return Sparse(shape, data, ir, jc)
