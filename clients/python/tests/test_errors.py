"""Every way a call can fail reaches the caller as its own exception:
HostError for a host error, Refused for an error code, Busy for a full
server (sent again with retries), ProtocolError for an answer that is
none of these."""

import http.server
import re
import threading
import unittest

import numpy as np

import demo_host
import kyzor

FORMATS = ("json", "protobuf")


class HostErrors(demo_host.HostTestCase):
    def test_host_errors(self):
        cases = [  # (name, function, inputs, identifier, message, innermost frames)
            ("fail_with_text", "fail", ("boom",), "demo:failure", "boom", ["fail_inner", "fail"]),
            ("fail_default", "fail", (), "demo:failure", "Demo failure.", ["fail_inner", "fail"]),
            ("add_sizes", "add", (np.ones((2, 2)), np.ones((3, 3))), "demo:add:size",
             "Array sizes must match, or one must be a scalar.", ["add"]),
            ("cpp_exception", "fault", ("runtime_error",), "VELTRA:CppException",
             "The host function 'fault' failed with a C++ exception: demo fault", None),
            ("too_many_outputs", "echo", (1.0,), "demo:echo:nargout", "echo has 1 inputs and cannot return 2 outputs.",
             None),
        ]
        for fmt in FORMATS:
            client = kyzor.Client(self.host.url, format=fmt)
            self.addCleanup(client.close)
            for name, function, inputs, identifier, message, frames in cases:
                with self.subTest(format=fmt, case=name), self.assertRaises(kyzor.HostError) as caught:
                    client.call("demo", function, *inputs, nargout=2 if name == "too_many_outputs" else 1)
                error = caught.exception
                self.assertEqual((error.identifier, error.message), (identifier, message))
                self.assertEqual(str(error), "%s: %s" % (identifier, message))
                self.assertTrue(all(isinstance(f, kyzor.StackFrame) for f in error.stack))
                if frames is not None:
                    self.assertEqual([f.name for f in error.stack[:len(frames)]], frames)
                    self.assertTrue(error.stack[0].file.endswith("DemoFunctions.cpp"))
                    self.assertGreater(error.stack[0].line, 0)

    def test_refusals(self):
        cases = [  # (name, formats, component, function, inputs, status, code, reason starts with)
            ("no_component", FORMATS, "nope", "echo", (), 404, "component_not_found", 'No component "nope"'),
            ("no_function", FORMATS, "demo", "nope", (), 404, "work_type_error", 'The component "demo" does not offer'),
            ("handle_output", FORMATS, "demo", "handle", (), 500, "return_type_not_supported", ""),
            ("sparse_output_in_json", ("json",), "demo", "sparse_eye", (3.0,), 500, "return_type_not_supported",
             "Unsupported array shape: 3x3 sparse double"),
            ("slash_in_function_name", FORMATS, "demo", "echo%2F", (), 404, "work_type_error", ""),
        ]
        for name, formats, component, function, inputs, status, code, reason in cases:
            for fmt in formats:
                client = kyzor.Client(self.host.url, format=fmt)
                self.addCleanup(client.close)
                with self.subTest(format=fmt, case=name), self.assertRaises(kyzor.Refused) as caught:
                    client.call(component, function.replace("%2F", "/"), *inputs)
                refusal = caught.exception
                self.assertNotIsInstance(refusal, kyzor.Busy)
                self.assertEqual((refusal.status, refusal.code), (status, code))
                self.assertTrue(refusal.message, refusal.text)
                self.assertTrue(refusal.reason.startswith(reason), refusal.reason)
                self.assertTrue(refusal.text.startswith("%s: %s" % (code, refusal.message)))

    def test_refusal_text_is_split(self):
        refusal = kyzor.Refused.from_answer(400, "invalid_rhs: an input is not valid\nrhs[0]: why\nmore\n")
        self.assertEqual((refusal.code, refusal.message, refusal.reason), ("invalid_rhs", "an input is not valid",
                                                                          "rhs[0]: why\nmore"))
        odd = kyzor.Refused.from_answer(502, "Bad Gateway")
        self.assertEqual((odd.code, odd.message, odd.reason), ("", "Bad Gateway", ""))
        busy = kyzor.Refused.from_answer(503, "service_busy: full\n", 2.0)
        self.assertIsInstance(busy, kyzor.Busy)
        self.assertEqual(busy.retry_after, 2.0)
        self.assertNotIsInstance(kyzor.Refused.from_answer(503, "service_stopping: stopping"), kyzor.Busy)

    def test_components(self):
        components = kyzor.Client(self.host.url).components()
        demo = [c for c in components if c["name"] == "demo"]
        self.assertEqual(len(demo), 1)
        self.assertIn("magic", demo[0]["functions"])

    def test_components_without_inspector(self):
        with demo_host.DemoHost("--no-inspector") as host:
            with self.assertRaises(kyzor.Refused) as caught:
                kyzor.Client(host.url).components()
            # With the inspector off, /_/components is a call path like any other.
            self.assertEqual((caught.exception.status, caught.exception.code), (405, "method_not_allowed"))
        self.assertEqual(host.exit_status, 0)


