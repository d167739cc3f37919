"""The support console's layout in a real browser, on a phone (390 px) and an office screen
(1366 px): no page scrolls sideways, the top bar keeps "Выйти" on the screen, the search form
and the tables reflow, no word is split inside itself, the chart's labels stay readable and
every text meets WCAG AA contrast against what it is drawn on. Each page is saved as a
screenshot at both widths (console_harness.SCREENSHOTS)."""
import json
import os
import re
import unittest

from console_harness import PASSWORD, SCREENSHOTS, ConsoleCase, HAVE_SELENIUM, report
from vekrun import IS_WINDOWS

if HAVE_SELENIUM:
    from selenium.webdriver.common.by import By

LONG_URL = "https://portal.long-subdomain.vekcrm.example/api/v2/health-check/session_state?x=1"
LONG_WORD = "Очень" * 30  # one word wider than a phone: broken only as a last resort

# Each word (a run of letters and digits between spaces and separators) of every drawn text
# node: the distinct line tops of its boxes. A word drawn on one line has one.
SPLIT_WORDS_JS = r"""
const out = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
const word = /[^\s\/.\-:\\|_@(),;\[\]=?&"'«»—]+/gu;
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const text = node.textContent;
  for (const m of text.matchAll(word)) {
    if (m[0].length > arguments[0]) continue;
    const range = document.createRange();
    range.setStart(node, m.index);
    range.setEnd(node, m.index + m[0].length);
    const rects = Array.from(range.getClientRects()).filter(r => r.width > 0 && r.height > 0);
    if (rects.length < 2) continue;
    const tops = rects.map(r => r.top);
    const height = Math.min(...rects.map(r => r.height));
    if (Math.max(...tops) - Math.min(...tops) > height / 2) out.push(m[0]);
  }
}
return out;
"""

# Every drawn element with text of its own: its colour and the first opaque background behind
# it (an SVG text's colour is its fill).
COLOURS_JS = r"""
const out = [];
function opaque(el) {
  for (let e = el; e; e = e.parentElement) {
    const bg = getComputedStyle(e).backgroundColor;
    if (bg && bg !== 'transparent' && !/rgba\(.*,\s*0\)$/.test(bg)) return bg;
  }
  return getComputedStyle(document.documentElement).backgroundColor || 'rgb(255, 255, 255)';
}
for (const el of document.querySelectorAll('body *')) {
  const own = Array.from(el.childNodes).some(n => n.nodeType === 3 && n.textContent.trim());
  if (!own || !el.checkVisibility()) continue;
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || r.right < 0 || r.left > innerWidth) continue;
  const style = getComputedStyle(el);
  const colour = el instanceof SVGElement ? style.fill : style.color;
  out.push([el.tagName.toLowerCase() + (el.className && el.className.baseVal === undefined ?
            '.' + el.className : ''), el.textContent.trim().slice(0, 30), colour, opaque(el)]);
}
return out;
"""


def rgb(css):
    m = re.match(r"rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)", css)
    assert m, css
    return tuple(float(v) / 255 for v in m.groups())


def luminance(colour):
    lin = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in colour]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


