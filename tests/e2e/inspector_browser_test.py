"""The inspector page in a real headless Chromium, against the demo host.

A real client (requests) calls the demo host; the page shows the calls in
its table; opening them shows their inputs, outputs and errors laid out as
arrays; try-it sends a call; replay runs one again; a page of another
origin can neither replay by a form post nor read the event stream.

At scale (a second host): 230 requests in a 1400x900 window fill the
table one line per row; a 500x400 array stays inside its panel; "go to #"
opens a request; 64-bit integers show exactly; a huge empty struct does
not stall the page; try-it sends protobuf that it encodes itself; and the
page works behind a proxy under /alice/, catching up on what was answered
while its event stream was cut.

The screenshots are written to KYZOR_INSPECTOR_SCREENSHOT, else to
inspector.png in the working directory (docs/inspector.png is one), and
inspector-200.png beside it.
"""

import base64
import http.client
import http.server
import json
import os
import re
import socket
import threading
import unittest

from cdp_pipe import Browser
from kyzor_e2e import TIME, DemoHost

from google.protobuf import text_format
from orv.in_veltra import VELTRAArray_pb2, VELTRAParams_pb2

Array = VELTRAArray_pb2.VELTRA_Array

SCREENSHOT = os.environ.get("KYZOR_INSPECTOR_SCREENSHOT", os.path.abspath("inspector.png"))
SCREENSHOT_AT_SCALE = os.path.splitext(SCREENSHOT)[0] + "-200.png"

# What the echo call carries: one input of each layout the page knows.
ECHO_INPUTS = [
    [[1, 2, 3], [4, 5, 6]],
    {"kytype": "double", "kysize": [1, 2], "kycomplex": True, "kydata": [1, 2, 3, -4]},
    "hello",
    [True, False],
    {"kytype": "cell", "kysize": [1, 2], "kydata": [7, "x"]},
    {"a": 1, "b": "text"},
    {"kytype": "int8", "kysize": [2, 2, 2], "kydata": [1, 2, 3, 4, 5, 6, 7, 8]},
    {"kytype": "double", "kysize": [30, 30], "kydata": list(range(900))},
]


