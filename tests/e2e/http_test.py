"""End-to-end tests of the demo host's HTTP surface: paths, methods,
content types, the "demo_paths" component, clients that give up on their
calls, the bound on the calls held, and stopping on SIGTERM or SIGINT."""

import concurrent.futures
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import requests

from kyzor_e2e import (HOST_PROGRAM, JSON, PROTOBUF, REQUEST_TIMEOUT, STOP_TIMEOUT, TIME, DemoHost,
                       HostTestCase, loads)

# The verbose request log's start line of a call of demo/slow.
SLOW_STARTED = r"^%s #\d+ demo/slow start: " % TIME

ECHO_ONE = b'{"nargout":1,"rhs":[1]}'


def send_call(port, path, body):
    """Opens a connection to the host, sends one JSON call of path on it and
    returns the socket, without reading the answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT)
    sock.sendall(b"POST /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (path.encode(), len(body), body))
    return sock


class PathAndMethodTest(HostTestCase, unittest.TestCase):
    host_args = ("--verbose",)
    def test_answers(self):
        # (name, method, path, content type, HTTP status, code the answer starts with)
        cases = [
            ("unknown component", "POST", "nope/echo", JSON, 404, "component_not_found"),
            ("unknown component, protobuf", "POST", "nope/echo", PROTOBUF, 404, "component_not_found"),
            ("unknown function", "POST", "demo/nope", JSON, 404, "work_type_error"),
            ("function of the other component", "POST", "demo/cwd", JSON, 404, "work_type_error"),
            ("host function the component does not list", "POST", "demo/fail_inner", JSON, 404,
             "work_type_error"),
            ("function name differs in case", "POST", "demo/Echo", JSON, 404, "work_type_error"),
            ("no function in the path", "POST", "demo", JSON, 404, "not_found"),
            ("nested path", "POST", "demo/echo/more", JSON, 404, "not_found"),
            ("GET on a call path", "GET", "demo/echo", None, 405, "method_not_allowed"),
            ("PUT on a call path", "PUT", "demo/echo", JSON, 405, "method_not_allowed"),
            ("DELETE on a call path", "DELETE", "demo/echo", None, 405, "method_not_allowed"),
            ("unknown content type", "POST", "demo/echo", "text/plain", 500, "unknown_error"),
            ("no content type", "POST", "demo/echo", None, 500, "unknown_error"),
            # Content types are compared as whole strings.
            ("content type with a parameter", "POST", "demo/echo", "application/json; charset=utf-8", 500,
             "unknown_error"),
            ("content type in capitals", "POST", "demo/echo", "Application/JSON", 500, "unknown_error"),
            ("percent-encoded function name", "POST", "demo/%65cho", JSON, 200, '{"lhs":'),
            ("query string ignored", "POST", "demo/echo?x=1", JSON, 200, '{"lhs":'),
        ]
        for name, method, path, content_type, status, start in cases:
            with self.subTest(name):
                headers = {} if content_type is None else {"Content-Type": content_type}
                response = self.host.session.request(
                    method, self.host.url(path), data=ECHO_ONE if method != "GET" else None,
                    headers=headers, timeout=REQUEST_TIMEOUT)
                self.assertEqual(response.status_code, status, response.text)
                self.assertTrue(response.text.startswith(start), response.text)
                if status == 405:
                    self.assertEqual(response.headers["Allow"], "POST")

    def test_refused_requests_do_not_reach_the_host(self):
        # The log is written by the printer's thread: lines of earlier
        # tests may still follow the mark, so the echo is told by its input.
        mark = self.host.stdout.mark()
        self.host.post_json("demo/nope", ECHO_ONE)
        self.host.session.get(self.host.url("demo/echo"), timeout=REQUEST_TIMEOUT)
        response = self.host.post_json("demo/echo", b'{"nargout":1,"rhs":[4711]}')
        self.assertEqual(response.status_code, 200)
        self.assertIsNotNone(self.host.stdout.wait_for(r"^%s #\d+ demo/echo outputs: double 1x1 4711$" % TIME, mark))
        starts = [line for line in self.host.stdout.since(mark) if " start: " in line]
        self.assertEqual([line for line in starts if "demo/nope" in line], [])
        self.assertEqual(len([line for line in starts if line.endswith(" demo/echo start: nargout 1, inputs: "
                                                                       "double 1x1 4711")]), 1, starts)

    def test_concurrent_calls_are_each_answered_once(self):
        def echo(i):
            session = requests.Session()
            try:
                response = session.post(self.host.url("demo/echo"),
                                        data='{"nargout":1,"rhs":[%d],"outputFormat":{"mode":"small"}}' % i,
                                        headers={"Content-Type": JSON}, timeout=REQUEST_TIMEOUT)
                return response.status_code, response.text
            finally:
                session.close()

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            answers = list(pool.map(echo, range(64)))
        self.assertEqual(answers, [(200, '{"lhs":[%d]}' % i) for i in range(64)])


class AbandonedCallTest(HostTestCase, unittest.TestCase):
    """A client that gives up on its call frees the host for the next one."""

    def test_client_that_gives_up_frees_the_host(self):
        # As "curl -m 1" does with a call of three seconds: wait a second for
        # the answer, then close the connection.
        mark = self.host.stdout.mark()
        began = time.monotonic()
        sock = send_call(self.host.port, "demo/slow", b'{"nargout":1,"rhs":[3]}')
        try:
            sock.settimeout(1)
            with self.assertRaises(socket.timeout):
                sock.recv(1)
        finally:
            sock.close()
        response = self.host.post_json("demo/echo", ECHO_ONE)
        answered = time.monotonic() - began
        self.assertEqual(response.status_code, 200, response.text)
        self.assertLess(answered, 2.5, "the echo waited for the abandoned call")
        # One line: the HTTP service's record of the exchange (the close is
        # an end of the client's side, so the answer the stopped call ends
        # with is still written) and the done event that tells the call was
        # cancelled while it ran.
        self.assertIsNotNone(self.host.stdout.wait_for(
            r"^%s #\d+ demo/slow 200 \d+ ms, 23 B in, \d+ B out, cancelled while it ran: the client went away$"
            % TIME, mark))


class QueueBoundTest(unittest.TestCase):
    """--queue-calls bounds the calls the host holds; a call past it is
    answered 503 with Retry-After at once."""

    def test_call_past_the_bound_is_answered_503(self):
        with DemoHost(args=("--queue-calls", "1", "--verbose")) as host:
            sock = send_call(host.port, "demo/slow", b'{"nargout":1,"rhs":[1]}')  # holds the one place
            try:
                self.assertIsNotNone(host.stdout.wait_for(SLOW_STARTED))
                busy = host.post_json("demo/echo", ECHO_ONE)
                self.assertEqual(busy.status_code, 503, busy.text)
                self.assertEqual(busy.headers["Retry-After"], "1")
                self.assertEqual(busy.headers["Content-Type"], "text/plain")
                self.assertTrue(busy.text.startswith("service_busy: the server holds 1 calls, "), busy.text)
                sock.settimeout(REQUEST_TIMEOUT)
                self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
            finally:
                sock.close()
            self.assertEqual(host.post_json("demo/echo", ECHO_ONE).status_code, 200)
        self.assertEqual(host.exit_status, 0)

    def test_bad_bounds_are_refused(self):
        for args in (["--queue-calls", "0"], ["--queue-bytes", "-1"], ["--queue-bytes"], ["--queue-calls", "1x"]):
            with self.subTest(args):
                done = subprocess.run([HOST_PROGRAM, "--port", "0", *args], stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=REQUEST_TIMEOUT)
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.startswith("kyzor_demo_host: %s " % args[0]), done.stderr)


class DemoPathsTest(unittest.TestCase):
    """The "demo_paths" component runs its calls in its working directory
    with its search path; the host puts both under its temporary directory."""

    def test_working_directory_and_path(self):
        with tempfile.TemporaryDirectory() as temp:
            temp = os.path.realpath(temp)
            with DemoHost(extra_env={"TMPDIR": temp}) as host:
                # (name, path, content type, body, expected lhs)
                cases = [
                    ("working directory", "demo_paths/cwd", {"nargout": 1, "rhs": []},
                     [{"kydata": [temp], "kysize": [1, len(temp)], "kytype": "char"}]),
                    ("working directory, small", "demo_paths/cwd",
                     {"nargout": 1, "rhs": [], "outputFormat": {"mode": "small"}}, [temp]),
                    ("search path", "demo_paths/search_path",
                     {"nargout": 1, "rhs": [], "outputFormat": {"mode": "small"}},
                     [{"kydata": [os.path.join(temp, "kyzor-demo", "lib"), os.path.join(temp, "kyzor-demo", "tools")],
                       "kysize": [1, 2], "kytype": "cell"}]),
                    ("echo", "demo_paths/echo", {"nargout": 1, "rhs": [[[1, 2]]], "outputFormat": {"mode": "small"}},
                     [[[1, 2]]]),
                ]
                for name, path, message, lhs in cases:
                    with self.subTest(name):
                        response = host.post_json(path, message)
                        self.assertEqual(response.status_code, 200, response.text)
                        self.assertEqual(loads(response.text), {"lhs": lhs})
            self.assertEqual(host.exit_status, 0)


class StopTest(unittest.TestCase):
    """The demo host stops cleanly on SIGTERM."""

    def test_idle_host(self):
        host = DemoHost()
        self.assertEqual(host.stop(), 0)
        self.assertEqual(host.stdout.since(0)[-2:], ["stopping on SIGTERM", "stopped"])
        self.assertEqual(host.stderr.since(0), [])

    def test_after_calls(self):
        host = DemoHost()
        try:
            self.assertEqual(host.post_json("demo/echo", ECHO_ONE).status_code, 200)
            self.assertEqual(host.post_json("demo/fail", b'{"nargout":0,"rhs":[]}').status_code, 200)
            self.assertEqual(host.post_json("demo/handle", b'{"nargout":1,"rhs":[]}').status_code, 500)
        finally:
            status = host.stop()
        self.assertEqual(status, 0)
        self.assertEqual(host.stdout.since(0)[-2:], ["stopping on SIGTERM", "stopped"])
        self.assertEqual(host.stderr.since(0), [])

    def test_with_a_call_in_flight(self):
        # The stop cancels the running call, which is still answered.
        host = DemoHost(args=("--verbose",))
        answer = {}

        def call_slow():
            try:
                answer["response"] = requests.post(host.url("demo/slow"), data=b'{"nargout":1,"rhs":[60]}',
                                                   headers={"Content-Type": JSON}, timeout=REQUEST_TIMEOUT)
            except requests.RequestException as e:
                answer["error"] = e

        caller = threading.Thread(target=call_slow)
        try:
            caller.start()
            self.assertIsNotNone(host.stdout.wait_for(SLOW_STARTED))
        finally:
            status = host.stop()
            caller.join(REQUEST_TIMEOUT)
        self.assertEqual(status, 0)
        self.assertNotIn("error", answer)
        response = answer["response"]
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(loads(response.text)["error"]["id"], "demo:slow:cancelled")
        self.assertEqual(host.stdout.since(0)[-1], "stopped")
        self.assertNotIn("the client went away", "\n".join(host.stdout.since(0)))

    def test_second_signal_exits_at_once(self):
        # A call that ignores its cancel holds the stop; a second Ctrl-C
        # abandons it.
        host = DemoHost(args=("--verbose",))
        sock = send_call(host.port, "demo/slow", b'{"nargout":1,"rhs":[60,true]}')
        try:
            self.assertIsNotNone(host.stdout.wait_for(SLOW_STARTED))
            host.process.send_signal(signal.SIGINT)
            self.assertIsNotNone(host.stdout.wait_for(r"^stopping on SIGINT$"))
            sent = time.monotonic()
            host.process.send_signal(signal.SIGINT)
            host.process.wait(timeout=STOP_TIMEOUT)
            took = time.monotonic() - sent
        finally:
            sock.close()
            status = host.stop()
        self.assertEqual(status, 128 + signal.SIGINT)
        self.assertLess(took, 5)
        self.assertEqual(host.stdout.since(0)[-1], "exiting at once on SIGINT: 1 request abandoned")


if __name__ == "__main__":
    unittest.main()
