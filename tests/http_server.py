#!/usr/bin/env python3
"""A small scriptable HTTP/1.1 server for the transport tests (loopback only).

Usage: http_server.py PORT [--port-file FILE]
  PORT 0 picks a free port; the port is printed on stdout (one line) and, with
  --port-file, written to FILE once the server is listening.

The path scripts the answer (query strings are ignored unless stated):
  /status/<code>      answers <code> with the body "status <code>" (no body for 1xx,
                      204 and 304, as HTTP requires).
  /bytes/<n>          200 with n deterministic bytes: byte i is (i * 7 + 3) % 251.
  /slow/<n>/<ms>[/<code>]
                      <code> (default 200) with n of the same bytes, Content-Length
                      set, sent in chunks of 1024 bytes with <ms> milliseconds of
                      sleep before each chunk (the headers go out at once). With
                      code 200 a "Range: bytes=k-" is honoured as /range does (206
                      and bytes k to n-1, at the same pace).
  /sequence/<key>/<codes>
                      the k-th request (from 1) under <key> gets the k-th of the
                      comma-separated codes, the last one repeating, with the body
                      "try k status <code>" and the header "X-Try: k".
  /echo               200 with the request line and the request headers as the
                      body (text/plain, CRLF line ends); the request line exactly
                      as received, its bytes read as Latin-1.
  /range/<n>          n bytes as /bytes/<n>; honours "Range: bytes=k-" with 206 and
                      "Content-Range: bytes k-(n-1)/n", 416 when k >= n.
  /norange/<n>        n bytes, ignoring any Range header (always 200).
  /drop               closes the connection without answering.
  /cut/<n>/<k>        starts the answer /range/<n> would give (206 for "Range:
                      bytes=s-", else 200) with Content-Length for all of it, sends
                      only its first k bytes and then closes the connection: the
                      body breaks off midway.
  /hold/<key>/<ms>    reads the request, then holds the connection without a word
                      of answer and closes it once /release/<key> is asked for,
                      the client goes away or <ms> milliseconds have passed: a
                      server that accepted the request and never answers, bounded
                      so that nothing waits for ever.
  /release/<key>      ends the holds under <key>, also those that start later;
                      answers 200 "released".
  /204                204 No Content.
  /304                304 Not Modified.
  /header/<name>/<v>  200 with the extra response header "<name>: <v>" and body "ok".
  /proxy-auth/<schemes>/<outcome>
                      plays a proxy that wants credentials: 407 with one
                      "Proxy-Authenticate" header per comma-separated scheme
                      ("Basic", "NTLM", "Negotiate", "Digest"), unless the request
                      carries "Proxy-Authorization" and <outcome> is "accept",
                      which answers 200. Every answer names the credentials it
                      got in "X-Seen-Proxy-Authorization" ("none" without any).
  /pac/<answer>       a proxy auto-config script whose FindProxyForURL returns
                      <answer> with "_" read as a space ("PROXY_127.0.0.1:8080",
                      "DIRECT").
  anything else       404 with the body "not found".
A request line with an absolute URI (as clients send to a proxy) is answered
from the URI's path, so the server can also stand in as the proxy itself.
Every answer carries Content-Length (except 1xx/204/304) and keeps the
connection alive as HTTP/1.1 allows.
"""

