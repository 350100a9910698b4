#!/usr/bin/env python3
"""The statistics collector against nginx: ping ingest, and the report over a month.

    compare_collector.py COLLECTOR [--rounds N] [--seconds S] [--connections 32,256]
                                   [--report-rows N] [--report-only] [--compare-raw]

Ingest: wrk sends the installer's ping shapes (benchmarks/collector_pings.lua) at nginx
answering 204 while writing its access log (what a distributor would otherwise run),
at the collector with SQLite and, when PostgreSQL's programs are installed, with
PostgreSQL, at each connection count, in interleaved rounds; each round gives pings
per second, the 50th and 99th percentile latency and the server's peak resident
memory, and each ratio is against nginx's rate at the same count in the same round.
The collector answers 200 only once a ping is durable; nginx's log is written when it
likes. The aim (half nginx's rate) is judged at JUDGED_AT connections; see main.
Report: the funnel over REPORT_ROWS generated pings (a month of a large distribution),
SQLite and PostgreSQL: the one-time summarizing of the month's days by migrate, then
report --json, median of three, with the report's peak resident memory. --compare-raw
first times the report over the raw pings and checks that the summaries give the same
JSON. --report-only skips the ingest part.

Run it in a network namespace of its own (tools/run-benchmark does): everything
listens on loopback.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "collector_pings.lua")
POSTGRES_BIN = "/usr/lib/postgresql/15/bin"
NGINX_PORT, SQLITE_PORT, POSTGRES_PORT, DATABASE_PORT = 18180, 18181, 18182, 15432
# The connection count the aim is judged at (see main).
JUDGED_AT = 256


def connection_counts(text):
    counts = [int(word) for word in text.split(",") if word.strip()]
    if not counts or min(counts) < 1:
        raise argparse.ArgumentTypeError("give connection counts such as 32,256")
    return counts


def wait_for_port(port, process, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise SystemExit("a server ended before it listened on %d" % port)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listened on port %d" % port)


def peak_memory_kb(pid):
    """The largest resident set the process and its children had (VmHWM)."""
    total = 0
    pids = [pid]
    try:
        children = subprocess.run(["pgrep", "-P", str(pid)], stdout=subprocess.PIPE,
                                  text=True).stdout.split()
        pids += [int(child) for child in children]
    except OSError:
        pass
    for one in pids:
        try:
            with open("/proc/%d/status" % one) as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Nginx:
    name = "nginx (204, access log)"

    def __init__(self, folder):
        self.folder = os.path.join(folder, "nginx")
        os.makedirs(os.path.join(self.folder, "logs"))
        config = os.path.join(self.folder, "nginx.conf")
        with open(config, "w") as out:
            out.write("""
