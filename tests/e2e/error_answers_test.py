"""End-to-end tests of the demo host's error answers: the status and the
leading line stay those of the production server, the lines after it say
why and where, and every refusal reaches the host's log listeners as one
warning record carrying the request number when the request had one; the
demo host shows its reason on the request's line of its log."""

import re
import unittest

from kyzor_e2e import JSON, PROTOBUF, REQUEST_TIMEOUT, TIME, HostTestCase, loads

from orv.in_veltra import VELTRAArray_pb2, VELTRAParams_pb2

Array = VELTRAArray_pb2.VELTRA_Array
Params = VELTRAParams_pb2.VELTRA_Params

SERVED = 'Request bodies are read as Content-Type "application/json" or "application/x-google-protobuf"'
CALLS = "Calls are POST /<component>/<function>."
ONE = b'{"nargout":1,"rhs":[1]}'


def json_call(*inputs, nargout=1):
    return ('{"nargout":%d,"rhs":[%s]}' % (nargout, ",".join(inputs))).encode()


def protobuf_double(dims, values, nargout=1):
    params = Params(nargout=nargout)
    array = params.rhs.add(type=Array.DOUBLE)
    array.dimension.extend(dims)
    array.Extensions[Array.kydouble].elements.extend(values)
    return params.SerializeToString()


# Where the warning record names the request: a number, with a done event
# for the request (refused by the request), a number without request events
# (refused before the request object existed), or no number (refused before
# one was taken). The demo host's line carries the number, or "-".
DONE, NUMBER, NONE = "done", "number", "none"

