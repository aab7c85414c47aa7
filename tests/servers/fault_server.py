#!/usr/bin/env python3
"""A loopback HTTP file server for download tests, with faults on request.

Serves the files under --root (and generated bodies under /gen/<size>) with
Range support. Faults are asked for in the query string of each request; a
fault applies to the first `times` requests for the same target (path and
query), or to every one when `times` is absent:

  status=CODE      answer CODE with a short body
  redirect=URL     answer 302 to URL ("self": to the same target)
  cut=N            announce the whole length, send N bytes, close
  ignore_range=1   answer 200 with the whole body even to a Range request
  range_start=K    answer a Range request with a 206 whose range starts at K
  no_length=1      send no Content-Length; the body ends when the connection closes
  length=N         announce N as the Content-Length whatever the body is; the
                   body ends when the connection closes
  drip=MS          send the body 1024 bytes at a time, MS milliseconds apart

Faults can also be set per path, for clients that cannot add a query string
(such as archive locations read from a manifest): the JSON object in the file
".faults.json" at the root maps a path to a query string of faults, read at
every request; the request's own query string wins.

Every request is appended to --log as one JSON line (method, target, range,
user_agent, proxied, t: a monotonic time in seconds) before it is answered;
with --sent-log, the time its last byte was written goes to that file. The chosen port is written to
--port-file once the server listens.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(i % 251 for i in range(1 << 20))


class Body:
    """A byte range of a file on disk or of the generated pattern."""

    def __init__(self, size, path=None):
        self.size = size
        self.path = path

    def send(self, handler, start, count, drip_ms=0):
        if self.path is not None:
            with open(self.path, "rb") as f:
                if drip_ms == 0:
                    handler.wfile.flush()
                    handler.connection.sendfile(f, start, count)
                    return
                f.seek(start)
                while count > 0:
                    chunk = f.read(min(count, 1024))
                    if not chunk:
                        return
                    handler.wfile.write(chunk)
                    handler.wfile.flush()
                    count -= len(chunk)
                    time.sleep(drip_ms / 1000)
            return
        pos = start
        end = start + count
        step = 1024 if drip_ms else len(PATTERN)
        while pos < end:
            off = pos % 251
            n = min(end - pos, step, len(PATTERN) - off)
            handler.wfile.write(PATTERN[off:off + n])
            pos += n
            if drip_ms:
                handler.wfile.flush()
                time.sleep(drip_ms / 1000)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fault_server"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        target = self.path
        proxied = False
        if target.startswith("http://") or target.startswith("https://"):
            proxied = True
            parts = urllib.parse.urlsplit(target)
            target = parts.path + ("?" + parts.query if parts.query else "")
        self.server.record({
            "method": "GET",
            "target": target,
            "range": self.headers.get("Range"),
            "user_agent": self.headers.get("User-Agent"),
            "proxied": proxied,
            "t": time.monotonic(),
        })
        path, _, query = target.partition("?")
        q = {**self.server.path_faults(path), **dict(urllib.parse.parse_qsl(query))}
        fault = self.server.fault_active(target, q)

        if fault and "status" in q:
            return self.send_simple(int(q["status"]), b"injected fault\n")
        if fault and "redirect" in q:
            self.send_response(302)
            self.send_header("Location", target if q["redirect"] == "self" else q["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        body = self.server.body_for(urllib.parse.unquote(path))
        if body is None:
            return self.send_simple(404, b"not found\n")

        start, end, status = 0, body.size, 200
        rng = self.headers.get("Range")
        if rng and not (fault and q.get("ignore_range")):
            first = parse_range_start(rng)
            if first is not None:
                if first >= body.size:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % body.size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                start, status = first, 206
                if fault and "range_start" in q:
                    start = int(q["range_start"])

        count = end - start
        no_length = bool(fault and q.get("no_length"))
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, body.size))
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif fault and "length" in q:
            self.send_header("Content-Length", q["length"])
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(count))
        self.end_headers()

        drip = int(q["drip"]) if fault and "drip" in q else 0
        if fault and "cut" in q:
            count = min(count, int(q["cut"]))
            self.close_connection = True
        try:
            body.send(self, start, count, drip)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            return
        self.server.record_sent(target)
        if self.close_connection:
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def send_simple(self, status, payload):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def parse_range_start(value):
    value = value.strip()
    if not value.startswith("bytes="):
        return None
    first = value[len("bytes="):].split(",")[0].split("-")[0].strip()
    return int(first) if first.isdigit() else None


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, root, log_path, sent_log_path=None):
        super().__init__(address, Handler)
        self.sent_log = open(sent_log_path, "a", encoding="utf-8") if sent_log_path else None
        self.root = os.path.realpath(root)
        self.log_file = open(log_path, "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.counts = {}

    def record(self, entry):
        with self.lock:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()

    def record_sent(self, target):
        if self.sent_log is None:
            return
        with self.lock:
            self.sent_log.write(json.dumps({"target": target, "t": time.monotonic()}) + "\n")
            self.sent_log.flush()

    def fault_active(self, target, q):
        with self.lock:
            n = self.counts.get(target, 0) + 1
            self.counts[target] = n
        times = q.get("times")
        return times is None or n <= int(times)

    def path_faults(self, path):
        try:
            with open(os.path.join(self.root, ".faults.json"), encoding="utf-8") as f:
                faults = json.load(f)
        except (OSError, ValueError):
            return {}
        return dict(urllib.parse.parse_qsl(faults.get(path, "")))

    def body_for(self, path):
        if path.startswith("/gen/"):
            size = path[len("/gen/"):]
            return Body(int(size)) if size.isdigit() else None
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(self.root + os.sep) or not os.path.isfile(full):
            return None
        return Body(os.path.getsize(full), full)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--sent-log", help="where to note, per answer, when its last byte was written")
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), args.root, args.log, args.sent_log)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