worker_processes auto;
daemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/logs/error.log;
events { worker_connections 1024; }
http {
  access_log %(dir)s/logs/access.log;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    location / { return 204; }
  }
}
""" % {"dir": self.folder, "port": NGINX_PORT})
        self.process = subprocess.Popen(["nginx", "-c", config, "-p", self.folder],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(NGINX_PORT, self.process)
        self.port = NGINX_PORT

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)
        self.process.wait(timeout=30)


class Collector:
    def __init__(self, program, name, port, database):
        self.name = name
        self.port = port
        self.process = subprocess.Popen(
            [program, "serve", "--listen", "127.0.0.1:%d" % port, "--db", database,
             "--admin-listen", "off"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(port, self.process)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


class Postgres:
    def __init__(self, folder):
        self.folder = os.path.join(folder, "postgres")
        os.makedirs(self.folder)
        shutil.chown(self.folder, "postgres")
        self.as_postgres = ["runuser", "-u", "postgres", "--"]
        subprocess.run(self.as_postgres + [os.path.join(POSTGRES_BIN, "initdb"), "-D",
                                           os.path.join(self.folder, "data"), "-A", "trust",
                                           "-U", "postgres"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(self.as_postgres + [
            os.path.join(POSTGRES_BIN, "pg_ctl"), "-D", os.path.join(self.folder, "data"),
            "-l", os.path.join(self.folder, "log"), "-w", "-o",
            "-p %d -k %s -c listen_addresses=127.0.0.1" % (DATABASE_PORT, self.folder),
            "start"], check=True, stdout=subprocess.DEVNULL)
        self.url = "postgresql://postgres@127.0.0.1:%d/postgres" % DATABASE_PORT

    def stop(self):
        subprocess.run(self.as_postgres + [os.path.join(POSTGRES_BIN, "pg_ctl"), "-D",
                                           os.path.join(self.folder, "data"), "-m", "fast",
                                           "stop"], stdout=subprocess.DEVNULL)


def wrk(port, seconds, connections):
    result = subprocess.run(
        ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency", "-s", SCRIPT,
         "http://127.0.0.1:%d" % port], stdout=subprocess.PIPE, text=True, timeout=seconds + 60)
    text = result.stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))

    def percentile(name):
        match = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)" % name, text, re.M)
        value, unit = float(match.group(1)), match.group(2)
        return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return {"rate": rate, "p50": percentile("50"), "p99": percentile("99"),
            "non_2xx": int(errors.group(1)) if errors else 0}


def run_report(program, database):
    """One report --json: its output, seconds taken and peak resident memory in MB."""
    started = time.monotonic()
    process = subprocess.Popen([program, "report", "--json", "--db", database],
                               stdout=subprocess.PIPE)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit("report on %s failed" % database)
    return output, time.monotonic() - started, usage.ru_maxrss / 1024.0


def time_report(program, database, runs=3):
    results = [run_report(program, database) for _ in range(runs)]
    return (results[0][0], statistics.median(r[1] for r in results),
            max(r[2] for r in results))


def summarize(program, database):
    """migrate on a filled database: summarizes its closed days; returns its line."""
    started = time.monotonic()
    run = subprocess.run([program, "migrate", "--db", database], check=True,
                         stdout=subprocess.PIPE, text=True)
    lines = [line for line in run.stdout.splitlines() if "summarized" in line]
    return "%s (%.1f s wall)" % (lines[-1].split(": ", 1)[-1] if lines else "?",
                                 time.monotonic() - started)


def report_part(program, database, name, compare_raw):
    raw = None
    if compare_raw:
        raw, seconds, memory = run_report(program, database)
        print("  %-11s raw pings, no summaries: %.2f s, %.0f MB" % (name + ":", seconds, memory))
    print("  %-11s migrate: %s" % (name + ":", summarize(program, database)))
    output, seconds, memory = time_report(program, database)
    print("  %-11s report: %.2f s (median of 3), peak %.0f MB" % (name + ":", seconds, memory))
    if raw is not None:
        import json
        same = json.loads(raw) == json.loads(output)
        print("  %-11s summarized report %s the raw one" % (
            name + ":", "equals" if same else "DIFFERS FROM"))


def fill_sqlite(path, rows):
    """rows generated pings over 30 days, as the collector's migrate made the table."""
    subprocess.run(["sqlite3", path], input="""
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < %(rows)d)
INSERT INTO pings (received_ms, day, event, path_prefix, version, old_version, language,
                   region, brand, user_id, result, automatic_update, os, error_info,
                   free_disk_mb, administrator, machine_id, truncated, client_address)
SELECT 1764547200000 + (i %% 30) * 86400000 + (i %% 86400000),
       strftime('%%Y-%%m-%%d', (1764547200 + (i %% 30) * 86400), 'unixepoch'),
       CASE WHEN i %% 10 < 5 THEN 1 WHEN i %% 10 = 9 THEN 0 ELSE 2 END, X'',
       CASE i %% 4 WHEN 0 THEN '2.4.1740.1' WHEN 1 THEN '2.3.1622.4410' ELSE '2.4.1739.5352' END,
       CAST('_cur' AS BLOB), X'',
       'de', CASE WHEN i %% 10 < 5 THEN '' ELSE 'B' || (i %% 7) END,
       CAST(printf('{%%08X-0000-4000-8000-000000000000}', i / 2) AS BLOB),
       CASE WHEN i %% 10 < 8 THEN 0 ELSE 2147942402 + (i %% 3) END, 0, 4 + i %% 4,
       CASE WHEN i %% 10 >= 8 THEN CAST('error%%20' || (i %% 50) AS BLOB) END,
       CASE WHEN i %% 10 >= 8 THEN i %% 5000 END,
       CASE WHEN i %% 10 >= 8 THEN 1 END, NULL, 0, NULL
FROM n;
""" % {"rows": rows}, text=True, check=True)


