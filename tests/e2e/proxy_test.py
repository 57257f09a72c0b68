"""Sessions shared through Debian's nginx, with the configuration of
docs/sharing.md.

The test starts demo hosts (Alice's session; a pool of two; a fourth held
to one call at a time for the busy answer) and nginx as a process of its
own, in a directory of its own, on a free loopback port, in front of them
with the configuration block of docs/sharing.md (its ports replaced by the
test's). Through nginx: calls in both formats answer exactly as direct
ones; a 100 MiB body goes through; the inspector's events arrive live under
nginx's default buffering; the page under /alice/ loads with its assets in
headless Chromium and its replay runs; a 503 service_busy with Retry-After
and Kyzor-Retry-Safe reaches a client whose body nginx buffered and sent
whole; a foreign Host is refused by nginx's default server, and directly by
the session with its reason; the sessions' request log names the peer and,
from the trusted proxy, whom it names.

Skipped when nginx is not installed (scripts/install-deps.sh test installs
Debian's).
"""

import http.client
import json
import re
import socket
import threading
import time
import unittest

import requests

import nginx_proxy
from kyzor_e2e import JSON, PROTOBUF, REQUEST_TIMEOUT, TIME, DemoHost, _die_with_parent

from orv.in_veltra import VELTRAArray_pb2, VELTRAParams_pb2, VELTRAResult_pb2

Array = VELTRAArray_pb2.VELTRA_Array
Params = VELTRAParams_pb2.VELTRA_Params
Result = VELTRAResult_pb2.VELTRA_Result

NAME = "kyzor.test"  # the name the browser uses; the sessions serve it
SESSION_ENV = {"KYZOR_ALLOWED_HOSTS": NAME, "KYZOR_TRUSTED_PROXIES": "127.0.0.1"}
LIVE_WITHIN = 3  # seconds, for an event to pass nginx


def echo_params(*inputs, nargout=1):
    message = Params(nargout=nargout)
    message.rhs.extend(inputs)
    return message.SerializeToString()


def uint8_row(data):
    array = Array(type=Array.UINT8)
    array.dimension.extend([1, len(data)])
    payload = array.Extensions[Array.uint8]
    payload.elements = data
    return array


def double_row(values):
    array = Array(type=Array.DOUBLE)
    array.dimension.extend([1, len(values)])
    array.Extensions[Array.kydouble].elements.extend(values)
    return array


class EventReader:
    """The inspector's event stream of a session, read through nginx."""

    def __init__(self, port, path):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=LIVE_WITHIN + 2)
        self.connection.request("GET", path, headers={"Host": NAME})
        # The connection lets go of its socket once the answer says it ends
        # with the connection: the reads' timeouts are set on it here.
        self.socket = self.connection.sock
        self.response = self.connection.getresponse()

    def events_until(self, done, timeout):
        """Events ({"type", "id", "data"}) read until done(events) or
        timeout seconds have passed."""
        events = []
        current = {}
        deadline = time.monotonic() + timeout
        while not done(events) and time.monotonic() < deadline:
            self.socket.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                line = self.response.readline()
            except (socket.timeout, TimeoutError):
                break
            if not line:
                break
            line = line.decode("utf-8").rstrip("\n")
            if line == "":
                if current:
                    events.append(current)
                current = {}
            elif line.startswith("event: "):
                current["type"] = line[len("event: "):]
            elif line.startswith("id: "):
                current["id"] = int(line[len("id: "):])
            elif line.startswith("data: "):
                current["data"] = json.loads(line[len("data: "):])
        return events

    def close(self):
        self.response.close()
        self.connection.close()


