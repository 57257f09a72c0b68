"""End-to-end tests of JSON calls of the demo host over HTTP."""

import json
import unittest

from kyzor_e2e import TIME, HostTestCase, canonical, loads

NAN_INF_FORMATS = ("string", "object")
MODES = ("large", "small")


def large(kytype, kysize, kydata, kycomplex=False):
    value = {"kytype": kytype, "kysize": kysize, "kydata": kydata}
    if kycomplex:
        value["kycomplex"] = True
    return value


def special(text, nan_inf_format):
    """NaN, Inf or -Inf in large-form data under nan_inf_format."""
    return text if nan_inf_format == "string" else {"kydata": text}


def call(nargout, rhs, mode=None, nan_inf_format=None):
    message = {"nargout": nargout, "rhs": rhs}
    output_format = {}
    if mode is not None:
        output_format["mode"] = mode
    if nan_inf_format is not None:
        output_format["nanInfFormat"] = nan_inf_format
    if output_format:
        message["outputFormat"] = output_format
    return message


def types_outputs(mode, nan_inf_format):
    """What `types` returns, output by output, under the given settings."""
    small = mode == "small"
    outputs = [
        large("int8", [1, 3], [-128, 0, 127]),
        large("uint8", [1, 3], [0, 0, 255]),
        large("int16", [1, 3], [-32768, 0, 32767]),
        large("uint16", [1, 3], [0, 0, 65535]),
        large("int32", [1, 3], [-2147483648, 0, 2147483647]),
        large("uint32", [1, 3], [0, 0, 4294967295]),
        # Every number travels as a double: 2^63 - 1 and 2^64 - 1 come out
        # as the nearest doubles, 2^63 and 2^64.
        large("int64", [1, 3], [-(2**63), 0, 2**63]),
        large("uint64", [1, 3], [0, 0, 2**64]),
        large("single", [1, 3], [1.5, -0.25, special("Inf", nan_inf_format)]),
    ]
    if small:
        # Small forms always write NaN and the infinities as objects.
        outputs.append([[1, {"kydata": "NaN"}, {"kydata": "-Inf"}]])
    else:
        outputs.append(
            large("double", [1, 3], [1, special("NaN", nan_inf_format), special("-Inf", nan_inf_format)])
        )
    outputs.append(large("double", [1, 2], [1, 2, -3, 0.5], kycomplex=True))
    outputs.append([[True, False, True]] if small else large("logical", [1, 3], [True, False, True]))
    outputs.append("h\u00e9llo" if small else large("char", [1, 5], ["h\u00e9llo"]))
    if small:
        outputs.append(large("cell", [1, 2], [7, "seven"]))
        outputs.append({"name": "answer", "value": 42})
    else:
        outputs.append(
            large("cell", [1, 2], [large("double", [1, 1], [7]), large("char", [1, 5], ["seven"])])
        )
        outputs.append(
            large(
                "struct",
                [1, 1],
                {"name": [large("char", [1, 6], ["answer"])], "value": [large("double", [1, 1], [42])]},
            )
        )
    return outputs


def by_mode(large_value, small_value):
    return lambda mode, nan_inf_format: large_value if mode == "large" else small_value


