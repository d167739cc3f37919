"""The support console's incidents and time zones in a real browser: an outage of one finding
on several computers shows a banner on every page and a named spike on the overview, and times
follow the time zone an account chooses."""
import json
import os
import subprocess
import tempfile
import time
import unittest
from datetime import datetime, timedelta

from console_harness import ConsoleCase, HAVE_SELENIUM, ingest_path, report
from vekrun import IS_WINDOWS

if HAVE_SELENIUM:
    from selenium.webdriver.common.by import By

OUTAGE = ["VEK-20251103-5E00000%d" % i for i in range(1, 6)]


def server_error(code, host):
    """A report whose HTTPS check got 502 from the CRM: the finding server-error."""
    body = json.loads(report(code, host=host))
    body["endpoint_checks"][0]["status_code"] = 502
    return json.dumps(body, ensure_ascii=False).encode()


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its console are part of the Linux build")
class ConsoleIncidents(ConsoleCase):
    @classmethod
    def fixtures(cls):
        cls.upload("healthy", report("VEK-20251103-5E0000A0", host="WS-OK"))
        for i, code in enumerate(OUTAGE):
            cls.upload("outage%d" % i, server_error(code, "OFFICE-%d" % i))

    def banner(self):
        """The page's incident banners, once the index has weighed the uploads."""
        deadline = time.monotonic() + 30
        while True:
            found = self.driver.find_elements(By.CSS_SELECTOR, "p.incident a")
            if found or time.monotonic() > deadline:
                return found
            time.sleep(0.2)
            self.driver.refresh()

    def assert_fits(self, *selectors):
        """The elements of this feature stay within the window's width (the top bar and the
        search form are the layout's own)."""
        width = self.driver.execute_script("return document.documentElement.clientWidth")
        for selector in selectors:
            for element in self.driver.find_elements(By.CSS_SELECTOR, selector):
                right = self.driver.execute_script(
                    "return arguments[0].getBoundingClientRect().right", element)
                self.assertLessEqual(right, width + 0.5, "%s overflows at %s" % (
                    selector, self.driver.current_url))

    def test_an_outage_shows_a_banner_on_every_page_linking_to_its_reports(self):
        self.signed_in()
        pages = ["/support/", "/support/overview", "/support/history",
                 "/support/reports/%d" % self.ids["healthy"]]
        for _ in self.at_widths():
            for page in pages:
                with self.subTest(page=page):
                    self.go(page)
                    banners = self.banner()
                    self.assertEqual(len(banners), 1)
                    self.assertRegex(banners[0].text,
                                     r"^Сбой: Сервер отвечает ошибкой 5xx на 5 компьютерах с "
                                     r"\d\d:\d\d$")
                    self.assertTrue(banners[0].is_displayed())
                    self.assert_fits("p.incident", "p.incident a", "#zone")
            self.loads(self.banner()[0].click)
            self.assertTrue(self.path().startswith("/support/?finding=server-error&hours="))
            self.assertEqual(sorted(self.result_codes()), OUTAGE)
        self.assert_no_policy_violation()

    def test_the_overview_names_the_spike_and_ranks_the_outage_first(self):
        self.signed_in()
        self.go("/support/overview")
        self.banner()
        for _ in self.at_widths():
            self.go("/support/overview")
            spikes = self.driver.find_elements(
                By.CSS_SELECTOR, "svg.finding-row[data-finding='server-error'] text.spike")
            self.assertEqual(len(spikes), 1)
            self.assertRegex(spikes[0].text, r"^сбой \d\d\.\d\d \d\d:\d\d$")
            incidents = self.driver.find_elements(By.CSS_SELECTOR, "#incidents li")
            self.assertEqual(len(incidents), 1)
            self.assertIn("5 компьютеров", incidents[0].text)
            self.assertIn("продолжается", incidents[0].text)
            rows = self.driver.find_elements(By.CSS_SELECTOR, "#top-findings tbody tr")
            first = rows[0].find_elements(By.TAG_NAME, "td")
            self.assertEqual(first[0].text, "server-error")
            self.assertEqual(first[1].text, "Проблема (сбой)")
            self.assertEqual(first[2].text, "5")
            self.assertEqual(rows[-1].find_element(By.TAG_NAME, "td").text, "all-reachable")
            self.assertIn("за 24 часа", self.driver.find_element(By.ID, "top-findings-title").text)
            self.loads(self.driver.find_element(By.LINK_TEXT, "7 дней").click)
            self.assertEqual(self.driver.find_element(By.ID, "top-findings-title").text,
                             "Находки за 7 дней")
            self.assert_fits("#incidents", "#top-findings", "#finding-rows", "#finding-rows .chart-box")
        self.assert_no_policy_violation()

    def shown_time(self):
        """The newest report's time as the list shows it."""
        self.go("/support/")
        text = self.driver.find_element(By.CSS_SELECTOR, "#results td.time").text
        return datetime.strptime(text, "%Y-%m-%d %H:%M:%S")

    def choose_zone(self, select=None, other=None):
        self.go("/support/history")
        if select is not None:
            self.driver.find_element(
                By.CSS_SELECTOR, "#zone-select option[value='%s']" % select).click()
        if other is not None:
            self.driver.find_element(By.ID, "zone-other").send_keys(other)
        self.loads(self.driver.find_element(By.ID, "zone-save").click)

    def test_times_follow_the_zone_the_account_chooses(self):
        self.signed_in()
        try:
            for _ in self.at_widths():
                self.choose_zone(select="")
                self.assertIn("Время: UTC ·", self.driver.find_element(By.ID, "zone").text)
                utc = self.shown_time()
                # A zone of half hours, typed by name.
                self.choose_zone(other="Asia/Kolkata")
                self.assertIn("Часовой пояс сохранён.", self.driver.page_source)
                self.assertIn("Время: Asia/Kolkata (UTC+5:30)",
                              self.driver.find_element(By.ID, "zone").text)
                self.assertEqual(self.shown_time(), utc + timedelta(hours=5, minutes=30))
                # One of the list.
                self.choose_zone(select="Europe/Moscow")
                self.assertEqual(self.shown_time(), utc + timedelta(hours=3))
                self.go("/support/overview")
                self.assertIn("Europe/Moscow (UTC+3)", self.driver.find_element(By.ID, "zone").text)
                # A name the zone database lacks is refused and changes nothing.
                self.choose_zone(other="Europe/Atlantis")
                message = self.driver.find_element(By.CSS_SELECTOR, "#settings .message.error")
                self.assertIn("Europe/Atlantis", message.text)
                self.assertEqual(self.shown_time(), utc + timedelta(hours=3))
                self.go("/support/history")
                self.assert_fits("#settings", "#zone-select", "#zone-other", "#zone-save")
        finally:
            self.choose_zone(select="")
        self.assert_no_policy_violation()


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its console are part of the Linux build")
class ConsoleTimeZoneFlag(unittest.TestCase):
    def test_an_unknown_zone_refuses_to_start_naming_it(self):
        with tempfile.TemporaryDirectory(prefix="vek-e2e-zone-") as tmp:
            run = subprocess.run([ingest_path(), "-console-timezone", "Europe/Atlantis",
                                  "-insecure-plain-http", "-listen", "127.0.0.1:0",
                                  "-db", os.path.join(tmp, "reports.db")],
                                 capture_output=True, text=True, timeout=60,
                                 env={"VEK_INGEST_UPLOAD_KEY": "k" * 32, "PATH": "/usr/bin:/bin"})
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("unknown time zone Europe/Atlantis", run.stderr)


if __name__ == "__main__":
    unittest.main()