def contrast(a, b):
    hi, lo = sorted((luminance(rgb(a)), luminance(rgb(b))), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its console are part of the Linux build")
class ConsoleLayout(ConsoleCase):
    @classmethod
    def fixtures(cls):
        # The long name first: the newest reports, on top of the list, are ordinary ones.
        cls.upload("long", report("VEK-20251103-1A000003", host=LONG_WORD, user="CORP\\petrova"))
        cls.upload("dns", report("VEK-20251103-1A000001", host="WS-BUH-OFFICE-042.corp.example",
                                 error="dial tcp: lookup app.vekcrm.example: no such host",
                                 status="error"))
        body = json.loads(report("VEK-20251103-1A000002", host="WS-BUH-OFFICE-042.corp.example",
                                 user="CORP\\ivanova.long_account_name",
                                 error="HTTPS-запрос превысил лимит времени 10s",
                                 status="timeout"))
        body["endpoint_checks"][0]["url"] = LONG_URL
        body["endpoint_checks"][0]["target"] = "portal.long-subdomain.vekcrm.example"
        body["network"]["interfaces"][0]["addresses"].append("fe80::1c2b:3a4d:5e6f:7a8b%12/64")
        body["network"]["interfaces"][0]["mtu"] = 1280
        body["commands"].append({"id": "windows-tracert-app.vekcrm.example",
                                 "title": "tracert app.vekcrm.example", "command": "tracert",
                                 "args": ["app.vekcrm.example"], "status": "not_found",
                                 "error": "команда не найдена", "stdout": "",
                                 "started_at": body["generated_at"],
                                 "finished_at": body["generated_at"], "duration": 1000000})
        cls.upload("timeout", json.dumps(body, ensure_ascii=False).encode())

    def setUp(self):
        self.signed_in()

    # ---- the page kinds -------------------------------------------------------------------

    def pages(self):
        """(name, path, signed in) of every kind of page."""
        return [
            ("signin", "/support/signin", False),
            ("search", "/support/", True),
            ("report", "/support/reports/%d" % self.ids["timeout"], True),
            ("overview", "/support/overview", True),
            ("history", "/support/history", True),
            ("error", "/support/reports/999999999", True),
        ]

    def open_page(self, path, signed_in):
        if signed_in:
            self.signed_in()
        else:
            self.driver.delete_all_cookies()
        self.go(path)
        self.assertTrue(self.path().startswith(path), self.path())
        if path.startswith("/support/reports/"):
            for summary in self.driver.find_elements(By.CSS_SELECTOR, "details summary"):
                summary.click()  # command outputs are part of the layout too
            self.driver.execute_script("window.scrollTo(0, 0)")

    def screenshot(self, name, width):
        self.driver.save_screenshot(os.path.join(SCREENSHOTS, "console-%s-%d.png" % (name, width)))

    # ---- checks every page gets ------------------------------------------------------------

    def assert_sign_out_reachable(self):
        d = self.driver
        button = d.find_element(By.ID, "signout")
        self.assertTrue(button.is_displayed())
        d.execute_script("window.scrollTo(0, 0)")
        box = d.execute_script("const r = arguments[0].getBoundingClientRect();"
                               "return [r.left, r.top, r.right, r.bottom, innerWidth];", button)
        left, top, right, bottom, inner = box
        self.assertGreaterEqual(left, 0, box)
        self.assertLessEqual(right, inner, box)
        hit = d.execute_script("const e = document.elementFromPoint(arguments[0], arguments[1]);"
                               "return e === arguments[2] || arguments[2].contains(e);",
                               (left + right) / 2, (top + bottom) / 2, button)
        self.assertTrue(hit, "something covers the sign-out button")

    def assert_no_split_words(self):
        split = self.driver.execute_script(SPLIT_WORDS_JS, len(LONG_WORD) - 1)
        self.assertEqual(split, [], "words broken inside themselves at %s" % self.path())

    def assert_contrast(self):
        low = []
        for what, text, colour, background in self.driver.execute_script(COLOURS_JS):
            ratio = contrast(colour, background)
            if ratio < 4.5:
                low.append((what, text, colour, background, round(ratio, 2)))
        self.assertEqual(low, [], "text under 4.5:1 at %s" % self.path())

    # ---- cases ------------------------------------------------------------------------------

    def test_every_page_fits_keeps_its_words_whole_and_reads(self):
        for name, path, signed_in in self.pages():
            for width in self.at_widths():
                with self.subTest(page=name):
                    self.open_page(path, signed_in)
                    self.assert_no_horizontal_scroll()
                    self.assert_no_split_words()
                    self.assert_contrast()
                    if signed_in:
                        self.assert_sign_out_reachable()
                    self.screenshot(name, width)

    def test_sign_out_works_from_a_wrapped_top_bar(self):
        for _ in self.at_widths():
            self.signed_in()
            nav = self.driver.find_elements(By.CSS_SELECTOR, "header.top nav a")
            self.assertEqual([a.text for a in nav], ["Поиск", "Обзор", "История"])
            inner = self.driver.execute_script("return innerWidth")
            for a in nav:
                self.assertTrue(a.is_displayed())
                self.assertLessEqual(a.rect["x"] + a.rect["width"], inner)
            self.loads(self.driver.find_element(By.ID, "signout").click)
            self.assertEqual(self.path(), "/support/signin")
            self.sign_in(password=PASSWORD)
            self.assertEqual(self.path(), "/support/")

    def test_search_form_and_results_reflow_on_a_phone(self):
        d = self.driver
        for width in self.at_widths():
            self.signed_in()
            fields = d.find_elements(By.CSS_SELECTOR, "form.search label")
            columns = {round(f.rect["x"]) for f in fields}
            self.assertEqual(len(columns), 1 if width < 600 else 3, columns)
            rows = d.find_elements(By.CSS_SELECTOR, "#results tbody tr")
            self.assertEqual(len(rows), len(self.ids))
            head = d.find_element(By.CSS_SELECTOR, "#results thead")
            inner = d.execute_script("return innerWidth")
            for row in rows:
                self.assertLessEqual(row.rect["x"] + row.rect["width"], inner)
            cells = rows[0].find_elements(By.TAG_NAME, "td")
            if width < 600:
                # A card per report: its cells one under another, each under its column's name.
                self.assertLessEqual(head.rect["height"], 1)  # kept for screen readers only
                tops = [c.rect["y"] for c in cells]
                self.assertEqual(tops, sorted(tops))
                self.assertEqual(len(set(round(t) for t in tops)), len(cells))
                label = d.execute_script(
                    "return getComputedStyle(arguments[0], '::before').content", cells[0])
                self.assertEqual(label, '"Код"')
            else:
                self.assertGreater(head.rect["height"], 10)
                self.assertEqual(len(set(round(c.rect["y"]) for c in cells)), 1)
            # The long word is broken inside its own cell, not past the page.
            long_cell = d.find_element(By.XPATH, "//td[contains(., '%s')]" % LONG_WORD[:20])
            self.assertLessEqual(long_cell.rect["x"] + long_cell.rect["width"], inner)

    def test_codes_urls_and_addresses_wrap_only_at_separators(self):
        d = self.driver
        for _ in self.at_widths():
            self.signed_in()
            self.go("/support/reports/%d" % self.ids["timeout"])
            self.assert_no_horizontal_scroll()
            url = d.find_element(By.XPATH, "//table[@id='checks-table']//td[contains(., 'health')]")
            self.assertEqual(url.text.replace("\n", ""), LONG_URL)
            # Break opportunities follow separators only: each line of the URL ends at one.
            lines = d.execute_script(r"""
                const node = arguments[0], range = document.createRange(), tops = [];
                let line = '', last = null;
                const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
                const out = [];
                for (let t = walker.nextNode(); t; t = walker.nextNode()) {
                  for (let i = 0; i < t.length; i++) {
                    range.setStart(t, i); range.setEnd(t, i + 1);
                    const r = range.getClientRects()[0];
                    if (!r) continue;
                    if (last !== null && r.top > last + r.height / 2) { out.push(line); line = ''; }
                    last = r.top; line += t.textContent[i];
                  }
                }
                out.push(line);
                return out;""", url)
            self.assertEqual("".join(lines), LONG_URL)
            for line in lines[:-1]:
                self.assertRegex(line, r"[/.\-:\\|_@]$", lines)
            for code in (d.find_element(By.ID, "code"),):
                self.assertEqual(code.text.replace("\n", ""), "VEK-20251103-1A000002")
            self.assert_no_split_words()

    def test_chart_labels_stay_readable(self):
        d = self.driver
        for _ in self.at_widths():
            self.signed_in()
            self.go("/support/overview")
            self.assert_no_horizontal_scroll()
            labels = d.find_elements(By.CSS_SELECTOR, "#chart svg.chart text")
            self.assertGreater(len(labels), 3)
            heights = d.execute_script(
                "return Array.from(arguments[0]).map(t => t.getBoundingClientRect().height)", labels)
            self.assertTrue(all(h >= 10 for h in heights), heights)
            # Each label is drawn whole inside the chart.
            outside = d.execute_script(
                "const c = arguments[1].getBoundingClientRect();"
                "return Array.from(arguments[0]).filter(t => { const r = t.getBoundingClientRect();"
                "  return r.left < c.left || r.right > c.right || r.top < c.top ||"
                "         r.bottom > c.bottom; }).map(t => t.textContent);",
                labels, d.find_element(By.CSS_SELECTOR, "#chart svg.chart"))
            self.assertEqual(outside, [])
            # What does not fit scrolls in the chart's own box, not the page.
            box = d.find_element(By.CSS_SELECTOR, "#chart .chart-box")
            self.assertLessEqual(box.rect["width"], d.execute_script("return innerWidth"))


if __name__ == "__main__":
    unittest.main()