def fill_postgres(url, rows):
    """The same pings in PostgreSQL, each day in the partition the collector would make."""
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", url], input="""
SET TIME ZONE 'UTC';
DO $$
BEGIN
  FOR d IN 0..29 LOOP
    EXECUTE format('CREATE TABLE IF NOT EXISTS %%I PARTITION OF pings FOR VALUES FROM (%%L) TO (%%L)',
                   'pings_' || to_char(date '2025-12-01' + d, 'YYYYMMDD'),
                   (date '2025-12-01' + d)::timestamptz, (date '2025-12-01' + d + 1)::timestamptz);
  END LOOP;
END $$;
INSERT INTO pings (received_at, day, event, path_prefix, version, old_version, language, region,
                   brand, user_id, result, automatic_update, os, error_info, free_disk_mb,
                   administrator, machine_id, truncated, client_address)
SELECT to_timestamp(1764547200 + (i %% 30) * 86400 + (i %% 86400)),
       date '2025-12-01' + (i %% 30),
       CASE WHEN i %% 10 < 5 THEN 1 WHEN i %% 10 = 9 THEN 0 ELSE 2 END, ''::bytea,
       CASE i %% 4 WHEN 0 THEN '2.4.1740.1' WHEN 1 THEN '2.3.1622.4410' ELSE '2.4.1739.5352' END,
       '_cur'::bytea, ''::bytea, 'de', CASE WHEN i %% 10 < 5 THEN '' ELSE 'B' || (i %% 7) END,
       convert_to(format('{%%s-0000-4000-8000-000000000000}', lpad(to_hex(i / 2), 8, '0')), 'UTF8'),
       CASE WHEN i %% 10 < 8 THEN 0 ELSE 2147942402 + (i %% 3) END, false, 4 + i %% 4,
       CASE WHEN i %% 10 >= 8 THEN convert_to('error%%20' || (i %% 50), 'UTF8') END,
       CASE WHEN i %% 10 >= 8 THEN i %% 5000 END,
       CASE WHEN i %% 10 >= 8 THEN true END, NULL, false, NULL
