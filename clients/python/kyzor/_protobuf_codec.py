"""The protobuf message format: VELTRA_Params bodies from Python inputs,
and the outputs or host error of a VELTRA_Result body.

The message layout comes from the modules that protoc generated from the
project's .proto files (kyzor._proto): field numbers, type values and
extension numbers are read from their descriptors. Bulk element data is
written and read here directly in the wire format, so that numpy moves it
in one pass: packed fixed-width fields (double, single, int32, uint32,
int8, uint8) are numpy.frombuffer views of the body, varint fields
(int16, uint16, int64, uint64, logical, char) are encoded and decoded with
vectorised numpy. The generated classes parse the error messages, and any
array whose encoding is not the canonical one the server writes (fields
repeated or not packed) is first re-encoded canonically through them.
"""

import numpy as np
from google.protobuf.message import DecodeError

from . import _values
from ._errors import HostError, ProtocolError, StackFrame
from ._proto import VELTRAArray_pb2, VELTRAError_pb2

CONTENT_TYPE = "application/x-google-protobuf"

Array = VELTRAArray_pb2.VELTRA_Array
SparseMessage = Array.Sparse
_LENGTH = 2  # wire type of length-delimited fields
_VARINT = 0

# host class -> (KYType value, payload extension number, element encoding, numpy dtype on the wire)
_WIRE = {
    "uint8": (Array.UINT8, Array.uint8.number, "bytes", "u1"),
    "int8": (Array.INT8, Array.int8.number, "bytes", "i1"),
    "uint16": (Array.UINT16, Array.uint16.number, "varint", None),
    "int16": (Array.INT16, Array.int16.number, "varint", None),
    "uint32": (Array.UINT32, Array.uint32.number, "fixed", "<u4"),
    "int32": (Array.INT32, Array.int32.number, "fixed", "<i4"),
    "uint64": (Array.UINT64, Array.uint64.number, "varint", None),
    "int64": (Array.INT64, Array.int64.number, "varint", None),
    "single": (Array.SINGLE, Array.single.number, "fixed", "<f4"),
    "double": (Array.DOUBLE, Array.kydouble.number, "fixed", "<f8"),
    "logical": (Array.LOGICAL, Array.logical.number, "varint", None),
    "char": (Array.CHAR, Array.kychar.number, "varint", None),
    "cell": (Array.CELL, Array.cell.number, None, None),
    "struct": (Array.STRUCT, Array.struct_.number, None, None),
    "sparse": (Array.SPARSE, Array.sparse.number, None, None),
}
_CLASS_OF_TYPE = {entry[0]: name for name, entry in _WIRE.items()}
_SPARSE_DOUBLE = SparseMessage.kysparsedouble.number
_SPARSE_LOGICAL = SparseMessage.logical.number


def _varint(n):
    out = bytearray()
    while n > 0x7F:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _tag(number, wire=_LENGTH):
    return _varint(number << 3 | wire)


def encode_varints(values):
    """The packed varint bytes of values (uint64, or int64 taken as its
    two's complement), as a uint8 array."""
    v = np.ascontiguousarray(values).reshape(-1).view(np.uint64)
    if v.size == 0 or v.max() < 0x80:
        return v.astype(np.uint8)
    count = np.ones(v.size, dtype=np.int64)
    for j in range(1, 10):
        count += v >= np.uint64(1 << (7 * j))
    width = int(count.max())
    grid = np.empty((v.size, width), dtype=np.uint8)
    for j in range(width):
        grid[:, j] = ((v >> np.uint64(7 * j)) & np.uint64(0x7F)).astype(np.uint8) | np.where(j < count - 1, 0x80, 0).astype(np.uint8)
    return grid[np.arange(width) < count[:, None]]


def decode_varints(chunk):
    """The values (uint64) of packed varint bytes (a uint8 array)."""
    if chunk.size == 0:
        return np.zeros(0, dtype=np.uint64)
    if chunk.max() < 0x80:
        return chunk.astype(np.uint64)
    if chunk[-1] >= 0x80:
        raise ProtocolError("a packed varint field ends inside a value")
    ends = np.flatnonzero(chunk < 0x80)
    starts = np.empty_like(ends)
    starts[0] = 0
    starts[1:] = ends[:-1] + 1
    lengths = ends - starts + 1
    if lengths.max() > 10:
        raise ProtocolError("a varint longer than 10 bytes")
    values = np.zeros(ends.size, dtype=np.uint64)
    for j in range(int(lengths.max())):
        rows = np.flatnonzero(lengths > j) if j else slice(None)
        at = starts[rows] + j
        values[rows] |= (chunk[at] & 0x7F).astype(np.uint64) << np.uint64(7 * j)
    return values


