#!/usr/bin/env python3
"""The dashboard in a real browser: it loads without a console message, fetches nothing,
and shows the report's figures.

    collector_dashboard_test.py --collector PATH [--browser PATH]

Runs in a network namespace of its own (the ctest command line makes it), where the
collector listens on loopback: pings go to its ping port, the page comes from its admin
listener, and a real browser, headless, loads the page as a distributor's would: the
machine's x-www-browser, which tools/setup-machine provides with Debian's browser package.
"""

import argparse
import html.parser
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

COLLECTOR = BROWSER = None
PING_PORT, ADMIN_PORT = 18080, 18081
USER = "{%08X-0000-4000-8000-000000000000}"

# A small day of installs: three runs of two brands, one failed with a message (its
# spaces escaped as WinHTTP sends them; the installer escapes nothing itself).
PINGS = [
    "/install?qz_app=TarvikUpdaterStart&v=2.4.1739.5352&old_v=_cur&hl=&gl=de&brand=&userid=%s"
    "&ec=0&os=7" % (USER % 1),
    "/install?qz_app=TarvikUpdaterEnd&v=2.4.1739.5352&old_v=_cur&hl=&gl=de&brand=ACME&userid=%s"
    "&ec=0&os=7" % (USER % 1),
    "/install?qz_app=TarvikUpdaterStart&v=2.4.1739.5352&old_v=_cur&hl=&gl=de&brand=&userid=%s"
    "&ec=0&os=4" % (USER % 2),
    "/install?qz_app=TarvikUpdater&v=2.4.1739.5352&old_v=_cur&hl=&gl=de&brand=Smith&userid=%s"
    "&ec=2147942402&os=4&einfo=<b>no%%20&%%20space</b>&fd=12&ia=1" % (USER % 2),
    "/install?qz_app=TarvikUpdaterEnd&v=2.4.1739.5352&old_v=_cur&hl=&gl=de&brand=Smith&userid=%s"
    "&ec=2147942402&os=4&einfo=<b>no%%20&%%20space</b>&fd=12&ia=1" % (USER % 2),
    "/install?qz_app=TarvikUpdaterStart&v=2.4.1739.5352&old_v=_cur&hl=&gl=de&brand=&userid=%s"
    "&ec=0&os=6" % (USER % 3),
]


def get(port, target, headers=()):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as connection:
        request = "GET %s HTTP/1.1\r\nHost: stats\r\nConnection: close\r\n%s\r\n" % (
            target, "".join("%s: %s\r\n" % header for header in headers))
        connection.sendall(request.encode("latin-1"))
        answer = b""
        while True:
            piece = connection.recv(65536)
            if not piece:
                break
            answer += piece
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode("latin-1"), body


