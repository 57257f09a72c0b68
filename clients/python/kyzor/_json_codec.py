"""The JSON message format: request bodies from Python inputs, and the
outputs or host error of a response body.

Inputs are written in the large form ({"kytype", "kysize", "kydata"}),
which keeps every class and shape; outputs are asked for in the large form
too, with NaN and the infinities as strings. JSON carries every number as
a double: 64-bit integers beyond 2**53 are rounded, with an
InexactWarning, and NaN payloads are not kept. Sparse matrices have no
JSON form.

Large numeric arrays go through _number_text, which writes and reads their
numbers with numpy; the rest of a body goes through the json module.
"""

import json

import numpy as np

from . import _number_text, _values
from ._errors import HostError, ProtocolError, StackFrame

CONTENT_TYPE = "application/json"
OUTPUT_FORMAT = b',"outputFormat":{"mode":"large","nanInfFormat":"string"}}'
FAST_ELEMENTS = 1024  # arrays of at least this many numbers go through _number_text
FAST_SEGMENT_BYTES = 4096  # answer kydata texts of at least this many bytes likewise
TWO53 = 2.0 ** 53
# The largest doubles the server takes for int64 and uint64 (it refuses
# -2**63, 2**63 and 2**64 themselves, comparing in double precision).
INT_LIMITS = {"int64": (-(2.0 ** 63) + 1024, 2.0 ** 63 - 1024), "uint64": (0.0, 2.0 ** 64 - 2048)}


def _sizes(dims):
    return ",".join(str(int(d)) for d in dims)


def _header(kytype, dims, data_open=b"[", complex_=False):
    return ('{"kytype":"%s","kysize":[%s],%s"kydata":' % (kytype, _sizes(dims), '"kycomplex":true,' if complex_ else "")
            ).encode("ascii") + data_open


def _special_list(values, objects):
    """values (float64) as a list for json.dumps, NaN and the infinities as
    special floats."""
    if np.isfinite(values).all():
        return values.tolist()
    items = values.astype(object)
    for mask, name in ((np.isnan(values), "NaN"), (values == np.inf, "Inf"), (values == -np.inf, "-Inf")):
        items[mask] = {"kydata": name} if objects else name
    return items.tolist()


def _doubles_text(values, objects=False):
    if values.size >= FAST_ELEMENTS:
        return memoryview(_number_text.format_doubles(values, special_objects=objects))
    return json.dumps(_special_list(values, objects), separators=(",", ":"))[1:-1].encode("ascii")


def _integer_doubles(flat, kytype):
    """The doubles that stand for integers on the wire, rounded as the server
    would round them and kept inside the range it takes."""
    values = flat.astype(np.float64)
    if kytype in INT_LIMITS and np.abs(values).max(initial=0.0) >= TWO53:
        low, high = INT_LIMITS[kytype]
        values = np.clip(values, low, high)
        if (values.astype(flat.dtype) != flat).any():
            _values.warn_inexact("%s values beyond 2**53 are rounded in JSON (use protobuf to send them exactly)"
                                 % kytype)
    return values


def _numeric(array, parts):
    kytype = _values.CLASS_OF_DTYPE[array.dtype]
    flat = array.reshape(-1, order="F")
    if array.dtype.kind == "c":
        pairs = np.empty(2 * flat.size, dtype=np.float64)
        pairs[0::2] = flat.real
        pairs[1::2] = flat.imag
        parts += [_header(kytype, array.shape, complex_=True), _doubles_text(pairs, objects=True), b"]}"]
        return
    parts.append(_header(kytype, array.shape))
    if kytype == "logical":
        if flat.size >= FAST_ELEMENTS:
            parts.append(memoryview(_number_text.format_logicals(flat)))
        else:
            parts.append(",".join("true" if v else "false" for v in flat.tolist()).encode("ascii"))
    elif kytype in ("double", "single"):
        with np.errstate(invalid="ignore"):  # signalling NaNs of singles become quiet ones
            parts.append(_doubles_text(flat.astype(np.float64, copy=False)))
    else:
        values = _integer_doubles(flat, kytype)
        if values.size >= FAST_ELEMENTS:
            parts.append(memoryview(_number_text.format_doubles(values)))
        else:
            integers = values.astype(np.uint64 if kytype == "uint64" else np.int64)
            parts.append(",".join(map(str, integers.tolist())).encode("ascii"))
    parts.append(b"]}")


