#!/usr/bin/env python3
"""Starts a private PostgreSQL, runs the store's tests that need one, and the report
command's end-to-end checks on SQLite and PostgreSQL; stops the server afterwards.

usage: store_tests.py --collector PATH/tarvik-collector --units PATH/collector_tests
"""
import argparse
import csv
import hashlib
import io
import json
import os
import pwd
import shlex
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile

PG_BIN = "/usr/lib/postgresql/15/bin"
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A throwaway cluster owned by the postgres user when run as root."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tarvik-pg-")
        self.data = os.path.join(self.root, "data")
        self.sockets = os.path.join(self.root, "sockets")
        os.mkdir(self.sockets)
        self.port = free_port()
        self.prefix = []
        if os.geteuid() == 0:
            owner = pwd.getpwnam("postgres")
            for path in (self.root, self.sockets):
                os.chown(path, owner.pw_uid, owner.pw_gid)
            self.prefix = ["runuser", "-u", "postgres", "--"]
        self.options = f"-p {self.port} -k {self.sockets} -c listen_addresses=''"
        self.url = f"postgresql://tarvik@/postgres?host={self.sockets}&port={self.port}"

    def command(self, *words):
        return self.prefix + list(words)

    def start_command(self):
        return self.command(f"{PG_BIN}/pg_ctl", "-D", self.data, "-o", self.options,
                            "-l", os.path.join(self.root, "log"), "-w", "-t", "60", "start")

    def stop_command(self):
        return self.command(f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "fast", "-w", "-t", "60",
                            "stop")

    def start(self):
        subprocess.run(self.command(f"{PG_BIN}/initdb", "-D", self.data, "-U", "tarvik",
                                    "--auth=trust", "-E", "UTF8", "--locale=C"),
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        subprocess.run(self.start_command(), check=True, stdout=subprocess.DEVNULL, timeout=90)

    def stop(self):
        subprocess.run(self.stop_command(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=90)
        shutil.rmtree(self.root, ignore_errors=True)


# The fixture of the unit tests (report_fixture.h), with its hand-worked totals.
DAY1, DAY2, HOUR = 1772323200000, 1772409600000, 3600000
PINGS = [  # received, version, brand, os, event, result, user, einfo, fd
    (DAY1 + 1 * HOUR, "1.0.0.5", "ABCD", 6, 1, 0, b"u1", None, None),
    (DAY1 + 2 * HOUR, "1.0.0.5", "ABCD", 6, 2, 0, b"u1", None, None),
    (DAY1 + 3 * HOUR, "1.0.0.5", "ABCD", 6, 1, 0, b"u2", None, None),
    (DAY1 + 4 * HOUR, "1.0.0.5", "ABCD", 6, 0, 1223, b"u2", b"Access denied", 50),
    (DAY1 + 4 * HOUR, "1.0.0.5", "ABCD", 6, 2, 1223, b"u2", b"Access denied", 50),
    (DAY1 + 5 * HOUR, "1.0.0.5", "XYZW", 5, 1, 0, b"", None, None),
    (DAY2 - 1, "1.0.0.5", "XYZW", 5, 2, 0x80070002, b"", b"File not found", 2000),
    (DAY2, "1.0.0.6", "ABCD", 6, 1, 0, b"u1", None, None),
    (DAY2 + 1 * HOUR, "1.0.0.6", "ABCD", 6, 2, 0x80070002, b"u1", b"File not found", 700),
    (DAY2 + 2 * HOUR, "1.0.0.6", "ABCD", 6, 1, 0, b"u3", None, None),
    (DAY2 + 3 * HOUR, "1.0.0.6", "ABCD", 6, 3, 0, b"u3", None, None),
    (DAY2 + 4 * HOUR, "1.0.0.6", "XYZW", 7, 2, 112, b"u4", b"\xff disk full", 10),
]
SCHEMA = """
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE pings (
  id INTEGER PRIMARY KEY, received_ms INTEGER NOT NULL, day TEXT NOT NULL,
  event INTEGER NOT NULL, path_prefix BLOB NOT NULL, version TEXT NOT NULL,
  old_version BLOB NOT NULL, language BLOB NOT NULL, region TEXT NOT NULL,
  brand TEXT NOT NULL, user_id BLOB NOT NULL, result INTEGER NOT NULL,
  automatic_update INTEGER NOT NULL, os INTEGER NOT NULL, error_info BLOB,
  free_disk_mb INTEGER, administrator INTEGER, machine_id BLOB,
  truncated INTEGER NOT NULL, client_address TEXT);
CREATE INDEX pings_by_group ON pings(day, version, brand, os);
"""


def make_sqlite(path):
    import datetime
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    for at, version, brand, os_, event, result, user, einfo, fd in PINGS:
        day = datetime.datetime.fromtimestamp(at // 1000, datetime.timezone.utc).strftime("%Y-%m-%d")
        db.execute("INSERT INTO pings (received_ms, day, event, path_prefix, version, old_version,"
                   " language, region, brand, user_id, result, automatic_update, os, error_info,"
                   " free_disk_mb, administrator, truncated) VALUES"
                   " (?, ?, ?, x'', ?, x'', x'', 'us', ?, ?, ?, 0, ?, ?, ?, ?, 0)",
                   (at, day, event, version, brand, user, result, os_, einfo, fd,
                    None if einfo is None else 1))
    db.commit()
    db.close()


def report(collector, *args):
    return subprocess.run([collector, "report", *args], capture_output=True, timeout=120)


FUNNEL_KEYS = ["pings", "runs_started", "runs_ended", "succeeded", "failed",
               "elevation_declined", "started_never_ended", "distinct_users"]


def check_json(collector, db):
    run = report(collector, "--db", db, "--json")
    check(run.returncode == 0, f"report --json on {db}: {run.stderr!r}")
    if run.returncode != 0:
        return
    doc = json.loads(run.stdout.decode("utf-8"))
    check(doc.get("schema") == 1, "JSON schema is 1")
    totals = doc.get("totals", {})
    for key in FUNNEL_KEYS:
        check(type(totals.get(key)) is int, f"totals.{key} is an integer")
    # pings, started, ended, succeeded, failed, declined, never ended, users: by hand.
    check([totals.get(k) for k in FUNNEL_KEYS] == [12, 5, 5, 1, 4, 1, 0, 4],
          f"JSON totals {totals}")
    groups = doc.get("groups", [])
    check(len(groups) == 4, "four groups")
    for group in groups:
        for key, kind in [("day", str), ("version", str), ("brand", str), ("os", int)] + \
                [(k, int) for k in FUNNEL_KEYS]:
            check(type(group.get(key)) is kind, f"group key {key} is {kind.__name__}")
    codes = doc.get("failures_by_code", [])
    check([(c.get("code"), c.get("hex"), c.get("count")) for c in codes] ==
          [(0x80070002, "0x80070002", 2), (112, "0x00000070", 1), (1223, "0x000004C7", 1)],
          f"failures_by_code {codes}")
    check(all(type(c.get("meaning")) is str and c["meaning"] for c in codes), "each code has a meaning")
    texts = doc.get("top_error_texts", [])
    check([(t.get("text"), t.get("count")) for t in texts] ==
          [("Access denied", 2), ("File not found", 2), ("\ufffd disk full", 1)],
          f"top_error_texts {texts}")
    check(doc.get("free_disk_on_failures") ==
          {"count": 4, "min_mb": 10, "median_mb": 50, "max_mb": 2000, "under_100_mb": 2},
          f"free disk {doc.get('free_disk_on_failures')}")
    check(doc.get("filters") == {"from": None, "to": None, "version": None, "brand": None, "os": None},
          "filters all null")


def check_sqlite_command(collector, root):
    db = os.path.join(root, "fixture.sqlite")
    make_sqlite(db)
    check_json(collector, "sqlite:" + db)

    filtered = report(collector, "--db", db, "--from", "2026-03-02", "--brand", "XYZW", "--json")
    doc = json.loads(filtered.stdout.decode("utf-8")) if filtered.returncode == 0 else {}
    # Only the last ping: 1 ping, an End of 112 by u4.
    check([doc.get("totals", {}).get(k) for k in FUNNEL_KEYS] == [1, 0, 1, 0, 1, 0, 0, 1],
          f"filtered totals {doc.get('totals')}")
    check(doc.get("filters", {}).get("brand") == "XYZW", "filters echoed")

    run = report(collector, "--db", "sqlite:" + db, "--csv")
    rows = list(csv.reader(io.StringIO(run.stdout.decode("utf-8"), newline="")))
    check(run.returncode == 0 and rows[0] == ["day", "version", "brand", "os"] + FUNNEL_KEYS,
          f"CSV header {rows[:1]}")
    check(rows[1:] == [
        ["2026-03-01", "1.0.0.5", "ABCD", "6", "5", "2", "2", "1", "1", "1", "0", "2"],
        ["2026-03-01", "1.0.0.5", "XYZW", "5", "2", "1", "1", "0", "1", "0", "0", "0"],
        ["2026-03-02", "1.0.0.6", "ABCD", "6", "4", "2", "1", "0", "1", "0", "1", "2"],
        ["2026-03-02", "1.0.0.6", "XYZW", "7", "1", "0", "1", "0", "1", "0", "0", "1"],
    ], f"CSV rows {rows[1:]}")

    run = report(collector, "--db", db)
    text = run.stdout.decode("utf-8")
    for needle in ["0x80070002", "1223 (0x4C7)", "declined the setup program's elevation",
                   "112 (0x70)", "2026-03-02", "median 50 MB"]:
        check(needle in text, f"text report shows {needle!r}")

    missing = os.path.join(root, "nothing-here.sqlite")
    cwd_default = os.path.join(root, "empty")
    os.mkdir(cwd_default)
    cases = [  # arguments, exit status, words on stderr, cwd
        (["--db", "sqlite:" + missing], 1, "no such database file", root),
        ([], 1, "no such database file: tarvik-pings.sqlite", cwd_default),
        (["--from", "2026-02-30"], 2, "YYYY-MM-DD", root),
        (["--os", "six"], 2, "--os wants a number", root),
        (["--json", "--csv"], 2, "not both", root),
        (["--db", "mysql://x/y"], 2, "sqlite:PATH", root),
        (["--bogus"], 2, "unknown argument", root),
    ]
    for args, status, words, cwd in cases:
        run = subprocess.run([collector, "report", *args], capture_output=True, timeout=60, cwd=cwd)
        check(run.returncode == status, f"report {args}: status {run.returncode}, want {status}")
        check(words in run.stderr.decode("utf-8", "replace"), f"report {args}: {run.stderr!r}")
    check(not os.path.exists(missing), "a missing database is not created")
    check(os.listdir(cwd_default) == [], "no default database is created")
    run = report(collector, "--help")
    check(run.returncode == 0 and b"--from" in run.stdout and b"--json" in run.stdout, "report --help")


def check_migrate_and_read_only(collector, root):
    """migrate upgrades a version-1 file and summarizes its closed days; the report of
    the summaries equals the raw one, and works on a file it may only read."""
    raw_db = os.path.join(root, "fixture.sqlite")
    raw = report(collector, "--db", raw_db, "--json")
    folder = os.path.join(root, "read-only")
    os.mkdir(folder)
    db = os.path.join(folder, "old.sqlite")
    shutil.copyfile(raw_db, db)
    run = subprocess.run([collector, "migrate", "--db", "sqlite:" + db], capture_output=True, timeout=120)
    out = run.stdout.decode("utf-8", "replace")
    check(run.returncode == 0 and "summarized 2 days (12 pings)" in out, f"migrate of version 1: {out!r} {run.stderr!r}")
    con = sqlite3.connect(db)
    check(con.execute("SELECT version FROM schema_version").fetchall() == [(2,)], "schema version 2")
    check(con.execute("SELECT count(*) FROM pings").fetchone() == (12,), "every ping kept")
    check(con.execute("SELECT day FROM summarized_days ORDER BY day").fetchall() ==
          [("2026-03-01",), ("2026-03-02",)], "both days summarized")
    con.close()
    run = subprocess.run([collector, "migrate", "--db", "sqlite:" + db], capture_output=True, timeout=120)
    check(b"summarized 0 days (0 pings)" in run.stdout, f"migrate again: {run.stdout!r}")
    summarized = report(collector, "--db", db, "--json")
    check(summarized.returncode == 0 and summarized.stdout == raw.stdout,
          f"the summarized report equals the raw one: {summarized.stdout!r} / {raw.stdout!r}")

    # Nobody may write the file or its folder. Root writes whatever the modes say, so
    # the report then runs as an unprivileged user.
    with open(db, "rb") as f:
        before = hashlib.sha256(f.read()).hexdigest()
    os.chmod(root, 0o755)
    os.chmod(db, 0o444)
    os.chmod(folder, 0o555)
    prefix = ["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []
    try:
        run = subprocess.run(prefix + [collector, "report", "--db", db, "--json"], capture_output=True,
                             timeout=60)
        check(run.returncode == 0 and run.stdout == raw.stdout,
              f"report on a read-only file: {run.returncode} {run.stderr!r}")
    finally:
        os.chmod(folder, 0o755)
        os.chmod(root, 0o700)
    with open(db, "rb") as f:
        check(hashlib.sha256(f.read()).hexdigest() == before, "the report left the file as it was")


def check_postgres_command(collector, server):
    url = server.url.replace("/postgres?", "/clitest?")
    subprocess.run(server.command("psql",
                                  "-q", server.url, "-c", "CREATE DATABASE clitest"),
                   check=True, timeout=60)
    run = subprocess.run([collector, "migrate", "--db", url], capture_output=True, timeout=60)
    check(run.returncode == 0, f"migrate on PostgreSQL: {run.stderr!r}")
    run = report(collector, "--db", url, "--json")
    doc = json.loads(run.stdout.decode("utf-8")) if run.returncode == 0 else {}
    check(run.returncode == 0 and doc.get("totals", {}).get("pings") == 0 and doc.get("groups") == [],
          f"report on an empty PostgreSQL store: {run.stderr!r}")
    subprocess.run(server.command("psql", "-q", server.url, "-c", "CREATE DATABASE bare"),
                   check=True, timeout=60)
    run = report(collector, "--db", server.url.replace("/postgres?", "/bare?"))
    check(run.returncode == 1 and b"migrate" in run.stderr,
          f"report on a database without the schema: {run.stderr!r}")
    gone = server.url.replace(f"port={server.port}", f"port={free_port()}")
    run = report(collector, "--db", gone)
    check(run.returncode == 1 and b"cannot connect" in run.stderr, f"report without a server: {run.stderr!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--collector", required=True)
    parser.add_argument("--units", required=True)
    args = parser.parse_args()

    server = Server()
    work = tempfile.mkdtemp(prefix="tarvik-store-tests-")
    try:
        server.start()
        env = dict(os.environ,
                   TARVIK_TEST_POSTGRES_URL=server.url,
                   TARVIK_TEST_POSTGRES_STOP=shlex.join(server.stop_command()) + " >/dev/null",
                   TARVIK_TEST_POSTGRES_START=shlex.join(server.start_command()) + " >/dev/null")
        units = subprocess.run([args.units, "--no-skip", "--test-suite=postgres"], env=env, timeout=600)
        check(units.returncode == 0, "the PostgreSQL unit tests")
        check_sqlite_command(args.collector, work)
        check_migrate_and_read_only(args.collector, work)
        check_postgres_command(args.collector, server)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        return 1
    print("store tests: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
