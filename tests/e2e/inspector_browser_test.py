"""The inspector page in a real headless Chromium, against the demo host.

A real client (requests) calls the demo host; the page shows the calls in
its table; opening them shows their inputs, outputs and errors laid out as
arrays; try-it sends a call; replay runs one again; a page of another
origin can neither replay by a form post nor read the event stream. The
screenshot of the page is written to KYZOR_INSPECTOR_SCREENSHOT, else to
inspector.png in the working directory (docs/inspector.png is one).
"""

import http.server
import json
import os
import threading
import unittest

from cdp_pipe import Browser
from kyzor_e2e import DemoHost

from orv.in_veltra import VELTRAArray_pb2, VELTRAParams_pb2

Array = VELTRAArray_pb2.VELTRA_Array

SCREENSHOT = os.environ.get("KYZOR_INSPECTOR_SCREENSHOT", os.path.abspath("inspector.png"))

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


class InspectorBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = DemoHost()
        match = cls.host.stdout.wait_for(r"^inspector at (http://\S+)$")
        if match is None:
            cls.host.stop()
            raise AssertionError("the demo host printed no inspector address")
        cls.page = match.group(1)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        status = cls.host.stop()
        if status != 0:
            raise AssertionError("the demo host exited with status %s" % status)

    def call(self, function, message):
        response = self.host.post_json("demo/" + function, message)
        return response

    def row_outcome(self, number):
        return self.browser.evaluate(
            "(() => { const r = document.querySelector('#request-rows tr[data-number=\"%d\"]');"
            " return r ? r.dataset.outcome : null; })()" % number)

    def wait_row(self, number, outcome):
        self.browser.wait_for(
            "(() => { const r = document.querySelector('#request-rows tr[data-number=\"%d\"]');"
            " return r && r.dataset.outcome === %s; })()" % (number, json.dumps(outcome)))

    def open_row(self, number):
        self.browser.click('#request-rows tr[data-number="%d"] button.open' % number)
        self.browser.wait_for("document.getElementById('details-title').textContent.startsWith('Request %d:')"
                              " && !document.getElementById('details-body').hidden" % number)

    def output_cells(self, index):
        """The cells of the first table of output `index` (0-based), row by row."""
        return self.browser.evaluate(
            "(() => { const e = document.querySelectorAll('#details-body .entry')[%d];"
            " const rows = e.querySelector('table.array').tBodies[0].rows;"
            " return [...rows].map((r) => [...r.cells].filter((c) => c.tagName === 'TD').map((c) => c.textContent)); })()"
            % (len(ECHO_INPUTS) + index))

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


if __name__ == "__main__":
    unittest.main()