@unittest.skipIf(nginx_proxy.NGINX is None, "nginx is not installed (scripts/install-deps.sh test installs Debian's)")
class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hosts = []
        cls.nginx = None
        try:
            cls.alice = cls.start_host()
            cls.pool = [cls.start_host(), cls.start_host()]
            cls.busy = cls.start_host("--queue-calls", "1")

            def sharing(port):
                text = nginx_proxy.sharing_configuration(port, [cls.alice.port, cls.pool[0].port, cls.pool[1].port])
                # Beside the guide's: the session held to one call at a
                # time, for the busy answer.
                text = text.replace("upstream alice {", "upstream busy {\n    server 127.0.0.1:%d;\n"
                                    "    keepalive 8;\n}\nupstream alice {" % cls.busy.port, 1)
                return text.replace("    location /alice/ {", "    location /busy/ {\n"
                                    "        proxy_pass http://busy/;\n    }\n    location /alice/ {", 1)

            cls.nginx = nginx_proxy.Nginx(sharing, preexec_fn=_die_with_parent)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.session = requests.Session()

    @classmethod
    def start_host(cls, *args):
        host = DemoHost(extra_env=SESSION_ENV, args=args)
        cls.hosts.append(host)
        return host

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "session", None):
            cls.session.close()
        if cls.nginx:
            cls.nginx.stop()
        statuses = [host.stop() for host in cls.hosts]
        if any(status != 0 for status in statuses):
            raise AssertionError("a demo host exited with status %s" % statuses)

    def through(self, path, body=None, content_type=JSON, headers=None, host=NAME, method="POST"):
        """An exchange through nginx with the browser's name as Host."""
        all_headers = {"Host": host}
        if body is not None:
            all_headers["Content-Type"] = content_type
        all_headers.update(headers or {})
        return self.session.request(method, self.nginx.url(path), data=body, headers=all_headers,
                                    timeout=REQUEST_TIMEOUT, allow_redirects=False)

    def test_calls_in_both_formats_answer_as_direct_ones(self):
        calls = [
            ("demo/echo", b'{"nargout":1,"rhs":[[1,2,3],"text",{"a":true}]}', JSON),
            ("demo/add", b'{"nargout":1,"rhs":[2,3]}', JSON),
            ("demo/fail", b'{"nargout":0,"rhs":["it broke"]}', JSON),
            ("demo/nope", b'{"nargout":1,"rhs":[]}', JSON),
            ("demo/echo", b"not json", JSON),
            ("demo/echo", echo_params(double_row([1.5, -2.0, float("inf")])), PROTOBUF),
            ("demo/magic", echo_params(double_row([3])), PROTOBUF),
        ]
        for prefix, host in (("alice", self.alice), ("pool", self.pool[0])):
            for path, body, content_type in calls:
                with self.subTest(prefix=prefix, path=path, format=content_type):
                    direct = host.post(path, body, content_type)
                    proxied = self.through(prefix + "/" + path, body, content_type)
                    self.assertEqual(proxied.status_code, direct.status_code, proxied.text)
                    self.assertEqual(proxied.headers.get("Content-Type"), direct.headers.get("Content-Type"))
                    self.assertEqual(proxied.content, direct.content)
        # A chunked body, and a second call on the kept-alive connection.
        chunked = self.through("alice/demo/add", iter([b'{"nargout":1,', b'"rhs":[2,3]}']))
        self.assertEqual(chunked.status_code, 200, chunked.text)
        self.assertEqual(chunked.content, self.alice.post("demo/add", b'{"nargout":1,"rhs":[2,3]}', JSON).content)

    def test_a_pool_takes_calls_by_least_connections(self):
        marks = [host.stdout.mark() for host in self.pool]
        with_calls = [threading.Thread(target=self.through, args=("pool/demo/slow", b'{"nargout":1,"rhs":[1]}'))
                      for _ in range(2)]
        for call in with_calls:
            call.start()
        for call in with_calls:
            call.join(REQUEST_TIMEOUT)
        for host, mark in zip(self.pool, marks):
            self.assertIsNotNone(host.stdout.wait_for(r"^%s #\d+ demo/slow 200 " % TIME, start=mark),
                                 "each session of the pool took one of the two calls")

    def test_a_100_mib_body(self):
        data = bytes(range(256)) * (100 * 1024 * 1024 // 256)
        began = time.monotonic()
        answer = self.through("pool/demo/echo", echo_params(uint8_row(data)), PROTOBUF)
        took = time.monotonic() - began
        self.assertEqual(answer.status_code, 200, answer.content[:200])
        result = Result()
        result.ParseFromString(answer.content)
        self.assertEqual(len(result.lhs), 1)
        self.assertTrue(result.lhs[0].Extensions[Array.uint8].elements == data, "the 100 MiB came back intact")
        self.assertLess(took, 60)

    def test_events_arrive_live_and_name_who_called(self):
        events = EventReader(self.nginx.port, "/alice/_/events")
        try:
            self.assertEqual(events.response.status, 200)
            hello = events.events_until(lambda e: any(x.get("type") == "hello" for x in e), LIVE_WITHIN)
            self.assertTrue(hello, "no hello event within %d s" % LIVE_WITHIN)
            began = time.monotonic()
            for i in range(3):
                answer = self.through("alice/demo/echo", b'{"nargout":1,"rhs":[%d]}' % i,
                                      headers={"X-Forwarded-For": "192.0.2.7"})
                self.assertEqual(answer.status_code, 200)

            def three_done_and_logged(seen):
                done = [e for e in seen if e.get("type") == "done"]
                logged = [e for e in seen if e.get("type") == "log" and "POST /demo/echo 200" in e["data"]["message"]]
                return len(done) >= 3 and len(logged) >= 3

            seen = events.events_until(three_done_and_logged, LIVE_WITHIN)
            self.assertTrue(three_done_and_logged(seen), "under nginx's buffering, within %d s of the calls: %r"
                            % (LIVE_WITHIN, [e.get("type") for e in seen]))
            self.assertLess(time.monotonic() - began, LIVE_WITHIN + 1)
            ids = [e["id"] for e in seen if "id" in e]
            self.assertEqual(ids, list(range(ids[0], ids[0] + len(ids))), "each event the next id")
            # The framework's request log: nginx's address as the peer, and
            # from it (a trusted proxy) the client it names and its id.
            messages = [e["data"]["message"] for e in seen if e.get("type") == "log"
                        and "POST /demo/echo 200" in e["data"]["message"]]
            for message in messages:
                self.assertRegex(message, r'; from 127\.0\.0\.1:\d+ for "192\.0\.2\.7, 127\.0\.0\.1", '
                                          r'request id "[0-9a-f]{32}"$')
            # The record says the same, and the inspector shows it.
            done = [e["data"] for e in seen if e.get("type") == "done"]
            for summary in done:
                self.assertRegex(summary["peer"], r"^127\.0\.0\.1:\d+$")
                self.assertEqual(summary["forwarded_for"], "192.0.2.7, 127.0.0.1")
                self.assertRegex(summary["proxy_request_id"], r"^[0-9a-f]{32}$")
        finally:
            events.close()
        # A direct call names its own peer, and no proxy's word.
        events = EventReader(self.alice.port, "/_/events")
        try:
            events.events_until(lambda e: any(x.get("type") == "hello" for x in e), LIVE_WITHIN)
            self.alice.post("demo/magic", b'{"nargout":1,"rhs":[3]}', JSON)
            seen = events.events_until(lambda e: any(x.get("type") == "log" and "/demo/magic" in x["data"]["message"]
                                                     for x in e), LIVE_WITHIN)
            logged = [e["data"]["message"] for e in seen if e.get("type") == "log"]
            self.assertTrue(any(re.search(r"^POST /demo/magic 200 .*; from 127\.0\.0\.1:\d+$", m) for m in logged),
                            logged)
        finally:
            events.close()

    def test_the_page_under_a_prefix_loads_and_replays(self):
        from cdp_pipe import Browser  # noqa: E402, only this test needs a browser

        browser = Browser(extra_args=["--host-resolver-rules=MAP %s 127.0.0.1" % NAME, "--no-proxy-server"])
        try:
            page = "http://%s:%d/alice/" % (NAME, self.nginx.port)
            mark = self.alice.stdout.mark()
            self.assertEqual(self.through("alice/demo/magic", b'{"nargout":1,"rhs":[4]}').status_code, 200)
            number = int(self.alice.stdout.wait_for(r"^%s #(\d+) demo/magic 200 " % TIME, start=mark).group(1))
            browser.open_page(page)
            browser.wait_for("document.body.dataset.ready === 'true'")
            browser.wait_for("document.getElementById('connection').textContent.startsWith('Live')")
            # Its styles came through the prefix and apply.
            self.assertTrue(browser.evaluate(
                "[...document.styleSheets].some((s) => s.href && s.href.endsWith('/alice/_/inspector.css')"
                " && s.cssRules.length > 0)"))
            self.assertIn("at " + page, browser.evaluate("document.getElementById('server-info').textContent"))
            row = '#request-rows tr[data-number="%d"]' % number
            browser.wait_for("(() => { const r = document.querySelector('%s'); return r && r.dataset.outcome"
                             " === 'answered'; })()" % row)
            browser.click(row + " button.open")
            browser.wait_for("document.getElementById('details-title').textContent.startsWith('Request %d:')" % number)
            browser.click("#replay")
            replayed = browser.wait_for("(/^Replayed as request (\\d+)$/.exec(document.getElementById('replay-result')"
                                        ".textContent) || [])[1]")
            # It ran in the session: its row, which the page has from the
            # events through nginx, shows it answered.
            browser.wait_for("(() => { const r = document.querySelector('#request-rows tr[data-number=\"%s\"]');"
                             " return r && r.dataset.outcome === 'answered'; })()" % replayed)
            self.assertIsNotNone(self.alice.stdout.wait_for(r"^%s #%s demo/magic" % (TIME, replayed), start=mark))
        finally:
            browser.close()

    def test_a_busy_answer_reaches_a_client_whose_body_nginx_buffered(self):
        holder = threading.Thread(target=self.through, args=("busy/demo/slow", b'{"nargout":1,"rhs":[2]}'))
        mark = self.busy.stdout.mark()
        holder.start()
        try:
            # The slow call is held once the inspector's status counts it.
            deadline = time.monotonic() + REQUEST_TIMEOUT
            while time.monotonic() < deadline:
                status = requests.get("http://127.0.0.1:%d/_/status" % self.busy.port, timeout=REQUEST_TIMEOUT).json()
                if status["waiting_for_host"] >= 1:
                    break
                time.sleep(0.02)
            # nginx sends the whole body before it reads the answer: the
            # session must read the rest of it for the answer to arrive.
            # (Each try is a race nginx may win: five of them.)
            body = b'{"nargout":1,"rhs":["' + b"x" * (4 * 1024 * 1024) + b'"]}'
            for attempt in range(5):
                refused = self.through("busy/demo/echo", body)
                self.assertEqual(refused.status_code, 503, refused.text[:300])
                self.assertEqual(refused.text.split("\n")[0][:len("service_busy: ")], "service_busy: ")
                self.assertEqual(refused.headers.get("Retry-After"), "1")
                self.assertEqual(refused.headers.get("Kyzor-Retry-Safe"), "1")
        finally:
            holder.join(REQUEST_TIMEOUT)
        self.assertIsNotNone(self.busy.stdout.wait_for(r"^%s #\d+ demo/slow 200 " % TIME, start=mark))

    def test_a_foreign_host_is_refused(self):
        # By nginx's default server: no answer at all.
        with self.assertRaises(requests.ConnectionError):
            self.through("alice/demo/add", b'{"nargout":1,"rhs":[2,3]}', host="evil.example")
        # By the session itself, with the Host and the rule.
        direct = requests.post("http://127.0.0.1:%d/demo/add" % self.alice.port, data=b'{"nargout":1,"rhs":[2,3]}',
                               headers={"Host": "evil.example", "Content-Type": JSON}, timeout=REQUEST_TIMEOUT)
        self.assertEqual(direct.status_code, 403)
        self.assertEqual(direct.text.split("\n")[:2], [
            "forbidden: this Host is not served here",
            'The Host "evil.example" is not served here: this server serves loopback names (localhost, 127.0.0.1, '
            "[::1]) and the names in KYZOR_ALLOWED_HOSTS (kyzor.test)."])

    def test_routes_under_a_prefix(self):
        # The page's path without its slash: nginx's redirect to it.
        redirect = self.through("alice", method="GET")
        self.assertEqual(redirect.status_code, 301)
        self.assertTrue(redirect.headers["Location"].endswith("/alice/"), redirect.headers["Location"])
        # A pool member's inspector by its own prefix; calls only by the pool.
        status = self.through("pool-2/_/status", method="GET")
        self.assertEqual(status.status_code, 200)
        self.assertIn("waiting_for_host", status.json())
        self.assertEqual(self.through("pool-2/demo/add", b'{"nargout":1,"rhs":[2,3]}').status_code, 404)


if __name__ == "__main__":
    unittest.main()
