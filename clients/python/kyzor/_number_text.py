"""JSON number text for large arrays, vectorised with numpy.

format_doubles writes every double so that it reads back as the same
double: a finite nonzero value from 1e-11 to 1e17 as an 18-digit integer
mantissa and a two-digit exponent ("548813503927324782e-18"), worked out
with exact 128-bit integer arithmetic; zeros as "0" and "-0"; NaN and the
infinities as the special-float strings (or objects, which complex data
needs); any other value as Python's repr. Each number takes a slot of
SLOT bytes padded with spaces, which JSON allows between a number and its
comma, so no pass over the text is needed to squeeze it.

Why 18 digits are enough: 17 significant digits, rounded to within half a
unit of the last, always read back as the same double (the gap between two
doubles near x is at least 1.1 units of the 17th digit); the mantissa here
has 17 or 18 significant digits and is rounded to nearest.

parse_doubles and parse_logicals read the flat kydata arrays the server
writes (numbers, "NaN", "Inf", "-Inf"; true and false) with numpy's C
parser, which rounds correctly; text of whole numbers alone is read as
int64, which is faster, then converted (exactly: the server wrote each
number as the shortest text of a double, which reads back as that double).
"""

import concurrent.futures
import os
import threading
import warnings

import numpy as np

SLOT = 25  # bytes per number: sign, 18 digits, e, sign, 2 digits, a space, the comma
CHUNK = 1 << 18  # numbers per step, to bound the temporary arrays
# Chunks are formatted by a few threads (numpy lets go of the GIL in its
# loops), created on the first large array and kept for the next.
WORKERS = min(4, os.cpu_count() or 1)
_pool = None
_pool_lock = threading.Lock()


def _workers():
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = concurrent.futures.ThreadPoolExecutor(WORKERS, thread_name_prefix="kyzor-format")
        return _pool

_U64 = np.uint64
_POW5 = np.array([5 ** n for n in range(28)], dtype=np.uint64)
_MASK32 = _U64(0xFFFFFFFF)
_MASK52 = _U64((1 << 52) - 1)
_HIDDEN = _U64(1 << 52)
_TEN17 = _U64(10 ** 17)
_TEN9 = _U64(10 ** 9)


def _slot(text):
    row = np.full(SLOT, 0x20, dtype=np.uint8)
    raw = np.frombuffer(text.encode("ascii"), dtype=np.uint8)
    row[:raw.size] = raw
    row[-1] = ord(",")
    return row


_SPECIAL_STRINGS = {"zero": _slot("0"), "negzero": _slot("-0"),
                    "nan": _slot('"NaN"'), "inf": _slot('"Inf"'), "neginf": _slot('"-Inf"')}
_SPECIAL_OBJECTS = dict(_SPECIAL_STRINGS, nan=_slot('{"kydata":"NaN"}'), inf=_slot('{"kydata":"Inf"}'),
                        neginf=_slot('{"kydata":"-Inf"}'))