class _Body:
    """Parts of a message being written: bytes, and numpy arrays whose
    elements are written in column-major order with a wire dtype when the
    body is put together, so that a C-ordered input is laid out in the
    same pass that copies it."""

    def __init__(self):
        self.parts = []
        self.size = 0

    def raw(self, data):
        self.parts.append(data)
        self.size += len(data)

    def data(self, array, dtype):
        dtype = np.dtype(dtype)
        self.parts.append((array, dtype))
        self.size += array.size * dtype.itemsize

    def field(self, number, body):
        self.raw(_tag(number) + _varint(body.size))
        self.parts += body.parts
        self.size += body.size

    def packed(self, number, array, dtype=None):
        """A packed (or bytes) field of the elements of array: raw at dtype,
        or varint-encoded without one."""
        if dtype is None:
            encoded = encode_varints(array.reshape(-1, order="F"))
            self.raw(_tag(number) + _varint(encoded.size))
            self.raw(memoryview(encoded))
        else:
            self.raw(_tag(number) + _varint(array.size * np.dtype(dtype).itemsize))
            self.data(array, dtype)

    def join(self):
        """The message's bytes, as a memoryview (of a uint8 array written
        once, never zero-filled first)."""
        out = np.empty(self.size, dtype=np.uint8)
        at = 0
        for part in self.parts:
            if isinstance(part, tuple):
                array, dtype = part
                size = array.size * dtype.itemsize
                out[at:at + size].view(dtype).reshape(array.shape, order="F")[...] = array
                at += size
            else:
                out[at:at + len(part)] = np.frombuffer(part, dtype=np.uint8)
                at += len(part)
        return memoryview(out)


def _array_header(body, kytype, dims):
    body.raw(_tag(1, _VARINT) + _varint(_WIRE[kytype][0]))
    sizes = b"".join(_varint(int(d)) for d in dims)
    body.raw(_tag(2) + _varint(len(sizes)) + sizes)


def _numeric_payload(kytype, array):
    _, _, encoding, dtype = _WIRE[kytype]
    payload = _Body()
    parts = [array.real, array.imag] if array.dtype.kind == "c" else [array]
    for number, part in enumerate(parts, start=1):
        if encoding == "bytes":
            payload.packed(number, part, dtype)
        elif part.size == 0:
            continue  # an empty packed field is left out
        elif encoding == "fixed":
            payload.packed(number, part, dtype)
        elif kytype == "logical":
            payload.packed(number, part, "u1")
        elif kytype in ("int16", "int64"):
            payload.packed(number, part.astype(np.int64))
        else:
            payload.packed(number, part.astype(np.uint64))
    return payload


def _encode(value):
    """The VELTRA_Array body of one input."""
    form = _values.classify(value)
    kind = form[0]
    body = _Body()
    if kind == "numeric":
        array = form[1]
        kytype = _values.CLASS_OF_DTYPE[array.dtype]
        _array_header(body, kytype, array.shape)
        body.field(_WIRE[kytype][1], _numeric_payload(kytype, array))
    elif kind == "char":
        _, dims, units = form
        _array_header(body, "char", dims)
        payload = _Body()
        if units.size:
            payload.packed(1, units.astype(np.uint64))
        body.field(_WIRE["char"][1], payload)
    elif kind == "cell":
        _, dims, elements = form
        _array_header(body, "cell", dims)
        payload = _Body()
        for element in elements:
            payload.field(1, _encode(element))
        body.field(_WIRE["cell"][1], payload)
    elif kind == "struct":
        _, dims, names, fields = form
        _array_header(body, "struct", dims)
        payload = _Body()
        for name in names:
            encoded = name.encode("utf-8")
            payload.raw(_tag(1) + _varint(len(encoded)) + encoded)
        for k in range(int(np.prod(dims))):
            for name in names:
                payload.field(2, _encode(fields[name][k]))
        body.field(_WIRE["struct"][1], payload)
    else:
        _, (m, n), data, ir, jc = form
        _array_header(body, "sparse", (m, n))
        logical = data.dtype == np.bool_
        payload = _Body()
        payload.raw(_tag(1, _VARINT) + _varint(SparseMessage.LOGICAL if logical else SparseMessage.DOUBLE))
        for number, indices in ((2, ir), (3, jc)):
            if indices.size:
                payload.packed(number, indices)
        values = _numeric_payload("logical" if logical else "double", data)
        payload.field(_SPARSE_LOGICAL if logical else _SPARSE_DOUBLE, values)
        body.field(_WIRE["sparse"][1], payload)
    return body