class ForeignSite:
    """A page of another origin (another port on loopback) with a form that
    posts to the inspector's replay and a script that fetches its events."""

    def __init__(self, target_port):
        page = """<!doctype html><title>elsewhere</title>
<form id="f" method="post" enctype="text/plain" action="http://127.0.0.1:%d/_/requests/0/replay">
<input name="x" value="1"></form>
<script>
window.fetchResult = null;
fetch("http://127.0.0.1:%d/_/events").then(
  (r) => r.text().then((t) => { window.fetchResult = "read: " + t.slice(0, 40); }),
  (e) => { window.fetchResult = "refused: " + e.name; });
</script>""" % (target_port, target_port)
        body = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class PageTestCase(unittest.TestCase):
    """One demo host and one browser for the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.host = DemoHost()
        try:
            cls.browser = Browser()
        except BaseException:
            cls.host.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        status = cls.host.stop()
        if status != 0:
            raise AssertionError("the demo host exited with status %s" % status)

    def wait_row(self, number, outcome):
        self.browser.wait_for(
            "(() => { const r = document.querySelector('#request-rows tr[data-number=\"%d\"]');"
            " return r && r.dataset.outcome === %s; })()" % (number, json.dumps(outcome)))

    def open_row(self, number, timeout=20):
        self.browser.click('#request-rows tr[data-number="%d"] button.open' % number)
        self.browser.wait_for("document.getElementById('details-title').textContent.startsWith('Request %d:')"
                              " && !document.getElementById('details-body').hidden" % number, timeout=timeout)

    def cells(self, index, container="#details-body"):
        """The cells of the first table of entry `index` (0-based: the
        inputs, then the outputs) in container, row by row."""
        return self.browser.evaluate(
            "(() => { const e = document.querySelectorAll('%s .entry')[%d];"
            " const rows = e.querySelector('table.array').tBodies[0].rows;"
            " return [...rows].map((r) => [...r.cells].filter((c) => c.tagName === 'TD').map((c) => c.textContent)); })()"
            % (container, index))


class InspectorBrowserTest(PageTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        match = cls.host.stdout.wait_for(r"^inspector at (http://\S+)$")
        if match is None:
            cls.tearDownClass()
            raise AssertionError("the demo host printed no inspector address")
        cls.page = match.group(1)

    def call(self, function, message):
        response = self.host.post_json("demo/" + function, message)
        return response

    def output_cells(self, index):
        """The cells of the first table of output `index` (0-based), row by row."""
        return self.cells(len(ECHO_INPUTS) + index)

    def test_page(self):
        b = self.browser
        b.open_page(self.page)
        b.wait_for("document.body.dataset.ready === 'true'")
        b.wait_for("document.getElementById('connection').textContent.startsWith('Live')")
        self.assertIn("version", b.evaluate("document.getElementById('server-info').textContent"))

        # Calls from a real client appear in the table as they are answered.
        self.assertEqual(self.call("magic", {"nargout": 1, "rhs": [4]}).status_code, 200)
        echo = self.call("echo", {"nargout": len(ECHO_INPUTS), "rhs": ECHO_INPUTS})
        self.assertEqual(echo.status_code, 200, echo.text)
        self.assertEqual(self.call("fail", {"nargout": 0, "rhs": ["it broke"]}).status_code, 200)
        self.assertEqual(self.call("echo", {"nargout": 1}).status_code, 400)
        params = VELTRAParams_pb2.VELTRA_Params(nargout=1)
        array = params.rhs.add(type=Array.DOUBLE)
        array.dimension.extend([1, 3])
        array.Extensions[Array.kydouble].elements.extend([0.5, 1.5, 2.5])
        self.assertEqual(self.host.post_protobuf("demo/echo", params).status_code, 200)
        self.wait_row(0, "answered")
        self.wait_row(1, "answered")
        self.wait_row(2, "failed")
        self.wait_row(3, "refused")
        self.wait_row(4, "answered")

        # Filters hide what does not match.
        b.evaluate("(() => { const s = document.getElementById('filter-function'); s.value = 'echo';"
                   " s.dispatchEvent(new Event('change')); })()")
        self.assertEqual(b.evaluate("[...document.querySelectorAll('#request-rows tr')].filter((r) => !r.hidden)"
                                    ".map((r) => Number(r.dataset.number)).sort()"), [1, 3, 4])
        b.evaluate("(() => { const s = document.getElementById('filter-function'); s.value = '';"
                   " s.dispatchEvent(new Event('change')); })()")

        # The magic square, opened with the keyboard.
        b.evaluate("document.querySelector('#request-rows tr[data-number=\"0\"] button.open').focus()")
        b.press("Enter", "Enter", 13)
        b.wait_for("document.getElementById('details-title').textContent === 'Request 0: demo/magic'")
        self.assertEqual(b.evaluate("document.activeElement.id"), "details-title")
        cells = b.evaluate("[...document.querySelectorAll('#details-body .entry')].pop()"
                           ".querySelector('table.array').tBodies[0].rows[0].textContent")
        self.assertEqual(cells, "1" + "16" + "2" + "3" + "13")

        # The echo call: every layout.
        self.open_row(1)
        self.assertEqual(self.output_cells(0), [["1", "2", "3"], ["4", "5", "6"]])
        self.assertEqual(self.output_cells(1), [["1 + 2i", "3 - 4i"]])
        text = b.evaluate("[...document.querySelectorAll('#details-body .entry')].map((e) => e.textContent)")
        outputs = text[len(ECHO_INPUTS):]
        self.assertIn('"hello"', outputs[2])
        self.assertEqual(self.output_cells(3), [["true"], ["false"]])
        self.assertIn("7", outputs[4])
        self.assertIn('"x"', outputs[4])
        self.assertIn("a1", outputs[5].replace(" ", ""))
        self.assertIn("(:,:,2)", outputs[6])
        self.assertIn("… 10 more rows, 18 more columns", outputs[7])
        pages = b.evaluate("[...[...document.querySelectorAll('#details-body .entry')][%d]"
                           ".querySelectorAll('table.array')].map((t) => t.caption.textContent)"
                           % (len(ECHO_INPUTS) + 6))
        self.assertEqual(pages, ["int8 2x2x2 (:,:,1)", "int8 2x2x2 (:,:,2)"])
        # Receiving, waiting, running, answering, total.
        self.assertEqual(b.evaluate("document.querySelectorAll('#details-timings tr').length"), 5)

        # The host error, with its stack.
        self.open_row(2)
        error = b.evaluate("document.getElementById('details-error').textContent")
        self.assertIn("it broke", error)
        self.assertIn("demo:failure", error)
        self.assertGreaterEqual(b.evaluate("document.querySelectorAll('#details-error li').length"), 2)

        # The refusal, with its reason; and the protobuf call decoded.
        self.open_row(3)
        self.assertIn("no_rhs", b.evaluate("document.getElementById('details-reason').textContent"))
        self.open_row(4)
        self.assertEqual(b.evaluate("[...document.querySelectorAll('#details-body .entry')][1]"
                                    ".querySelector('table.array').tBodies[0].rows[0].textContent"),
                         "1" + "0.5" + "1.5" + "2.5")

        # Try it: prefilled from the last call of the function, edited, sent.
        b.evaluate("(() => { const s = document.getElementById('tryit-function'); s.value = 'demo/magic';"
                   " s.dispatchEvent(new Event('change')); })()")
        b.wait_for("document.getElementById('tryit-body').value === '{\"nargout\": 1, \"rhs\": [4]}'")
        b.evaluate("(() => { const t = document.getElementById('tryit-body'); t.focus(); t.select(); })()")
        b.type_text('{"nargout":1,"rhs":[3]}')
        b.click("#tryit-send")
        b.wait_for("(document.getElementById('tryit-status') || {}).textContent === 'Answer 200 OK'")
        self.assertEqual(b.evaluate("document.querySelector('#tryit-answer table.array').tBodies[0].rows[0]"
                                    ".textContent"), "1" + "8" + "1" + "6")
        self.wait_row(5, "answered")

        # Replay of the magic square: a new request with the same body.
        self.open_row(0)
        b.click("#replay")
        b.wait_for("document.getElementById('replay-result').textContent === 'Replayed as request 6'")
        self.wait_row(6, "answered")
        replayed = self.host.session.get(self.host.url("_/requests/6"), timeout=10).json()
        self.assertEqual(replayed["replay_of"], 0)
        self.assertEqual(replayed["body_text"], '{"nargout": 1, "rhs": [4]}')
        self.open_row(1)
        b.wait_for("document.getElementById('count-answered').textContent === '5'")

        # Every control has a name a screen reader can say.
        unnamed = [n for n in b.accessibility_tree()
                   if n.get("role", {}).get("value") in ("button", "combobox", "textbox")
                   and not n.get("ignored") and not n.get("name", {}).get("value")]
        self.assertEqual(unnamed, [])
        self.assertTrue(b.evaluate("matchMedia('(prefers-color-scheme: dark)').matches !== undefined"))
        b.screenshot(SCREENSHOT)

        # Another site: its form post does not replay, its fetch of the
        # event stream cannot read it.
        status_before = self.host.session.get(self.host.url("_/status"), timeout=10).json()
        foreign = ForeignSite(self.host.port)
        try:
            b.navigate(foreign.url)
            self.assertTrue(b.wait_for("window.fetchResult").startswith("refused: TypeError"))
            b.evaluate("document.getElementById('f').submit()")
            b.wait_for("location.href.endsWith('/replay') && document.readyState === 'complete'")
            self.assertTrue(b.evaluate("document.body.innerText").startswith("forbidden: replay takes requests"))
        finally:
            foreign.close()
        status_after = self.host.session.get(self.host.url("_/status"), timeout=10).json()
        self.assertEqual(status_after["answered"], status_before["answered"])
        self.assertEqual(status_after["in_flight"], 0)


class PrefixProxy:
    """A reverse proxy on loopback that serves the host under /alice/, as a
    team's proxy maps a path to a session: /alice/X is forwarded as /X with
    the browser's own Host, answers are passed back, the event stream as it
    comes. Event streams can be cut (cut_events) and new ones held back
    (hold_events, release_events), to make the page reconnect after a gap.
    It records every path asked for."""

    PREFIX = "/alice"
    HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "content-length", "date", "server",
                   "proxy-connection", "te", "trailer", "upgrade"}
    HOLD_TIMEOUT = 20  # seconds a held event stream waits at most

    def __init__(self, target_port):
        self.paths = []
        self._streams = set()
        self._lock = threading.Lock()
        self._events_open = threading.Event()
        self._events_open.set()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self._forward()

            def do_POST(self):
                self._forward()

            def _forward(self):
                with proxy._lock:
                    proxy.paths.append(self.path)
                if not self.path.startswith(proxy.PREFIX + "/"):
                    self.send_error(404)
                    return
                path = self.path[len(proxy.PREFIX):]
                events = path.split("?")[0] == "/_/events"
                if events and not proxy._events_open.wait(proxy.HOLD_TIMEOUT):
                    self.send_error(504)
                    return
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items() if k.lower() not in proxy.HOP_HEADERS}
                upstream = http.client.HTTPConnection("127.0.0.1", target_port, timeout=60)
                try:
                    upstream.request(self.command, path, body=body, headers=headers)
                    answer = upstream.getresponse()
                    self.send_response(answer.status, answer.reason)
                    for name, value in answer.getheaders():
                        if name.lower() not in proxy.HOP_HEADERS:
                            self.send_header(name, value)
                    if events:
                        self.end_headers()
                        self.wfile.flush()
                        self._stream(answer, upstream)
                    else:
                        data = answer.read()
                        self.send_header("Content-Length", str(len(data)))
                        self.end_headers()
                        self.wfile.write(data)
                except OSError:
                    pass  # the browser or the host went away
                finally:
                    upstream.close()

            def _stream(self, answer, upstream):
                pair = (self.connection, upstream)
                with proxy._lock:
                    proxy._streams.add(pair)
                try:
                    while True:
                        chunk = answer.read1(65536)
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        self.wfile.flush()
                finally:
                    with proxy._lock:
                        proxy._streams.discard(pair)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.url = self.origin + self.PREFIX + "/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def hold_events(self):
        self._events_open.clear()

    def release_events(self):
        self._events_open.set()

    def cut_events(self):
        """Closes every event stream open now, on both sides."""
        with self._lock:
            streams = list(self._streams)
        for client, upstream in streams:
            for sock in (client, upstream.sock):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except (OSError, AttributeError):
                    pass
        return len(streams)

    def close(self):
        self.release_events()
        self.cut_events()
        self.server.shutdown()
        self.server.server_close()


# The page's measures of its request table: how many lines each cell's
# text takes, the rows' heights, how many rows the scroll box shows, and
# the gaps from the box to the bottom of its panel and from the panel to
# the log below it.
TABLE_LAYOUT = """(() => {
  const box = (id) => document.getElementById(id).getBoundingClientRect();
  const scroll = document.getElementById('request-scroll');
  const s = scroll.getBoundingClientRect();
  const rows = [...document.querySelectorAll('#request-rows tr')].filter((r) => !r.hidden);
  const lines = (cell) => {
    const tops = [];
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(t);
      for (const r of range.getClientRects()) if (r.width > 0) tops.push(r.top);
    }
    tops.sort((a, b) => a - b);
    return tops.filter((t, i) => i === 0 || t - tops[i - 1] > 4).length;
  };
  const heights = rows.map((r) => r.getBoundingClientRect().height);
  return {
    rows: rows.length,
    most_lines: Math.max(...rows.slice(0, 80).flatMap((r) => [...r.cells].map(lines))),
    row_heights: [Math.min(...heights), Math.max(...heights)],
    visible_rows: rows.filter((r) => { const b = r.getBoundingClientRect(); return b.top >= s.top && b.bottom <= s.bottom + 1; }).length,
    table_scrolls_sideways: scroll.scrollWidth > scroll.clientWidth,
    box_to_panel_bottom: box('requests').bottom - s.bottom,
    panel_to_log: box('log').top - box('requests').bottom,
    page_height: document.documentElement.scrollHeight,
    page_width: document.documentElement.scrollWidth,
    window: [innerWidth, innerHeight],
    styled: getComputedStyle(document.body).display,
  };
})()"""

# The right edges of the value tables in the details as far as they are
# seen (cut by any box between them and the panel that clips), against the
# panel's own right edge.
VALUE_TABLES = """(() => {
  const panel = document.getElementById('details');
  const seen = (t) => {
    let right = t.getBoundingClientRect().right;
    for (let e = t.parentElement; e && e !== panel; e = e.parentElement) {
      if (getComputedStyle(e).overflowX !== 'visible') right = Math.min(right, e.getBoundingClientRect().right);
    }
    return right;
  };
  const tables = [...document.querySelectorAll('#details-body table.array')];
  return {
    panel: [panel.getBoundingClientRect().width, panel.getBoundingClientRect().right],
    panel_scrolls_sideways: panel.scrollWidth > panel.clientWidth,
    widest: Math.max(...tables.map((t) => t.getBoundingClientRect().width)),
    seen_right: Math.max(...tables.map(seen)),
    page_width: document.documentElement.scrollWidth,
    window_width: innerWidth,
  };
})()"""

# Inputs for the protobuf encoder of the page, each with the VELTRA_Array
# it must give: (JSON form, type, dimension, extension, fields of the
# extension). Fields are lists for repeated ones, bytes for byte fields.
NAN = float("nan")
PROTOBUF_INPUTS = [
    ({"kytype": "int64", "kysize": [1, 3], "kydata": [2**63 - 1, -2**63, -1]},
     "INT64", [1, 3], "int64", {"elements": [2**63 - 1, -2**63, -1]}),
    ({"kytype": "uint64", "kysize": [1, 2], "kydata": [2**64 - 1, 5]},
     "UINT64", [1, 2], "uint64", {"elements": [2**64 - 1, 5]}),
    ([[1.5, 2], [3, {"kydata": "NaN"}]], "DOUBLE", [2, 2], "kydouble", {"elements": [1.5, 3, 2, NAN]}),
    ([True, False], "LOGICAL", [2, 1], "logical", {"elements": [True, False]}),
    ("h\u00e9llo\U0001f600", "CHAR", [1, 7], "kychar", {"elements": [104, 233, 108, 108, 111, 0xD83D, 0xDE00]}),
    ({"kytype": "char", "kysize": [2, 2], "kydata": ["abcd"]}, "CHAR", [2, 2], "kychar", {"elements": [97, 98, 99, 100]}),
    ({"kytype": "cell", "kysize": [1, 2], "kydata": [7, "x"]}, "CELL", [1, 2], "cell", {"elements": [
        ("DOUBLE", [1, 1], "kydouble", {"elements": [7]}), ("CHAR", [1, 1], "kychar", {"elements": [120]})]}),
    ({"a": 1, "b": "te"}, "STRUCT", [1, 1], "struct_", {"field_names": ["a", "b"], "elements": [
        ("DOUBLE", [1, 1], "kydouble", {"elements": [1]}), ("CHAR", [1, 2], "kychar", {"elements": [116, 101]})]}),
    ({"kytype": "struct", "kysize": [1, 2], "kydata": {"n": [1, 2]}}, "STRUCT", [1, 2], "struct_", {
        "field_names": ["n"], "elements": [("DOUBLE", [1, 1], "kydouble", {"elements": [1]}),
                                           ("DOUBLE", [1, 1], "kydouble", {"elements": [2]})]}),
    ({"kytype": "struct", "kysize": [100000, 100000], "kydata": {}}, "STRUCT", [100000, 100000], "struct_", {}),
    ({"kytype": "int16", "kysize": [1, 2], "kycomplex": True, "kydata": [-5, 3, 7, -32768]},
     "INT16", [1, 2], "int16", {"elements": [-5, 7], "imag_elements": [3, -32768]}),
    ({"kytype": "int8", "kysize": [1, 2], "kydata": [-128, 127]}, "INT8", [1, 2], "int8", {"elements": b"\x80\x7f"}),
    ({"kytype": "uint8", "kysize": [1, 2], "kydata": [0, 255]}, "UINT8", [1, 2], "uint8", {"elements": b"\x00\xff"}),
    ({"kytype": "int32", "kysize": [2, 1], "kydata": [-2147483648, 7]}, "INT32", [2, 1], "int32",
     {"elements": [-2147483648, 7]}),
    ({"kytype": "uint32", "kysize": [1, 1], "kydata": [4294967295]}, "UINT32", [1, 1], "uint32", {"elements": [4294967295]}),
    ({"kytype": "uint16", "kysize": [1, 1], "kydata": [65535]}, "UINT16", [1, 1], "uint16", {"elements": [65535]}),
    ({"kytype": "single", "kysize": [1, 1], "kydata": ["-Inf"]}, "SINGLE", [1, 1], "single", {"elements": [float("-inf")]}),
    ({"kytype": "double", "kysize": [1, 1], "kycomplex": True, "kydata": [1, -2]}, "DOUBLE", [1, 1], "kydouble",
     {"elements": [1], "imag_elements": [-2]}),
    ({"kytype": "logical", "kysize": [0, 0], "kydata": []}, "LOGICAL", [0, 0], "logical", {}),
    (5, "DOUBLE", [1, 1], "kydouble", {"elements": [5]}),
]
def pb_array(type_name, dims, extension, fields):
    array = Array(type=getattr(Array, type_name))
    array.dimension.extend(dims)
    ext = array.Extensions[getattr(Array, extension)]
    ext.SetInParent()
    for name, value in fields.items():
        if isinstance(value, bytes):
            setattr(ext, name, value)
        elif name == "elements" and value and isinstance(value[0], tuple):
            getattr(ext, name).extend([pb_array(*v) for v in value])
        else:
            getattr(ext, name).extend(value)
    return array


class InspectorAtScaleTest(PageTestCase):
    """The page with many and large requests, in a 1400x900 window."""

    WIDTH, HEIGHT = 1400, 900

    newest = -1  # the highest request number numbered() has seen

    def numbered(self, function, post):
        """Runs post(), one call of demo/<function>, and returns its answer
        and its request number, read from the host's request log (the
        first line of that function numbered above all seen before, since
        a line may come after the answer)."""
        logged = r"^%s #(\d+) demo/%s " % (TIME, function)
        start = self.host.stdout.mark()
        answer = post()
        while True:
            self.assertIsNotNone(self.host.stdout.wait_for(logged, start=start), "no log line of demo/" + function)
            for offset, line in enumerate(self.host.stdout.since(start)):
                match = re.search(logged, line)
                if match:
                    start += offset + 1
                    if int(match.group(1)) > self.newest:
                        InspectorAtScaleTest.newest = int(match.group(1))
                        return answer, self.newest
                    break

    def post_json(self, function, message):
        return self.numbered(function, lambda: self.host.post_json("demo/" + function, message))

    def open_page(self, address):
        b = self.browser
        b.open_page(address, width=self.WIDTH, height=self.HEIGHT)
        b.wait_for("document.body.dataset.ready === 'true'")
        b.wait_for("document.getElementById('connection').textContent.startsWith('Live')")

    def entries(self, container="#details-body"):
        """The text of each input and output shown in container."""
        return self.browser.evaluate("[...document.querySelectorAll('%s .entry')].map((e) => e.textContent)" % container)

    def scalars(self, container="#details-body"):
        return self.browser.evaluate("[...document.querySelectorAll('%s .entry .scalar')].map((e) => e.textContent)"
                                     % container)

    def set_select(self, id, value):
        self.browser.evaluate("(() => { const s = document.getElementById(%s); s.value = %s;"
                              " s.dispatchEvent(new Event('change')); })()" % (json.dumps(id), json.dumps(value)))

    def try_it(self, target, fmt, body):
        """Sends body with try-it; returns the answer's status line."""
        b = self.browser
        self.set_select("tryit-function", target)
        self.set_select("tryit-format", fmt)
        # The prefill of the function's last body may land after the change.
        b.wait_for("document.getElementById('tryit-command').textContent.includes(%s)" % json.dumps("/" + target + "'"))
        b.evaluate("(() => { const t = document.getElementById('tryit-body'); t.value = %s;"
                   " t.dispatchEvent(new Event('input')); })()" % json.dumps(body))
        b.evaluate("document.getElementById('tryit-answer').replaceChildren()")
        b.click("#tryit-send")
        return b.wait_for("(document.getElementById('tryit-status') || {}).textContent")

    def test_many_requests_fill_the_table_one_line_each(self):
        b = self.browser
        demo = lambda f, m: lambda: self.host.post_json("demo/" + f, m)
        kinds = [
            demo("magic", {"nargout": 1, "rhs": [4]}),
            demo("echo", {"nargout": 3, "rhs": [[[1, 2], [3, 4]], "some text", {"a": 1}]}),
            demo("fail", {"nargout": 0, "rhs": ["it broke"]}),
            demo("echo", {"nargout": 1}),
            demo("add", {"nargout": 1, "rhs": [1, {"kytype": "int32", "kysize": [1, 3], "kydata": [1, 2, 3]}]}),
        ]
        self.open_page(self.host.url("/"))
        _, first = self.numbered("magic", kinds[0])
        for i in range(1, 230):
            kinds[i % len(kinds)]()
        _, last = self.numbered("magic", kinds[0])
        self.wait_row(last, "answered")
        self.assertGreaterEqual(b.evaluate("document.querySelectorAll('#request-rows tr').length"), 230)

        layout = b.evaluate(TABLE_LAYOUT)
        self.assertEqual(layout["window"], [self.WIDTH, self.HEIGHT])
        self.assertEqual(layout["most_lines"], 1, layout)  # no cell wraps, "Total" neither
        self.assertFalse(layout["table_scrolls_sideways"], layout)  # every column in view
        self.assertLessEqual(layout["row_heights"][1] - layout["row_heights"][0], 1, layout)
        self.assertGreaterEqual(layout["visible_rows"], 20, layout)
        self.assertLessEqual(layout["box_to_panel_bottom"], 16, layout)  # the panel's padding
        self.assertLessEqual(layout["panel_to_log"], 12, layout)  # the grid's gap
        self.assertLessEqual(layout["page_height"], self.HEIGHT, layout)  # the page itself does not scroll
        self.assertLessEqual(layout["page_width"], self.WIDTH, layout)
        b.screenshot(SCREENSHOT_AT_SCALE)

        # Go to a request far down the table: it opens and its row comes
        # into view inside the table's box.
        target = first + 150
        b.evaluate("document.getElementById('goto-number').focus()")
        b.type_text(str(target))
        b.press("Enter", "Enter", 13)
        b.wait_for("document.getElementById('details-title').textContent.startsWith('Request %d:')" % target)
        self.assertTrue(b.evaluate(
            "(() => { const r = document.querySelector('#request-rows tr[data-number=\"%d\"]').getBoundingClientRect();"
            " const s = document.getElementById('request-scroll').getBoundingClientRect();"
            " return r.top >= s.top && r.bottom <= s.bottom; })()" % target))
        self.assertEqual(b.evaluate("document.querySelector('#request-rows tr[aria-selected=\"true\"]').dataset.number"),
                         str(target))
        # One the history no longer holds (it keeps 200), and one never made.
        b.evaluate("document.getElementById('goto-number').value = %d" % first)
        b.click("#goto button")
        b.wait_for("document.getElementById('details-title').textContent.startsWith('Request %d:')" % first)
        self.assertIn("no longer in the history", b.evaluate("document.getElementById('details-body').textContent"))
        b.evaluate("document.getElementById('goto-number').value = %d" % (last + 1000))
        b.click("#goto button")
        b.wait_for("document.getElementById('goto-result').textContent === 'Request %d is not in the history.'"
                   % (last + 1000))

    def test_values_wide_huge_exact_and_sparse(self):
        b = self.browser
        wide = {"kytype": "double", "kysize": [500, 400],
                "kydata": [round(1000 * ((i * 7919) % 10007) / 10007 - 500, 6) for i in range(500 * 400)]}
        _, wide_n = self.post_json("echo", {"nargout": 1, "rhs": [wide]})
        huge = {"kytype": "struct", "kysize": [100000, 100000], "kydata": {}}
        answer, huge_n = self.post_json("echo", {"nargout": 1, "rhs": [huge]})
        self.assertEqual(answer.status_code, 200, answer.text)
        # The int64 and uint64 limits, which the server refuses in JSON (it
        # reads numbers as doubles), and 2^53 + 1, which it rounds.
        limits = {"nargout": 2, "rhs": [{"kytype": "int64", "kysize": [1, 2], "kydata": [2**63 - 1, -2**63]},
                                        {"kytype": "uint64", "kysize": [1, 1], "kydata": [2**64 - 1]}]}
        answer, limits_n = self.post_json("echo", limits)
        self.assertEqual(answer.status_code, 400, answer.text)
        answer, rounded_n = self.post_json(
            "echo", '{"nargout":1,"rhs":[{"kytype":"int64","kysize":[1,1],"kydata":[9007199254740993]}]}')
        self.assertIn("9007199254740992", answer.text)
        params = VELTRAParams_pb2.VELTRA_Params(nargout=1)
        params.rhs.add(type=Array.DOUBLE).Extensions[Array.kydouble].elements.append(3)
        answer, sparse_n = self.numbered("sparse_eye", lambda: self.host.post_protobuf("demo/sparse_eye", params))
        self.assertEqual(answer.status_code, 200)

        self.open_page(self.host.url("/"))
        self.wait_row(sparse_n, "answered")

        # The 500x400 array: its tables scroll inside the panel, which
        # does not itself scroll sideways, nor does the page.
        self.open_row(wide_n)
        tables = b.evaluate(VALUE_TABLES)
        self.assertGreater(tables["widest"], tables["panel"][0], tables)  # wider than the panel: it must scroll
        self.assertLessEqual(tables["seen_right"], tables["panel"][1], tables)
        self.assertFalse(tables["panel_scrolls_sideways"], tables)
        self.assertLessEqual(tables["page_width"], tables["window_width"], tables)
        self.assertIn("… 480 more rows, 388 more columns", self.entries()[0])

        # The struct of 100000x100000 without fields: shown at once by class
        # and size, and the page answers while and after it does.
        self.open_row(huge_n, timeout=5)
        self.assertEqual(b.evaluate("1 + 1", timeout=1), 2)
        self.assertEqual([e.split("(")[0] for e in self.entries()],
                         ["Input 1struct 100000x100000 with no fields", "Output 1struct 100000x100000 with no fields"])

        # 64-bit integers as written in the body, not as doubles.
        self.open_row(limits_n)
        self.assertEqual(self.cells(0), [["9223372036854775807", "-9223372036854775808"]])
        self.assertEqual(self.scalars(), ["18446744073709551615"])
        self.open_row(rounded_n)
        self.assertEqual(self.scalars(), ["9007199254740993", "9007199254740992"])
        # Browsers whose JSON reviver does not see the source text take a
        # path of their own; it keeps the same integers, and strings and
        # fractions as they are.
        text = '{"a":[9223372036854775807,-9223372036854775808,1.2345678901234567,"12345678901234567890",1e+300]}'
        self.assertEqual(b.evaluate("toJson(parseJsonByTokens(%s))" % json.dumps(text)), text)

        # A sparse answer in the history: the server gives no JSON form, so
        # the page names it by class and size with the server's reason.
        self.open_row(sparse_n)
        output = self.entries()[-1]
        self.assertIn("sparse double 3x3: not shown: ", output)
        self.assertIn("try-it in protobuf", output)

    def test_try_it_in_protobuf(self):
        b = self.browser
        self.open_page(self.host.url("/"))
        body = json.dumps({"nargout": len(PROTOBUF_INPUTS), "rhs": [c[0] for c in PROTOBUF_INPUTS]})

        # The page's encoder against Python's protobuf, field by field.
        encoded = b.evaluate("(() => { const bytes = encodeParams(parseJson(%s)); let s = '';"
                             " for (const x of bytes) s += String.fromCharCode(x); return btoa(s); })()"
                             % json.dumps(body))
        params = VELTRAParams_pb2.VELTRA_Params()
        params.ParseFromString(base64.b64decode(encoded))
        expected = VELTRAParams_pb2.VELTRA_Params(nargout=len(PROTOBUF_INPUTS))
        expected.rhs.extend([pb_array(*case[1:]) for case in PROTOBUF_INPUTS])
        for i, (got, want) in enumerate(zip(params.rhs, expected.rhs)):
            self.assertEqual(text_format.MessageToString(got), text_format.MessageToString(want),
                             "input %d: %s" % (i + 1, json.dumps(PROTOBUF_INPUTS[i][0])))
        self.assertEqual(len(params.rhs), len(PROTOBUF_INPUTS))
        self.assertEqual(params.nargout, len(PROTOBUF_INPUTS))

        # Sent to echo: the answer decoded and laid out, 64-bit exact.
        self.assertEqual(self.try_it("demo/echo", "protobuf", body), "Answer 200 OK")
        self.assertIn("application/x-google-protobuf", b.evaluate("document.getElementById('tryit-size').textContent"))
        outputs = self.entries("#tryit-answer")
        self.assertEqual(len(outputs), len(PROTOBUF_INPUTS))
        self.assertEqual(self.cells(0, "#tryit-answer"), [["9223372036854775807", "-9223372036854775808", "-1"]])
        self.assertEqual(self.cells(1, "#tryit-answer"), [["18446744073709551615", "5"]])
        self.assertEqual(self.cells(2, "#tryit-answer"), [["1.5", "2"], ["3", "NaN"]])
        self.assertIn('"h\u00e9llo\U0001f600"', outputs[4])
        self.assertIn("struct 100000x100000 with no fields", outputs[9])
        self.assertIn("-5 + 3i", outputs[10])
        self.assertIn("1 - 2i", outputs[17])

        # A sparse answer: its stored values, row, column and value.
        self.assertEqual(self.try_it("demo/sparse_eye", "protobuf", '{"nargout":1,"rhs":[3]}'), "Answer 200 OK")
        self.assertEqual(b.evaluate("[...document.querySelector('#tryit-answer table.sparse').tBodies[0].rows]"
                                    ".map((r) => r.textContent)"), ["111", "221", "331"])
        # A host error, decoded with its stack; a body that has no protobuf
        # form is not sent.
        self.assertEqual(self.try_it("demo/fail", "protobuf", '{"nargout":0,"rhs":["it broke"]}'), "Answer 200 OK")
        self.assertIn("it broke", b.evaluate("document.getElementById('tryit-answer').textContent"))
        status = self.try_it("demo/echo", "protobuf", '{"nargout":1,"rhs":[{"kytype":"int8","kysize":[1,1],"kydata":[300]}]}')
        self.assertEqual(status, "Not sent: the body has no protobuf form: input 1: 300 is outside the range of int8")

    def test_under_a_path_prefix(self):
        b = self.browser
        _, magic_n = self.post_json("magic", {"nargout": 1, "rhs": [3]})
        proxy = PrefixProxy(self.host.port)
        try:
            self.open_page(proxy.url)
            layout = b.evaluate(TABLE_LAYOUT)
            self.assertEqual(layout["styled"], "flex", layout)  # its styles loaded
            self.assertLessEqual(layout["box_to_panel_bottom"], 16, layout)
            self.assertIn("at " + proxy.url, b.evaluate("document.getElementById('server-info').textContent"))

            # Try-it and replay go through the prefix; the command shown is
            # the address the browser used.
            self.assertEqual(self.try_it("demo/magic", "json", '{"nargout":1,"rhs":[4]}'), "Answer 200 OK")
            self.assertIn(" '%sdemo/magic'" % proxy.url, b.evaluate("document.getElementById('tryit-command').textContent"))
            self.wait_row(magic_n, "answered")
            self.open_row(magic_n)
            b.click("#replay")
            replayed = b.wait_for("(/^Replayed as request (\\d+)$/.exec(document.getElementById('replay-result')"
                                  ".textContent) || [])[1]")
            self.wait_row(int(replayed), "answered")
            InspectorAtScaleTest.newest = max(self.newest, int(replayed))

            # The event stream cut and held back while three calls are
            # answered: after it reconnects, the page has them all.
            proxy.hold_events()
            self.assertGreaterEqual(proxy.cut_events(), 1)
            b.wait_for("document.getElementById('connection').textContent.startsWith('Not connected')")
            missed = [self.post_json("magic", {"nargout": 1, "rhs": [5]})[1] for _ in range(3)]
            self.assertFalse(b.evaluate("document.querySelector('#request-rows tr[data-number=\"%d\"]') !== null"
                                        % missed[0]))
            proxy.release_events()
            b.wait_for("document.getElementById('connection').textContent.startsWith('Live')")
            for number in missed:
                self.wait_row(number, "answered")

            strays = [p for p in proxy.paths if not p.startswith(PrefixProxy.PREFIX + "/")]
            self.assertEqual(strays, [])
            for path in ("/alice/_/inspector.css", "/alice/_/inspector.js", "/alice/_/components", "/alice/_/requests",
                         "/alice/_/events", "/alice/_/status", "/alice/demo/magic"):
                self.assertIn(path, proxy.paths)
        finally:
            proxy.close()


if __name__ == "__main__":
    unittest.main()