# (name, method, path, content type, body, status, leading line, texts the
#  lines after it hold, what the request's line names (component/function
#  of a call, else method and path), how it names the request)
CASES = [
    ("int8 element of 300", "POST", "demo/echo", JSON,
     json_call('{"kytype":"int8","kysize":[1,1],"kydata":[300]}'),
     400, "invalid_rhs: an input of the request cannot be converted",
     ["bad numeric conversion: positive overflow", "at rhs[0].kydata[0]"],
     "demo/echo", DONE),
    ("unknown kytype", "POST", "demo/echo", JSON,
     json_call("1", '{"kytype":"float","kysize":[1,1],"kydata":[3]}'),
     400, "invalid_rhs: an input of the request cannot be converted",
     ['Unsupported kytype: "float"', "at rhs[1].kytype", 'kytype is one of "double", "single", "int8"'],
     "demo/echo", DONE),
    ("kydata does not match kysize", "POST", "demo/echo", JSON,
     json_call('{"kytype":"double","kysize":[2,2],"kydata":[1,2,3]}'),
     400, "invalid_rhs: an input of the request cannot be converted",
     ["Data size does not match kysize specified", "at rhs[0].kydata", "kysize asks for 4 values; kydata holds 3"],
     "demo/echo", DONE),
    ("kysize of one entry", "POST", "demo/echo", JSON,
     json_call('{"kytype":"double","kysize":[2],"kydata":[1,2]}'),
     400, "invalid_rhs: an input of the request cannot be converted",
     ["kysize must be an array of positive integers", "at rhs[0].kysize", "at least two entries"],
     "demo/echo", DONE),
    ("small form holding objects", "POST", "demo/echo", JSON, json_call('[{"a":1},{"b":2}]'),
     400, "invalid_rhs: an input of the request cannot be converted",
     ["kydata field not found", "at rhs[0][0]", "other values go in a cell"],
     "demo/echo", DONE),
    ("element of a struct inside a cell", "POST", "demo/echo", JSON,
     json_call('{"kytype":"cell","kysize":[1,2],"kydata":[1,{"kytype":"struct","kysize":[1,1],'
               '"kydata":{"a":[1],"b c":[{"kytype":"uint8","kysize":[1,2],"kydata":[1,-4]}]}}]}'),
     400, "invalid_rhs: an input of the request cannot be converted",
     ["bad numeric conversion: negative overflow", 'at rhs[0].kydata[1].kydata["b c"][0].kydata[1]'],
     "demo/echo", DONE),
    ("short text padded past the input budget", "POST", "demo/nothing", JSON,
     json_call('{"kydata":["abcd"],"kysize":[1000000000,2],"kytype":"char"}'),
     400, "invalid_rhs: an input of the request cannot be converted",
     ["Input exceeds the memory budget of the request", "at rhs[0]",
      "a char array of 1000000000x2 needs 4000000128 bytes; the request's input budget is 67114048 bytes "
      "(64 MiB + 64 x the body's 81 bytes, at most 2 GiB; Server::set_input_budget sets it)"],
     "demo/nothing", DONE),
    ("trailing comma", "POST", "demo/echo", JSON, b'{"nargout":1,\n "rhs":[1,]}',
     400, "invalid_json: the request body is not valid JSON",
     ["Parse of json message:", "failed: Expected a value", "at line 2, column 11"],
     "demo/echo", DONE),
    ("nargout of -1", "POST", "demo/echo", JSON, json_call("1", nargout=-1),
     400, "invalid_message: the request body is not a valid request message",
     ["bad numeric conversion: negative overflow", "at nargout: expected the number of outputs"],
     "demo/echo", DONE),
    # Output counts that no host call takes: the conversion's own text.
    ("nargout of 2^32", "POST", "demo/echo", JSON, json_call("1", nargout=4294967296),
     500, "unknown_error: unknown error", ["bad numeric conversion: positive overflow"],
     "demo/echo", DONE),
    ("protobuf nargout of -1", "POST", "demo/echo", PROTOBUF, protobuf_double([1, 1], [5], nargout=-1),
     500, "unknown_error: unknown error",
     ["bad numeric conversion: negative overflow",
      "at nargout: expected the number of outputs wanted, 0 or more; the request has -1"],
     "demo/echo", DONE),
    ("truncated protobuf", "POST", "demo/echo", PROTOBUF, protobuf_double([1, 1], [5])[:-3],
     500, "unknown_error: unknown error",
     ["params parse failed", "in rhs", "claims 19 bytes where 16 remain", "to be one whole VELTRA_Params message"],
     "demo/echo", DONE),
    ("protobuf values do not match the dimensions", "POST", "demo/echo", PROTOBUF,
     protobuf_double([2, 2], [1, 2, 3]),
     400, "invalid_rhs: an input of the request cannot be converted",
     ["src and dst size mismatch", "at rhs[0].kydouble.elements", "kydouble.elements holds 3 where 4 are needed"],
     "demo/echo", DONE),
    ("no Content-Type", "POST", "demo/echo", None, ONE,
     500, "unknown_error: unknown error", ["The request has no Content-Type.", SERVED],
     "demo/echo", NUMBER),
    ("text/plain", "POST", "demo/echo", "text/plain", ONE,
     500, "unknown_error: unknown error", ['The Content-Type "text/plain" is not read here.', SERVED],
     "demo/echo", NUMBER),
    ("JSON with a charset", "POST", "demo/echo", "application/json; charset=utf-8", ONE,
     500, "unknown_error: unknown error",
     ['"application/json; charset=utf-8" is not "application/json"', SERVED],
     "demo/echo", NUMBER),
    ("control byte in the Content-Type", "POST", "demo/echo", "text/\tplain", ONE,
     500, "unknown_error: unknown error", ['The Content-Type "text/\\tplain" is not read here.'],
     "demo/echo", NUMBER),
    ("unknown function", "POST", "demo/nope", JSON, ONE,
     404, "work_type_error: the component does not offer this function",
     ['The component "demo" does not offer the function "nope".', "It offers: add, echo, fail, "],
     "demo/nope", NONE),
    ("unknown component", "POST", "nope/echo", JSON, ONE,
     404, "component_not_found: component not found", ['No component "nope" is registered on this server.'],
     "nope/echo", NONE),
    ("sparse output in JSON", "POST", "demo/sparse_eye", JSON, json_call("3"),
     500, "return_type_not_supported: a result type is not supported",
     ["lhs[0] is a sparse double 3x3", 'protobuf (Content-Type "application/x-google-protobuf") carries them'],
     "demo/sparse_eye", DONE),
    ("function handle output", "POST", "demo/handle", PROTOBUF, Params(nargout=1).SerializeToString(),
     500, "return_type_not_supported: a result type is not supported",
     ["lhs[0] is a function_handle 1x1", "protobuf has no form for it"],
     "demo/handle", DONE),
    ("unknown path", "POST", "nope", JSON, ONE,
     404, "not_found: no such path", ['"/nope" is not a call path.', CALLS, SERVED],
     "POST /nope", NONE),
    ("GET on a call path", "GET", "demo/echo", None, None,
     405, "method_not_allowed: call paths take POST", ['The method "GET" is not taken here.', CALLS, SERVED],
     "GET /demo/echo", NONE),
]