# (name, function, nargout, rhs, expected lhs for (mode, nan_inf_format)).
DEMO_CALLS = [
    (
        "echo",
        "echo",
        3,
        [[[1, 2], [3, 4]], "hi", True],
        by_mode(
            [large("double", [2, 2], [1, 3, 2, 4]), large("char", [1, 2], ["hi"]), large("logical", [1, 1], [True])],
            [[[1, 2], [3, 4]], "hi", True],
        ),
    ),
    (
        "add broadcasts a scalar",
        "add",
        1,
        [[[1, 2, 3]], 10],
        by_mode([large("double", [1, 3], [11, 12, 13])], [[[11, 12, 13]]]),
    ),
    (
        "add of columns",
        "add",
        1,
        [[1, 2], [0.5, 0.25]],
        by_mode([large("double", [2, 1], [1.5, 2.25])], [[1.5, 2.25]]),
    ),
    (
        "magic",
        "magic",
        1,
        [4],
        by_mode(
            [large("double", [4, 4], [16, 5, 9, 4, 2, 11, 7, 14, 3, 10, 6, 15, 13, 8, 12, 1])],
            [[[16, 2, 3, 13], [5, 11, 10, 8], [9, 7, 6, 12], [4, 14, 15, 1]]],
        ),
    ),
    ("slow", "slow", 1, [0.05], by_mode([large("double", [1, 1], [0.05])], [0.05])),
    ("types", "types", 15, [], lambda mode, fmt: types_outputs(mode, fmt)),
    ("nothing", "nothing", 0, [], by_mode([], [])),
    (
        "fault with an unset output",
        "fault",
        1,
        ["null"],
        by_mode([large("double", [0, 0], [])], [[]]),
    ),
]


class DemoFunctionTest(HostTestCase, unittest.TestCase):
    """Every demo function, called in both output modes and both NaN
    settings."""

    def test_outputs_in_every_setting(self):
        for name, function, nargout, rhs, expected in DEMO_CALLS:
            for mode in MODES:
                for nan_inf_format in NAN_INF_FORMATS:
                    with self.subTest(name, mode=mode, nanInfFormat=nan_inf_format):
                        response = self.host.post_json("demo/" + function, call(nargout, rhs, mode, nan_inf_format))
                        self.assertEqual(response.status_code, 200, response.text)
                        self.assertEqual(response.headers["Content-Type"], "application/json")
                        body = loads(response.text)
                        self.assertEqual(canonical(body), canonical({"lhs": expected(mode, nan_inf_format)}))

    def test_default_settings_are_large_and_string(self):
        response = self.host.post_json("demo/types", call(15, []))
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(canonical(loads(response.text)), canonical({"lhs": types_outputs("large", "string")}))

    def test_exact_text_of_answers(self):
        # (function, request body, answer body)
        cases = [
            ("echo", '{"nargout":1,"rhs":[[1,2,3]]}',
             '{"lhs":[{"kydata":[1,2,3],"kysize":[3,1],"kytype":"double"}]}'),
            ("add", '{"nargout":1,"rhs":[[[1,2,3]],10],"outputFormat":{"mode":"small"}}', '{"lhs":[[[11,12,13]]]}'),
            ("echo", '{"nargout":2,"rhs":[1,"h\u00e9\u20ac"],"outputFormat":{"mode":"small"}}',
             '{"lhs":[1,"h\u00e9\u20ac"]}'),
            # Integers are written with all their digits, so that a client
            # that reads integer data as integers gets the host's values.
            ("echo", '{"nargout":1,"rhs":[{"kytype":"int64","kysize":[1,2],'
             '"kydata":[-9223372036854774784,9223372036854774784]}]}',
             '{"lhs":[{"kydata":[-9223372036854774784,9223372036854774784],"kysize":[1,2],"kytype":"int64"}]}'),
            ("echo", '{"nargout":1,"rhs":[{"kytype":"uint64","kysize":[1,1],"kydata":[18446744073709549568]}]}',
             '{"lhs":[{"kydata":[18446744073709549568],"kysize":[1,1],"kytype":"uint64"}]}'),
            # Integral values below 10^21 never get an exponent, which strict
            # integer readers refuse; other values keep the shortest form.
            ("echo", '{"nargout":1,"rhs":[{"kytype":"int32","kysize":[1,2],"kydata":[100000,-2000000000]}]}',
             '{"lhs":[{"kydata":[100000,-2000000000],"kysize":[1,2],"kytype":"int32"}]}'),
            ("echo", '{"nargout":1,"rhs":[[[1e5,1e20,1e21,1.5e-7]]],"outputFormat":{"mode":"small"}}',
             '{"lhs":[[[100000,100000000000000000000,1e+21,1.5e-07]]]}'),
        ]
        for function, body, answer in cases:
            with self.subTest(body):
                response = self.host.post_json("demo/" + function, body)
                self.assertEqual(response.status_code, 200)
                self.assertEqual(response.content, answer.encode("utf-8"))
                self.assertEqual(int(response.headers["Content-Length"]), len(response.content))

    def test_host_errors_in_every_setting(self):
        for mode in MODES:
            for nan_inf_format in NAN_INF_FORMATS:
                with self.subTest(mode=mode, nanInfFormat=nan_inf_format):
                    response = self.host.post_json("demo/fail", call(0, [], mode, nan_inf_format))
                    self.assertEqual(response.status_code, 200, response.text)
                    error = loads(response.text)["error"]
                    self.assertEqual(error["message"], "Demo failure.")
                    self.assertEqual(error["id"], "demo:failure")

    def test_unsupported_outputs_in_every_setting(self):
        for function, rhs in (("handle", []), ("sparse_eye", [3])):
            for mode in MODES:
                for nan_inf_format in NAN_INF_FORMATS:
                    with self.subTest(function, mode=mode, nanInfFormat=nan_inf_format):
                        response = self.host.post_json("demo/" + function, call(1, rhs, mode, nan_inf_format))
                        self.assertEqual(response.status_code, 500, response.text)
                        self.assertTrue(response.text.startswith("return_type_not_supported:"), response.text)


