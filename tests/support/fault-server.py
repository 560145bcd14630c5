#!/usr/bin/env python3
"""A small HTTP server for tests: serves the files below a root directory
and injects faults per path.

    fault-server.py --root DIR --rules FILE --log FILE [--lifetime SECONDS]

It listens on a free port of 127.0.0.1 and prints the port on the first line
of its output. It ends when its standard input closes or its lifetime ends.

The rules file (read again for every request; missing means no rules) is a
JSON object from a request path to a rule:

    {"kind": "status", "status": 404, "body": "..."}    that status and page
    {"kind": "drop", "after": N}       the file's headers, N bytes, then close
    {"kind": "ignore-range"}           the whole file with 200, whatever Range says
    {"kind": "redirect", "location": "http://..."}    204 with X-Vantu-Location
        ("location": null sends no such header; "header" names it otherwise;
        "then": [[name, value], ...] are sent after it)
    {"kind": "proxy-auth", "times": N} the first N requests get 407 and a page
    {"kind": "stall", "after": N, "seconds": S}  N bytes, then silence for S
    {"kind": "oversize", "extra": N}   the file followed by N more bytes
    {"kind": "slow", "chunk": N, "pause": S}   served as without a rule, in
        chunks of N bytes with S seconds between them

Without a rule a file is served with Range honoured (a single range), 416 for
a range after its end and 404 when it is missing. A request whose target is
a whole address (as a proxy receives it) is served by the address's path.

Every request is appended to the log as

    REQUEST<TAB>method<TAB>target
    HEADER<TAB>name<TAB>value        (in the order received)
    END
"""

import argparse
import json
import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, unquote

MAX_STALL_SECONDS = 30

args = None
log_lock = threading.Lock()
counts_lock = threading.Lock()
counts = {}


def load_rules():
    try:
        with open(args.rules, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *a):  # quiet
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this each
        # reply waits for the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def record(self):
        lines = ["REQUEST\t%s\t%s" % (self.command, self.path)]
        for name, value in self.headers.items():
            lines.append("HEADER\t%s\t%s" % (name, value))
        lines.append("END")
        with log_lock, open(args.log, "a", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def send_page(self, status, body, extra=()):
        data = body.encode()
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def file_bytes(self, path):
        full = os.path.realpath(os.path.join(args.root, path.lstrip("/")))
        root = os.path.realpath(args.root)
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def do_GET(self):
        self.record()
        path = unquote(urlsplit(self.path).path)
        rule = load_rules().get(path, {})
        kind = rule.get("kind", "")
        with counts_lock:
            counts[path] = counts.get(path, 0) + 1
            seen = counts[path]

        if kind == "status":
            self.send_page(rule["status"], rule.get("body", "fault page %d\n" % rule["status"]))
            return
        if kind == "redirect":
            headers = []
            if rule.get("location") is not None:
                headers.append((rule.get("header", "X-Vantu-Location"), rule["location"]))
            headers.extend(tuple(h) for h in rule.get("then", []))
            self.send_response(204)
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            return
        if kind == "proxy-auth" and seen <= rule.get("times", 1):
            self.send_page(407, "proxy authentication page\n", [("Proxy-Authenticate", 'Basic realm="fault"')])
            return

        data = self.file_bytes(path)
        if data is None:
            self.send_page(404, "no such file\n")
            return

        if kind == "drop":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: rule.get("after", len(data) // 2)])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: rule.get("after", 0)])
            self.wfile.flush()
            time.sleep(min(rule.get("seconds", 10), MAX_STALL_SECONDS))
            self.close_connection = True
            return
        if kind == "oversize":
            data = data + b"x" * rule.get("extra", 1024)

        first, last = 0, len(data) - 1
        status = 200
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if match and kind != "ignore-range":
            first = int(match.group(1))
            if match.group(2):
                last = min(last, int(match.group(2)))
            if first >= len(data):
                self.send_page(416, "range not satisfiable\n", [("Content-Range", "bytes */%d" % len(data))])
                return
            status = 206
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        if kind != "slow":
            self.wfile.write(data[first : last + 1])
            return
        chunk = max(1, rule.get("chunk", 4096))
        for start in range(first, last + 1, chunk):
            if start != first:
                time.sleep(min(rule.get("pause", 0.001), MAX_STALL_SECONDS))
            self.wfile.write(data[start : min(start + chunk, last + 1)])
            self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up mid-reply is part of the tests.
        pass


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
