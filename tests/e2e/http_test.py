"""End-to-end tests of the demo host's HTTP surface: paths, methods,
content types, the "demo_paths" component, and stopping on SIGTERM."""

import concurrent.futures
import os
import tempfile
import threading
import unittest

import requests

from kyzor_e2e import JSON, PROTOBUF, REQUEST_TIMEOUT, DemoHost, HostTestCase, loads

ECHO_ONE = b'{"nargout":1,"rhs":[1]}'


class PathAndMethodTest(HostTestCase, unittest.TestCase):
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
        mark = self.host.stdout.mark()
        self.host.post_json("demo/nope", ECHO_ONE)
        self.host.session.get(self.host.url("demo/echo"), timeout=REQUEST_TIMEOUT)
        response = self.host.post_json("demo/echo", ECHO_ONE)
        self.assertEqual(response.status_code, 200)
        self.assertIsNotNone(self.host.stdout.wait_for(r"^request \d+ done: outputs: double 1x1$", mark))
        starts = [line for line in self.host.stdout.since(mark) if " start: " in line]
        self.assertEqual(len(starts), 1, starts)
        self.assertIn(" start: demo/echo nargout=1 ", starts[0])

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
        host = DemoHost()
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
            self.assertIsNotNone(host.stdout.wait_for(r"^request \d+ start: demo/slow "))
        finally:
            status = host.stop()
            caller.join(REQUEST_TIMEOUT)
        self.assertEqual(status, 0)
        self.assertNotIn("error", answer)
        response = answer["response"]
        self.assertEqual(response.status_code, 200, response.text)
        self.assertEqual(loads(response.text)["error"]["id"], "demo:slow:cancelled")
        self.assertEqual(host.stdout.since(0)[-1], "stopped")


if __name__ == "__main__":
    unittest.main()
