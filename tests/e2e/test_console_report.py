"""The report page in a real browser: the summary line that leads it, the findings as Russian
badges and sentences, the folded technical facts, the workstation clock's gap, Russian statuses
and durations; and every page drawn with what a report holds bounded (a huge host name, tens of
thousands of commands or checks, a huge command output)."""
import json
import os
import unittest
from datetime import timedelta

from console_harness import SCREENSHOTS, ConsoleCase, HAVE_SELENIUM, now_rfc3339, report
from vekrun import IS_WINDOWS

if HAVE_SELENIUM:
    from selenium.webdriver.common.by import By

# The longest a page shows of one field, "…" included.
FIELD_BOUND = 201
HUGE_NAME = "A" * 1_000_000


def edited(code, change, **kw):
    body = json.loads(report(code, **kw))
    change(body)
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()


def many_commands(body):
    body["commands"] = [{"id": "cmd-%d" % i, "title": "команда %d" % i, "command": "cmd",
                         "args": [], "status": "ok", "stdout": "готово", "duration": 1000000}
                        for i in range(75_000)]


def many_failing_checks(body):
    body["endpoint_checks"] = [{"id": "c%d" % i, "target": "h%d.example" % i,
                                "url": "https://h%d.example/" % i, "status": "error",
                                "error": "dial tcp: lookup h%d.example: no such host" % i,
                                "duration": 1000000} for i in range(40_000)]


def huge_output(body):
    body["commands"][0]["stdout"] = ("строка вывода " * 20 + "\n") * 20_000


def clock_behind(body):
    # Fourteen months behind the time the report arrives.
    body["generated_at"] = now_rfc3339(-timedelta(days=426))


def limited(body):
    body["endpoint_checks"] = []
    body["commands"] = None