class HostErrorTest(HostTestCase, unittest.TestCase):
    """A host error is answered with its "error" body."""

    host_args = ("--verbose",)

    def test_error_body(self):
        # (name, function, nargout, rhs, message, identifier, frame names)
        cases = [
            ("default message", "fail", 0, [], "Demo failure.", "demo:failure", ["fail_inner", "fail"]),
            ("message beyond ASCII", "fail", 1, ["b\u00f6\u20ac \U0001F600"], "b\u00f6\u20ac \U0001F600",
             "demo:failure", ["fail_inner", "fail"]),
            ("too many outputs", "echo", 2, [1], "echo has 1 inputs and cannot return 2 outputs.",
             "demo:echo:nargout", ["echo"]),
            ("bad input", "magic", 1, ["x"], "magic expects a real double scalar.", "demo:magic:input", ["magic"]),
        ]
        for name, function, nargout, rhs, message, identifier, frames in cases:
            with self.subTest(name):
                mark = self.host.stdout.mark()
                response = self.host.post_json("demo/" + function, call(nargout, rhs))
                self.assertEqual(response.status_code, 200, response.text)
                self.assertEqual(response.headers["Content-Type"], "application/json")
                body = loads(response.text)
                self.assertEqual(list(body), ["error"])
                error = body["error"]
                self.assertEqual(sorted(error), ["id", "message", "stack", "type"])
                self.assertEqual(error["message"], message)
                self.assertEqual(error["id"], identifier)
                self.assertEqual(error["type"], "veltraerror")
                self.assertEqual([frame["name"] for frame in error["stack"]], frames)
                for frame in error["stack"]:
                    self.assertEqual(sorted(frame), ["file", "line", "name"])
                    self.assertTrue(frame["file"].endswith("DemoFunctions.cpp"), frame)
                    self.assertIsInstance(frame["line"], int)
                    self.assertGreater(frame["line"], 0)
                # The done event carries the same error and stack.
                start = self.host.stdout.wait_for(r"^%s #(\d+) demo/%s start: " % (TIME, function), mark)
                self.assertIsNotNone(start)
                done = self.host.stdout.wait_for(r"^%s #%s demo/%s (error .*)$" % (TIME, start.group(1), function), mark)
                self.assertIsNotNone(done)
                expected_event = 'error "%s" (%s)' % (message, identifier) + "".join(
                    " at %s (%s:%d)" % (f["name"], f["file"], f["line"]) for f in error["stack"]
                )
                self.assertEqual(done.group(1), expected_event)