def _text(units):
    text = units.tobytes().decode("utf-16-le", "surrogatepass")
    try:
        return json.dumps(text, ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("char data with an unpaired UTF-16 surrogate has no JSON form (use protobuf)") from None


def _encode(value, parts):
    form = _values.classify(value)
    kind = form[0]
    if kind == "numeric":
        _numeric(form[1], parts)
    elif kind == "char":
        parts += [_header("char", form[1]), _text(form[2]), b"]}"]
    elif kind == "cell":
        parts.append(_header("cell", form[1]))
        for i, element in enumerate(form[2]):
            if i:
                parts.append(b",")
            _encode(element, parts)
        parts.append(b"]}")
    elif kind == "struct":
        _, dims, names, fields = form
        parts.append(_header("struct", dims, b"{"))
        for i, name in enumerate(names):
            parts.append(b"%s%s:[" % (b"," if i else b"", json.dumps(name).encode("ascii")))
            for j, element in enumerate(fields[name]):
                if j:
                    parts.append(b",")
                _encode(element, parts)
            parts.append(b"]")
        parts.append(b"}}")
    else:
        raise ValueError("sparse matrices have no JSON form: use format=\"protobuf\"")


def encode_request(nargout, inputs):
    """The body of a call asking for nargout outputs of inputs. Raises
    TypeError or ValueError, before anything is sent, for an input that
    has no JSON form."""
    parts = [b'{"nargout":%d,"rhs":[' % nargout]
    for i, value in enumerate(inputs):
        if i:
            parts.append(b",")
        _encode(value, parts)
    parts.append(b"]")
    parts.append(OUTPUT_FORMAT)
    return b"".join(parts)


# ---------------------------------------------------------------------------

_MARK = b'"kydata":['


def _cut_segments(body):
    """body with the text of every long flat kydata array replaced by a
    marker string "\\u0000<i>", and the texts cut out. A text is flat when
    it holds no bracket, brace or quote (numbers, true and false), or only
    the quotes of special floats."""
    pieces, segments = [], []
    done = 0
    at = body.find(_MARK)
    while at >= 0:
        start = at + len(_MARK)
        end = body.find(b"]", start)
        if end < 0:
            break
        if (end - start >= FAST_SEGMENT_BYTES and body.find(b"[", start, end) < 0
                and body.find(b"{", start, end) < 0):
            segment = body[start:end]
            if body.find(b'"', start, end) < 0 or _number_text.flat_kind(segment) is not None:
                pieces += [body[done:at], b'"kydata":"\\u0000%d"' % len(segments)]
                segments.append(segment)
                done = end + 1
        at = body.find(_MARK, end)
    if not segments:
        return body, segments
    pieces.append(body[done:])
    return b"".join(pieces), segments


def _number_list(items):
    try:
        return np.array(items, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        pass
    plain = []
    for item in items:  # special-float objects, only where the answer wrote some
        if isinstance(item, dict):
            item = item.get("kydata")
        if not isinstance(item, (float, int, str)) or isinstance(item, bool):
            raise ProtocolError("a numeric kydata element is %r" % (item,))
        plain.append(item)
    try:
        return np.array(plain, dtype=np.float64).reshape(-1)
    except ValueError as e:
        raise ProtocolError("a numeric kydata holds %s" % e) from None


class _Decoder:
    def __init__(self, segments):
        self.segments = segments

    def _segment(self, data):
        if isinstance(data, str) and data.startswith("\x00"):
            return self.segments[int(data[1:])]
        return None

    @staticmethod
    def _items(segment, **options):
        """The values of a kydata text that the fast readers did not take."""
        try:
            return json.loads(b"[" + segment + b"]", **options)
        except ValueError as e:
            raise ProtocolError("a kydata array is not JSON: %s" % e) from None

    def doubles(self, data, count):
        segment = self._segment(data)
        if segment is not None:
            values = _number_text.parse_doubles(segment, count)
            if values is None:
                values = _number_list(self._items(segment, parse_int=float))
        elif isinstance(data, list):
            values = _number_list(data)
        else:
            raise ProtocolError("numeric kydata is not an array")
        if values.size != count:
            raise ProtocolError("kydata holds %d numbers, not %d" % (values.size, count))
        return values

    def logicals(self, data, count):
        segment = self._segment(data)
        if segment is not None:
            values = _number_text.parse_logicals(segment, count)
            if values is None:
                data = self._items(segment)
        if segment is None or values is None:
            if not isinstance(data, list) or not all(isinstance(v, bool) for v in data):
                raise ProtocolError("logical kydata is not an array of booleans")
            values = np.array(data, dtype=np.bool_).reshape(-1)
        if values.size != count:
            raise ProtocolError("kydata holds %d booleans, not %d" % (values.size, count))
        return values

    def large(self, form):
        kytype = form["kytype"]
        try:
            dims = tuple(int(d) for d in form["kysize"])
            data = form["kydata"]
        except (KeyError, TypeError, ValueError):
            raise ProtocolError("a large form without a valid kysize or kydata") from None
        count = int(np.prod(dims))
        if kytype == "logical":
            return self.logicals(data, count).reshape(dims, order="F")
        if kytype == "char":
            if not (isinstance(data, list) and len(data) == 1 and isinstance(data[0], str)):
                raise ProtocolError("char kydata is not an array of one string")
            units = _values._utf16(data[0])
            if units.size > count:
                raise ProtocolError("char kydata holds more than %d characters" % count)
            return _values.char_value(dims, np.concatenate([units, np.zeros(count - units.size, np.uint16)]))
        if kytype == "cell":
            if not isinstance(data, list) or len(data) != count:
                raise ProtocolError("cell kydata does not hold %d values" % count)
            return _values.cell_value(dims, [self.value(v) for v in data])
        if kytype == "struct":
            if not isinstance(data, dict) or not all(isinstance(v, list) and len(v) == count for v in data.values()):
                raise ProtocolError("struct kydata does not hold %d values per field" % count)
            fields = {name: [self.value(v) for v in values] for name, values in data.items()}
            return _values.struct_value(dims, list(data), fields)
        if kytype not in _values.DTYPE_OF_CLASS:
            raise ProtocolError("unknown kytype %r" % (kytype,))
        if form.get("kycomplex") is True:
            pairs = self.doubles(data, 2 * count)
            return _complex(kytype, pairs[0::2], pairs[1::2]).reshape(dims, order="F")
        return _typed(kytype, self.doubles(data, count)).reshape(dims, order="F")

    def value(self, v):
        """One output, in the large form or any small form."""
        if isinstance(v, dict):
            if "kytype" in v:
                return self.large(v)
            if "kydata" in v:
                return self.doubles([v], 1).reshape(1, 1)
            return {name: self.value(v[name]) for name in sorted(v)}
        if isinstance(v, bool):
            return np.array([[v]], dtype=np.bool_)
        if isinstance(v, (float, int)):
            return np.array([[v]], dtype=np.float64)
        if isinstance(v, str):
            return v
        if isinstance(v, list):
            return _nested(v)
        raise ProtocolError("%r has no host array" % (v,))


def _nested(items):
    """A nested JSON array as the server reads it: one level is a column,
    the outer array runs over the first index; numbers make a double array,
    booleans a logical one."""
    probe = items
    while isinstance(probe, list) and probe:
        probe = probe[0]
    if isinstance(probe, list):
        return np.zeros((0, 0))
    logical = isinstance(probe, bool)
    try:
        array = np.array(items, dtype=np.bool_ if logical else np.float64)
    except (TypeError, ValueError):
        raise ProtocolError("an irregular or mixed nested array") from None
    if logical and array.size and not _all_bools(items):
        raise ProtocolError("a nested array mixes booleans and numbers")
    return array.reshape(-1, 1) if array.ndim == 1 else array


def _all_bools(items):
    return all(_all_bools(v) if isinstance(v, list) else isinstance(v, bool) for v in items)


def _typed(kytype, values):
    dtype = _values.DTYPE_OF_CLASS[kytype]
    if dtype.kind == "f":
        return values.astype(dtype, copy=False)
    return _integers(kytype, values)


def _integers(kytype, values):
    dtype = _values.DTYPE_OF_CLASS[kytype]
    if kytype in INT_LIMITS and np.abs(values).max(initial=0.0) > TWO53:
        _values.warn_inexact("%s values beyond 2**53 are rounded in JSON (use protobuf to receive them exactly)"
                             % kytype)
        info = np.iinfo(dtype)
        top = values >= 2.0 ** (63 if kytype == "int64" else 64)
        out = np.where(top, 0, values).astype(dtype)
        out[top] = info.max
        return out
    return values.astype(dtype)


def _complex(kytype, real, imag):
    dtype = _values.COMPLEX_DTYPE.get(kytype, np.dtype(np.complex128))
    if kytype not in _values.COMPLEX_DTYPE:  # complex integers: numpy has none, complex128 holds them
        real, imag = _integers(kytype, real), _integers(kytype, imag)
    out = np.empty(real.size, dtype=dtype)
    out.real = real
    out.imag = imag
    return out


def decode_value(value):
    """The Python value of one JSON array value (any form the server reads)."""
    return _Decoder([]).value(value)


def decode_response(body):
    """The outputs of a 200 answer's body; raises HostError for a host
    error and ProtocolError for a body that is neither."""
    skeleton, segments = _cut_segments(body)
    try:
        message = json.loads(skeleton, parse_int=float)
    except ValueError as e:
        raise ProtocolError("the answer is not JSON: %s" % e) from None
    if not isinstance(message, dict):
        raise ProtocolError("the answer is not a JSON object")
    if "error" in message:
        raise host_error(message["error"])
    if not isinstance(message.get("lhs"), list):
        raise ProtocolError("the answer has neither lhs nor error")
    decoder = _Decoder(segments)
    return [decoder.value(v) for v in message["lhs"]]


def host_error(error):
    if not isinstance(error, dict) or not isinstance(error.get("message"), str):
        raise ProtocolError("the answer's error is not an object with a message")
    stack = [StackFrame(f.get("file"), f.get("name"), int(f.get("line", 0))) for f in error.get("stack", [])]
    return HostError(error["message"], identifier=error.get("id"), stack=stack)
