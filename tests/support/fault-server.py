#!/usr/bin/env python3
"""A small HTTP server for tests: serves the files below a root directory
and injects faults per path.

    fault-server.py --root DIR --rules FILE --log FILE [--lifetime SECONDS]

It listens on a free port of 127.0.0.1 and prints the port on the first line
of its output. It ends when its standard input closes, or when its lifetime
ends if one is given.

The rules file (read again for every request; missing means no rules) is a
JSON object from a request path to a rule:

    {"kind": "status", "status": 404, "body": "..."}    that status and page
        ("times": N: only the first N requests; the later ones as without
        a rule; "headers": [[name, value], ...] are sent with it, such as
        [["Location", "http://..."]] for a 302)
    {"kind": "drop", "after": N}       the file's headers, N bytes, then close
    {"kind": "ignore-range"}           the whole file with 200, whatever Range says
    {"kind": "redirect", "location": "http://..."}    204 with X-Vantu-Location
        ("location": null sends no such header; "header" names it otherwise;
        "then": [[name, value], ...] are sent after it)
    {"kind": "proxy-auth", "times": N} the first N requests get 407 and a page
    {"kind": "stall", "after": N, "seconds": S}  N bytes, then silence for S
        seconds; without "seconds", silence until the client hangs up
    {"kind": "oversize", "extra": N}   the file followed by N more bytes
    {"kind": "corrupt", "at": N, "xor": X}  the whole file, byte N (the middle
        by default) XORed with X (default 0x55): same length, wrong content
    {"kind": "random", "share": P, "faults": [rule, ...], "seed": S}
        with probability P one of the rules, picked at random; otherwise
        the file as without a rule. Offsets a picked rule leaves out
        ("after", "at") are drawn from the file's length. "shares":
        {SUFFIX: P, ...} gives paths ending in SUFFIX their own probability.

    {"kind": "slow", "chunk": N, "pause": S}   served as without a rule, in
        chunks of N bytes with S seconds between them
    {"kind": "endless"}                200 without a length, then bytes without end
    {"kind": "huge-length", "length": N}   200 with Content-Length N (2**40 by
        default), then bytes without end
    {"kind": "trickle", "rate": B}     the file's headers, then B bytes (default
        2) every second, all but the last byte: the body never ends; with
        "piece": N, N bytes at a time at that rate, and the whole file
    {"kind": "refuse-connection", "every": N, "status": S}   on every Nth
        connection the server accepts (the 2nd, 4th ... for N = 2), each
        request gets status S (default 503) and a page, the connection kept;
        with "reset": true the connection is reset instead; requests on the
        other connections are served as without a rule
    {"kind": "hold", "until": PATH, "after": N}   the file's headers and N
        bytes (half of it by default), the rest once PATH has been asked
        for
    {"kind": "limit-connections", "limit": N, "status": S}   a request that
        comes while N (default 1) other connections have a request under
        way gets status S (default 503) and a page, as a server that limits
        the connections of a client answers; otherwise as without a rule

An endless body ends when the client hangs up or after MAX_ENDLESS_BYTES; a
silence or a trickle ends when the client hangs up. Only a client that never
gives up meets MAX_HOLD_SECONDS, a safety net far beyond any test's wait: the
faults end with what the client does, not with a clock.

The rule under the path "*" applies to every path without a rule of its
own.

Without a rule a file is served with Range honoured (a single range), 416 for
a range after its end and 404 when it is missing. A request whose target is
a whole address (as a proxy receives it) is served by the address's path.

Every request is appended to the log as

    REQUEST<TAB>method<TAB>target
    CONNECTION<TAB>serial            (1 for the first connection accepted)
    HEADER<TAB>name<TAB>value        (in the order received)
    END

and every fault a drop, stall, corrupt, oversize, endless, huge-length,
trickle, hold, refuse-connection or limit-connections rule injects follows
as

    FAULT<TAB>kind<TAB>path
"""

import argparse
import json
import os
import random
import re
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, unquote

MAX_HOLD_SECONDS = 600
MAX_ENDLESS_BYTES = 1 << 28

