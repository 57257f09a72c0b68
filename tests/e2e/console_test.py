"""End-to-end tests of the demo host as a person runs it: its console,
driven through a pseudo-terminal as typed commands, its command line, and
its request log under concurrent calls."""

import concurrent.futures
import os
import re
import socket
import subprocess
import tempfile
import unittest

import requests

from kyzor_e2e import HOST_PROGRAM, JSON, REQUEST_TIMEOUT, TIME, DemoHost, loads

ECHO_ONE = b'{"nargout":1,"rhs":[1]}'


def call(port, path, body=ECHO_ONE, headers=None):
    """POSTs a JSON call on a connection of its own."""
    return requests.post("http://127.0.0.1:%d/%s" % (port, path), data=body,
                         headers=dict({"Content-Type": JSON}, **(headers or {})), timeout=REQUEST_TIMEOUT)


def refused(port):
    """True when nothing listens on port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT).close()
        return False
    except ConnectionRefusedError:
        return True


def send_call(port, path, body):
    """Sends one JSON call on a connection of its own and returns the socket
    without reading the answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT)
    sock.sendall(b"POST /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (path.encode(), len(body), body))
    return sock


def answer_body(sock):
    """The body of the one answer on sock (the host sends Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
    while len(body) < length:
        body += sock.recv(65536)
    return head, body


class ConsoleTest(unittest.TestCase):
    """Commands typed on the host's terminal, each checked by its report and
    by what clients then see."""

    def setUp(self):
        self.host = DemoHost(terminal=True)
        self.addCleanup(self.stop_host)
        self.assertIsNotNone(self.host.stdout.wait_for(r'^console: type "help"'), self.host.stdout.since(0))

    def stop_host(self):
        self.assertEqual(self.host.stop(), 0, self.host.stderr.since(0)[-10:])

    def command(self, line, *patterns):
        """Types line and waits for a line matching each pattern in turn;
        returns the last match."""
        mark = self.host.type(line)
        match = None
        for pattern in patterns:
            match = self.host.stdout.wait_for(pattern, mark)
            self.assertIsNotNone(match, "%r: no %r in %r" % (line, pattern, self.host.stdout.since(mark)))
        return match

    def until(self, line, pattern, tries=50):
        """Types line until its output has a line matching pattern (each
        time up to half a second); returns the match."""
        for _ in range(tries):
            mark = self.host.type(line)
            match = self.host.stdout.wait_for(pattern, mark, timeout=0.5)
            if match:
                return match
        self.fail("%r: no %r in %r" % (line, pattern, self.host.stdout.since(mark)))

    def test_stop_and_start_keep_the_port(self):
        port = self.host.port
        self.command("stop", r"^stopped \(port %d is closed\)$" % port)
        self.assertTrue(refused(port))
        self.command("status", r"^server: stopped$")
        self.command("stop", r"^stop failed: tried to stop when server is not running$")
        self.command("start", r"^listening on port %d$" % port, r"^url: http://127\.0\.0\.1:%d/$" % port)
        self.assertEqual(call(port, "demo/echo").status_code, 200)
        self.command("restart", r"^stopped ", r"^listening on port %d$" % port)
        self.assertEqual(call(port, "demo/echo").status_code, 200)

    def test_restart_on_port_0_takes_a_free_port(self):
        old = self.host.port
        self.assertEqual(call(old, "demo/echo").status_code, 200)
        self.assertIsNotNone(self.host.stdout.wait_for(r"^%s #\d+ demo/echo 200 " % TIME))
        mark = self.host.stdout.mark()
        match = self.command("port 0", r"^stopped \(port %d is closed\)$" % old, r"^listening on port (\d+)$")
        new = int(match.group(1))
        self.assertNotEqual(new, old)
        self.assertTrue(refused(old))
        response = call(new, "demo/echo")
        self.assertEqual(response.status_code, 200)
        # The new server numbers its requests from 0 again, in a new run
        # that the log and "requests" mark.
        self.assertIsNotNone(self.host.stdout.wait_for(r"^%s #0 demo/echo 200 " % TIME, mark))
        self.assertIsNotNone(self.host.stdout.wait_for(r"^%s run \d+: request numbers begin again at 0$" % TIME,
                                                       mark))
        self.command("requests 1000", r"^-- run \d+: request numbers begin again at 0$")
        self.host.port = new
        self.command("port 70000", r"^usage: port N")

    def test_port_onto_a_port_in_use_keeps_serving_on_the_old_one(self):
        old = self.host.port
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        self.command("port %d" % busy,
                     r"^port %d failed: port %d is in use; still serving on port %d$" % (busy, busy, old))
        self.assertEqual(call(old, "demo/echo").status_code, 200)
        self.command("status", r"^server: running on port %d, " % old)
        # Moving to a free port listens there first, then closes the old one.
        match = self.command("port 0", r"^stopped \(port %d is closed\)$" % old, r"^listening on port (\d+)$")
        self.host.port = int(match.group(1))
        self.assertEqual(call(self.host.port, "demo/echo").status_code, 200)

    def test_a_refusal_is_printed_once_on_its_line(self):
        answer = call(self.host.port, "demo/echo", b'{"nargout":1,"rhs":[1,]}')
        self.assertEqual(answer.status_code, 400, answer.text)
        self.assertIsNotNone(self.host.stdout.wait_for(r"^%s #0 demo/echo 400 .* refused invalid_json: " % TIME))
        self.command("status", r"^server: running")
        # The library's own standard-error lines are off on a person's terminal.
        self.assertEqual([line for line in self.host.stderr.since(0) if "refused" in line or "Parse" in line], [])

    def test_show_tells_the_runs_apart(self):
        port = self.host.port
        self.assertEqual(call(port, "demo/echo").status_code, 200)
        self.assertIsNotNone(self.host.stdout.wait_for(r"^%s #0 demo/echo 200 " % TIME))
        self.command("restart", r"^listening on port %d$" % port)
        self.assertEqual(call(port, "demo/magic", b'{"nargout":1,"rhs":[3]}').status_code, 200)
        self.assertIsNotNone(self.host.stdout.wait_for(r"^%s #0 demo/magic 200 " % TIME))
        self.command("requests", r"^-- run \d+: request numbers begin again at 0$")
        # "show 0" is the newest run's #0, and says which run it is.
        newest = int(self.command("show 0", r"^  run (\d+), POST /demo/magic").group(1))
        self.command("show %d:0" % (newest - 1), r"^  run %d, POST /demo/echo" % (newest - 1))
        self.command("show x:0", r"^usage: show N or show RUN:N")

    def test_wording_of_start_and_add(self):
        self.command("start", r'^already running on port %d; "restart" stops and starts it$' % self.host.port)
        self.command("add bad/name echo", r'^add failed: a component name cannot hold "/"')
        self.command("components", r"^demo: ")
        self.assertNotIn("bad/name", "\n".join(self.host.stdout.since(0)[-3:]))

    def test_a_stop_held_by_a_call_says_what_it_waits_for(self):
        port = self.host.port
        sock = send_call(port, "demo/slow", b'{"nargout":1,"rhs":[2,true]}')
        self.addCleanup(sock.close)
        self.until("queue", r"^  running #0 demo/slow")
        self.command("stop", r"^stopping: waiting for #0 demo/slow \(queued [0-9.]+ s ago\), which has not "
                             r"stopped on its cancel; the stop answers what is left and closes the connections "
                             r"within \d+ s$",
                     r"^stopped \(port %d is closed\)$" % port)
        self.command("start", r"^listening on port %d$" % port)

    def test_add_call_update_and_remove_a_component(self):
        port = self.host.port
        with tempfile.TemporaryDirectory() as work:
            work = os.path.realpath(work)
            self.command("add calc magic cwd --cwd %s --path /x:/y" % work,
                         r"^added calc: magic, cwd; working directory %s; path /x:/y$" % re.escape(work))
            self.command("add calc magic",
                         r'^add failed: component already deployed; "update calc \.\.\." changes it$')
            self.command("components", r"^calc: magic, cwd; working directory ")
            magic = call(port, "calc/magic", b'{"nargout":1,"rhs":[3],"outputFormat":{"mode":"small"}}')
            self.assertEqual(magic.status_code, 200, magic.text)
            self.assertEqual(loads(magic.text), {"lhs": [[[8, 1, 6], [3, 5, 7], [4, 9, 2]]]})
            cwd = call(port, "calc/cwd", b'{"nargout":1,"rhs":[],"outputFormat":{"mode":"small"}}')
            self.assertEqual(loads(cwd.text), {"lhs": [work]})

            self.command("update calc echo nosuch", r"^updated calc: echo, nosuch; working directory ",
                         r'^note: the host has no function "nosuch"; its calls fail$')
            gone = call(port, "calc/magic", b'{"nargout":1,"rhs":[3]}')
            self.assertEqual(gone.status_code, 404, gone.text)
            self.assertTrue(gone.text.startswith("work_type_error:"), gone.text)
            self.assertEqual(call(port, "calc/echo").status_code, 200)

            self.command("remove calc", r"^removed calc: its calls are answered 404 from now on$")
            removed = call(port, "calc/echo")
            self.assertEqual(removed.status_code, 404, removed.text)
            self.assertTrue(removed.text.startswith("component_not_found:"), removed.text)
            self.command("remove calc", r'^remove failed: no component "calc" is registered$')

    def test_cors_on_and_off_are_seen_in_the_answers(self):
        port = self.host.port
        origin = {"Origin": "http://page.example"}
        self.assertNotIn("Access-Control-Allow-Origin", call(port, "demo/echo", headers=origin).headers)
        self.command("cors on", r"^cors on: restarting the server to apply it$", r"^listening on port %d$" % port)
        self.assertEqual(call(port, "demo/echo", headers=origin).headers.get("Access-Control-Allow-Origin"), "*")
        self.command("status", r"^cors: on$")
        self.command("cors off", r"^listening on port %d$" % port)
        self.assertNotIn("Access-Control-Allow-Origin", call(port, "demo/echo", headers=origin).headers)

    def test_show_gives_a_calls_values(self):
        mark = self.host.stdout.mark()
        body = b'{"nargout":1,"rhs":[[[1,2],[3,4]], "hi"]}'
        self.assertEqual(call(self.host.port, "demo/echo", body).status_code, 200)
        line = self.host.stdout.wait_for(r"^%s #(\d+) demo/echo 200 \d+ ms, %d B in, " % (TIME, len(body)), mark)
        self.assertIsNotNone(line, self.host.stdout.since(mark))
        number = line.group(1)
        self.command("show " + number, r"^  input 1: double 2x2 \[1 2; 3 4\]$", r"^  input 2: char 1x2 'hi'$",
                     r"^  output 1: double 2x2 \[1 2; 3 4\]$")
        self.command("requests 1", r"^%s #%s demo/echo 200 " % (TIME, number))
        self.assertEqual(call(self.host.port, "demo/fail", b'{"nargout":0,"rhs":[]}').status_code, 200)
        failed = self.host.stdout.wait_for(r"^%s #(\d+) demo/fail 200 .*, host error demo:failure " % TIME, mark)
        self.assertIsNotNone(failed)
        self.command("show " + failed.group(1), r'^  error "Demo failure\." \(demo:failure\) at fail_inner ')
        self.command("show 999", r"^no request 999 among the last 200$")

    def test_cancel_of_a_waiting_call_and_of_the_running_one(self):
        port = self.host.port
        slow = send_call(port, "demo/slow", b'{"nargout":1,"rhs":[60]}')
        self.addCleanup(slow.close)
        # Queued once its body has come, running once the host takes it.
        running = self.until("queue", r"^  running #(\d+) demo/slow for ")
        waiting = send_call(port, "demo/echo", ECHO_ONE)
        self.addCleanup(waiting.close)
        queued = self.until("queue", r"^  waiting #(\d+) demo/echo for ")
        self.command("cancel " + queued.group(1),
                     r"^cancel: request %s \(demo/echo\) was waiting; it is answered with the host error "
                     r'"Call cancelled from the host\'s console\."$' % queued.group(1))
        head, body = answer_body(waiting)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
        self.assertEqual(loads(body)["error"]["message"], "Call cancelled from the host's console.")
        self.command("cancel " + running.group(1),
                     r"^cancel: request %s \(demo/slow\) runs; it is asked to stop$" % running.group(1))
        head, body = answer_body(slow)
        self.assertEqual(loads(body)["error"]["id"], "demo:slow:cancelled")
        self.command("cancel " + running.group(1), r"^cancel: no host call of request \d+ is waiting or running$")

    def test_verbose_quiet_and_quit(self):
        self.command("verbose", r"^verbose: ")
        mark = self.host.stdout.mark()
        call(self.host.port, "demo/echo", b'{"nargout":1,"rhs":[7]}')
        self.assertIsNotNone(self.host.stdout.wait_for(r"^%s #\d+ demo/echo start: nargout 1, inputs: double 1x1 7$"
                                                       % TIME, mark))
        self.assertIsNotNone(self.host.stdout.wait_for(r"^%s #\d+ demo/echo outputs: double 1x1 7$" % TIME, mark))
        self.command("quiet", r"^quiet: ")
        mark = self.host.stdout.mark()
        body = b'{"nargout":1,"rhs":[8]}   '
        call(self.host.port, "demo/echo", body)
        # Listed by "requests", not written when answered.
        self.command("requests 1", r"^%s #\d+ demo/echo 200 \d+ ms, %d B in" % (TIME, len(body)))
        self.assertEqual(len([line for line in self.host.stdout.since(mark) if " demo/echo " in line]), 1,
                         self.host.stdout.since(mark))
        self.command("bogus", r'^unknown command "bogus"; type "help" for the commands$')
        self.command("quit", r"^stopping on quit$")
        self.assertEqual(self.host.process.wait(timeout=REQUEST_TIMEOUT), 0)
        # The process has gone; its last lines may still be in the pipe.
        self.host.stdout.join(REQUEST_TIMEOUT)
        self.assertEqual(self.host.stdout.since(0)[-1], "stopped")


class ConsoleFromStandardInputTest(unittest.TestCase):
    """--console reads commands line by line from a pipe; its end quits."""

    def test_commands_from_a_pipe(self):
        done = subprocess.run([HOST_PROGRAM, "--port", "0", "--console"], input="status\nstop\nstart\n",
                              capture_output=True, text=True, timeout=REQUEST_TIMEOUT * 2)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        port = re.search(r"^listening on port (\d+)$", done.stdout, re.M).group(1)
        for expected in ("server: running on port %s, http://127.0.0.1:%s/" % (port, port),
                         "stopped (port %s is closed)" % port, "stopping on quit", "stopped"):
            self.assertIn(expected, lines)
        self.assertEqual(lines.count("listening on port %s" % port), 2)


class CommandLineTest(unittest.TestCase):
    """What the command line tells a new user, and its exit statuses."""

    def run_host(self, *args):
        return subprocess.run([HOST_PROGRAM, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=REQUEST_TIMEOUT)

    def test_help_and_version(self):
        for flag in ("--help", "-h"):
            done = self.run_host(flag)
            self.assertEqual(done.returncode, 0)
            self.assertTrue(done.stdout.startswith("usage: kyzor_demo_host [flags]\n"), done.stdout)
            for name in ("--port N", "--cors", "--verbose", "--quiet", "--console", "--no-console",
                         "--queue-calls N", "--queue-bytes N", "--version", "--help"):
                self.assertRegex(done.stdout, r"\n  %s +[A-Z]" % re.escape(name))
        done = self.run_host("--version")
        self.assertEqual(done.returncode, 0)
        self.assertRegex(done.stdout, r"^kyzor_demo_host with libkyzor_in_veltra \d+\.\d+\.\d+\.\d+, built "
                                      r"[A-Z][a-z]{2} [ \d]\d \d{4}\n$")

    def test_wrong_flags_name_themselves(self):
        # (arguments, what standard error says)
        cases = [
            (["--bogus"], 'kyzor_demo_host: unknown flag "--bogus"; see --help\n'),
            (["--port", "abc"], 'kyzor_demo_host: --port takes a port number from 0 to 65535, not "abc"\n'),
            (["--port"], "kyzor_demo_host: --port needs a value (--port N); see --help\n"),
        ]
        for args, message in cases:
            with self.subTest(args):
                done = self.run_host(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr, message)
                self.assertEqual(done.stdout, "")

    def test_port_in_use_says_what_to_do(self):
        with DemoHost() as first:
            done = self.run_host("--port", str(first.port))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "kyzor_demo_host: port %d is in use; choose another with --port N, "
                                      "or --port 0 for a free one\n" % first.port)
        self.assertEqual(done.stdout, "")

    def test_start_banner(self):
        with DemoHost() as host:
            # The start is seen at "listening"; the rest of the banner follows.
            self.assertIsNotNone(host.stdout.wait_for(r"^component demo_paths: "))
            banner = host.stdout.since(0)[:5]
        self.assertEqual(banner[0], "listening on port %d" % host.port)
        self.assertEqual(banner[1], "url: http://127.0.0.1:%d/" % host.port)
        self.assertEqual(banner[2], "inspector at http://127.0.0.1:%d/" % host.port)
        self.assertTrue(banner[3].startswith("component demo: echo, add, magic, "), banner)
        self.assertTrue(banner[4].startswith("component demo_paths: cwd, search_path, echo; working directory "),
                        banner)

    def test_start_banner_names_the_host_names_served(self):
        for env, line in [
            ({}, "host names served: loopback names (localhost, 127.0.0.1, [::1]) only (KYZOR_ALLOWED_HOSTS adds others)"),
            ({"KYZOR_ALLOWED_HOSTS": "kyzor.test"},
             "host names served: loopback names (localhost, 127.0.0.1, [::1]) and the names in KYZOR_ALLOWED_HOSTS "
             "(kyzor.test)"),
        ]:
            with self.subTest(env), DemoHost(extra_env=env) as host:
                self.assertIsNotNone(host.stdout.wait_for("^" + re.escape(line) + "$"), host.stdout.since(0))


class RequestLogTest(unittest.TestCase):
    """Under concurrent calls, one line per request with the request's own
    number, status and sizes; verbose lines of one request stay together."""

    def test_concurrent_calls(self):
        with DemoHost(args=("--verbose",)) as host:
            def echo(i):
                # Bodies of different sizes tell which exchange record went
                # to which request.
                body = ('{"nargout":1,"rhs":[%d]%s}' % (i, " " * i)).encode()
                response = call(host.port, "demo/echo", body)
                return response.status_code, loads(response.text)["lhs"][0]["kydata"], len(body)

            count = 48
            with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
                answers = list(pool.map(echo, range(count)))
            self.assertEqual([(status, data) for status, data, _ in answers], [(200, [i]) for i in range(count)])
            last = host.stdout.wait_for(r"^%s #\d+ demo/echo outputs: double 1x1 %d$" % (TIME, count - 1))
            self.assertIsNotNone(last)
        lines = host.stdout.since(0)
        starts = {}  # number -> input value
        for line in lines:
            match = re.match(r"^%s #(\d+) demo/echo start: nargout 1, inputs: double 1x1 (\d+)$" % TIME, line)
            if match:
                starts[int(match.group(1))] = int(match.group(2))
        self.assertEqual(sorted(starts.values()), list(range(count)))
        results = [(i, line) for i, line in enumerate(lines) if re.match(r"^%s #\d+ demo/echo 200 " % TIME, line)]
        self.assertEqual(len(results), count, lines)
        for index, line in results:
            number, size = map(int, re.match(r"^%s #(\d+) demo/echo 200 \d+ ms, (\d+) B in, " % TIME, line).groups())
            value = starts[number]
            self.assertEqual(size, len(('{"nargout":1,"rhs":[%d]%s}' % (value, " " * value))), line)
            # The request's outputs follow its result line at once.
            self.assertRegex(lines[index + 1], r"^%s #%d demo/echo outputs: double 1x1 %d$" % (TIME, number, value))


if __name__ == "__main__":
    unittest.main()
