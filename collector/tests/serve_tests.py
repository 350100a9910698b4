#!/usr/bin/env python3
"""tarvik-collector serve, end to end: the real binary on 127.0.0.1, raw HTTP over
sockets, the SQLite file read back with the sqlite3 module.

usage: serve_tests.py PATH/TO/tarvik-collector [unittest options]
"""
import os
import resource
import select
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
USER = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"
COLUMNS = ("event, path_prefix, version, old_version, language, region, brand, user_id, result,"
           " automatic_update, os, error_info, free_disk_mb, administrator, machine_id, truncated,"
           " client_address")


class Server:
    """One serve process on a free port of 127.0.0.1, stopped by SIGTERM."""

    def __init__(self, db_path, *extra, preexec_fn=None, idle_timeout=2):
        self.db_path = db_path
        self.process = subprocess.Popen(
            [BINARY, "serve", "--listen", "127.0.0.1:0", "--db", "sqlite:" + db_path,
             "--header-timeout", "1", "--idle-timeout", str(idle_timeout), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        ready, _, _ = select.select([self.process.stdout], [], [], 15)
        if not ready:
            self.process.kill()
            raise AssertionError("serve printed no listening line within 15 s")
        line = self.process.stdout.readline().decode()
        if "listening on 127.0.0.1:" not in line:
            self.process.kill()
            raise AssertionError("unexpected first line %r, stderr %r" % (line, self.process.stderr.read()))
        self.port = int(line.split("127.0.0.1:")[1].split(",")[0])
        if ("database sqlite:" + db_path) not in line:
            raise AssertionError("the listening line does not name the database: %r" % line)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        rc = self.process.wait(timeout=15)
        err = self.process.stderr.read().decode(errors="replace")
        self.process.stdout.close()
        self.process.stderr.close()
        return rc, err

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=15)
        self.process.stdout.close()
        self.process.stderr.close()


class Connection:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.pending = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def get(self, target):
        if isinstance(target, str):
            target = target.encode("latin-1")
        self.send(b"GET " + target + b" HTTP/1.1\r\nHost: stats.example\r\n\r\n")
        return self.response()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.pending += chunk
        return True

    def response(self):
        """(status, headers, body), or None when the server closed without answering."""
        while b"\r\n\r\n" not in self.pending:
            if not self._fill():
                return None
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.pending) < length:
            if not self._fill():
                break
        body, self.pending = self.pending[:length], self.pending[length:]
        return status, headers, body

    def closed_within(self, seconds):
        """True when the server closes the connection within the given time."""
        self.sock.settimeout(seconds)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True


def exchange(port, raw):
    conn = Connection(port)
    try:
        conn.send(raw)
        return conn.response()
    finally:
        conn.close()