args = None
log_lock = threading.Lock()
counts_lock = threading.Lock()
counts = {}
connections = 0
# Requests under way, by connection serial.
under_way = {}
random_lock = threading.Lock()
random_sources = {}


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
        global connections
        with counts_lock:
            connections += 1
            self.serial = connections

    def record(self):
        lines = ["REQUEST\t%s\t%s" % (self.command, self.path), "CONNECTION\t%d" % self.serial]
        for name, value in self.headers.items():
            lines.append("HEADER\t%s\t%s" % (name, value))
        lines.append("END")
        with log_lock, open(args.log, "a", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def record_fault(self, kind, path):
        with log_lock, open(args.log, "a", encoding="utf-8") as f:
            f.write("FAULT\t%s\t%s\n" % (kind, path))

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
        rules = load_rules()
        rule = rules.get(path, rules.get("*", {}))
        with counts_lock:
            counts[path] = counts.get(path, 0) + 1
            seen = counts[path]
            others = sum(1 for serial, n in under_way.items() if n > 0 and serial != self.serial)
            under_way[self.serial] = under_way.get(self.serial, 0) + 1
        try:
            self.answer(path, rule, seen, others)
        finally:
            with counts_lock:
                under_way[self.serial] -= 1

    def answer(self, path, rule, seen, others):
        kind = rule.get("kind", "")
        if kind == "limit-connections":
            if others >= rule.get("limit", 1):
                self.record_fault(kind, path)
                self.send_page(rule.get("status", 503), "too many connections\n")
                return
            kind = ""

        if kind == "refuse-connection":
            if self.serial % max(1, rule.get("every", 2)) == 0:
                self.record_fault(kind, path)
                if rule.get("reset"):
                    # A zero linger time makes the close a reset.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.close_connection = True
                    self.connection.close()
                    return
                status = rule.get("status", 503)
                self.send_page(status, "refused on connection %d\n" % self.serial)
                return
            kind = ""
        if kind in ("endless", "huge-length"):
            self.record_fault(kind, path)
            self.send_endless(rule)
            return
        if kind == "status" and seen <= rule.get("times", seen):
            self.send_page(rule["status"], rule.get("body", "fault page %d\n" % rule["status"]),
                           [tuple(h) for h in rule.get("headers", [])])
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
        if kind == "random":
            rule = pick_random_fault(rule, len(data), path)
            kind = rule.get("kind", "")
        if kind in ("drop", "stall", "corrupt", "oversize", "trickle", "hold"):
            self.record_fault(kind, path)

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
            if "seconds" in rule:
                time.sleep(min(rule["seconds"], MAX_HOLD_SECONDS))
            else:
                self.wait_for_hang_up()
            self.close_connection = True
            return
        if kind == "hold":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            after = rule.get("after", len(data) // 2)
            self.wfile.write(data[:after])
            self.wfile.flush()
            deadline = time.monotonic() + MAX_HOLD_SECONDS
            while time.monotonic() < deadline:
                with counts_lock:
                    if counts.get(rule.get("until", ""), 0) > 0:
                        break
                time.sleep(0.01)
            self.wfile.write(data[after:])
            return
        if kind == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.flush()
            rate = max(1, rule.get("rate", 2))
            deadline = time.monotonic() + MAX_HOLD_SECONDS
            if "piece" in rule:
                # The whole file, at the rate, in pieces of that size.
                piece = max(1, min(rule["piece"], rate))
                for start in range(0, len(data), piece):
                    if time.monotonic() > deadline:
                        break
                    self.wfile.write(data[start : start + piece])
                    self.wfile.flush()
                    time.sleep(piece / rate)
                self.close_connection = True
                return
            # A write after the client has gone fails and ends the handler.
            for start in range(0, max(len(data) - 1, 0), rate):
                if time.monotonic() > deadline:
                    break
                self.wfile.write(data[start : min(start + rate, len(data) - 1)])
                self.wfile.flush()
                time.sleep(1)
            self.wait_for_hang_up()
            self.close_connection = True
            return
        if kind == "oversize":
            data = data + b"x" * rule.get("extra", 1024)
        if kind == "corrupt" and data:
            at = min(max(rule.get("at", len(data) // 2), 0), len(data) - 1)
            data = data[:at] + bytes([data[at] ^ (rule.get("xor", 0x55) & 0xFF or 0x55)]) + data[at + 1 :]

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
                time.sleep(min(rule.get("pause", 0.001), MAX_HOLD_SECONDS))
            self.wfile.write(data[start : min(start + chunk, last + 1)])
            self.wfile.flush()


    def send_endless(self, rule):
        self.send_response(200)
        if self.kind_of(rule) == "huge-length":
            self.send_header("Content-Length", str(rule.get("length", 1 << 40)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        block = b"<x/>" * (1 << 16)
        sent = 0
        # A write after the client has gone fails and ends the handler.
        while sent < MAX_ENDLESS_BYTES:
            self.wfile.write(block)
            sent += len(block)

    def wait_for_hang_up(self):
        """Until the client closes the connection: it sends nothing more
        while it waits for the rest of the reply."""
        self.connection.settimeout(MAX_HOLD_SECONDS)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    @staticmethod
    def kind_of(rule):
        return rule.get("kind", "")


def pick_random_fault(rule, length, path):
    """One of the rule's faults with the rule's probability, else no rule."""
    key = json.dumps(rule, sort_keys=True)
    share = rule.get("share", 0)
    for suffix, value in rule.get("shares", {}).items():
        if path.endswith(suffix):
            share = value
    with random_lock:
        source = random_sources.get(key)
        if source is None:
            source = random_sources[key] = random.Random(rule.get("seed"))
        faults = rule.get("faults", [])
        if not faults or source.random() >= share:
            return {}
        picked = dict(source.choice(faults))
        for field in ("after", "at"):
            if field not in picked:
                picked[field] = source.randrange(max(length, 1))
        picked.setdefault("xor", source.randrange(1, 256))
    return picked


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
    parser.add_argument("--lifetime", type=float, default=0)
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    if args.lifetime > 0:
        threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
