"""The console's addresses and filters in a real browser: a search is posted and then opened by
an address of its own (Back and reload show its results), sign-in returns to the page asked for,
a wrong method is a Russian page, the active filters and the counts show above the results, and
е finds ё (console_harness.py starts the service and the browser)."""
import os
import unittest

from console_harness import SCREENSHOTS, PASSWORD, ConsoleCase, HAVE_SELENIUM, report
from vekrun import IS_WINDOWS

if HAVE_SELENIUM:
    from selenium.webdriver.common.by import By

NO_HOST = "dial tcp: lookup app.vekcrm.example: no such host"


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its console are part of the Linux build")
class ConsoleNavigation(ConsoleCase):
    @classmethod
    def fixtures(cls):
        cls.upload("yolki", report("VEK-20251104-0E000001", host="СКЛАД-Ёлки", user="CORP\\Семёнов"))
        cls.upload("yelki", report("VEK-20251104-0E000002", host="склад-елки-2", user="CORP\\semenov"))
        for i in range(3):
            cls.upload("kassa%d" % i, report("VEK-20251104-0F00000%d" % i, host="KASSA-%d" % i,
                                             user="CORP\\kassa", error=NO_HOST, status="error"))

    # ---- helpers ------------------------------------------------------------------------

    def fill_sign_in(self):
        """Signs in on the sign-in page the browser shows."""
        d = self.driver
        d.find_element(By.ID, "name").send_keys("support")
        d.find_element(By.ID, "password").send_keys(PASSWORD)
        self.loads(d.find_element(By.ID, "signin").click)

    def assert_fits(self, selector):
        """The element lies within the window's width and nothing in it scrolls sideways (the
        page around it is the layout's own business)."""
        right, overflow, width = self.driver.execute_script(
            "const e = document.querySelector(arguments[0]);"
            "return [e.getBoundingClientRect().right, e.scrollWidth - e.clientWidth,"
            " document.documentElement.clientWidth]", selector)
        self.assertLessEqual(right, width, selector)
        self.assertLessEqual(overflow, 0, selector)

    def heading(self):
        return self.driver.find_element(By.TAG_NAME, "h1").text

    def count(self):
        return self.driver.find_element(By.ID, "count").text

    def filters(self):
        return {li.get_attribute("id")[len("filter-"):]: li.text
                for li in self.driver.find_elements(By.CSS_SELECTOR, "#filters li.filter")}

    # ---- cases --------------------------------------------------------------------------

    def test_a_search_has_an_address_that_back_and_reload_show_again(self):
        d = self.driver
        for _ in self.at_widths():
            self.search(computer="kassa")
            address = self.path()
            self.assertTrue(address.startswith("/support/search/"), address)
            self.assertNotIn("kassa", address.lower())
            self.assertEqual(len(self.result_codes()), 3)
            # Into a report and Back: the results again, no form sent anew.
            self.loads(d.find_element(By.CSS_SELECTOR, "#results td.code a").click)
            self.assertTrue(self.path().startswith("/support/reports/"), self.path())
            self.loads(d.back)
            self.assertEqual(self.path(), address)
            self.assertEqual(self.heading(), "Поиск отчётов")
            self.assertEqual(len(self.result_codes()), 3)
            self.assertEqual(d.find_element(By.ID, "computer").get_attribute("value"), "kassa")
            self.loads(d.refresh)
            self.assertEqual(self.path(), address)
            self.assertEqual(len(self.result_codes()), 3)
            self.assert_fits("#count")
        # The term is in no address the service logged.
        self.assertNotIn("kassa", self.svc.text().lower())
        self.assert_no_policy_violation()

    def test_sign_in_returns_to_the_page_asked_for_and_only_to_the_console(self):
        d = self.driver
        report_path = "/support/reports/%d" % self.ids["kassa1"]
        for _ in self.at_widths():
            d.delete_all_cookies()
            self.go(report_path)
            self.assertTrue(self.path().startswith("/support/signin?next="), self.path())
            self.assert_no_horizontal_scroll()
            self.fill_sign_in()
            self.assertEqual(self.path(), report_path)
            self.assertIn("VEK-20251104-0F000001", d.find_element(By.ID, "code").text)
            # An address elsewhere in `next` is not followed.
            for elsewhere in ("https://127.0.0.2/support/", "//127.0.0.2/support/",
                              "/%5C127.0.0.2/support/"):
                d.delete_all_cookies()
                self.go("/support/signin?next=" + elsewhere)
                self.fill_sign_in()
                self.assertEqual(self.path(), "/support/", elsewhere)

    def test_a_wrong_method_is_a_russian_page_with_a_way_to_the_search(self):
        for _ in self.at_widths():
            self.signed_in()
            self.go("/support/search?computer=kassa")
            self.assertEqual(self.heading(), "Так эту страницу не открыть")
            self.assertIn("кнопкой «Найти»", self.driver.page_source)
            self.assert_no_horizontal_scroll()
            self.loads(self.driver.find_element(By.ID, "onward").click)
            self.assertEqual(self.path(), "/support/")

    def test_filters_show_above_the_results_and_each_can_be_removed(self):
        d = self.driver
        for width in self.at_widths():
            self.signed_in()
            self.go("/support/overview")
            self.loads(d.find_element(By.CSS_SELECTOR,
                                      "#top-findings a[href*='finding=dns-failure']").click)
            shown = self.filters()
            self.assertEqual(set(shown), {"finding", "hours"})
            self.assertIn("За последние 24 часа", shown["hours"])
            self.assertIn("dns-failure", shown["finding"])
            self.assertEqual(self.count(), "Найдено: 3 отчёта")
            option = d.find_element(By.CSS_SELECTOR, "#finding option[value='dns-failure']")
            self.assertTrue(option.text.endswith("(3)"), option.text)
            self.assert_fits("#filters")
            d.save_screenshot(os.path.join(SCREENSHOTS, "console-filters-%d.png" % width))
            # Without the period the finding stays; without the finding too, all reports.
            self.loads(d.find_element(By.CSS_SELECTOR, "#filter-hours button.remove").click)
            self.assertEqual(set(self.filters()), {"finding"})
            self.assertEqual(self.count(), "Найдено: 3 отчёта")
            self.loads(d.find_element(By.CSS_SELECTOR, "#filter-finding button.remove").click)
            self.assertEqual(self.filters(), {})
            self.assertEqual(self.count(), "Всего: 5 отчётов")
            # A text filter shows and goes the same way.
            self.search(user="kassa", finding="dns-failure")
            self.assertEqual(set(self.filters()), {"user", "finding"})
            self.loads(d.find_element(By.CSS_SELECTOR, "#filter-finding button.remove").click)
            self.assertEqual(set(self.filters()), {"user"})
            self.assertTrue(self.path().startswith("/support/search/"), self.path())
            self.assertEqual(self.count(), "Найдено: 3 отчёта")

    def test_ye_finds_yo_and_yo_finds_ye(self):
        for _ in self.at_widths():
            for term in ("елки", "ЁЛКИ"):
                self.search(computer=term)
                self.assertEqual(self.result_codes(), ["VEK-20251104-0E000002", "VEK-20251104-0E000001"])
                self.assertEqual(self.count(), "Найдено: 2 отчёта")
            self.search(user="семенов")
            self.assertEqual(self.result_codes(), ["VEK-20251104-0E000001"])
            self.assert_fits("#count")

    def test_an_overlong_name_is_told_on_the_page(self):
        d = self.driver
        for _ in self.at_widths():
            self.signed_in()
            # Longer than the field lets one type: as a hand-made request would send it.
            d.execute_script("document.getElementById('computer').value = 'w'.repeat(50000)")
            self.loads(d.find_element(By.ID, "search").click)
            self.assertIn("слишком длинная", d.find_element(By.CSS_SELECTOR, ".message.error").text)
            self.assertEqual(self.heading(), "Поиск отчётов")
            self.assert_fits(".message.error")


if __name__ == "__main__":
    unittest.main()
