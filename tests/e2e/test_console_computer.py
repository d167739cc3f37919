"""The support console's page of a computer (its newest report, the strip of its reports and the
comparison of two of them), the account's history and the notes on a report, in a real browser
at a phone's and an office screen's width (console_harness.py starts the service and the
browser)."""
import os
import subprocess
import unittest

from console_harness import SCREENSHOTS, ConsoleCase, HAVE_SELENIUM, ingest_path, report
from vekrun import IS_WINDOWS

if HAVE_SELENIUM:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

NO_HOST = "dial tcp: lookup app.vekcrm.example: no such host"
CODES = {"c1": "VEK-20251104-0E000001", "c2": "VEK-20251104-0E000002",
         "c3": "VEK-20251104-0E000003", "c4": "VEK-20251104-0E000004"}


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its console are part of the Linux build")
class ComputerHistoryNotes(ConsoleCase):
    @classmethod
    def fixtures(cls):
        # One computer's four reports, oldest first: a name that does not resolve, a timeout,
        # all well, the name again (the last in another case of the same name).
        cls.upload("c1", report(CODES["c1"], host="WS-777", error=NO_HOST, status="error"))
        cls.upload("c2", report(CODES["c2"], host="WS-777",
                                error="HTTPS-запрос превысил лимит времени 10s", status="timeout"))
        cls.upload("c3", report(CODES["c3"], host="WS-777"))
        cls.upload("c4", report(CODES["c4"], host="ws-777", error=NO_HOST, status="error"))
        cls.upload("other", report("VEK-20251104-0F000005", host="WS-778"))

    def computer_path(self, name):
        return "/support/reports/%d/computer" % self.ids[name]

    def fits_the_window(self, element_id):
        right, width = self.driver.execute_script(
            "return [document.getElementById(arguments[0]).getBoundingClientRect().right,"
            " document.documentElement.clientWidth]", element_id)
        self.assertLessEqual(right, width, element_id)

    def assert_main_fits(self):
        """Nothing of the page's content reaches past the window's right edge, but inside a box
        that scrolls a wide table by itself. (The top bar is the frame's, checked elsewhere.)"""
        wide = self.driver.execute_script(
            "const w = document.documentElement.clientWidth; const out = [];"
            " for (const e of document.querySelectorAll('main *')) {"
            "  if (e.closest('.table-scroll')) continue;"
            "  const r = e.getBoundingClientRect();"
            "  if (r.right > w + 0.5) out.push(e.tagName + '#' + e.id + '.' + e.className); }"
            " return out;")
        self.assertEqual(wide, [], self.driver.current_url)

    # ---- cases --------------------------------------------------------------------------

    def test_computer_page_strip_latest_and_a_comparison(self):
        self.signed_in()
        d = self.driver
        for width in self.at_widths():
            # Reached from a report's page by the computer's name.
            self.go("/support/reports/%d" % self.ids["c1"])
            link = d.find_element(By.ID, "computer-link")
            self.assertEqual(link.text, "WS-777")
            self.loads(link.click)
            self.assertEqual(self.path(), self.computer_path("c1"))

            cells = d.find_elements(By.CSS_SELECTOR, "#strip a.cell")
            self.assertEqual([c.get_attribute("href")[len(self.base):] for c in cells],
                             ["/support/reports/%d" % self.ids[n] for n in ("c1", "c2", "c3", "c4")])
            self.assertIn(CODES["c2"], cells[1].get_attribute("title"))
            colours = [c.value_of_css_property("background-color") for c in cells]
            self.assertEqual(colours[0], colours[3])  # both a problem
            self.assertNotEqual(colours[2], colours[0])  # all well: information
            self.assertEqual(d.find_element(By.ID, "latest-code").text, CODES["c4"])
            self.assertIn("не разрешается в DNS", d.find_element(By.ID, "latest-worst").text)
            # The newest two by default; then the first and the third, chosen newer first.
            compared = d.find_element(By.ID, "compared").text
            self.assertIn(CODES["c3"], compared)
            self.assertIn(CODES["c4"], compared)
            Select(d.find_element(By.ID, "compare-a")).select_by_value(str(self.ids["c3"]))
            Select(d.find_element(By.ID, "compare-b")).select_by_value(str(self.ids["c1"]))
            self.loads(d.find_element(By.ID, "compare-go").click)
            compared = d.find_element(By.ID, "compared").text
            self.assertLess(compared.index(CODES["c1"]), compared.index(CODES["c3"]))
            self.assertIn("dns-failure", d.find_element(By.ID, "gone").text)
            self.assertIn("all-reachable", d.find_element(By.ID, "added").text)
            self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#strip a.chosen")), 2)
            self.assert_main_fits()
            self.assert_nothing_ran()
            self.assert_no_policy_violation()
            d.save_screenshot(os.path.join(SCREENSHOTS, "console-computer-%d.png" % width))

            # A strip cell opens its report.
            self.loads(d.find_elements(By.CSS_SELECTOR, "#strip a.cell")[1].click)
            self.assertEqual(d.find_element(By.ID, "code").text, CODES["c2"])

    def test_notes_on_the_report_in_the_list_and_in_the_audit_record(self):
        self.signed_in()
        d = self.driver
        for width in self.at_widths():
            ticket = "SD-%d" % width
            self.go("/support/reports/%d" % self.ids["c2"])
            # Nothing written: refused with a reason, nothing kept.
            self.loads(d.find_element(By.ID, "note-add").click)
            self.assertIn("Заметка пуста", d.find_element(By.CSS_SELECTOR, ".message.error").text)
            self.assertNotIn(ticket, d.find_element(By.TAG_NAME, "main").text)

            d.find_element(By.ID, "note-ticket").send_keys(ticket)
            d.find_element(By.ID, "note-text").send_keys("Перезвонить после 15:00, прокси <10.0.0.5>")
            self.fits_the_window("note-form")
            self.loads(d.find_element(By.ID, "note-add").click)
            self.assertTrue(self.path().endswith("/support/reports/%d#notes" % self.ids["c2"]))
            newest = d.find_elements(By.CSS_SELECTOR, "#notes-list li")[0]
            self.assertIn(ticket, newest.text)
            self.assertIn("Перезвонить после 15:00, прокси <10.0.0.5>", newest.text)
            self.assertIn("support", newest.text)
            self.assert_nothing_ran()
            d.save_screenshot(os.path.join(SCREENSHOTS, "console-notes-%d.png" % width))

            # The newest ticket beside the code in the list.
            self.go("/support/")
            row = d.find_element(By.XPATH, "//table[@id='results']//tr[td/a[.='%s']]"
                                 % CODES["c2"])
            self.assertEqual(row.find_element(By.CSS_SELECTOR, "span.ticket").text, ticket)

        audit = subprocess.run([ingest_path(), "audit", "-db", self.db], capture_output=True,
                               timeout=60)
        self.assertEqual(audit.returncode, 0, audit.stderr)
        notes = [line for line in audit.stdout.decode().splitlines()
                 if " note report %d %s" % (self.ids["c2"], CODES["c2"]) in line]
        self.assertEqual(len(notes), 2, audit.stdout.decode())
        self.assertTrue(all(" support " in line for line in notes))

    def test_history_names_the_computer_and_a_reload_is_no_new_view(self):
        self.signed_in()
        d = self.driver
        self.go("/support/reports/%d" % self.ids["c4"])
        for _ in range(3):
            self.loads(d.refresh)
        self.go("/support/reports/%d/report.json" % self.ids["c3"])
        for width in self.at_widths():
            self.go("/support/history")
            rows = [r for r in d.find_elements(By.CSS_SELECTOR, "#history tbody tr")
                    if CODES["c4"] in r.text]
            self.assertEqual(len(rows), 1, [r.text for r in rows])
            cells = rows[0].find_elements(By.TAG_NAME, "td")
            self.assertEqual(cells[1].text, "просмотр")
            self.assertEqual(cells[3].text, "ws-777")
            self.assertEqual(cells[3].find_element(By.TAG_NAME, "a").get_attribute("href"),
                             self.base + self.computer_path("c4"))
            self.assertEqual(cells[4].text, "CORP\\ivanov")
            self.assertIn("не разрешается в DNS", cells[5].text)
            downloads = [r for r in d.find_elements(By.CSS_SELECTOR, "#history tbody tr")
                         if CODES["c3"] in r.text and "скачан JSON" in r.text]
            self.assertEqual(len(downloads), 1)
            self.assertIn("Сведения", downloads[0].text)
            self.assert_main_fits()
            d.save_screenshot(os.path.join(SCREENSHOTS, "console-history-%d.png" % width))


if __name__ == "__main__":
    unittest.main()
