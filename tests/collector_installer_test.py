#!/usr/bin/env python3
"""The installer's pings reach the statistics collector and its report counts the run.

    collector_installer_test.py --build BUILD

The real installer (the build's TarvikBootstrap.exe, the demo payload) runs under Wine
as Windows XP in a network namespace of its own, where the statistics host leads to
the real collector with an SQLite file; then the collector's own report is read.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, os.pardir, "tools")
BUILD = None


class InstallerToCollector(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="collector-installer-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def report(self, database):
        result = subprocess.run(
            [os.path.join(BUILD, "collector", "tarvik-collector"), "report", "--json",
             "--db", "sqlite:" + database], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_a_run_is_started_and_ended_with_its_result_version_brand_and_os(self):
        database = os.path.join(self.dir, "pings.sqlite")
        log = os.path.join(self.dir, "requests.log")
        env = dict(os.environ, TARVIK_BUILD_DIR=BUILD, TARVIK_NETNS_STATS="1",
                   TARVIK_NETNS_COLLECTOR=os.path.join(BUILD, "collector", "tarvik-collector"),
                   TARVIK_COLLECTOR_DB=database, TARVIK_STATS_LOG=log,
                   # Windows XP, whose pings carry os=4.
                   TARVIK_WINE_VERSION="winxp")
        run = subprocess.run(
            [os.path.join(TOOLS, "in-netns"), os.path.join(TOOLS, "wine-run"),
             os.path.join(BUILD, "bin", "TarvikBootstrap.exe"), "-hidden",
             "-tag=brand=ACME_7&lang=en"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        with open(log, "rb") as requests:
            lines = requests.read().splitlines()
        self.assertEqual(len(lines), 2, lines)  # Start, then End: a run that succeeded

        report = self.report(database)
        totals = report["totals"]
        self.assertEqual((totals["pings"], totals["runs_started"], totals["runs_ended"],
                          totals["succeeded"], totals["failed"]), (2, 1, 1, 1, 0))
        # The Start ping carries no brand (it is sent before the tag is read); the End
        # ping carries the tag's.
        ended = [group for group in report["groups"] if group["runs_ended"]]
        self.assertEqual(len(ended), 1, report["groups"])
        self.assertEqual((ended[0]["version"], ended[0]["brand"], ended[0]["os"],
                          ended[0]["succeeded"]), ("2.4.1739.5352", "ACME_7", 4, 1))


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
