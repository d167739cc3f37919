#!/usr/bin/env python3
"""How long headless Chromium takes to load and lay out each console page when the store holds
hostile reports: a host name of a million characters, 75,000 commands, 40,000 failing checks and
a command output of 10 MB. Uses the browser tests' harness (tests/e2e): the real service over
loopback TLS. Prints one table row per page: the median and the worst of 3 loads, in seconds,
and of those the median time to the answer's first byte (the service's share).

    VEK_BIN_DIR=build/bin VEK_SOURCE_DIR=. python3 bench/console_draw.py
"""
import os
import statistics
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import test_console_report  # noqa: E402  (its fixtures are the hostile reports)

RUNS = 3


class Draw(test_console_report.ReportPage):
    def draw(self, path):
        """Seconds from asking for the page to its layout being done, and to its first byte."""
        start = time.perf_counter()
        self.go(path)
        self.driver.execute_script("return document.body.getBoundingClientRect().height")
        total = time.perf_counter() - start
        first_byte = self.driver.execute_script(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return (n.responseStart - n.requestStart) / 1000")
        return total, first_byte

    def test_draw_times(self):
        self.signed_in()
        pages = [("search list", "/support/"), ("overview", "/support/overview"),
                 ("history", "/support/history")]
        for name in ("hostname", "commands", "checks", "output"):
            pages.append(("report: " + name, "/support/reports/%d" % self.ids[name]))
        print("\n| page | median (s) | worst (s) | first byte, median (s) |\n|---|---|---|---|")
        for label, path in pages:
            runs = [self.draw(path) for _ in range(RUNS)]
            times = [t for t, _ in runs]
            print("| %s | %.2f | %.2f | %.2f |" % (label, statistics.median(times), max(times),
                                                  statistics.median(b for _, b in runs)))


if __name__ == "__main__":
    suite = unittest.TestSuite([Draw("test_draw_times")])
    sys.exit(0 if unittest.TextTestRunner(verbosity=1).run(suite).wasSuccessful() else 1)