# (name, body, HTTP status, code the answer starts with).
READING_FAILURES = [
    ("not JSON", b"xx", 400, "invalid_json"),
    ("empty body", b"", 400, "invalid_json"),
    ("white space only", b" \n\t ", 400, "invalid_json"),
    ("trailing data", b'{"nargout":0,"rhs":[]} x', 400, "invalid_json"),
    ("comment before the object", b'/* c */{"nargout":0,"rhs":[]}', 400, "invalid_json"),
    ("truncated", b'{"nargout":1,"rhs":[1,', 400, "invalid_json"),
    ("an array, not an object", b"[1]", 400, "invalid_message"),
    ("a number, not an object", b"5", 400, "invalid_message"),
    ("a string, not an object", b'"nargout"', 400, "invalid_message"),
    ("no nargout", b'{"rhs":[]}', 400, "no_nargout"),
    ("no rhs", b'{"nargout":1}', 400, "no_rhs"),
    ("nargout negative", b'{"nargout":-1,"rhs":[]}', 400, "invalid_message"),
    ("nargout a string", b'{"nargout":"1","rhs":[]}', 400, "invalid_message"),
    ("nargout 2^64", b'{"nargout":18446744073709551616,"rhs":[]}', 400, "invalid_message"),
    ("outputFormat not an object", b'{"nargout":1,"rhs":[1],"outputFormat":"small"}', 400, "invalid_message"),
    ("mode not a string", b'{"nargout":1,"rhs":[1],"outputFormat":{"mode":1}}', 400, "invalid_message"),
    ("input null", b'{"nargout":1,"rhs":[null]}', 400, "invalid_rhs"),
    ("input ragged", b'{"nargout":1,"rhs":[[[1],[2,3]]]}', 400, "invalid_rhs"),
    ("input mixed", b'{"nargout":1,"rhs":[[true,1]]}', 400, "invalid_rhs"),
    ("input data size", b'{"nargout":1,"rhs":[{"kytype":"uint8","kysize":[2,2],"kydata":[1,2,3]}]}', 400,
     "invalid_rhs"),
    ("input int8 overflow", b'{"nargout":1,"rhs":[{"kytype":"int8","kysize":[1,1],"kydata":[128]}]}', 400,
     "invalid_rhs"),
    ("input not integral", b'{"nargout":1,"rhs":[{"kytype":"int32","kysize":[1,1],"kydata":[1.5]}]}', 400,
     "invalid_rhs"),
    ("input unknown kytype", b'{"nargout":1,"rhs":[{"kytype":"quad","kysize":[1,1],"kydata":[1]}]}', 400,
     "invalid_rhs"),
    ("input string array", b'{"nargout":1,"rhs":[{"kytype":"string","kysize":[1,1],"kydata":["a"]}]}', 400,
     "invalid_rhs"),
    ("input bad special float", b'{"nargout":1,"rhs":[{"kydata":"inf"}]}', 400, "invalid_rhs"),
    ("input single beyond range",
     b'{"nargout":1,"rhs":[{"kytype":"single","kysize":[1,1],"kydata":[1e39]}]}', 400, "invalid_rhs"),
    ("input int64 of -2^63",
     b'{"nargout":1,"rhs":[{"kytype":"int64","kysize":[1,1],"kydata":[-9223372036854775808]}]}', 400,
     "invalid_rhs"),
    ("input kysize negative", b'{"nargout":1,"rhs":[{"kytype":"double","kysize":[-1,1],"kydata":[]}]}', 400,
     "invalid_rhs"),
    ("input char text longer than kysize",
     b'{"nargout":1,"rhs":[{"kytype":"char","kysize":[1,2],"kydata":["abc"]}]}', 400, "invalid_rhs"),
]