FROM generate_series(0, %(rows)d - 1) AS i;
ANALYZE pings;
""" % {"rows": rows}, text=True, check=True)


class SkipIngest(Exception):
    """--report-only: straight to the report."""


def month_report(args, folder, postgres):
    print("Report over %s generated pings (30 days), median of 3:" % "{:,}".format(
        args.report_rows))
    sqlite_path = os.path.join(folder, "month.sqlite")
    subprocess.run([args.collector, "migrate", "--db", "sqlite:" + sqlite_path], check=True,
                   stdout=subprocess.DEVNULL)
    fill_sqlite(sqlite_path, args.report_rows)
    report_part(args.collector, "sqlite:" + sqlite_path, "SQLite", args.compare_raw)
    if postgres is not None:
        month = postgres.url.rsplit("/", 1)[0] + "/month"
        subprocess.run(["psql", "-q", postgres.url, "-c", "CREATE DATABASE month"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([args.collector, "migrate", "--db", month], check=True,
                       stdout=subprocess.DEVNULL)
        fill_postgres(month, args.report_rows)
        report_part(args.collector, month, "PostgreSQL", args.compare_raw)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("collector")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=connection_counts, default=[32, JUDGED_AT],
                        help="wrk's connection counts, comma-separated (default 32,%d)"
                        % JUDGED_AT)
    parser.add_argument("--report-rows", type=int, default=10_000_000)
    parser.add_argument("--report-only", action="store_true", help="skip the ingest part")
    parser.add_argument("--compare-raw", action="store_true",
                        help="also time the raw report and compare it with the summarized one")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="bench-collector-")
    os.chmod(folder, 0o755)
    postgres = None
    servers = []
    try:
        if os.path.exists(os.path.join(POSTGRES_BIN, "initdb")):
            postgres = Postgres(folder)
            subprocess.run([args.collector, "migrate", "--db", postgres.url], check=True,
                           stdout=subprocess.DEVNULL)
        if args.report_only:
            raise SkipIngest
        servers.append(Nginx(folder))
        servers.append(Collector(args.collector, "collector, SQLite", SQLITE_PORT,
                                 "sqlite:" + os.path.join(folder, "pings.sqlite")))
        if postgres is not None:
            servers.append(Collector(args.collector, "collector, PostgreSQL", POSTGRES_PORT,
                                     postgres.url))
        counts = args.connections
        results = {(server.name, count): [] for server in servers for count in counts}
        print("Ingest: wrk, 2 threads, %s connections, %d s per round, %d interleaved rounds"
              % (" and ".join(str(count) for count in counts), args.seconds, args.rounds))
        # A durable server answers a ping only after the commit holding it, so it can
        # only batch the pings whose clients are waiting: its rate is at most the
        # requests in flight per commit. The installers are many independent clients,
        # each waiting a network round trip of 50-200 ms: at a few thousand pings a
        # second that is hundreds to thousands in flight. JUDGED_AT stands in for that,
        # below it and within what wrk's two threads drive on this machine; 32 is the
        # figure for few clients in flight, kept beside it.
        judged = JUDGED_AT if JUDGED_AT in counts else counts[-1]
        print("The aim, half nginx's rate, is judged at %d connections: a durable server"
              " batches only the pings in flight,\nand the installers are many clients each"
              " waiting 50-200 ms on the network; 32 shows few clients in flight." % judged)
        for _ in range(args.rounds):
            for count in counts:
                for server in servers:
                    results[(server.name, count)].append(wrk(server.port, args.seconds, count))
        memory = {server.name: peak_memory_kb(server.process.pid) for server in servers}
        print("%-26s %5s %12s %9s %9s %10s %9s %8s" % ("server", "conns", "pings/s", "p50 ms",
                                                       "p99 ms", "peak MB", "vs nginx",
                                                       "non-2xx"))
        for count in counts:
            nginx_rates = [r["rate"] for r in results[(servers[0].name, count)]]
            for server in servers:
                runs = results[(server.name, count)]
                # Paired per round: each ratio is against nginx's rate of the same round.
                ratios = [r["rate"] / n for r, n in zip(runs, nginx_rates)]
                print("%-26s %5d %12.0f %9.2f %9.2f %10.1f %9.2f %8d" % (
                    server.name, count, statistics.median(r["rate"] for r in runs),
                    statistics.median(r["p50"] for r in runs),
                    statistics.median(r["p99"] for r in runs), memory[server.name] / 1024.0,
                    statistics.median(ratios), sum(r["non_2xx"] for r in runs)))
        for server in servers:
            server.stop()
        servers = []
        month_report(args, folder, postgres)
    except SkipIngest:
        month_report(args, folder, postgres)
    finally:
        for server in servers:
            try:
                server.stop()
            except Exception:
                server.process.kill()
        if postgres is not None:
            postgres.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
