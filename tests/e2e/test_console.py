"""The support console in a real browser: sign-in, search, a report, the overview, the history
and the session's limits (console_harness.py starts the service and the browser)."""
import glob
import os
import subprocess
import time
import unittest
from datetime import datetime, timezone

from console_harness import (PASSWORD, PAYLOAD, SCREENSHOTS, ConsoleCase, HAVE_SELENIUM,
                             Service_, ingest_path, report)
from vekrun import IS_WINDOWS

if HAVE_SELENIUM:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its console are part of the Linux build")
class SupportConsole(ConsoleCase):
    @classmethod
    def fixtures(cls):
        cls.upload("first", report("VEK-20251103-0A000001", error="dial tcp: lookup app.vekcrm.example: no such host", status="error"))
        cls.upload("second", report("VEK-20251103-0A000002", error="HTTPS-запрос превысил лимит времени 10s", status="timeout"))
        cls.upload("other", report("VEK-20251103-0B000003", host="БУХ-01", user="CORP\\Сидорова"))
        cls.upload("hostile", report("VEK-20251103-0C000004", host=PAYLOAD, user=PAYLOAD, text=PAYLOAD,
                                     error=PAYLOAD, status="error"))
        for i in range(3):
            cls.upload("bulk%d" % i, report("VEK-20251103-0D00000%d" % (5 + i), host="KASSA-%d" % i,
                                             user="CORP\\kassa"))

    # ---- cases --------------------------------------------------------------------------

    def test_sign_in_wrong_password_and_sign_out(self):
        self.driver.delete_all_cookies()
        self.go("/support/")
        self.assertEqual(self.path(), "/support/signin")
        self.sign_in(password="не тот пароль")
        self.assertIn("Неверное имя или пароль.", self.driver.page_source)
        self.assertEqual(self.driver.find_element(By.ID, "password").get_attribute("value"), "")
        self.sign_in()
        self.assertEqual(self.path(), "/support/")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".account").text, "support")
        cookie = self.driver.get_cookie("__Host-vek-session")
        self.assertTrue(cookie["secure"] and cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.loads(self.driver.find_element(By.ID, "signout").click)
        self.assertEqual(self.path(), "/support/signin")
        self.go("/support/overview")
        self.assertEqual(self.path(), "/support/signin?next=%2Fsupport%2Foverview")
        self.assert_no_policy_violation()

    def test_search_by_each_criterion(self):
        cases = [
            ({"code": "vek 20251103 0a00 0001"}, None),  # one report: opens it
            ({"code": "VEK-20251103-0A00000F"}, []),
            ({"computer": "kas"}, None),
            ({"computer": "ws-04"}, ["VEK-20251103-0A000002", "VEK-20251103-0A000001"]),
            ({"user": "сидоров"}, None),
            ({"finding": "https-timeout"}, ["VEK-20251103-0A000002"]),
            ({"from": datetime.now(timezone.utc).strftime("%Y-%m-%d"), "user": "kassa"},
             ["VEK-20251103-0D000007", "VEK-20251103-0D000006", "VEK-20251103-0D000005"]),
            ({"to": "2020-01-01"}, []),
        ]
        for fields, want in cases:
            with self.subTest(fields=fields):
                self.search(**fields)
                if "code" in fields and want is None:
                    self.assertEqual(self.path(), "/support/reports/%d" % self.ids["first"])
                    continue
                if fields.get("computer") == "kas":
                    self.assertEqual(len(self.result_codes()), 3)
                    continue
                if "user" in fields and want is None:
                    self.assertEqual(self.result_codes(), ["VEK-20251103-0B000003"])
                    continue
                self.assertEqual(self.result_codes(), want)
                if not want:
                    self.assertTrue(self.driver.find_element(By.ID, "no-results").is_displayed())
        # Search terms never reach a URL or the request log.
        self.search(computer="секретный-компьютер")
        self.assertTrue(self.path().startswith("/support/search/"), self.path())
        self.assertNotIn("%D1%81", self.path())
        self.assertNotIn("секрет", self.svc.text())
        # The list pages newest first.
        self.signed_in()
        self.assertEqual(self.result_codes()[0], "VEK-20251103-0D000007")
        self.driver.save_screenshot(os.path.join(SCREENSHOTS, "console-search.png"))

    def test_report_page_commands_changes_and_downloads(self):
        self.signed_in()
        self.go("/support/reports/%d" % self.ids["second"])
        d = self.driver
        self.assertEqual(d.find_element(By.ID, "code").text, "VEK-20251103-0A000002")
        self.assertTrue(d.find_element(By.CSS_SELECTOR, "[data-finding='https-timeout']").is_displayed())
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "#gone [data-finding='dns-failure']"))
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "#added [data-finding='https-timeout']"))
        self.assertEqual(d.find_element(By.ID, "previous").text, "VEK-20251103-0A000001")
        rows = d.find_elements(By.CSS_SELECTOR, "#checks-table tbody tr")
        self.assertEqual(len(rows), 1)
        self.assertIn("превышено время ожидания", rows[0].text)
        self.assertIn("Ethernet", d.find_element(By.ID, "interfaces-table").text)
        # A command opens to show its whole output in monospace.
        ping = d.find_element(By.CSS_SELECTOR, "details[data-command='windows-ping-app.vekcrm.example']")
        out = ping.find_element(By.CSS_SELECTOR, "pre.stdout")
        drawn = "return arguments[0].checkVisibility()"
        self.assertFalse(d.execute_script(drawn, out))
        ping.find_element(By.TAG_NAME, "summary").click()
        self.assertIsNotNone(ping.get_attribute("open"))
        self.assertTrue(d.execute_script(drawn, out))
        self.assertEqual(out.text.count("Превышен интервал ожидания для запроса."), 4)
        self.assertIn("monospace", out.value_of_css_property("font-family"))
        d.execute_script("window.scrollTo(0, 0)")
        d.save_screenshot(os.path.join(SCREENSHOTS, "console-report.png"))
        # The other report of the computer is linked.
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "h2#others + table a[href='/support/reports/%d']" % self.ids["first"]))

        for link, name in (("download-json", "VEK-20251103-0A000002.json"),
                           ("download-text", "VEK-20251103-0A000002.txt")):
            d.find_element(By.ID, link).click()
            path = os.path.join(self.downloads, name)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and not (os.path.exists(path) and not glob.glob(path + "*.crdownload")):
                time.sleep(0.1)
            self.assertTrue(os.path.exists(path), os.listdir(self.downloads))
            with open(path, "rb") as f:
                data = f.read()
            if name.endswith(".json"):
                self.assertEqual(data, self.bodies["second"])
            else:
                self.assertIn("VEK-20251103-0A000002", data.decode())
        # Every view and download is in the account's history and the audit record.
        self.go("/support/history")
        history = d.find_element(By.ID, "history").text
        for action in ("просмотр", "скачан JSON", "скачан текст"):
            self.assertIn(action, history)
        audit = subprocess.run([ingest_path(), "audit", "-db", self.db], capture_output=True,
                               timeout=30)
        self.assertEqual(audit.returncode, 0, audit.stderr)
        lines = audit.stdout.decode().splitlines()
        self.assertTrue(any(" support 127.0.0.1 download-text report %d VEK-20251103-0A000002" %
                            self.ids["second"] in line for line in lines), lines)
        self.assert_no_policy_violation()

    def test_hostile_report_fields_show_as_text(self):
        self.signed_in()
        self.go("/support/reports/%d" % self.ids["hostile"])
        d = self.driver
        for details in d.find_elements(By.TAG_NAME, "summary"):
            details.click()
        self.assert_nothing_ran()
        header = d.find_element(By.ID, "header").text
        self.assertIn("Компьютер\n" + PAYLOAD, header)
        self.assertIn("Пользователь\n" + PAYLOAD, header)
        for where in ("checks-table", "interfaces-table", "targets"):
            self.assertIn(PAYLOAD, d.find_element(By.ID, where).text, where)
        commands = d.find_element(By.ID, "commands").find_element(By.XPATH, "..").text
        self.assertGreaterEqual(commands.count(PAYLOAD), 3)
        # The search list and a search that echoes the typed text.
        self.search(user=PAYLOAD)
        self.assert_nothing_ran()
        self.assertEqual(self.result_codes(), ["VEK-20251103-0C000004"])
        self.assertIn(PAYLOAD, self.driver.find_element(By.ID, "results").text)
        self.assertEqual(self.driver.find_element(By.ID, "user").get_attribute("value"), PAYLOAD)
        self.assert_no_policy_violation()

    def test_overview_chart_and_frequent_findings(self):
        self.signed_in()
        self.go("/support/overview")
        d = self.driver
        d.save_screenshot(os.path.join(SCREENSHOTS, "console-overview.png"))
        bars = d.find_elements(By.CSS_SELECTOR, "#chart svg.chart rect")
        self.assertGreater(len(bars), 0)
        self.assertEqual(sum(int(b.get_attribute("data-reports")) for b in bars), len(self.ids))
        self.assertGreater(d.find_element(By.CSS_SELECTOR, "svg.chart").size["height"], 100)
        heights = d.execute_script(
            "return Array.from(arguments[0]).map(r => r.getBoundingClientRect().height)", bars)
        self.assertTrue(all(h >= 1 for h in heights), heights)
        link = d.find_element(By.CSS_SELECTOR, "#top-findings a[href*='finding=dns-failure']")
        self.loads(link.click)
        self.assertIn("VEK-20251103-0A000001", self.result_codes())
        self.assertEqual(d.find_element(By.ID, "finding").get_attribute("value"), "dns-failure")
        self.assert_no_policy_violation()

    def test_a_forged_or_stale_form_is_refused(self):
        self.signed_in()
        d = self.driver
        d.execute_script("document.querySelector('form.search input[name=csrf]').value = 'forged'")
        d.find_element(By.ID, "code").send_keys("VEK-20251103-0A000001")
        self.loads(d.find_element(By.ID, "search").click)
        self.assertEqual(d.find_element(By.TAG_NAME, "h1").text, "Запрос отклонён")
        # The sign-out form without its token does not end the session either.
        self.signed_in()
        d.execute_script("document.querySelector('header form input[name=csrf]').remove()")
        self.loads(d.find_element(By.ID, "signout").click)
        self.assertEqual(d.find_element(By.TAG_NAME, "h1").text, "Запрос отклонён")
        self.signed_in()

    def test_keyboard_alone(self):
        d = self.driver
        d.delete_all_cookies()
        self.go("/support/signin")
        actions = webdriver.ActionChains(d)
        # The name field has the focus; Tab to the password, Enter signs in.
        self.loads(actions.send_keys("support", Keys.TAB, PASSWORD, Keys.ENTER).perform)
        self.assertEqual(self.path(), "/support/")
        # The code field has the focus on the search page; Enter searches and opens the report.
        self.assertEqual(d.switch_to.active_element.get_attribute("id"), "code")
        self.loads(webdriver.ActionChains(d).send_keys("VEK 20251103 0B00 0003", Keys.ENTER).perform)
        self.assertEqual(self.path(), "/support/reports/%d" % self.ids["other"])
        # Tab reaches each command's summary; Enter opens it.
        for _ in range(80):
            webdriver.ActionChains(d).send_keys(Keys.TAB).perform()
            if d.switch_to.active_element.tag_name == "summary":
                break
        summary = d.switch_to.active_element
        self.assertEqual(summary.tag_name, "summary")
        details = summary.find_element(By.XPATH, "..")
        self.assertIsNone(details.get_attribute("open"))
        webdriver.ActionChains(d).send_keys(Keys.ENTER).perform()
        self.assertIsNotNone(details.get_attribute("open"))
        # The focus is visible: an outline is drawn around the focused element.
        self.assertNotEqual(summary.value_of_css_property("outline-style"), "none")

    def test_session_expiry(self):
        # A service of its own with a 2 s idle limit, reached as "localhost" so that its cookie
        # does not replace the shared browser's.
        svc = Service_(self.tmp, self.db, "-console-idle", "2s", "-console-lifetime", "1h")
        base = "https://localhost:%d" % svc.console_port
        try:
            d = self.driver
            self.sign_in(base=base)
            d.get(base + "/support/history")
            self.assertEqual(d.current_url, base + "/support/history")
            time.sleep(2.5)  # the idle limit must pass on the service's clock
            d.get(base + "/support/history")
            self.assertEqual(d.current_url,
                             base + "/support/signin?expired=1&next=%2Fsupport%2Fhistory")
            self.assertIn("Сеанс истёк", d.page_source)
        finally:
            status = svc.stop()
        self.assertEqual(status, 0, svc.text())


if __name__ == "__main__":
    unittest.main()
