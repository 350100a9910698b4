#!/usr/bin/env python3
"""The statistics server of the tests and the demo (loopback only).

Usage: stats_server.py [--port 80] [--control-port-file FILE] [--log FILE]

Listens on 127.0.0.1:PORT as the installer's statistics server and records every
request's request line exactly as it arrived (bytes up to the line feed, one
carriage return before it dropped), its Host header and its User-Agent header.
With --log, each request line is also appended to FILE as it comes in.

A control server on another port of 127.0.0.1 (written to --control-port-file)
answers plain GETs:
  /requests       the recorded request lines, each followed by "\\n", as bytes
  /hosts          the Host header of each recorded request, one per line
  /agents         the User-Agent header of each recorded request, one per line
  /clear          forgets what was recorded (and the pairing of /mode/pair)
  /mode/answer    answer every request at once: 200 with the body "ok" (default)
  /mode/silent[/<s>]
                  read each request and never answer it; the connection is held
                  until the client closes it or the mode changes, or with <s>
                  until that many seconds have passed, when it is closed without
                  a word
  /mode/closed    stop listening: connections are refused, as with no server
  /mode/pair      hold each request until two are held at the same time, then
                  answer both; later requests are answered at once
  /mode/hold-start
                  hold each start ping (qz_app=TarvikUpdaterStart) until
                  /release-after has said when to answer; answer the rest at once
  /release-after/<s>
                  answer the held start pings, and those still to come, <s>
                  seconds from now
  /most-held      the largest number of requests held unanswered at one moment
  /arrived-while-held
                  the request lines that arrived while a held request was still
                  unanswered, each followed by "\\n"
"""

import argparse
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HEAD_LIMIT = 1 << 20


class Stats:
    def __init__(self, port, log):
        self.port = port
        self.log = log
        self.lock = threading.Condition()
        self.lines = []
        self.hosts = []
        self.agents = []
        self.mode = "answer"
        self.silence_limit = None  # seconds a silent hold lasts at most
        self.generation = 0  # bumps at every mode change and /clear: ends holds
        self.held = 0
        self.most_held = 0
        self.paired = False
        self.release_at = None  # when held start pings are answered (monotonic)
        self.arrived_while_held = []
        self.listener = None
        self.listen()

    def listen(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(64)
        self.listener = listener
        threading.Thread(target=self.accept_loop, args=(listener,), daemon=True).start()

    def accept_loop(self, listener):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return  # closed by /mode/closed
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def set_mode(self, mode, silence_limit=None):
        with self.lock:
            self.silence_limit = silence_limit
            if mode == self.mode:
                return
            if mode == "closed":
                # A thread blocked in accept keeps a closed socket listening;
                # shutting it down first stops the listening and wakes it.
                try:
                    self.listener.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.listener.close()
                self.listener = None
            elif self.mode == "closed":
                self.listen()
            self.mode = mode
            self.generation += 1
            self.lock.notify_all()

    def clear(self):
        with self.lock:
            self.lines = []
            self.hosts = []
            self.agents = []
            self.most_held = 0
            self.paired = False
            self.release_at = None
            self.arrived_while_held = []
            self.generation += 1
            self.lock.notify_all()

    def serve(self, connection):
        try:
            head = b""
            while b"\r\n\r\n" not in head and b"\n\n" not in head and len(head) < HEAD_LIMIT:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                head += chunk
            if not head:
                return
            line = head.split(b"\n", 1)[0]
            if line.endswith(b"\r"):
                line = line[:-1]
            host = b""
            agent = b""
            for header in head.split(b"\n")[1:]:
                name, _, value = header.partition(b":")
                name = name.strip().lower()
                if name == b"host" and not host:
                    host = value.strip()
                elif name == b"user-agent" and not agent:
                    agent = value.strip()
            with self.lock:
                self.lines.append(line)
                self.hosts.append(host)
                self.agents.append(agent)
                if self.held > 0:
                    self.arrived_while_held.append(line)
                if self.log:
                    with open(self.log, "ab") as f:
                        f.write(line + b"\n")
                mode = self.mode
            if mode == "silent":
                self.hold_silently(connection)
                return
            if mode == "pair":
                self.hold_for_pair()
            if mode == "hold-start" and b"qz_app=TarvikUpdaterStart&" in line:
                self.hold_until_release()
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                               b"Connection: close\r\n\r\nok")
        except OSError:
            pass
        finally:
            connection.close()

    def hold_silently(self, connection):
        # Until the client gives up or the test changes the mode.
        with self.lock:
            generation = self.generation
            limit = self.silence_limit
        deadline = None if limit is None else time.monotonic() + limit
        connection.settimeout(0.2)
        while deadline is None or time.monotonic() < deadline:
            with self.lock:
                if self.generation != generation:
                    return
            try:
                if not connection.recv(65536):
                    return
            except socket.timeout:
                continue

    def hold_for_pair(self):
        with self.lock:
            generation = self.generation
            if self.paired:
                return
            self.held += 1
            self.most_held = max(self.most_held, self.held)
            if self.held >= 2:
                self.paired = True
                self.lock.notify_all()
            while not self.paired and self.generation == generation:
                self.lock.wait(0.5)
            self.held -= 1


    def hold_until_release(self):
        with self.lock:
            generation = self.generation
            self.held += 1
            self.most_held = max(self.most_held, self.held)
            while self.generation == generation:
                if self.release_at is not None and time.monotonic() >= self.release_at:
                    break
                self.lock.wait(0.05)
            self.held -= 1

    def release_after(self, seconds):
        with self.lock:
            self.release_at = time.monotonic() + seconds
            self.lock.notify_all()


def control_handler(stats):
    class Control(BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            parts = [p for p in self.path.split("/") if p]
            body = b"ok"
            if parts == ["requests"]:
                with stats.lock:
                    body = b"".join(line + b"\n" for line in stats.lines)
            elif parts == ["hosts"]:
                with stats.lock:
                    body = b"".join(host + b"\n" for host in stats.hosts)
            elif parts == ["agents"]:
                with stats.lock:
                    body = b"".join(agent + b"\n" for agent in stats.agents)
            elif parts == ["clear"]:
                stats.clear()
            elif parts == ["arrived-while-held"]:
                with stats.lock:
                    body = b"".join(line + b"\n" for line in stats.arrived_while_held)
            elif len(parts) == 2 and parts[0] == "release-after":
                stats.release_after(float(parts[1]))
            elif parts == ["most-held"]:
                with stats.lock:
                    body = b"%d" % stats.most_held
            elif len(parts) == 2 and parts[0] == "mode" and parts[1] in (
                    "answer", "silent", "closed", "pair", "hold-start"):
                stats.set_mode(parts[1])
            elif len(parts) == 3 and parts[:2] == ["mode", "silent"]:
                stats.set_mode("silent", float(parts[2]))
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Control


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--control-port-file")
    parser.add_argument("--log")
    args = parser.parse_args()
    stats = Stats(args.port, args.log)
    control = ThreadingHTTPServer(("127.0.0.1", 0), control_handler(stats))
    control.daemon_threads = True
    port = control.server_address[1]
    if args.control_port_file:
        with open(args.control_port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.control_port_file + ".tmp", args.control_port_file)
    else:
        print(port, flush=True)
    try:
        control.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