# (name, body, expected lhs): bodies the reader accepts although they are
# unusual.
ACCEPTED_BODIES = [
    ("white space around the object", b' \n{"nargout":1,"rhs":[5]}\r\n ', [large("double", [1, 1], [5])]),
    ("comment between members", b'{"nargout":1, /* c */ "rhs":[5]}', [large("double", [1, 1], [5])]),
    ("nargout 1.7 asks for 1", b'{"nargout":1.7,"rhs":[5, 6]}', [large("double", [1, 1], [5])]),
    ("nargout -0.5 asks for 0", b'{"nargout":-0.5,"rhs":[5]}', []),
    ("rhs not an array is one input", b'{"nargout":1,"rhs":5}', [large("double", [1, 1], [5])]),
    ("other members ignored", b'{"nargout":1,"rhs":[5],"extra":{"x":null}}', [large("double", [1, 1], [5])]),
    ("unknown mode ignored", b'{"nargout":1,"rhs":[5],"outputFormat":{"mode":"Small"}}',
     [large("double", [1, 1], [5])]),
    ("bytes that are not UTF-8 become replacement characters", b'{"nargout":1,"rhs":["a\xffb"]}',
     [large("char", [1, 3], ["a\ufffdb"])]),
    ("top-level string NaN is text", b'{"nargout":1,"rhs":["NaN"],"outputFormat":{"mode":"small"}}', ["NaN"]),
]


class ReadingFailureTest(HostTestCase, unittest.TestCase):
    """A body that cannot be read is answered with its error status."""

    def test_reading_failures(self):
        for name, body, status, code in READING_FAILURES:
            with self.subTest(name):
                mark = self.host.stdout.mark()
                response = self.host.post_json("demo/echo", body)
                self.assertEqual(response.status_code, status, response.text)
                self.assertTrue(response.text.startswith(code + ":"), response.text)
                # A refused body is no host error: its line gives the refusal.
                done = self.host.stdout.wait_for(r"^%s #\d+ demo/echo (\d+) \d+ ms, %d B in, .*$" % (TIME, len(body)),
                                                 mark)
                self.assertIsNotNone(done)
                self.assertEqual(done.group(1), str(status))
                self.assertIn(", refused %s: " % code, done.group(0))
                self.assertNotIn("host error", done.group(0))

    def test_accepted_bodies(self):
        for name, body, lhs in ACCEPTED_BODIES:
            with self.subTest(name):
                response = self.host.post_json("demo/echo", body)
                self.assertEqual(response.status_code, 200, response.text)
                self.assertEqual(canonical(loads(response.text)), canonical({"lhs": lhs}))

    def test_unknown_settings_are_reported(self):
        mark = self.host.stderr.mark()
        response = self.host.post_json(
            "demo/echo", call(1, [5], mode="Small", nan_inf_format="strings"))
        self.assertEqual(response.status_code, 200, response.text)
        self.assertIsNotNone(self.host.stderr.wait_for(r'^Unrecognized mode "Small" ignored$', mark))
        self.assertIsNotNone(self.host.stderr.wait_for(r'^Unrecognized nanInfFormat "strings" ignored$', mark))

    def test_host_still_serves_after_failures(self):
        for _, body, _, _ in READING_FAILURES[:3]:
            self.host.post_json("demo/echo", body)
        mark = self.host.stdout.mark()
        body = json.dumps(call(1, [1], mode="small")).encode()
        response = self.host.post_json("demo/echo", body)
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(loads(response.text), {"lhs": [1]})
        # The log has caught up once this call's line is there.
        self.assertIsNotNone(self.host.stdout.wait_for(r" demo/echo 200 \d+ ms, %d B in," % len(body), mark))


class UnsupportedOutputTest(HostTestCase, unittest.TestCase):
    """An output without a JSON form is answered 500, and the done event
    says why."""

    host_args = ("--verbose",)

    def test_unsupported_outputs(self):
        # (name, function, nargout, rhs)
        cases = [
            ("function handle", "handle", 1, []),
            ("sparse double", "sparse_eye", 1, [2]),
            ("sparse double among others", "types", 16, []),
            ("sparse logical last", "types", 17, []),
        ]
        for name, function, nargout, rhs in cases:
            with self.subTest(name):
                mark = self.host.stdout.mark()
                response = self.host.post_json("demo/" + function, call(nargout, rhs))
                self.assertEqual(response.status_code, 500, response.text)
                self.assertTrue(response.text.startswith("return_type_not_supported:"), response.text)
                start = self.host.stdout.wait_for(r"^%s #(\d+) demo/%s start: " % (TIME, function), mark)
                self.assertIsNotNone(start)
                done = self.host.stdout.wait_for(r"^%s #%s demo/%s (error .*)$" % (TIME, start.group(1), function), mark)
                self.assertIsNotNone(done)
                self.assertEqual(done.group(1), 'error "Unsupported result type."')