SLOW_STARTED = r"#(\d+) demo/slow start"


class BusyServer(demo_host.HostTestCase):
    """With --queue-calls 1, a slow call holds the only place: the next call
    is refused Busy at once, and with retries it is sent again until the
    place is free."""

    host_args = ("--queue-calls", "1", "--verbose")

    def hold_the_place(self, seconds):
        """Starts demo/slow in a thread; returns the thread once the host runs it."""
        mark = self.host.mark()
        done = {}
        thread = threading.Thread(target=lambda: done.setdefault("out", kyzor.Client(self.host.url).call(
            "demo", "slow", float(seconds))))
        thread.start()
        self.assertIsNotNone(self.host.wait_for(SLOW_STARTED, mark), self.host.lines[mark:])
        return thread, done

    def test_busy_then_retried(self):
        for fmt in FORMATS:
            with self.subTest(fmt):
                thread, done = self.hold_the_place(1.5)
                with self.assertRaises(kyzor.Busy) as caught:
                    kyzor.Client(self.host.url, format=fmt).call("demo", "echo", 1.0)
                busy = caught.exception
                self.assertEqual((busy.status, busy.code, busy.retry_after), (503, "service_busy", 1.0))
                self.assertTrue(busy.message.startswith("the server holds 1 calls"), busy.message)
                got, = kyzor.Client(self.host.url, format=fmt, retries=10).call("demo", "echo", 2.0)
                self.assertEqual(got.tolist(), [[2.0]])
                thread.join(30)
                self.assertEqual(done["out"][0].tolist(), [[1.5]])

    def test_retries_run_out(self):
        thread, _ = self.hold_the_place(4)
        mark = self.host.mark()
        with self.assertRaises(kyzor.Busy):
            kyzor.Client(self.host.url, retries=1).call("demo", "echo", 1.0)
        thread.join(30)
        self.assertEqual(len(status_lines(self.host.lines[mark:], "echo", "503")), 2)  # the call and one retry

    def test_only_busy_is_retried(self):
        mark = self.host.mark()
        client = kyzor.Client(self.host.url, retries=5)
        with self.assertRaises(kyzor.HostError):
            client.call("demo", "fail")
        with self.assertRaises(kyzor.Refused):
            client.call("demo", "handle")
        client.call("demo", "nothing", nargout=0)
        self.assertIsNotNone(self.host.wait_for(r"#\S+ demo/nothing 200 ", mark))
        self.assertEqual(len(status_lines(self.host.lines[mark:], "fail")), 1)
        self.assertEqual(len(status_lines(self.host.lines[mark:], "handle")), 1)


def status_lines(lines, function, status=r"\d{3}"):
    """The host's request lines of demo/function answered with status."""
    return [line for line in lines if re.search(r" #\S+ demo/%s %s " % (function, status), line)]


class _Answers(http.server.BaseHTTPRequestHandler):
    """A server that answers every POST with the status, type and body of its path."""
    ANSWERS = {
        "/wrong/type": (200, "text/html", b"<html></html>"),
        "/bad/json": (200, "application/json", b"{not json"),
        "/bad/protobuf": (200, "application/x-google-protobuf", b"\x0a\x05\x08"),
        "/neither/lhs": (200, "application/json", b'{"other": 1}'),
    }

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        status, kind, body = self.ANSWERS[self.path]
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class UnreadableAnswers(unittest.TestCase):
    def test_protocol_errors(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Answers)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            url = "http://127.0.0.1:%d" % server.server_address[1]
            for path, fmt in (("wrong/type", "json"), ("bad/json", "json"), ("bad/protobuf", "protobuf"),
                              ("neither/lhs", "json")):
                with self.subTest(path), self.assertRaises(kyzor.ProtocolError):
                    kyzor.Client(url, format=fmt).call(*path.split("/"))
        finally:
            server.shutdown()
            server.server_close()
            thread.join()


if __name__ == "__main__":
    unittest.main()
