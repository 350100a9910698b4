#!/usr/bin/env python3
"""tarvik-collector serve on PostgreSQL while the database goes away under load and
comes back: the real binary on 127.0.0.1, a private PostgreSQL stopped with pg_ctl,
raw HTTP from several client threads, the table read back with psql.

usage: postgres_outage_test.py PATH/TO/tarvik-collector [unittest options]
"""
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from store_tests import PG_BIN, Server as Postgres  # noqa: E402

BINARY = None
CLIENTS = 6
# The longest a ping may wait for its answer, whatever the database does. With the
# database stopped every libpq call fails at once (no socket to connect to, or EOF on
# the old one), so a 503 costs one failed connection attempt; a writer stuck on the
# connection's 10 s connect_timeout or on a dead socket would blow it. Measured here:
# the slowest answer of a run is some 30 ms.
ANSWER_BOUND = 3.0
# How long /healthz keeps saying 503 after a failed batch with no batch stored since
# (IngestQueue::kFailureHold).
FAILURE_HOLD = 5.0
# After pg_ctl start -w returns the server takes connections, and the writer connects
# again for its very next batch (no back-off, no timer): a ping sent from then on must
# be stored. The grace covers only a batch already failing when the server came up.
RECOVERY_GRACE = 0.5
# How long the load goes on against the stopped database.
DOWN_SECONDS = 2.5


def expected_row(user, client, n):
    """The fields a ping carries, all derived from its user id so a stored row can be
    checked whole: event, version, brand, result, os, error text, free disk, admin."""
    kind = n % 3
    app = ("TarvikUpdater", "TarvikUpdaterStart", "TarvikUpdaterEnd")[kind]
    einfo = "e%d" % n if kind == 2 else None
    target = ("/install?qz_app=%s&v=1.2.3.%d&old_v=&hl=&gl=de&brand=OUTG&userid=%s&ec=%d&os=6"
              % (app, client, user, n))
    if einfo:
        target += "&einfo=%s&fd=%d&ia=1" % (einfo, n)
    return target, (user, str(kind), "1.2.3.%d" % client, "OUTG", str(n), "6", einfo or "",
                    str(n) if einfo else "", "t" if einfo else "")


class Ping:
    __slots__ = ("user", "row", "sent", "answered", "outcome")

    def __init__(self, user, row, sent):
        self.user, self.row, self.sent = user, row, sent
        self.answered = None
        self.outcome = None  # 200, 503, another status, "no answer" or "no connection"


def read_response(sock, pending):
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            return None, pending
        pending += chunk
    head, pending = pending.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(pending) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None, pending
        pending += chunk
    return (int(lines[0].split(" ")[1]), pending[:length]), pending[length:]


def get(port, target, timeout=ANSWER_BOUND):
    """(status, body) of one request on a connection of its own; None for no answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target.encode())
        return read_response(sock, b"")[0]


class Load:
    """Client threads sending distinct pings over kept-alive connections until told to
    stop, each ping recorded with its times and its outcome."""

    def __init__(self, port, prefix):
        self.port, self.prefix = port, prefix
        self.pings = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(c,)) for c in range(CLIENTS)]
        for thread in self.threads:
            thread.start()

    def client(self, number):
        n = 0
        sock, pending = None, b""
        while not self.stopping.is_set():
            user = "%s-%d-%d" % (self.prefix, number, n)
            target, row = expected_row(user, number, n)
            n += 1
            ping = Ping(user, row, time.monotonic())
            with self.lock:
                self.pings.append(ping)
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=ANSWER_BOUND)
                    pending = b""
            except OSError:
                ping.outcome, ping.answered = "no connection", time.monotonic()
                time.sleep(0.05)
                continue
            try:
                sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target.encode())
                answer, pending = read_response(sock, pending)
            except OSError:
                answer = None
            ping.answered = time.monotonic()
            if answer is None:
                ping.outcome = "no answer"
                sock.close()
                sock = None
            else:
                ping.outcome = answer[0]
        if sock is not None:
            sock.close()

    def count(self, outcome, since=0.0):
        with self.lock:
            return sum(1 for p in self.pings if p.outcome == outcome and p.sent >= since)

    def wait_for(self, outcome, since, seconds):
        """The first answer with that outcome to a ping sent after since, or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                found = [p for p in self.pings if p.outcome == outcome and p.sent >= since]
            if found:
                return min(found, key=lambda p: p.answered)
            time.sleep(0.02)
        return None

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=ANSWER_BOUND + 5)
        return not any(thread.is_alive() for thread in self.threads)