def metrics(port):
    status, _, body = exchange(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    assert status == 200
    figures = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            figures[name] = float(value)
    return figures


def rows(db_path, where="1=1"):
    db = sqlite3.connect(db_path)
    try:
        return db.execute("SELECT %s FROM pings WHERE %s ORDER BY id" % (COLUMNS, where)).fetchall()
    finally:
        db.close()


def integrity(db_path):
    db = sqlite3.connect(db_path)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


class ServeTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="collector-serve-")
        self.db = os.path.join(self.dir.name, "pings.sqlite")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            if server.process.poll() is None:
                server.kill()
        self.dir.cleanup()

    def start(self, *extra, preexec_fn=None, idle_timeout=2):
        server = Server(self.db, *extra, preexec_fn=preexec_fn, idle_timeout=idle_timeout)
        self.servers.append(server)
        return server

    def stop(self, server):
        rc, err = server.stop()
        self.assertEqual(rc, 0, err)

    def test_installer_pings_are_stored_exactly_as_sent(self):
        log = os.path.join(self.dir.name, "requests.log")
        server = self.start("--log-requests", log)
        head = ("/install?qz_app=TarvikUpdaterEnd&v=2.4.1739.5352&old_v=_cur&hl=&gl=de&brand=ABCD&userid="
                + USER + "&ec=2147942402&os=4&einfo=").encode()
        cut = head + b"e" * (2048 - len(head) - 3) + b"xyz"
        cases = [
            (b"/install?qz_app=TarvikUpdaterStart&v=2.4.1739.5352&old_v=2.3.1&hl=&gl=de&brand=&userid="
             + USER.encode() + b"&ec=0&os=7",
             (1, b"", "2.4.1739.5352", b"2.3.1", b"", "de", "", USER.encode(), 0, 0, 7, None, None, None, None, 0,
              None)),
            (b"/beta/install?qz_app=TarvikUpdater&v=2.4.1739.5352&old_v=2.4.0.1_cur&hl=&gl=us&brand=QRST_9"
             b"&userid=u1&ec=2151809122&os=6&einfo=a&b=c%20d%zz%&x=&fd=51234&ia=1",
             (0, b"beta/", "2.4.1739.5352", b"2.4.0.1_cur", b"", "us", "QRST_9", b"u1", 2151809122, 0, 6,
              b"a&b=c%20d%zz%&x=", 51234, 1, None, 0, None)),
            (b"/a/b/install?qz_app=TarvikUpdaterEnd&v=2.4.1739.5352&old_v=_cur&hl=&gl=cn&brand=&userid=u2"
             b"&ec=1223&au=1&os=4&einfo=retry&fd=1&ia=0%20then&fd=0&ia=0&mi=cnrwUSq1RUWY-RZ2DHs0m9qzB_01a2b3c4d",
             (2, b"a/b/", "2.4.1739.5352", b"_cur", b"", "cn", "", b"u2", 1223, 1, 4, b"retry&fd=1&ia=0%20then", 0, 0,
              b"cnrwUSq1RUWY-RZ2DHs0m9qzB_01a2b3c4d", 0, None)),
            (b"/';DROP%20TABLE%20pings;--/install?qz_app=TarvikUpdaterEnd&v=1&old_v=');DELETE%20FROM%20pings;--&hl=&gl=de"
             b"&brand=&userid=x'%00\xff&ec=1&os=4&einfo=\xc3(\x80';DROP%20TABLE%20schema_version;--&fd=1&ia=1",
             (2, b"';DROP%20TABLE%20pings;--/", "1", b"');DELETE%20FROM%20pings;--", b"", "de", "", b"x'%00\xff", 1, 0, 4,
              b"\xc3(\x80';DROP%20TABLE%20schema_version;--", 1, 1, None, 0, None)),
            (cut,
             (2, b"", "2.4.1739.5352", b"_cur", b"", "de", "ABCD", USER.encode(), 2147942402, 0, 4,
              b"e" * (2048 - len(head) - 3) + b"xyz", None, None, None, 1, None)),
        ]
        conn = Connection(server.port)  # one kept-alive connection for all of them
        for target, _ in cases:
            with self.subTest(target=target[:60]):
                answer = conn.get(target)
                self.assertIsNotNone(answer)
                self.assertEqual(answer[0], 200, answer[2])
                self.assertEqual(answer[2], b"")
        conn.close()
        stored = rows(self.db)
        self.assertEqual(len(stored), len(cases))
        for (target, expected), row in zip(cases, stored):
            with self.subTest(target=target[:60]):
                self.assertEqual(row, expected)
        db = sqlite3.connect(self.db)
        self.assertEqual(db.execute("SELECT version FROM schema_version").fetchall(), [(2,)])
        db.close()
        self.stop(server)
        with open(log, "rb") as file:
            logged = file.read().split(b"\n")
        self.assertEqual(logged, [b"GET " + target + b" HTTP/1.1" for target, _ in cases] + [b""])

    def test_hostile_requests_are_refused_and_the_server_goes_on(self):
        server = self.start()
        ping = b"/install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=hostile&ec=0&os=7"
        cases = [
            ("POST", b"POST " + ping + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
            ("HEAD", b"HEAD " + ping + b" HTTP/1.1\r\nHost: x\r\n\r\n", 405),
            ("DELETE", b"DELETE /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405),
            ("GET with a body", b"GET " + ping + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413),
            ("chunked body", b"GET " + ping + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413),
            ("enormous request line", b"GET /install?" + b"a" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
            ("enormous header", b"GET " + ping + b" HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 100000 + b"\r\n\r\n", 431),
            ("many headers", b"GET " + ping + b" HTTP/1.1\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(2000)) + b"\r\n", 431),
            ("root", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            ("another file", b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            ("leaf glued to a prefix", b"GET /betainstall?qz_app=TarvikUpdater HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            ("path traversal", b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            ("malformed ping", b"GET /install?qz_app=TarvikUpdater&v=1&v=2 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("ec overflow", b"GET /install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=hostile&ec=4294967296&os=7 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("raw NUL in the target", b"GET /install?qz_app=Tarvik\x00Updater HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("not HTTP", b"HELLO THERE\r\n\r\n", 400),
            ("binary junk", bytes(range(1, 256)) + b"\r\n\r\n", 400),
        ]
        for name, raw, expected in cases:
            with self.subTest(name):
                answer = exchange(server.port, raw)
                self.assertIsNotNone(answer, "closed without an answer")
                self.assertEqual(answer[0], expected, answer[2])
                if expected == 405:
                    self.assertEqual(answer[1].get("allow"), "GET")

        self.assertEqual(rows(self.db), [])  # not one of them was stored
        self.assertEqual(exchange(server.port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")[0], 200)
        figures = metrics(server.port)
        for reason in ("method", "body", "uri_too_long", "header_too_large", "not_found", "malformed_old_v",
                       "malformed_ec", "bad_request"):
            with self.subTest(reason=reason):
                self.assertGreaterEqual(
                    figures.get('tarvik_collector_requests_refused_total{reason="%s"}' % reason, 0), 1)
        self.stop(server)

        # The time-outs, against a server whose idle time-out (6 s) is far from its
        # header time-out (1 s), so that the one used shows; 1.5 s of slack each.
        server = self.start(idle_timeout=6)
        with self.subTest("slow client: half a header, then silence"):
            conn = Connection(server.port)
            conn.send(b"GET " + ping + b" HTTP/1.1\r\nHost: x\r\n")
            self.assertTrue(conn.closed_within(2.5), "not closed by the header time-out")
            conn.close()
        with self.subTest("kept-alive connection, then half a header"):
            conn = Connection(server.port)
            self.assertEqual(conn.get(b"/healthz")[0], 200)
            # Past the first request's header time-out, so that only the idle one is
            # pending when the next header begins: its own time-out must still count.
            time.sleep(1.5)
            conn.send(b"GET " + ping + b" HTTP/1.1\r\nHost: x\r\n")
            self.assertTrue(conn.closed_within(2.5), "a kept-alive header waited for the idle time-out")
            conn.close()
        with self.subTest("kept-alive connection left silent"):
            conn = Connection(server.port)
            self.assertEqual(conn.get(b"/healthz")[0], 200)
            self.assertFalse(conn.closed_within(4), "closed before the idle time-out")
            self.assertTrue(conn.closed_within(3.5), "not closed by the idle time-out")
            conn.close()

        self.assertEqual(metrics(server.port).get('tarvik_collector_requests_refused_total{reason="timeout"}'), 2)
        self.stop(server)

    def test_health_and_metrics_follow_the_pings(self):
        server = self.start("--keep-address")
        answer = exchange(server.port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((answer[0], answer[2]), (200, b"ok\n"))
        before = metrics(server.port)
        conn = Connection(server.port)
        good = "/install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=m%d&ec=0&os=7"
        for i in range(3):
            self.assertEqual(conn.get(good % i)[0], 200)
        self.assertEqual(conn.get("/install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=m&ec=99999999999&os=7")[0], 400)
        self.assertEqual(conn.get("/install?qz_app=Nope")[0], 400)
        conn.close()
        after = metrics(server.port)
        received = "tarvik_collector_pings_received_total"
        stored = "tarvik_collector_pings_stored_total"
        self.assertEqual(after[received] - before[received], 5)
        self.assertEqual(after[stored] - before[stored], 3)
        self.assertEqual(after.get('tarvik_collector_requests_refused_total{reason="malformed_ec"}'), 1)
        self.assertEqual(after.get('tarvik_collector_requests_refused_total{reason="malformed_qz_app"}'), 1)
        self.assertGreaterEqual(after["tarvik_collector_store_seconds_count"], 3)
        self.assertEqual(after["tarvik_collector_queue_depth"], 0)
        self.assertEqual(after['tarvik_collector_store_seconds_bucket{le="+Inf"}'],
                         after["tarvik_collector_store_seconds_count"])
        self.assertEqual([row[-1] for row in rows(self.db)], ["127.0.0.1"] * 3)
        self.stop(server)

    def test_full_disk_answers_503_and_keeps_every_answered_ping(self):
        def small_files():
            # Stands in for a full disk: writes past 192 KB fail.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (192 * 1024, 192 * 1024))

        server = self.start(preexec_fn=small_files)
        conn = Connection(server.port)
        answered, refused = [], 0
        for i in range(600):
            target = ("/install?qz_app=TarvikUpdaterEnd&v=1&old_v=&hl=&gl=&brand=&userid=full%d&ec=5&os=7&einfo=%s"
                      "&fd=1&ia=0" % (i, "e" * 1500))
            status = conn.get(target)[0]
            if status == 200:
                answered.append("full%d" % i)
            else:
                self.assertEqual(status, 503)
                refused += 1
                if refused >= 3:
                    break
        conn.close()
        self.assertGreater(len(answered), 0)
        self.assertGreaterEqual(refused, 3, "the limit never made a write fail")
        self.assertEqual(exchange(server.port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")[0], 503)
        self.assertGreaterEqual(
            metrics(server.port).get('tarvik_collector_requests_refused_total{reason="store_unavailable"}', 0), 3)
        self.stop(server)
        self.assertEqual(integrity(self.db), "ok")
        self.assertEqual([row[7].decode() for row in rows(self.db)], answered)

    def test_kill_9_under_load_loses_no_answered_ping(self):
        server = self.start()
        answered = []
        lock = threading.Lock()
        stop = threading.Event()

        def client(number):
            sent = 0
            while not stop.is_set():
                try:
                    conn = Connection(server.port, timeout=5)
                except OSError:
                    return
                try:
                    while not stop.is_set():
                        user = "load-%d-%d" % (number, sent)
                        sent += 1
                        answer = conn.get("/install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=%s"
                                          "&ec=0&os=7" % user)
                        if answer is None:
                            break
                        if answer[0] == 200:
                            with lock:
                                answered.append(user)
                except OSError:
                    return
                finally:
                    conn.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(6)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with lock:
                if len(answered) >= 1500:
                    break
            time.sleep(0.05)
        server.process.send_signal(signal.SIGKILL)
        server.process.wait(timeout=10)
        elapsed = time.monotonic() - started
        stop.set()
        for thread in threads:
            thread.join(timeout=20)
        server.kill()
        with lock:
            answered_now = list(answered)
        sys.stderr.write("\n  %d pings answered in %.1f s before kill -9 (%.0f/s)\n"
                         % (len(answered_now), elapsed, len(answered_now) / elapsed))
        self.assertGreater(len(answered_now), 100)
        self.assertEqual(integrity(self.db), "ok")
        stored = {row[7].decode() for row in rows(self.db)}
        missing = [user for user in answered_now if user not in stored]
        self.assertEqual(missing, [])

        restarted = self.start()
        self.assertEqual(exchange(restarted.port, b"GET /install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl="
                                  b"&brand=&userid=after-restart&ec=0&os=7 HTTP/1.1\r\nHost: x\r\n\r\n")[0], 200)
        self.stop(restarted)
        self.assertEqual(rows(self.db, "user_id = CAST('after-restart' AS BLOB)")[0][7], b"after-restart")

    def test_sigterm_answers_what_is_queued_then_exits_0(self):
        server = self.start()
        conns = [Connection(server.port) for _ in range(4)]
        for n, conn in enumerate(conns):
            conn.send(b"GET /install?qz_app=TarvikUpdaterStart&v=1&old_v=&hl=&gl=&brand=&userid=term%d&ec=0&os=7"
                      b" HTTP/1.1\r\nHost: x\r\n\r\n" % n)
        answers = [conn.response() for conn in conns]
        self.stop(server)
        for conn in conns:
            conn.close()
        self.assertEqual([a[0] for a in answers], [200] * 4)
        self.assertEqual(len(rows(self.db)), 4)
        with self.assertRaises(OSError):
            Connection(server.port, timeout=2).get("/healthz")

    def test_help_and_a_port_it_may_not_bind(self):
        result = subprocess.run([BINARY, "serve", "--help"], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        for default in (b"--listen ADDR:PORT", b"0.0.0.0:80", b"sqlite:tarvik-pings.sqlite", b"--keep-address",
                        b"--log-requests FILE"):
            self.assertIn(default, result.stdout)
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        try:
            port = blocker.getsockname()[1]
            result = subprocess.run([BINARY, "serve", "--listen", "127.0.0.1:%d" % port, "--db", "sqlite:" + self.db],
                                    capture_output=True, timeout=10)
        finally:
            blocker.close()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot listen on 127.0.0.1:%d" % port, result.stderr)

        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as file:
            privileged_below = int(file.read())
        if os.geteuid() == 0 and privileged_below > 80:
            def as_nobody():
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            os.chmod(self.dir.name, 0o777)
            try:
                result = subprocess.run([BINARY, "serve", "--listen", "127.0.0.1:80", "--db", "sqlite:" + self.db],
                                        capture_output=True, timeout=10, preexec_fn=as_nobody)
            except PermissionError:
                self.skipTest("the unprivileged user cannot reach the binary " + BINARY)
            self.assertEqual(result.returncode, 1, result.stderr)
            for advice in (b"Permission denied", b"run as root", b"CAP_NET_BIND_SERVICE", b"reverse proxy"):
                self.assertIn(advice, result.stderr)

    def test_what_it_cannot_open_is_named_and_exits_1(self):
        a_file = os.path.join(self.dir.name, "a-file")
        with open(a_file, "w") as file:
            file.write("not a folder\n")
        not_sqlite = os.path.join(self.dir.name, "not.sqlite")
        with open(not_sqlite, "wb") as file:
            file.write(b"this is no database" * 100)
        under_file = os.path.join(a_file, "x")
        cases = [
            ("database under a file", ["--db", "sqlite:" + under_file], under_file),
            ("database that is not SQLite", ["--db", "sqlite:" + not_sqlite], not_sqlite),
            ("request log under a file", ["--db", "sqlite:" + self.db, "--log-requests", under_file], under_file),
            ("unknown database kind", ["--db", "mysql://db/pings"], "sqlite:PATH"),
        ]
        for name, options, named in cases:
            with self.subTest(name):
                result = subprocess.run([BINARY, "serve", "--listen", "127.0.0.1:0", *options],
                                        capture_output=True, timeout=10)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(named.encode(), result.stderr)
                self.assertNotIn(b"listening", result.stdout)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isfile(sys.argv[1]):
        sys.stderr.write("usage: serve_tests.py PATH/TO/tarvik-collector [unittest options]\n")
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