class ErrorAnswerTest(HostTestCase, unittest.TestCase):
    def send(self, method, path, content_type, body):
        headers = {} if content_type is None else {"Content-Type": content_type}
        return self.host.session.request(method, self.host.url(path), data=body, headers=headers,
                                         timeout=REQUEST_TIMEOUT)

    def test_refusals(self):
        for name, method, path, content_type, body, status, first_line, texts, shown, names in CASES:
            with self.subTest(name):
                mark = self.host.stdout.mark()
                response = self.send(method, path, content_type, body)
                self.assertEqual(response.status_code, status, response.text)
                self.assertEqual(response.headers["Content-Type"], "text/plain")
                lines = response.text.split("\n")
                self.assertEqual(lines[0], first_line)
                self.assertEqual(lines[-1], "", "the body ends with a newline")
                rest = "\n".join(lines[1:])
                for text in texts:
                    self.assertIn(text, rest)

                # The demo host writes the answer's leading line and its
                # reason on the request's line, with " | " between the
                # lines. Outputs the format cannot carry failed the call;
                # the rest were refused before the host function ran.
                number = r"(-)" if names == NONE else r"(\d+)"
                word = "failed" if first_line.startswith("return_type_not_supported") else "refused"
                logged = self.host.stdout.wait_for(
                    r"^%s #%s %s %d \d+ ms, \d+ B in, \d+ B out, %s %s( \| |$)"
                    % (TIME, number, re.escape(shown), status, word, re.escape(first_line)), mark)
                self.assertIsNotNone(logged, self.host.stdout.since(mark))
                for text in texts:
                    self.assertIn(text, logged.string)
                refusals = [line for line in self.host.stdout.since(mark)
                            if ", refused " in line or ", failed " in line]
                self.assertEqual(len(refusals), 1, refusals)
                self.assertEqual([line for line in self.host.stdout.since(mark) if "[warning]" in line], [])

    def test_echoes_are_bounded(self):
        # (name, content type, body, what the answer echoes in part)
        long_text = "x" * 100000
        cases = [
            ("long string element", JSON,
             json_call('{"kytype":"double","kysize":[1,1],"kydata":["%s"]}' % long_text), "xxxx"),
            ("long Content-Type", "text/" + long_text[:20000], ONE, '"text/xxxx'),
        ]
        for name, content_type, body, echoed in cases:
            with self.subTest(name):
                response = self.send("POST", "demo/echo", content_type, body)
                self.assertIn(echoed, response.text)
                self.assertLess(len(response.content), 8192)

    def test_ignored_output_mode_is_answered_and_logged(self):
        mark = self.host.stdout.mark()
        response = self.send("POST", "demo/echo", JSON, b'{"nargout":1,"rhs":[1],"outputFormat":{"mode":"tiny"}}')
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(loads(response.text), {"lhs": [{"kydata": [1], "kysize": [1, 1], "kytype": "double"}]})
        # What reading the body noted is a note on the request's line.
        logged = self.host.stdout.wait_for(
            r'^%s #\d+ demo/echo 200 .*, note: Unrecognized mode "tiny" ignored$' % TIME, mark)
        self.assertIsNotNone(logged, self.host.stdout.since(mark))
        self.assertIsNotNone(self.host.stderr.wait_for(r'^Unrecognized mode "tiny" ignored$'))



# Bytes a terminal acts on: C0 controls (the line's own newline is not in a
# collected line), DEL and the C1 controls.
_CONTROLS = re.compile("[\x00-\x1f\x7f\x80-\x9f]")


class TerminalSafeLogTest(HostTestCase, unittest.TestCase):
    """What a client sends reaches the person's terminal only as text: the
    control bytes in a percent-decoded component or function name, in the
    parse excerpt of a bad body and in the values of a call's inputs and
    outputs are written escaped (\\xNN), so that no client can move the
    cursor, retitle or garble the terminal of the person at the session."""

    host_args = ("--verbose",)

    def test_control_bytes_are_escaped_in_every_line(self):
        mark = self.host.stdout.mark()
        # (name, path, body, status, what its lines show, escaped)
        cases = [
            ("component name", "%1B%5D0;owned%07/echo", ONE, 404, r"\\x1B\]0;owned\\x07/echo 404"),
            ("function name", "demo/%1B%5B2J%07", ONE, 404, r"demo/\\x1B\[2J\\x07 404"),
            ("bad JSON body", "demo/echo", b'{"nargout":1,"rhs":[\x1b[2J\x07\x1b]0;owned\x07]}', 400,
             r"demo/echo 400 .*invalid_json"),
            ("input and output values", "demo/echo", b'{"nargout":1,"rhs":["\\u001b]0;owned\\u0007\\u009b"]}', 200,
             r"outputs: char 1x11 '\\x1B\]0;owned\\x07\\u009B'"),
        ]
        for name, path, body, status, shown in cases:
            with self.subTest(name):
                response = self.host.post(path, body, JSON)
                self.assertEqual(response.status_code, status, response.text)
                self.assertIsNotNone(self.host.stdout.wait_for(shown, mark), self.host.stdout.since(mark))
        lines = self.host.stdout.since(mark)
        self.assertEqual([line for line in lines if _CONTROLS.search(line)], [])


if __name__ == "__main__":
    unittest.main()