import argparse
import select
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def pattern(n, start=0):
    return bytes(((i * 7 + 3) % 251) for i in range(start, n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    tries = {}  # /sequence: requests seen per key
    releases = {}  # /hold and /release: one event per key
    tries_lock = threading.Lock()  # guards both
    server_version = "TestServer/1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def _send(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        no_body = code < 200 or code in (204, 304)
        if not no_body:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not no_body and self.command != "HEAD":
            self.wfile.write(body)

    def _drain_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)

    def _handle(self):
        self._drain_body()
        path = self.path
        if not path.startswith("/") and "://" in path:
            # An absolute URI: keep the path after the authority.
            path = "/" + path.split("://", 1)[1].partition("/")[2]
        parts = [p for p in path.split("?", 1)[0].split("/") if p]
        try:
            return self._route(parts)
        except (ValueError, IndexError):
            return self._send(400, b"bad request")

    def _route(self, parts):
        head = parts[0] if parts else ""
        if head == "status" and len(parts) == 2:
            code = int(parts[1])
            return self._send(code, ("status %d" % code).encode())
        if head == "bytes" and len(parts) == 2:
            return self._send(200, pattern(int(parts[1])),
                              [("Content-Type", "application/octet-stream")])
        if head == "slow" and len(parts) in (3, 4):
            code = int(parts[3]) if len(parts) == 4 else 200
            return self._slow(int(parts[1]), int(parts[2]), code)
        if head == "cut" and len(parts) == 3:
            return self._cut(int(parts[1]), int(parts[2]))
        if head == "hold" and len(parts) == 3:
            return self._hold(parts[1], int(parts[2]))
        if head == "release" and len(parts) == 2:
            self._release_event(parts[1]).set()
            return self._send(200, b"released")
        if head == "sequence" and len(parts) == 3:
            codes = [int(c) for c in parts[2].split(",")]
            with Handler.tries_lock:
                tries = Handler.tries.get(parts[1], 0) + 1
                Handler.tries[parts[1]] = tries
            code = codes[min(tries, len(codes)) - 1]
            return self._send(code, ("try %d status %d" % (tries, code)).encode(),
                              [("X-Try", str(tries))])
        if head == "echo":
            text = self.requestline + "\r\n" + "".join(
                "%s: %s\r\n" % (k, v) for k, v in self.headers.items())
            return self._send(200, text.encode("latin-1"), [("Content-Type", "text/plain")])
        if head == "range" and len(parts) == 2:
            return self._range(int(parts[1]))
        if head == "norange" and len(parts) == 2:
            return self._send(200, pattern(int(parts[1])))
        if head == "drop":
            self.close_connection = True
            return None
        if head == "204":
            return self._send(204)
        if head == "304":
            return self._send(304)
        if head == "pac" and len(parts) == 2:
            script = 'function FindProxyForURL(url, host) { return "%s"; }\n' % (
                parts[1].replace("_", " "))
            return self._send(200, script.encode("ascii"),
                              [("Content-Type", "application/x-ns-proxy-autoconfig")])
        if head == "header" and len(parts) == 3:
            return self._send(200, b"ok", [(parts[1], parts[2])])
        if head == "proxy-auth" and len(parts) == 3:
            return self._proxy_auth(parts[1].split(","), parts[2])
        return self._send(404, b"not found")

    def _proxy_auth(self, schemes, outcome):
        seen = self.headers.get("Proxy-Authorization")
        headers = [("X-Seen-Proxy-Authorization", seen or "none")]
        if seen is not None and outcome == "accept":
            return self._send(200, b"through", headers)
        for scheme in schemes:
            challenge = scheme
            if scheme.lower() in ("basic", "digest"):
                challenge += ' realm="proxy"'
            if scheme.lower() == "digest":
                challenge += ', nonce="0123456789abcdef", qop="auth"'
            headers.append(("Proxy-Authenticate", challenge))
        return self._send(407, b"proxy authentication required", headers)

    def _requested_start(self, n):
        """The k of a "Range: bytes=k-" that /range would honour, else None."""
        range_header = self.headers.get("Range", "")
        if not range_header.startswith("bytes=") or not range_header.endswith("-"):
            return None
        start = int(range_header[len("bytes="):-1])
        return start if start < n else None

    def _slow(self, n, ms, code):
        start = self._requested_start(n) if code == 200 else None
        if start is not None:
            code = 206
        self.send_response(code)
        self.send_header("Content-Length", str(n - (start or 0)))
        if start is not None:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, n - 1, n))
        self.end_headers()
        self.wfile.flush()
        data = pattern(n, start or 0)
        try:
            for offset in range(0, len(data), 1024):
                time.sleep(ms / 1000.0)
                self.wfile.write(data[offset:offset + 1024])
                self.wfile.flush()
        except OSError:
            self.close_connection = True

    def _cut(self, n, k):
        start = self._requested_start(n)
        self.send_response(200 if start is None else 206)
        self.send_header("Content-Length", str(n - (start or 0)))
        if start is not None:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, n - 1, n))
        self.end_headers()
        self.wfile.write(pattern(n, start or 0)[:k])
        self.wfile.flush()
        # An orderly close rather than a reset: a reset may reach the client
        # before it has read the headers, and then takes the bytes sent with it.
        self.close_connection = True

    @staticmethod
    def _release_event(key):
        with Handler.tries_lock:
            return Handler.releases.setdefault(key, threading.Event())

    def _hold(self, key, ms):
        self.close_connection = True
        released = self._release_event(key)
        deadline = time.monotonic() + ms / 1000.0
        sock = self.connection
        while not released.is_set():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return
            # Looks for the release at least ten times a second.
            readable, _, _ = select.select([sock], [], [], min(remaining, 0.1))
            if readable:
                try:
                    if not sock.recv(4096):
                        return  # the client went away
                except OSError:
                    return

    def _range(self, n):
        range_header = self.headers.get("Range", "")
        if not range_header.startswith("bytes=") or not range_header.endswith("-"):
            return self._send(200, pattern(n))
        start = self._requested_start(n)
        if start is None:
            return self._send(416, b"", [("Content-Range", "bytes */%d" % n)])
        return self._send(206, pattern(n, start),
                          [("Content-Range", "bytes %d-%d/%d" % (start, n - 1, n))])

    do_GET = do_POST = do_PUT = do_HEAD = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    print(port, flush=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