def encode_request(nargout, inputs):
    """The VELTRA_Params body of a call asking for nargout outputs of inputs.
    Raises TypeError, before anything is sent, for an input that has no
    host array."""
    body = _Body()
    body.raw(_tag(1, _VARINT) + _varint(nargout))
    for value in inputs:
        body.field(2, _encode(value))
    return body.join()


# ---------------------------------------------------------------------------

class _NotCanonical(Exception):
    """The array is not encoded the way the server writes it."""


def _read_varint(buf, at, end):
    value = shift = 0
    while True:
        if at >= end or shift > 63:
            raise ProtocolError("a truncated or overlong varint")
        byte = buf[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def _fields(buf, start, end):
    """(number, wire type, value) of each field in buf[start:end]: the value
    of a varint, (start, end) of a length-delimited field; fixed-width
    fields are skipped."""
    at = start
    while at < end:
        key, at = _read_varint(buf, at, end)
        number, wire = key >> 3, key & 7
        if wire == _VARINT:
            value, at = _read_varint(buf, at, end)
        elif wire == _LENGTH:
            length, at = _read_varint(buf, at, end)
            value = (at, at + length)
            at += length
        elif wire in (1, 5):
            value = None
            at += 8 if wire == 1 else 4
        else:
            raise ProtocolError("unexpected wire type %d" % wire)
        if at > end:
            raise ProtocolError("a field runs past the end of its message")
        yield number, wire, value


def _fields_of(buf, span, repeated=()):
    """{number: (wire, value)} of a message's fields, or lists for the
    numbers in repeated; raises _NotCanonical when any other field repeats."""
    found = {}
    for number, wire, value in _fields(buf, *span):
        if number in repeated:
            found.setdefault(number, []).append((wire, value))
        elif number in found:
            raise _NotCanonical()
        else:
            found[number] = (wire, value)
    return found


class _Decoder:
    def __init__(self, body):
        self.buf = body
        self.view = np.frombuffer(body, dtype=np.uint8)

    def chunk(self, span, dtype):
        start, end = span
        itemsize = np.dtype(dtype).itemsize
        if (end - start) % itemsize:
            raise ProtocolError("a packed field of %d bytes does not hold whole elements" % (end - start))
        return np.frombuffer(self.buf, dtype=dtype, count=(end - start) // itemsize, offset=start)

    def packed(self, entry, dtype):
        """The elements of a packed field entry (wire, value), or none."""
        if entry is None:
            return np.zeros(0, dtype=dtype or np.uint64)
        wire, span = entry
        if wire != _LENGTH:
            raise _NotCanonical()
        if dtype is None:
            return decode_varints(self.view[span[0]:span[1]])
        return self.chunk(span, dtype)

    def array(self, span, canonical=False):
        try:
            return self._array(span)
        except _NotCanonical:
            if canonical:
                raise ProtocolError("an array the client cannot read") from None
        try:
            message = Array.FromString(bytes(self.buf[span[0]:span[1]]))
        except DecodeError as e:
            raise ProtocolError("an array that does not parse: %s" % e) from None
        again = _Decoder(message.SerializeToString())
        return again.array((0, len(again.buf)), canonical=True)

    def _array(self, span):
        fields = _fields_of(self.buf, span, repeated=(2,))
        if 1 not in fields or fields[1][0] != _VARINT:
            raise _NotCanonical()
        kind = _CLASS_OF_TYPE.get(fields[1][1])
        if kind is None:
            raise ProtocolError("unknown array type %d" % fields[1][1])
        dims = []
        for wire, value in fields.get(2, []):
            if wire == _LENGTH:
                dims += decode_varints(self.view[value[0]:value[1]]).tolist()
            else:
                dims.append(value)
        dims = tuple(int(d) for d in dims)
        if len(dims) < 2:
            raise ProtocolError("an array of fewer than two dimensions")
        count = int(np.prod(dims))
        payload = fields.get(_WIRE[kind][1])
        if payload is not None and payload[0] != _LENGTH:
            raise _NotCanonical()
        payload = payload[1] if payload else (0, 0)
        if kind == "cell":
            cells = _fields_of(self.buf, payload, repeated=(1,)).get(1, [])
            if len(cells) != count:
                raise ProtocolError("a cell of %d elements holds %d" % (count, len(cells)))
            return _values.cell_value(dims, [self.array(value) for _, value in cells])
        if kind == "struct":
            return self.struct(dims, count, payload)
        if kind == "sparse":
            return self.sparse(dims, payload)
        return self.numeric(kind, dims, count, payload)

    def numeric(self, kind, dims, count, payload):
        _, _, encoding, dtype = _WIRE[kind]
        fields = _fields_of(self.buf, payload)
        if encoding == "bytes":
            if 1 not in fields:
                raise _NotCanonical()  # required bytes: let the parser report it
            real = self.chunk(fields[1][1], dtype)
            imag = self.chunk(fields[2][1], dtype) if 2 in fields else None
        else:
            real = self.packed(fields.get(1), dtype)
            imag = self.packed(fields.get(2), dtype) if 2 in fields else None
            if imag is not None and imag.size == 0:
                imag = None
        if real.size != count or (imag is not None and imag.size != count):
            raise ProtocolError("an array of %d elements holds %d values" % (count, real.size))
        if kind == "char":
            return _values.char_value(dims, real.astype(np.uint16))
        return _host_numbers(kind, dims, real, imag)

    def struct(self, dims, count, payload):
        fields = _fields_of(self.buf, payload, repeated=(1, 2))
        names = [bytes(self.buf[s:e]).decode("utf-8") for _, (s, e) in fields.get(1, [])]
        elements = fields.get(2, [])
        if len(elements) != count * len(names):
            raise ProtocolError("a struct of %d elements and %d fields holds %d values"
                                % (count, len(names), len(elements)))
        values = [self.array(value) for _, value in elements]
        width = len(names)
        return _values.struct_value(dims, names, {name: values[f::width] if width else [] for f, name in enumerate(names)})

    def sparse(self, dims, payload):
        if len(dims) != 2:
            raise ProtocolError("a sparse array of %d dimensions" % len(dims))
        fields = _fields_of(self.buf, payload)
        kind = fields.get(1, (None, None))[1]
        ir = self.packed(fields.get(2), None)
        jc = self.packed(fields.get(3), None)
        if kind == SparseMessage.LOGICAL:
            values = _fields_of(self.buf, fields.get(_SPARSE_LOGICAL, (None, (0, 0)))[1])
            data = self.packed(values.get(1), None).astype(np.bool_)
        elif kind == SparseMessage.DOUBLE:
            values = _fields_of(self.buf, fields.get(_SPARSE_DOUBLE, (None, (0, 0)))[1])
            real = self.packed(values.get(1), "<f8")
            imag = self.packed(values.get(2), "<f8") if 2 in values else None
            if imag is not None and imag.size and imag.size != real.size:
                raise ProtocolError("a complex sparse array with %d real and %d imaginary values" % (real.size, imag.size))
            data = _combine(real, imag if imag is not None and imag.size else None, np.complex128)
        else:
            raise ProtocolError("a sparse array of unknown type %r" % (kind,))
        if ir.size != data.size or jc.size != dims[1] + 1:
            raise ProtocolError("a sparse array whose row indices or column starts do not fit")
        return _values.sparse_value(dims, data, ir, jc)


def _combine(real, imag, complex_dtype):
    if imag is None:
        return real.astype(real.dtype.newbyteorder("="))
    out = np.empty(real.size, dtype=complex_dtype)
    out.real = real
    out.imag = imag
    return out


def _host_numbers(kind, dims, real, imag):
    """The numpy array of a numeric or logical payload, owned and in
    column-major order: one copy out of the body. Complex integers come
    back as complex128, numpy having no complex integer types."""
    dtype = _values.DTYPE_OF_CLASS[kind]
    if kind == "logical":
        real = real != 0
    elif _WIRE[kind][2] == "varint":  # decoded as uint64
        signed = dtype.kind == "i"
        real = (real.view(np.int64) if signed else real).astype(dtype)
        if imag is not None:
            imag = (imag.view(np.int64) if signed else imag).astype(dtype)
    if imag is not None:
        dtype = _values.COMPLEX_DTYPE.get(kind, np.dtype(np.complex128))
    out = np.empty(dims, dtype=dtype, order="F")
    flat = out.reshape(-1, order="F")
    if imag is None:
        flat[...] = real
    else:
        flat.real = real
        flat.imag = imag
    return out


def decode_response(body):
    """The outputs of a 200 answer's body; raises HostError for a host
    error and ProtocolError for a body that is not a VELTRA_Result."""
    decoder = _Decoder(body)
    outputs, error = [], None
    for number, wire, value in _fields(body, 0, len(body)):
        if number == 1 and wire == _LENGTH:
            outputs.append(value)
        elif number == 2 and wire == _LENGTH:
            error = value
    if error is not None:
        try:
            message = VELTRAError_pb2.VELTRA_Error.FromString(bytes(body[error[0]:error[1]]))
        except DecodeError as e:
            raise ProtocolError("the answer's error does not parse: %s" % e) from None
        raise HostError(message.message,
                        identifier=message.identifier if message.HasField("identifier") else None,
                        stack=[StackFrame(f.file, f.name, f.line) for f in message.stack],
                        report=message.report if message.HasField("report") else None)
    return [decoder.array(span) for span in outputs]
