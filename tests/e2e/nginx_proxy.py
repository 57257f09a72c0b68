"""Debian's nginx as a process of its own in front of demo hosts, with the
configuration of docs/sharing.md: for the proxy test and for
scripts/bench-proxy.sh.

The guide's two configuration blocks are the ones run: the one that names
kyzor-sharing.conf (the upstreams and servers; its sessions' ports 9911,
9912 and 9913 and its listening port 8080 replaced by real ones) and the
nginx.conf of an nginx of its own that includes it. Written into a
directory of their own, with nginx's pid, logs and temporary files.

    python3 tests/e2e/nginx_proxy.py DIR LISTEN_PORT SESSION_PORT [POOL_PORT POOL_PORT]

writes them into DIR (for a script that runs nginx itself).
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "sharing.md")
GUIDE_PORTS = ("9911", "9912", "9913")  # Alice's session, the pool's two
GUIDE_LISTEN = "127.0.0.1:8080"
START_TIMEOUT = 20  # seconds, until nginx listens


def guide_block(first_line_mark):
    """The guide's nginx block whose first line holds first_line_mark."""
    with open(GUIDE, encoding="utf-8") as guide:
        text = guide.read()
    for block in re.findall(r"```nginx\n(.*?)```", text, re.S):
        if first_line_mark in block.splitlines()[0]:
            return block
    raise AssertionError("docs/sharing.md has no nginx block marked %r" % first_line_mark)


def sharing_configuration(listen_port, session_ports):
    """The guide's kyzor-sharing.conf with real ports: session_ports for
    Alice's session and the pool's two, in that order (fewer leave the
    rest as they are)."""
    text = guide_block("kyzor-sharing.conf").replace(GUIDE_LISTEN, "127.0.0.1:%d" % listen_port)
    for placeholder, port in zip(GUIDE_PORTS, session_ports):
        text = text.replace("127.0.0.1:%s" % placeholder, "127.0.0.1:%d" % port)
    return text


def write_configuration(directory, sharing):
    """Writes nginx.conf (the guide's, which includes kyzor-sharing.conf)
    and `sharing` as kyzor-sharing.conf into directory."""
    with open(os.path.join(directory, "kyzor-sharing.conf"), "w") as out:
        out.write(sharing)
    # Run as root, nginx's workers would be "nobody", who cannot write the
    # directory.
    user = "user root root;\n" if os.geteuid() == 0 else ""
    with open(os.path.join(directory, "nginx.conf"), "w") as out:
        out.write(user + guide_block("nginx.conf of an nginx of its own"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx running `make_sharing(port)`'s configuration (port: the free
    loopback port it listens on) as a process of its own, in a directory of
    its own; stopped by stop()."""

    def __init__(self, make_sharing, preexec_fn=None):
        self.dir = tempfile.mkdtemp(prefix="kyzor-nginx-")
        self.port = free_port()
        write_configuration(self.dir, make_sharing(self.port))
        self.process = subprocess.Popen(
            [NGINX, "-p", self.dir + "/", "-c", os.path.join(self.dir, "nginx.conf"),
             "-e", os.path.join(self.dir, "error.log"), "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=preexec_fn)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                if self.process.poll() is None:
                    self.process.kill()
                output = self.process.communicate(timeout=20)[0].decode(errors="replace")
                log = self.error_log()
                self.stop()
                raise AssertionError("nginx did not start: %s\n%s" % (output, log))
            time.sleep(0.05)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as log:
                return log.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=20)
        if self.process.stdout:
            self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: nginx_proxy.py DIR LISTEN_PORT SESSION_PORT [POOL_PORT POOL_PORT]")
    write_configuration(sys.argv[1], sharing_configuration(int(sys.argv[2]), [int(p) for p in sys.argv[3:]]))