class Collector:
    def __init__(self, url):
        migrated = subprocess.run([BINARY, "migrate", "--db", url], capture_output=True, timeout=30)
        if migrated.returncode != 0:
            raise AssertionError("migrate: %r" % migrated.stderr)
        self.process = subprocess.Popen(
            [BINARY, "serve", "--listen", "127.0.0.1:0", "--db", url, "--admin-listen", "off"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 15)
        line = self.process.stdout.readline().decode() if ready else ""
        if "listening on 127.0.0.1:" not in line:
            self.process.kill()
            raise AssertionError("serve did not start: %r" % line)
        self.port = int(line.split("127.0.0.1:")[1].split(",")[0])

    def metrics(self):
        status, body = get(self.port, "/metrics")
        assert status == 200
        figures = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                figures[name] = float(value)
        return figures

    def health(self):
        answer = get(self.port, "/healthz")
        return answer[0] if answer else None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=15)
        for pipe in (self.process.stdout, self.process.stderr):
            if not pipe.closed:
                pipe.close()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            rc = self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            rc = "hung on SIGTERM"
        err = self.process.stderr.read().decode(errors="replace")
        self.kill()
        return rc, err


class PostgresOutageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = Postgres()
        try:
            cls.pg.start()
        except BaseException:
            cls.pg.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def pg_ctl(self, *words):
        return subprocess.run(self.pg.command(f"{PG_BIN}/pg_ctl", "-D", self.pg.data, *words),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=90)

    def stop_postgres(self, mode):
        run = self.pg_ctl("-m", mode, "-w", "-t", "60", "stop")
        self.assertEqual(run.returncode, 0, run.stderr)

    def start_postgres(self):
        run = subprocess.run(self.pg.start_command(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=90)
        self.assertEqual(run.returncode, 0, run.stderr)

    def stored(self, prefix):
        """{user: [row, ...]} of the stored pings whose user id starts with prefix."""
        sql = ("SELECT convert_from(user_id, 'UTF8'), event, version, brand, result, os,"
               " coalesce(convert_from(error_info, 'UTF8'), ''), free_disk_mb, administrator"
               " FROM pings"
               " WHERE user_id LIKE convert_to('%s-%%', 'UTF8')" % prefix)
        run = subprocess.run(self.pg.command("psql", "-X", "-q", "-A", "-t", "-F", "\t",
                                             self.pg.url, "-c", sql),
                             capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = {}
        for line in run.stdout.decode().splitlines():
            fields = tuple(line.split("\t"))
            rows.setdefault(fields[0], []).append(fields)
        return rows

    def test_postgres_stopped_under_load_then_started_again(self):
        # mode, whether a 503'd ping may still be found stored, and why.
        cases = [
            # SIGQUIT ends a backend at once, possibly after its commit record reached
            # the WAL but before the answer left: that batch, at most one ping per
            # client, is committed yet answered 503.
            ("immediate", True),
            # SIGTERM is acted on only between statements, so a commit's answer always
            # leaves before the backend does: a 503 means nothing was stored.
            ("fast", False),
        ]
        for mode, in_doubt_allowed in cases:
            with self.subTest(mode=mode):
                self.outage_case(mode, in_doubt_allowed)

    def outage_case(self, mode, in_doubt_allowed):
        prefix = "outage-" + mode
        # A case that failed half way may have left the database stopped.
        if self.pg_ctl("status").returncode != 0:
            self.start_postgres()
        collector = Collector(self.pg.url)
        self.addCleanup(collector.kill)
        load = Load(collector.port, prefix)
        try:
            self.assertIsNotNone(load.wait_for(200, 0, 10), "no ping stored before the outage")
            time.sleep(0.5)

            stop_began = time.monotonic()
            self.stop_postgres(mode)
            stopped = time.monotonic()
            self.assertIsNotNone(load.wait_for(503, stopped, ANSWER_BOUND),
                                 "no 503 once the database was stopped")
            # Under load, while it is down.
            self.assertEqual(collector.health(), 503, "/healthz with the database down, under load")
            time.sleep(DOWN_SECONDS)

            start_began = time.monotonic()
            self.start_postgres()
            started = time.monotonic()
            first = load.wait_for(200, started, ANSWER_BOUND + 2)
            self.assertIsNotNone(first, "no ping stored again within %.1f s of the restart"
                                 % (ANSWER_BOUND + 2))
            sys.stderr.write("\n  %s: first 200 %.3f s after pg_ctl start returned\n"
                             % (mode, first.answered - started))
            time.sleep(1.0)
        finally:
            joined = load.stop()
        self.assertTrue(joined, "a client thread is stuck")
        self.assertEqual(collector.health(), 200, "/healthz once pings are stored again")

        # The collector idle while the database restarts: the first ping after it must
        # not be spent on the connection the old server left behind.
        self.stop_postgres(mode)
        self.start_postgres()
        idle_target, idle_row = expected_row(prefix + "-idle-0", 0, 0)
        idle = get(collector.port, idle_target)
        self.assertEqual(idle and idle[0], 200, "the first ping after an idle restart")
        # Idle while it is down: no ping shows the outage, so only a health probe that
        # reaches the database can; started again, the probe alone finds it back.
        self.stop_postgres(mode)
        self.assertEqual(collector.health(), 503, "/healthz with the database down, idle")
        self.start_postgres()
        self.assertEqual(collector.health(), 200, "/healthz after an idle restart")
        # A batch fails, then no ping comes (a load balancer stopped sending them because
        # /healthz said 503): once the database is back and the collector's hold after a
        # failure has passed, the probe alone must find it healthy again.
        self.stop_postgres(mode)
        refused_target, _ = expected_row(prefix + "-idle-refused", 0, 0)
        refused = get(collector.port, refused_target)
        self.assertEqual(refused and refused[0], 503, "a ping with the database down, idle")
        failed = time.monotonic()
        self.start_postgres()
        while collector.health() != 200:
            self.assertLess(time.monotonic() - failed, FAILURE_HOLD + ANSWER_BOUND,
                            "/healthz still 503 with the database back and no ping since")
            time.sleep(0.2)

        figures = collector.metrics()
        self.assertIsNone(collector.process.poll(), "the collector died")
        rc, err = collector.stop()
        self.assertEqual(rc, 0, err)

        pings = load.pings
        outcomes = {}
        for ping in pings:
            outcomes[ping.outcome] = outcomes.get(ping.outcome, 0) + 1
        slowest = max(ping.answered - ping.sent for ping in pings)
        sys.stderr.write("  %s: %s, slowest answer %.3f s\n" % (mode, outcomes, slowest))
        self.assertLessEqual(slowest, ANSWER_BOUND)
        self.assertEqual(set(outcomes) - {200, 503}, set(), "answers other than 200 and 503")
        answered_200 = [p for p in pings if p.outcome == 200]
        answered_503 = [p for p in pings if p.outcome == 503]
        # While the database was surely down: only 503s, never a stored answer.
        down = [p for p in pings if p.sent >= stopped and p.answered <= start_began]
        self.assertGreater(len(down), 0)
        self.assertEqual([p.user for p in down if p.outcome != 503], [])
        # Once it was back: stored again.
        back = [p for p in pings if p.sent >= started + RECOVERY_GRACE]
        self.assertGreater(len(back), 0)
        self.assertEqual([p.user for p in back if p.outcome != 200], [])

        rows = self.stored(prefix)
        # Every ping answered 200 is stored once, with every field as sent.
        self.assertEqual([p.user for p in answered_200 if rows.get(p.user) != [p.row]], [])
        self.assertEqual(rows.get(idle_row[0]), [idle_row])
        # A ping answered 503 is absent, but for a commit the dying server made and
        # could not confirm.
        found_503 = [p for p in answered_503 if p.user in rows]
        for p in found_503:
            self.assertEqual(rows[p.user], [p.row], "a 503'd ping stored more than once or altered")
        if in_doubt_allowed:
            self.assertLessEqual(len(found_503), CLIENTS)
            self.assertEqual([p.user for p in found_503
                              if not stop_began <= p.answered <= stopped + ANSWER_BOUND], [])
            if found_503:
                sys.stderr.write("  %s: %d ping(s) committed but answered 503\n" % (mode, len(found_503)))
        else:
            self.assertEqual([p.user for p in found_503], [])
        # Nothing stored that was not sent.
        sent = {p.user for p in pings} | {idle_row[0]}
        self.assertEqual(sorted(set(rows) - sent), [])

        # Every refusal counted, every stored answer counted (besides the load's, the
        # idle ping stored and the idle ping refused).
        self.assertEqual(figures.get('tarvik_collector_requests_refused_total{reason="store_unavailable"}', 0),
                         len(answered_503) + 1)
        self.assertEqual(figures.get("tarvik_collector_pings_stored_total"),
                         len(answered_200) + 1)
        self.assertEqual(figures.get("tarvik_collector_pings_received_total"),
                         len(answered_200) + len(answered_503) + 2)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isfile(sys.argv[1]):
        sys.stderr.write("usage: postgres_outage_test.py PATH/TO/tarvik-collector [unittest options]\n")
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