class Figures(html.parser.HTMLParser):
    """The data- attributes of the page, as the browser left its DOM."""

    def __init__(self):
        super().__init__()
        self.figures, self.rows, self.scripts = {}, [], 0
        self._figure = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script":
            self.scripts += 1
        if "data-figure" in attrs:
            self._figure = attrs["data-figure"]
        if "data-version" in attrs:
            self.rows.append(attrs)

    def handle_data(self, data):
        if self._figure is not None:
            self.figures[self._figure] = int(data)
            self._figure = None


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="collector-dashboard-")
        cls.database = "sqlite:" + os.path.join(cls.dir, "pings.sqlite")
        cls.server = subprocess.Popen(
            [COLLECTOR, "serve", "--listen", "127.0.0.1:%d" % PING_PORT, "--db", cls.database,
             "--admin-listen", "127.0.0.1:%d" % ADMIN_PORT],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if get(PING_PORT, "/healthz")[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        for target in PINGS:
            status = get(PING_PORT, target)[0]
            assert status == 200, (target, status)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=30)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def report(self):
        result = subprocess.run([COLLECTOR, "report", "--json", "--db", self.database],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def browse(self, url):
        profile = tempfile.mkdtemp(dir=self.dir)
        result = subprocess.run(
            [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
             "--virtual-time-budget=3000", "--dump-dom", url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        return result.stdout.decode("utf-8"), result.stderr.decode("utf-8", "replace")

    def test_the_page_shows_the_report_s_figures_and_nothing_complains(self):
        dom, log = self.browse("http://127.0.0.1:%d/dashboard" % ADMIN_PORT)
        # The browser logs every console message of the page (script errors, blocked
        # loads, policy violations) as a CONSOLE line.
        console = [line for line in log.splitlines() if "CONSOLE" in line]
        self.assertEqual(console, [])
        page = Figures()
        page.feed(dom)
        report = self.report()
        totals = report["totals"]
        for key in ("pings", "runs_started", "runs_ended", "succeeded", "failed"):
            with self.subTest(key):
                self.assertEqual(page.figures["totals." + key], totals[key])
        # The installs above, worked out by hand: three runs started (under no brand:
        # Start pings carry none), ACME's ended well, Smith's failed.
        self.assertEqual((totals["pings"], totals["runs_started"], totals["runs_ended"],
                          totals["succeeded"], totals["failed"]), (6, 3, 2, 1, 1))
        rows = {(row["data-version"], row["data-brand"]): (
            int(row["data-started"]), int(row["data-ended"]), int(row["data-succeeded"]),
            int(row["data-failed"])) for row in page.rows}
        self.assertEqual(rows, {("2.4.1739.5352", ""): (3, 0, 0, 0),
                                ("2.4.1739.5352", "ACME"): (0, 1, 1, 0),
                                ("2.4.1739.5352", "Smith"): (0, 1, 0, 1)})
        # The error text is shown as text: the browser made no element of it.
        self.assertIn("&lt;b&gt;no%20&amp;%20space&lt;/b&gt;", dom)
        self.assertEqual(page.scripts, 0)

    def test_the_dashboard_is_not_on_the_ping_port(self):
        status, _, _ = get(PING_PORT, "/dashboard")
        self.assertEqual(status, 404)

    def test_the_page_forbids_loading_anything(self):
        status, head, _ = get(ADMIN_PORT, "/dashboard")
        self.assertEqual(status, 200)
        self.assertIn("Content-Security-Policy: default-src 'none'", head)


class AdminToken(unittest.TestCase):
    """Beyond loopback the dashboard asks for the admin token: a basic-authentication
    password (what a browser asks its user for) or a bearer token."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collector-admin-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.database = "sqlite:" + os.path.join(self.dir, "pings.sqlite")

    def serve(self, *options, quiet=False):
        output = subprocess.DEVNULL if quiet else subprocess.PIPE
        return subprocess.Popen([COLLECTOR, "serve", "--listen", "127.0.0.1:0", "--db",
                                 self.database] + list(options), stdout=output, stderr=output)

    def test_without_a_token_only_loopback_is_served(self):
        server = self.serve("--admin-listen", "0.0.0.0:%d" % (ADMIN_PORT + 1))
        _, error = server.communicate(timeout=30)
        self.assertEqual(server.returncode, 1)
        self.assertIn(b"--admin-token-file", error)

    def test_the_token_is_asked_for_and_a_wrong_one_refused(self):
        token = "k9Vq2-dashboard-secret-77"
        token_file = os.path.join(self.dir, "token")
        with open(token_file, "w") as out:
            out.write(token + "\n")
        port = ADMIN_PORT + 2
        server = self.serve("--admin-listen", "0.0.0.0:%d" % port, "--admin-token-file",
                            token_file, quiet=True)
        self.addCleanup(server.wait, 30)
        self.addCleanup(server.terminate)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        import base64
        basic = lambda secret: ("Authorization", "Basic " + base64.b64encode(
            ("anyone:" + secret).encode()).decode())
        cases = [("no token", [], 401), ("a wrong password", [basic(token[:-1] + "8")], 401),
                 ("a prefix of it", [basic(token[:10])], 401),
                 ("the password", [basic(token)], 200),
                 ("a bearer token", [("Authorization", "Bearer " + token)], 200)]
        for what, headers, status in cases:
            with self.subTest(what):
                answer, head, _ = get(port, "/dashboard", headers)
                self.assertEqual(answer, status)
                if status == 401:
                    self.assertIn("WWW-Authenticate: Basic", head)


def main():
    global COLLECTOR, BROWSER
    parser = argparse.ArgumentParser()
    parser.add_argument("--collector", required=True)
    parser.add_argument("--browser", default=shutil.which("x-www-browser") or "x-www-browser")
    args, rest = parser.parse_known_args()
    COLLECTOR, BROWSER = os.path.abspath(args.collector), args.browser
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
