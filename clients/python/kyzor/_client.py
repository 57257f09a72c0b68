"""Client: calls of host functions over HTTP, in either message format."""

import email.utils
import time
import urllib.parse

import requests

from . import _json_codec, _protobuf_codec
from ._errors import Busy, ProtocolError, Refused

_CODECS = {"json": _json_codec, "protobuf": _protobuf_codec}
_DEFAULT_RETRY_AFTER = 1.0  # seconds, for a 503 service_busy without a usable Retry-After


def _retry_after(value):
    """The seconds a Retry-After header asks for (a number or an HTTP date), None without one."""
    if value is None:
        return None
    try:
        return max(0.0, float(value))
    except ValueError:
        pass
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    return max(0.0, when.timestamp() - time.time())


class Client:
    """A client of one server (a VELTRA session serving components through
    libkyzor_in_veltra, or the demo host).

    url: the server's address, "http://127.0.0.1:9910".
    format: "json" or "protobuf", the message format of the calls. Protobuf
      carries every value exactly and is the faster; JSON carries numbers as
      doubles and has no sparse matrices.
    timeout: seconds to wait for the server (connecting, then between bytes
      of the answer), None to wait as long as it takes.
    retries: how many times a call refused with Busy (503 service_busy: the
      server was full and did not read the call) is sent again, each time
      after the wait its Retry-After asks for. Nothing else is sent again,
      since any other failure may come after the function ran.

    One Client keeps one connection; use it from one thread at a time (or
    one Client per thread).
    """

    def __init__(self, url, format="json", timeout=None, retries=0):
        if format not in _CODECS:
            raise ValueError('format is "json" or "protobuf", not %r' % (format,))
        if int(retries) < 0:
            raise ValueError("retries is 0 or more, not %r" % (retries,))
        self.url = url.rstrip("/")
        self.format = format
        self.timeout = timeout
        self.retries = int(retries)
        self._codec = _CODECS[format]
        self._session = requests.Session()

    def close(self):
        self._session.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "kyzor.Client(%r, format=%r)" % (self.url, self.format)

    def call(self, component, function, *inputs, nargout=1):
        """Calls function of component with inputs and returns a list of its
        first nargout outputs.

        Inputs: numpy arrays of any numeric class, bool and complex, in any
        memory order, sent with their shape (a 1-d array as a 1xN row, a
        0-d array as 1x1); numpy str arrays as char matrices (a row per
        string); Python float, int (as a double), bool, complex and str; list
        and tuple as 1xN cells, dict as a 1x1 struct; Cell, StructArray,
        Sparse and scipy.sparse matrices (protobuf only).

        Outputs: numpy arrays of the host's class and shape (a 1x1 stays
        1x1: see squeeze), str for a char row, numpy str arrays for other
        char arrays, Cell, dict for a 1x1 struct and StructArray otherwise,
        scipy.sparse.csc_matrix (Sparse without scipy).

        Raises HostError when the function raised an error, Refused (Busy
        for a full server) when the server answered with an error code,
        ProtocolError for an answer it cannot read, TypeError or ValueError
        before anything is sent for an input that cannot travel, and the
        exceptions of requests for a connection that fails or times out.
        """
        nargout = int(nargout)
        if nargout < 0:
            raise ValueError("nargout is 0 or more, not %d" % nargout)
        body = self._codec.encode_request(nargout, inputs)
        url = "%s/%s/%s" % (self.url, urllib.parse.quote(component, safe=""), urllib.parse.quote(function, safe=""))
        answer = self._post(url, body)
        return self._codec.decode_response(answer.content)[:nargout]

    def components(self):
        """The components the server offers, from the inspector's
        /_/components (the inspector is on by default on loopback): a list
        of {"name", "functions", "working_directory", "path"}. Raises
        Refused when the server has no inspector."""
        answer = self._session.get(self.url + "/_/components", timeout=self.timeout)
        if answer.status_code != 200:
            raise Refused.from_answer(answer.status_code, answer.text)
        try:
            return answer.json()["components"]
        except (ValueError, KeyError, TypeError):
            raise ProtocolError("/_/components did not answer the list of components") from None

    def _post(self, url, body):
        headers = {"Content-Type": self._codec.CONTENT_TYPE}
        for attempt in range(self.retries + 1):
            answer = self._session.post(url, data=body, headers=headers, timeout=self.timeout)
            if answer.status_code == 200:
                kind = answer.headers.get("Content-Type", "")
                if kind != self._codec.CONTENT_TYPE:
                    raise ProtocolError("a 200 answer of content type %r" % kind)
                return answer
            refusal = Refused.from_answer(answer.status_code, answer.content.decode("utf-8", "replace"),
                                          _retry_after(answer.headers.get("Retry-After")))
            if not isinstance(refusal, Busy) or attempt == self.retries:
                raise refusal
            time.sleep(_DEFAULT_RETRY_AFTER if refusal.retry_after is None else refusal.retry_after)
        raise AssertionError("unreachable")