# (name, large form, nanInfFormat). Each is sent to echo in its large form
# and must come back in the large form unchanged.
ROUND_TRIPS = [
    ("double", large("double", [2, 3], [1, -2.5, 0.1, 1e-300, 5e-324, 1.7976931348623157e308]), "string"),
    ("double negative zero", large("double", [1, 1], [-0.0]), "string"),
    ("double specials as strings", large("double", [1, 4], [1, "NaN", "Inf", "-Inf"]), "string"),
    ("double specials as objects",
     large("double", [2, 2], [{"kydata": "NaN"}, {"kydata": "Inf"}, {"kydata": "-Inf"}, 0]), "object"),
    ("double three dimensions", large("double", [2, 1, 2], [1, 2, 3, 4]), "string"),
    ("double complex", large("double", [1, 2], [1, 2, -3, 0.5], kycomplex=True), "string"),
    ("double complex specials",
     large("double", [1, 2], [{"kydata": "NaN"}, {"kydata": "Inf"}, {"kydata": "-Inf"}, 4], kycomplex=True),
     "object"),
    ("single", large("single", [1, 4], [0.10000000149011612, 3.4028234663852886e38, 1.401298464324817e-45, -2]),
     "string"),
    ("single specials", large("single", [1, 3], ["NaN", "Inf", "-Inf"]), "string"),
    ("single complex", large("single", [1, 1], [1.5, {"kydata": "-Inf"}], kycomplex=True), "object"),
    ("int8", large("int8", [1, 3], [-128, 0, 127]), "string"),
    ("uint8", large("uint8", [1, 2], [0, 255]), "string"),
    ("int16", large("int16", [1, 2], [-32768, 32767]), "string"),
    ("uint16", large("uint16", [1, 2], [0, 65535]), "string"),
    ("int32", large("int32", [1, 2], [-2147483648, 2147483647]), "string"),
    ("uint32", large("uint32", [1, 2], [0, 4294967295]), "string"),
    # The extremes the reader takes: the doubles just inside -2^63 and 2^63
    # (bounds are compared as doubles, so -2^63 itself is refused), and
    # just below 2^64.
    ("int64", large("int64", [1, 3], [-(2**63 - 1024), 2**63 - 1024, 2**53 + 2]), "string"),
    ("uint64", large("uint64", [1, 2], [0, 2**64 - 2048]), "string"),
    ("int8 complex", large("int8", [1, 2], [-128, 127, 0, -1], kycomplex=True), "string"),
    ("uint16 complex", large("uint16", [1, 1], [65535, 1], kycomplex=True), "string"),
    ("int32 complex", large("int32", [1, 1], [-2147483648, 2147483647], kycomplex=True), "string"),
    ("uint64 complex", large("uint64", [1, 1], [2**64 - 2048, 0], kycomplex=True), "string"),
    ("int64 complex", large("int64", [1, 1], [-(2**63 - 1024), 2**63 - 1024], kycomplex=True), "string"),
    ("logical", large("logical", [2, 2], [True, False, False, True]), "string"),
    ("char beyond ASCII", large("char", [1, 6], ["\u00e9\u20ac\U0001F600x\uffff"]), "string"),
    ("char matrix", large("char", [2, 2], ["acbd"]), "string"),
    ("cell nested", large("cell", [1, 3], [
        large("cell", [1, 1], [large("cell", [1, 1], [large("double", [1, 1], [1])])]),
        large("char", [1, 2], ["ab"]),
        large("logical", [1, 1], [True]),
    ]), "string"),
    ("cell three dimensions", large("cell", [1, 1, 2], [large("double", [1, 1], [1]),
                                                         large("int8", [1, 1], [2])]), "string"),
    ("struct", large("struct", [1, 2], {
        "a": [large("double", [1, 1], [1]), large("char", [1, 1], ["x"])],
        "b": [large("logical", [1, 1], [False]), large("cell", [0, 0], [])],
    }), "string"),
    ("struct nested", large("struct", [1, 1], {
        "outer": [large("struct", [1, 1], {
            "inner": [large("struct", [1, 1], {"leaf": [large("uint8", [1, 1], [7])]})],
        })],
        "specials": [large("double", [1, 2], ["NaN", "-Inf"])],
    }), "string"),
    ("struct without fields", large("struct", [1, 1], {}), "string"),
    ("empty double", large("double", [0, 0], []), "string"),
    ("empty double 0x3", large("double", [0, 3], []), "string"),
    ("empty complex double", large("double", [0, 1], [], kycomplex=True), "string"),
    ("empty single", large("single", [1, 0], []), "string"),
    ("empty int8", large("int8", [0, 0], []), "string"),
    ("empty uint64", large("uint64", [3, 0], []), "string"),
    ("empty logical", large("logical", [0, 0], []), "string"),
    ("empty char", large("char", [0, 0], [""]), "string"),
    ("empty char row", large("char", [1, 0], [""]), "string"),
    ("empty cell", large("cell", [0, 0], []), "string"),
    ("empty struct with a field", large("struct", [0, 0], {"a": []}), "string"),
    ("empty struct without fields", large("struct", [0, 1], {}), "string"),
    ("empty three dimensions", large("double", [2, 0, 3], []), "string"),
]


