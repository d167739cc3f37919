"""The support console finds a report from a code as it was dictated on the phone: Cyrillic
look-alikes, the Russian keyboard layout, letters for digits, a missing prefix, the hex digits
alone or with a wrong date, the date alone, and, for a code one or two characters off, the near
codes of the last two weeks with their computer, user and time (console_harness.py starts the
service and the browser)."""
import os
import unittest
from datetime import datetime, timezone

from console_harness import SCREENSHOTS, ConsoleCase, HAVE_SELENIUM, report
from vekrun import IS_WINDOWS

if HAVE_SELENIUM:
    from selenium.webdriver.common.by import By

MAIN = "VEK-20251103-ED2ED8AE"
NEIGHBOUR = "VEK-20251104-ED2ED8A0"
OTHER = "VEK-20251105-1234ABCD"


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its console are part of the Linux build")
class SpokenCodes(ConsoleCase):
    @classmethod
    def fixtures(cls):
        # In this order: the neighbour is the newer of the two near codes.
        cls.upload("main", report(MAIN, host="БУХ-07", user="CORP\\Смирнова"))
        cls.upload("neighbour", report(NEIGHBOUR, host="KASSA-2", user="CORP\\kassa"))
        cls.upload("other", report(OTHER, host="WS-9", user="CORP\\petrov"))

    def near(self):
        """The suggested codes, each as (code, computer, user, time, link)."""
        out = []
        for a in self.driver.find_elements(By.CSS_SELECTOR, "#near-codes a.near"):
            part = lambda css: a.find_element(By.CSS_SELECTOR, css).text
            out.append((part(".code"), part(".near-computer"), part(".near-user"), part(".time"),
                        a.get_attribute("href")))
        return out

    def assert_fits(self, element_id):
        """The element and all inside it lie within the window's width (the page's header and
        search form are laid out elsewhere)."""
        overflow = self.driver.execute_script(
            "const w = document.documentElement.clientWidth; let worst = -w;"
            "for (const e of [arguments[0], ...arguments[0].querySelectorAll('*')])"
            "  worst = Math.max(worst, e.getBoundingClientRect().right - w);"
            "return worst;", self.driver.find_element(By.ID, element_id))
        self.assertLessEqual(overflow, 0, "#%s is wider than the window" % element_id)

    def test_misdictated_codes_open_the_report(self):
        forms = [
            "VEK-20251103-ЕD2ЕD8АЕ",      # Cyrillic Е and А among the hex digits
            "ВЕК 20251103 ed2ed8ae",      # the Cyrillic prefix, lower case
            "МУЛ-20251103-УВ2УВ8ФУ",      # typed in the Russian layout
            "vek 2O251103 ED2E D8AE",     # O for 0, spaces anywhere
            "VK_20251103/ED2ED8AE",       # a short prefix and other separators
            "ed2e-d8ae",                  # the hex digits alone
        ]
        for _ in self.at_widths():
            for typed in forms:
                with self.subTest(typed=typed):
                    self.search(code=typed)
                    self.assertEqual(self.path(), "/support/reports/%d" % self.ids["main"])
                    self.assertIn(MAIN, self.driver.page_source)

    def test_hex_with_a_wrong_date_and_the_date_alone_list_reports(self):
        today = datetime.now(timezone.utc)
        for _ in self.at_widths():
            self.search(code="VEK-20251109-ED2ED8AE")
            self.assertRegex(self.path(), "^/support/search/[A-Za-z0-9_-]{43}$")
            self.assertEqual(self.result_codes(), [MAIN])
            note = self.driver.find_element(By.ID, "code-note")
            self.assertTrue(note.is_displayed())
            self.assertIn("Кода с этой датой нет", note.text)
            self.assert_fits("code-note")
            # The reports were received today: the date alone, in either form, lists them.
            for typed in (today.strftime("%Y-%m-%d"), today.strftime("%d.%m.%Y")):
                with self.subTest(typed=typed):
                    self.search(code=typed)
                    self.assertEqual(self.result_codes(), [OTHER, NEIGHBOUR, MAIN])
                    self.assertIn(today.strftime("%d.%m.%Y"),
                                  self.driver.find_element(By.ID, "code-note").text)

    def test_a_code_a_character_or_two_off_offers_the_near_codes(self):
        cases = [
            ("VEK-20251103-ED2ED8A", [NEIGHBOUR, MAIN]),    # one missing: both one edit, newest first
            ("VEK-20251103-DE2ED8AE", [MAIN, NEIGHBOUR]),   # two swapped: one edit, then two
            ("ВЕК 20251103 ЕD2ЕD8АЕЕ", [MAIN, NEIGHBOUR]),  # one extra, in Cyrillic
        ]
        people = {MAIN: ("БУХ-07", "CORP\\Смирнова"), NEIGHBOUR: ("KASSA-2", "CORP\\kassa")}
        for width in self.at_widths():
            for typed, codes in cases:
                with self.subTest(typed=typed):
                    self.search(code=typed)
                    self.assertRegex(self.path(), "^/support/search/[A-Za-z0-9_-]{43}$")
                    self.assertEqual(self.result_codes(), [])
                    section = self.driver.find_element(By.ID, "near-codes")
                    self.assertTrue(section.is_displayed())
                    self.assertIn("Возможно, вы имели в виду", section.text)
                    near = self.near()
                    self.assertEqual([n[0] for n in near], codes)
                    for code, computer, user, time, _ in near:
                        self.assertEqual((computer, user), people[code])
                        self.assertRegex(time, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
                    self.assert_fits("near-codes")
                    self.assert_no_policy_violation()
            self.driver.save_screenshot(os.path.join(SCREENSHOTS, "console-near-codes-%d.png" % width))
            # Each suggestion is a link to its report, for the caller to confirm.
            self.search(code="VEK-20251103-ED2ED8A")
            link = self.driver.find_element(By.CSS_SELECTOR, "#near-codes a.near[href$='/%d']"
                                            % self.ids["main"])
            self.loads(link.click)
            self.assertEqual(self.path(), "/support/reports/%d" % self.ids["main"])

    def test_a_code_near_nothing_says_so(self):
        for _ in self.at_widths():
            self.search(code="VEK-20251103-77777777")
            self.assertEqual(self.driver.find_elements(By.ID, "near-codes"), [])
            message = self.driver.find_element(By.ID, "no-results")
            self.assertTrue(message.is_displayed())
            self.assertIn("похожих кодов за последние 14 дней тоже нет", message.text)
            self.assert_fits("no-results")


if __name__ == "__main__":
    unittest.main()