def _fill_chunk(x, out, specials):
    """Writes the slots of the doubles x (1-d, float64) into out (len(x) x SLOT)."""
    u = x.view(np.uint64)
    biased = ((u >> _U64(52)) & _U64(0x7FF)).astype(np.int64)
    e2 = biased - 1023
    k0 = (e2 * 78913) >> 18  # floor(e2 * log10(2)) <= log10|x| < k0 + 1.302
    n = 16 - k0
    fast = (biased > 0) & (biased < 0x7FF) & (n >= 0) & (n <= 27)
    nf = np.where(fast, n, 0)
    # P = m * 5^n as a 128-bit number (hi, lo) from 32-bit halves.
    m = (u & _MASK52) | _HIDDEN
    f5 = _POW5[nf]
    ml, mh = m & _MASK32, m >> _U64(32)
    fl, fh = f5 & _MASK32, f5 >> _U64(32)
    ll = ml * fl
    mid = mh * fl + ml * fh  # < 2^53 + 2^63: no overflow
    lo = ll + (mid << _U64(32))
    hi = mh * fh + (mid >> _U64(32)) + (lo < ll).astype(np.uint64)
    # D = round(P * 2^-s), s = -(q + n), q = biased - 1075; s runs from -4 to 60.
    s = 1075 - biased - nf
    right = np.clip(s, 1, 63).astype(np.uint64)
    lo_h = lo + (_U64(1) << (right - _U64(1)))
    hi_h = hi + (lo_h < lo).astype(np.uint64)
    shifted = (lo_h >> right) | (hi_h << (_U64(64) - right))
    left = np.clip(-s, 0, 63).astype(np.uint64)
    d = np.where(s >= 1, shifted, lo << left)
    # 17 or 18 digits: make it 18, so that no slot starts with a zero.
    short = d < _TEN17
    d = np.where(short, d * _U64(10), d)
    exponent = k0 - 16 - short
    sign = np.signbit(x)
    out[:, 0] = np.where(sign, 45, 32)
    for half, column in ((d // _TEN9, 1), (d % _TEN9, 10)):
        v = half.astype(np.uint32)
        for j in range(9):
            q = v // np.uint32(10 ** (8 - j)) if j < 8 else v
            out[:, column + j] = q - (q // np.uint32(10)) * np.uint32(10) + np.uint32(48)
    out[:, 19] = ord("e")
    out[:, 20] = np.where(exponent < 0, 45, 43)
    magnitude = np.abs(exponent).astype(np.uint32)
    out[:, 21] = magnitude // np.uint32(10) + np.uint32(48)
    out[:, 22] = magnitude % np.uint32(10) + np.uint32(48)
    out[:, 23] = 0x20
    out[:, 24] = ord(",")
    if fast.all():
        return
    zero = (u << _U64(1)) == 0
    nan = np.isnan(x)
    inf = np.isinf(x)
    for mask, name in ((zero & ~sign, "zero"), (zero & sign, "negzero"), (nan, "nan"),
                       (inf & ~sign, "inf"), (inf & sign, "neginf")):
        if mask.any():
            out[mask] = specials[name]
    rest = np.flatnonzero(~fast & ~zero & ~nan & ~inf)
    if rest.size:
        texts = [repr(v) for v in x[rest].tolist()]  # only values outside 1e-11..1e17
        out[rest] = np.array(texts, dtype="S%d" % SLOT).view(np.uint8).reshape(-1, SLOT)
        out[rest, :] = np.where(out[rest] == 0, 0x20, out[rest])
        out[rest, -1] = ord(",")


def format_doubles(values, special_objects=False):
    """The JSON text of the doubles in values (any shape, read in C order:
    flatten column-major first), comma-separated, as a uint8 array whose
    bytes are the text. special_objects writes NaN and the infinities as
    special-float objects instead of strings."""
    x = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
    out = np.empty((x.size, SLOT), dtype=np.uint8)
    specials = _SPECIAL_OBJECTS if special_objects else _SPECIAL_STRINGS
    starts = range(0, x.size, CHUNK)
    fill = lambda start: _fill_chunk(x[start:start + CHUNK], out[start:start + CHUNK], specials)  # noqa: E731
    if len(starts) > 1 and WORKERS > 1:
        for done in _workers().map(fill, starts):
            pass
    else:
        for start in starts:
            fill(start)
    return out.reshape(-1)[:-1] if x.size else out.reshape(-1)


_LOGICAL_SLOTS = np.array([list(b"false,"), list(b"true ,")], dtype=np.uint8)


def format_logicals(values):
    """The JSON text of the booleans in values (read in C order), as uint8."""
    flags = np.ascontiguousarray(values, dtype=np.bool_).reshape(-1)
    out = _LOGICAL_SLOTS[flags.view(np.uint8)].reshape(-1)
    return out[:-1] if flags.size else out


# ---------------------------------------------------------------------------

_NUMBER_BYTES = b"0123456789.eE+-,"
_SPECIAL_TEXT = ((b'"NaN"', b"nan"), (b'"-Inf"', b"-inf"), (b'"Inf"', b"inf"))


def flat_kind(segment):
    """What the text between a kydata array's brackets holds, when it is
    flat: "numbers" (numbers and special-float strings), "logicals", or
    None for anything else (nested arrays, objects, strings)."""
    rest = segment.translate(None, _NUMBER_BYTES)
    if not rest:
        return "numbers"
    if rest.replace(b'"NaN"', b"").replace(b'"Inf"', b"") == b"":
        return "numbers"
    if rest.replace(b"tru", b"").replace(b"fals", b"") == b"" and not segment.translate(None, b"truefals,"):
        return "logicals"
    return None


def parse_doubles(segment, count):
    """The doubles of a flat kydata text (flat_kind "numbers"); None when it
    does not hold exactly count of them."""
    if count == 0:
        return np.zeros(0) if not segment.strip() else None
    if not segment.translate(None, b"0123456789,-") and b"-0," not in segment and not segment.endswith(b"-0"):
        values = _parse(segment, np.int64)  # whole numbers, without -0: four times faster
        if values is not None and values.size == count and np.abs(values).max() < 10 ** 17:
            return values.astype(np.float64)
    if b'"' in segment:
        for special, plain in _SPECIAL_TEXT:
            segment = segment.replace(special, plain)
    values = _parse(segment, np.float64)
    return values if values is not None and values.size == count else None


def _parse(segment, dtype):
    """numpy's parse of comma-separated numbers; None where it stops early."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        try:
            return np.fromstring(segment, dtype=dtype, sep=",")
        except (ValueError, DeprecationWarning):
            return None


def parse_logicals(segment, count):
    """The booleans of a flat kydata text of true and false; None when it
    does not hold exactly count of them."""
    if count == 0:
        return np.zeros(0, dtype=np.bool_) if not segment.strip() else None
    digits = segment.replace(b"true", b"1").replace(b"false", b"0")
    if len(digits) != 2 * count - 1:
        return None
    chars = np.frombuffer(digits, dtype=np.uint8)
    if not (chars[1::2] == ord(",")).all():
        return None
    return chars[0::2] == ord("1")