class RoundTripTest(HostTestCase, unittest.TestCase):
    """Every class with a JSON form comes back from echo unchanged, large
    form in and large form out."""

    def test_round_trip(self):
        for name, value, nan_inf_format in ROUND_TRIPS:
            with self.subTest(name):
                response = self.host.post_json("demo/echo", call(1, [value], "large", nan_inf_format))
                self.assertEqual(response.status_code, 200, response.text)
                self.assertEqual(canonical(loads(response.text)), canonical({"lhs": [value]}))

    def test_all_in_one_call(self):
        # Inputs of one call stay apart and in order.
        string_cases = [value for _, value, fmt in ROUND_TRIPS if fmt == "string"]
        response = self.host.post_json("demo/echo", call(len(string_cases), string_cases, "large", "string"))
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(canonical(loads(response.text)), canonical({"lhs": string_cases}))

    def test_large_input_small_output(self):
        # (name, input, small output)
        cases = [
            ("column", large("double", [3, 1], [1, 2, 3]), [1, 2, 3]),
            ("row", large("double", [1, 3], [1, 2, 3]), [[1, 2, 3]]),
            ("matrix", large("double", [3, 2], [1, 3, 5, 2, 4, 6]), [[1, 2], [3, 4], [5, 6]]),
            ("three dimensions", large("double", [1, 1, 3], [1, 2, 3]), [[[1, 2, 3]]]),
            ("NaN scalar", large("double", [1, 1], ["NaN"]), {"kydata": "NaN"}),
            ("empty 0x3 double", large("double", [0, 3], []), []),
            ("empty logical keeps the large form", large("logical", [0, 3], []), large("logical", [0, 3], [])),
            ("int32 scalar keeps the large form", large("int32", [1, 1], [5]), large("int32", [1, 1], [5])),
            ("char rows keep the large form", large("char", [2, 1], ["ab"]), large("char", [2, 1], ["ab"])),
            ("empty struct", large("struct", [0, 0], {"a": []}), {}),
            ("struct array keeps the large form", large("struct", [1, 2], {"a": [1, 2]}),
             large("struct", [1, 2], {"a": [1, 2]})),
        ]
        for name, value, small in cases:
            with self.subTest(name):
                response = self.host.post_json("demo/echo", call(1, [value], "small", "string"))
                self.assertEqual(response.status_code, 200, response.text)
                self.assertEqual(canonical(loads(response.text)), canonical({"lhs": [small]}))


if __name__ == "__main__":
    unittest.main()