def varied(body):
    check = body["endpoint_checks"][0]
    check["duration"] = 1_234_000_000
    slow = {"id": "slow", "target": "api.vekcrm.example", "url": "https://api.vekcrm.example/",
            "method": "GET", "status": "ok", "status_code": 200, "duration": 4_100_000_000,
            "started_at": check["started_at"], "finished_at": check["finished_at"]}
    body["endpoint_checks"].append(slow)
    body["commands"][0]["duration"] = 88_742_900
    body["commands"].append({"id": "windows-tracert", "title": "tracert", "command": "tracert",
                             "args": [], "status": "not_found", "stdout": "",
                             "error": "исполняемый файл не найден", "duration": 125_000_000_000})


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its console are part of the Linux build")
class ReportPage(ConsoleCase):
    @classmethod
    def fixtures(cls):
        cls.upload("hostname", report("VEK-20251104-0E000001", host=HUGE_NAME))
        cls.upload("commands", edited("VEK-20251104-0E000002", many_commands, host="WS-CMD"))
        cls.upload("checks", edited("VEK-20251104-0E000003", many_failing_checks, host="WS-CHK",
                                    error="dial tcp: lookup h.example: no such host",
                                    status="error"))
        cls.upload("output", edited("VEK-20251104-0E000004", huge_output, host="WS-OUT"))
        cls.upload("dns", edited("VEK-20251104-0E000005", varied, host="WS-DNS",
                                 error="dial tcp: lookup app.vekcrm.example: no such host",
                                 status="error"))
        cls.upload("clock", edited("VEK-20251104-0E000006", clock_behind, host="WS-CLOCK"))
        cls.upload("healthy", edited("VEK-20251104-0E000007", varied, host="WS-OK"))
        cls.upload("limited", edited("VEK-20251104-0E000008", limited, host="WS-QUICK"))

    def open_report(self, name, query=""):
        self.go("/support/reports/%d%s" % (self.ids[name], query))

    def assert_fits(self, *selectors):
        """The page's own blocks stay within the window's width (the wide tables are the
        layout's business and may scroll)."""
        for selector in selectors:
            for element in self.driver.find_elements(By.CSS_SELECTOR, selector):
                right = self.driver.execute_script(
                    "return arguments[0].getBoundingClientRect().right - window.innerWidth",
                    element)
                self.assertLessEqual(right, 1, selector)

    def shown_length(self, element):
        return self.driver.execute_script("return arguments[0].innerText.length", element)

    # ---- bounded fields and lists --------------------------------------------------------

    def test_huge_host_name_is_cut_on_every_page(self):
        self.signed_in()
        for _ in self.at_widths():
            for page in ("/support/", "/support/overview", "/support/history"):
                self.go(page)
                self.assertEqual(self.driver.execute_script("return document.readyState"),
                                 "complete")
                for cell in self.driver.find_elements(By.CSS_SELECTOR, "td"):
                    self.assertLessEqual(self.shown_length(cell), FIELD_BOUND * 2, page)
            self.open_report("hostname")
            computer = self.driver.find_element(By.ID, "computer")
            shown = computer.find_element(By.CSS_SELECTOR, ".cut")
            self.assertEqual(len(shown.text), FIELD_BOUND)
            self.assertTrue(shown.text.endswith("…"))
            # The whole name is one click away, folded until then.
            whole = computer.find_element(By.CSS_SELECTOR, "details")
            self.assertIsNone(whole.get_attribute("open"))
            self.assertEqual(self.driver.execute_script(
                "return arguments[0].querySelector('.whole').textContent.length", whole),
                len(HUGE_NAME))
            self.assert_fits("#summary", "#header", "#tech", "h1")

    def test_long_lists_come_in_pages(self):
        self.signed_in()
        for _ in self.at_widths():
            self.open_report("commands")
            self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "details.command")),
                             100)
            self.assertIn("1–100 из 75 000", self.driver.find_element(By.ID, "commands-pager").text)
            self.loads(self.driver.find_element(By.CSS_SELECTOR, "#commands-pager a.next").click)
            titles = [d.get_attribute("data-command")
                      for d in self.driver.find_elements(By.CSS_SELECTOR, "details.command")]
            self.assertEqual(titles[0], "cmd-100")
            self.assertEqual(len(titles), 100)
            self.assert_fits("#commands-pager", "details.command")
            self.open_report("commands", "?commands=750")
            titles = [d.get_attribute("data-command")
                      for d in self.driver.find_elements(By.CSS_SELECTOR, "details.command")]
            self.assertEqual(titles, ["cmd-%d" % i for i in range(74_900, 75_000)])

            self.open_report("checks")
            self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#checks-table tbody tr")),
                             100)
            self.assertIn("из 40 000", self.driver.find_element(By.ID, "checks-pager").text)
            # The finding names a few of its 40 000 checks and counts the rest.
            evidence = self.driver.find_elements(By.CSS_SELECTOR,
                                                 "[data-finding='dns-failure'] .evidence li")
            self.assertLessEqual(len(evidence), 11)
            self.assertIn("39 990", evidence[-1].text)
            self.assert_fits("#checks-pager", "section.finding")

    def test_huge_command_output_shows_its_start(self):
        self.signed_in()
        for _ in self.at_widths():
            self.open_report("output")
            command = self.driver.find_element(By.CSS_SELECTOR, "details.command")
            stdout = command.find_element(By.CSS_SELECTOR, "pre.stdout")
            self.assertLessEqual(self.driver.execute_script(
                "return arguments[0].textContent.length", stdout), 4001)
            note = command.find_element(By.CSS_SELECTOR, ".cut-note")
            self.assertEqual(note.find_element(By.TAG_NAME, "a").get_attribute("href"),
                             self.base + "/support/reports/%d/report.txt" % self.ids["output"])


    # ---- what the page says --------------------------------------------------------------

    def test_summary_leads_and_technical_facts_are_folded(self):
        self.signed_in()
        for width in self.at_widths():
            self.open_report("dns")
            summary = self.driver.find_element(By.ID, "summary")
            # The worst finding's title and the count per severity, in Russian plurals.
            self.assertEqual(
                summary.text,
                "Главное: Имя сервера не разрешается в DNS: проверьте DNS-серверы в ipconfig и "
                "настройки VPN · 1 проблема, 1 предупреждение, 1 сведение")
            self.driver.save_screenshot(os.path.join(SCREENSHOTS, "console-report-%d.png" % width))
            if width == 1366:
                # Above the fold, with the code, computer, user and time and the first finding.
                for element in (summary, self.driver.find_element(By.ID, "header"),
                                self.driver.find_element(By.CSS_SELECTOR, "section.finding h3")):
                    bottom = self.driver.execute_script(
                        "return arguments[0].getBoundingClientRect().bottom", element)
                    self.assertLess(bottom, self.driver.execute_script("return innerHeight"))
            header = self.driver.find_element(By.ID, "header").text
            for visible in ("VEK-20251104-0E000005", "WS-DNS", "CORP\\ivanov", "Получен"):
                self.assertIn(visible, header)
            tech = self.driver.find_element(By.ID, "tech")
            self.assertIsNone(tech.get_attribute("open"))
            pid = tech.find_element(By.XPATH, ".//dt[.='PID агента']")
            drawn = "return arguments[0].checkVisibility()"
            self.assertFalse(self.driver.execute_script(drawn, pid))
            tech.find_element(By.TAG_NAME, "summary").click()
            self.assertTrue(self.driver.execute_script(drawn, pid))
            self.assertIn("S-1-5-21", tech.text)
            self.assert_fits("#summary", "#header", "#tech")

            self.open_report("healthy")
            self.assertEqual(self.driver.find_element(By.ID, "summary").text,
                             "Главное: HTTPS отвечает дольше 3 с: проверьте загрузку канала, "
                             "прокси и VPN · 1 предупреждение, 3 сведения")

    def test_findings_as_russian_badges_in_lists(self):
        self.search(computer="ws-dns")
        badges = self.driver.find_elements(By.CSS_SELECTOR, "#results .badge")
        for _ in self.at_widths():
            by_id = {b.get_attribute("data-finding"): b for b in badges}
            self.assertEqual(by_id["dns-failure"].text, "Имя сервера не разрешается в DNS")
            self.assertIn("проверьте DNS-серверы", by_id["dns-failure"].get_attribute("title"))
            self.assertEqual(by_id["slow-https"].text, "HTTPS отвечает дольше 3 с")
            for b in badges:
                self.assertNotEqual(b.text, b.get_attribute("data-finding"))
            # A long title wraps inside its badge instead of widening the table.
            for b in badges:
                self.assertLessEqual(self.driver.execute_script(
                    "return arguments[0].getBoundingClientRect().width - innerWidth", b), 0)

    def test_evidence_statuses_and_durations_in_russian(self):
        self.signed_in()
        for _ in self.at_widths():
            self.open_report("dns")
            evidence = self.driver.find_element(By.CSS_SELECTOR,
                                                "[data-finding='dns-failure'] .evidence").text
            self.assertEqual(evidence, "Проверка app.vekcrm.example не прошла: dial tcp: lookup "
                                       "app.vekcrm.example: no such host")
            slow = self.driver.find_element(By.CSS_SELECTOR,
                                            "[data-finding='slow-https'] .evidence").text
            self.assertEqual(slow, "Проверка api.vekcrm.example длилась 4,1 с")
            tools = self.driver.find_element(By.CSS_SELECTOR,
                                             "[data-finding='tools-missing'] .evidence").text
            self.assertEqual(tools, "Команда tracert не найдена на компьютере: исполняемый файл "
                                    "не найден")
            rows = self.driver.find_elements(By.CSS_SELECTOR, "#checks-table tbody tr")
            cells = [[td.text for td in row.find_elements(By.TAG_NAME, "td")] for row in rows]
            self.assertEqual([c[2] for c in cells], ["ошибка", "успешно"])
            self.assertEqual([c[5] for c in cells], ["1,2 с", "4,1 с"])
            self.assertEqual(rows[0].find_element(By.CSS_SELECTOR, "[data-status]")
                             .get_attribute("class"), "status-error")
            commands = self.driver.find_elements(By.CSS_SELECTOR, "details.command")
            statuses = [c.find_element(By.CSS_SELECTOR, "summary [data-status]") for c in commands]
            self.assertEqual([s.text for s in statuses],
                             ["успешно", "ошибка", "не найдено"])
            self.assertEqual([s.get_attribute("class") for s in statuses],
                             ["status-ok", "status-error", "status-not_found"])
            commands[2].find_element(By.TAG_NAME, "summary").click()
            self.assertIn("Длительность\n2 мин 5 с", commands[2].text)
            commands[0].find_element(By.TAG_NAME, "summary").click()
            self.assertIn("Длительность\n89 мс", commands[0].text)

            self.open_report("healthy")
            reachable = self.driver.find_element(
                By.CSS_SELECTOR, "[data-finding='all-reachable'] .evidence").text
            self.assertEqual(reachable.splitlines(),
                             ["Проверка app.vekcrm.example получила ответ 200",
                              "Проверка api.vekcrm.example получила ответ 200"])
            self.open_report("limited")
            limited = self.driver.find_element(
                By.CSS_SELECTOR, "[data-finding='limited-report'] .evidence").text
            self.assertEqual(limited.splitlines(),
                             ["Проверки HTTPS не выполнялись", "Команды не запускались"])

    def test_a_wrong_workstation_clock_is_told(self):
        self.signed_in()
        for _ in self.at_widths():
            self.open_report("clock")
            note = self.driver.find_element(By.ID, "clock")
            self.assertTrue(note.text.startswith("Часы компьютера отстают на 1 год 2 месяца"),
                            note.text)
            self.assert_fits("#clock")
            self.open_report("dns")
            self.assertEqual(self.driver.find_elements(By.ID, "clock"), [])


if __name__ == "__main__":
    unittest.main()
