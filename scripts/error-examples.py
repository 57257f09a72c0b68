#!/usr/bin/env python3
"""Prints a real answer of the demo host for each kind of error answer, as
the wire-format guide's "Bodies" list shows them: the request (as a curl
command or the raw bytes sent), the status and the body.

    scripts/error-examples.py [path/to/kyzor_demo_host]

The host program defaults to build/default/apps/kyzor_demo_host. It is
started twice, on free ports: once as it comes, once with a bound of one
call and 4096 body bytes (--queue-calls 1 --queue-bytes 4096) for the busy
answer and a body that can never fit.
"""

import os
import pathlib
import socket
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("KYZOR_DEMO_HOST", str(ROOT / "build" / "default" / "apps" / "kyzor_demo_host"))
if len(sys.argv) > 1:
    os.environ["KYZOR_DEMO_HOST"] = sys.argv[1]

import kyzor_e2e  # noqa: E402


def exchange(port, raw):
    """Sends raw bytes and returns (status, body) of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            data += chunk
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep and b"content-length:" in head.lower():
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                if len(rest) >= length:
                    break
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1].decode() if head else "(none)"
    return status, body.decode("utf-8", "replace")


def call(path, body, content_type="application/json", extra=""):
    if isinstance(body, str):
        body = body.encode()
    head = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n{extra}Connection: close\r\n\r\n").encode()
    return head + body


def get(path, extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: localhost\r\n{extra}Connection: close\r\n\r\n".encode()


CASES = [
    ("not_found", "curl -s localhost:9910/nope", get("/nope")),
    ("method_not_allowed", "curl -s localhost:9910/demo/echo", get("/demo/echo")),
    ("component_not_found", "curl -s localhost:9910/nope/echo -H 'Content-Type: application/json' -d '{\"nargout\":1,\"rhs\":[1]}'",
     call("/nope/echo", '{"nargout":1,"rhs":[1]}')),
    ("work_type_error", "curl -s localhost:9910/demo/ech -H 'Content-Type: application/json' -d '{\"nargout\":1,\"rhs\":[1]}'",
     call("/demo/ech", '{"nargout":1,"rhs":[1]}')),
    ("unknown_error", "curl -s localhost:9910/demo/echo -d '{\"nargout\":1,\"rhs\":[1]}'",
     call("/demo/echo", '{"nargout":1,"rhs":[1]}', "application/x-www-form-urlencoded")),
    ("unknown_error", "curl -s localhost:9910/demo/echo -H 'Content-Type: application/x-google-protobuf' --data-binary $'\\x08\\x01\\x12\\x10'",
     call("/demo/echo", b"\x08\x01\x12\x10", "application/x-google-protobuf")),
    ("invalid_json", "curl -s localhost:9910/demo/echo -H 'Content-Type: application/json' -d '{\"nargout\":1,\"rhs\":[1,]}'",
     call("/demo/echo", '{"nargout":1,"rhs":[1,]}')),
    ("invalid_message", "curl -s localhost:9910/demo/echo -H 'Content-Type: application/json' -d '{\"nargout\":-1,\"rhs\":[1]}'",
     call("/demo/echo", '{"nargout":-1,"rhs":[1]}')),
    ("no_nargout", "curl -s localhost:9910/demo/echo -H 'Content-Type: application/json' -d '{\"rhs\":[1]}'",
     call("/demo/echo", '{"rhs":[1]}')),
    ("no_rhs", "curl -s localhost:9910/demo/echo -H 'Content-Type: application/json' -d '{\"nargout\":1}'",
     call("/demo/echo", '{"nargout":1}')),
    ("invalid_rhs", "curl -s localhost:9910/demo/echo -H 'Content-Type: application/json' -d '{\"nargout\":1,\"rhs\":[{\"kytype\":\"int8\",\"kysize\":[1,1],\"kydata\":[300]}]}'",
     call("/demo/echo", '{"nargout":1,"rhs":[{"kytype":"int8","kysize":[1,1],"kydata":[300]}]}')),
    ("return_type_not_supported", "curl -s localhost:9910/demo/sparse_eye -H 'Content-Type: application/json' -d '{\"nargout\":1,\"rhs\":[3]}'",
     call("/demo/sparse_eye", '{"nargout":1,"rhs":[3]}')),
    ("bad_request", "printf 'POST /demo/echo HTTP/1.1\\r\\nHost: localhost\\r\\nContent-Length: x\\r\\n\\r\\n' | nc -q1 localhost 9910",
     b"POST /demo/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n"),
    ("header_too_large", "curl -s localhost:9910/demo/echo -H \"X-Big: $(head -c 70000 /dev/zero | tr '\\0' a)\"",
     get("/demo/echo", "X-Big: " + "a" * 70000 + "\r\n")),
    ("uri_too_long", "curl -s localhost:9910/$(head -c 9000 /dev/zero | tr '\\0' a)", get("/" + "a" * 9000)),
    ("payload_too_large", "curl -s localhost:9910/demo/echo -H 'Content-Type: application/json' -H 'Content-Length: 300000000' -d ''",
     b"POST /demo/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 300000000\r\nConnection: close\r\n\r\n"),
    ("forbidden", "curl -s localhost:9910/demo/echo -H 'Host: evil.example' -H 'Content-Type: application/json' -d '{\"nargout\":1,\"rhs\":[1]}'",
     call("/demo/echo", '{"nargout":1,"rhs":[1]}').replace(b"Host: localhost", b"Host: evil.example")),
    ("not_found", "curl -s localhost:9910/_/requests/999", get("/_/requests/999")),
    ("method_not_allowed", "curl -s localhost:9910/_/requests/0/replay", get("/_/requests/0/replay")),
    ("forbidden", "curl -s -X POST localhost:9910/_/requests/0/replay -H 'Content-Type: application/json' -d '{}'",
     call("/_/requests/0/replay", "{}")),
    ("unsupported_media_type", "curl -s -X POST localhost:9910/_/requests/0/replay -H 'Origin: http://localhost' -H 'Sec-Fetch-Site: same-origin' -d x",
     call("/_/requests/0/replay", "x", "text/plain", "Origin: http://localhost\r\nSec-Fetch-Site: same-origin\r\n")),
]


def main():
    out = []
    with kyzor_e2e.DemoHost() as host:
        for code, shown, raw in CASES:
            status, body = exchange(host.port, raw)
            out.append((code, shown, status, body))
    with kyzor_e2e.DemoHost(args=("--queue-calls", "1", "--queue-bytes", "4096")) as host:
        big = '{"nargout":1,"rhs":[[' + ",".join(["1"] * 3000) + ']]}'
        status, body = exchange(host.port, call("/demo/echo", big))
        out.append(("payload_too_large", "curl -s localhost:9910/demo/echo ... (a 6 KB body, with --queue-bytes 4096)",
                    status, body))
        slow = threading.Thread(target=exchange, args=(host.port, call("/demo/slow", '{"nargout":1,"rhs":[1]}')))
        slow.start()
        time.sleep(0.3)
        status, body = exchange(host.port, call("/demo/echo", '{"nargout":1,"rhs":[1]}'))
        out.append(("service_busy", "curl -s localhost:9910/demo/echo ... (while demo/slow holds the one call of --queue-calls 1)",
                    status, body))
        slow.join()
    for code, shown, status, body in out:
        print(f"    $ {shown}")
        print(f"    [{status}]")
        for line in body.rstrip("\n").split("\n"):
            print(f"    {line}".rstrip())
        print()


if __name__ == "__main__":
    main()
