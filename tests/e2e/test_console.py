"""The support console in a real browser: headless Chromium driven by Selenium against the real
vek-ingest over loopback TLS, fed through the real upload API. One browser serves every case.
The test CA's leaf is accepted by its SPKI hash only, in a fresh profile."""
import base64
import glob
import hashlib
import http.client
import json
import os
import secrets
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from datetime import datetime, timedelta, timezone

from vekrun import BIN_DIR, IS_WINDOWS, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "servers"))
from https_server import make_certs  # noqa: E402

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
    HAVE_SELENIUM = True
except ImportError:  # the Windows lane's python; the Linux lane installs python3-selenium
    HAVE_SELENIUM = False

REPORTS = "/api/v1/diagnostics/reports"
PASSWORD = "пароль-для-теста-" + secrets.token_hex(4)
PAYLOAD = "<script>window.__pwned=1;alert(1)</script>\"'><img src=x onerror=\"window.__pwned=2\">&amp;<b>"
SCREENSHOTS = os.environ.get("VEK_SCREENSHOT_DIR") or os.path.join(BIN_DIR, "..", "console-screenshots")


def ingest_path():
    return os.environ.get("VEK_INGEST_BIN") or os.path.join(BIN_DIR, "vek-ingest")


def now_rfc3339(delta=timedelta()):
    return (datetime.now(timezone.utc) + delta).strftime("%Y-%m-%dT%H:%M:%SZ")


def report(code, host="WS-042", user="CORP\\ivanov", error=None, status="ok", text="",
           interfaces=None, commands=None):
    check = {"id": "https-app.vekcrm.example", "title": "HTTPS: https://app.vekcrm.example/",
             "target": "app.vekcrm.example", "url": "https://app.vekcrm.example/",
             "method": "GET", "status": status, "started_at": now_rfc3339(),
             "finished_at": now_rfc3339(), "duration": 120000000}
    if error:
        check["error"] = error
    else:
        check["status_code"] = 200
    if interfaces is None:
        interfaces = [{"name": "Ethernet" + text, "index": 12, "mtu": 1500,
                       "flags": "up|broadcast|multicast|running" + text,
                       "addresses": ["192.168.1.20/24" + text]}]
    if commands is None:
        commands = [{"id": "windows-ipconfig-all", "title": "ipconfig /all" + text,
                     "command": "ipconfig" + text, "args": ["/all"], "status": "ok",
                     "stdout": "Настройка протокола IP для Windows\r\n   DNS-суффикс . . : corp\r\n" + text,
                     "started_at": now_rfc3339(), "finished_at": now_rfc3339(),
                     "duration": 50000000},
                    {"id": "windows-ping-app.vekcrm.example", "title": "ping app.vekcrm.example",
                     "target": "app.vekcrm.example", "command": "ping",
                     "args": ["-n", "4", "app.vekcrm.example"], "status": "error", "exit_code": 1,
                     "error": "команда завершилась с кодом 1" + text,
                     "stdout": "Превышен интервал ожидания для запроса.\r\n" * 4 + text,
                     "stderr": text, "started_at": now_rfc3339(), "finished_at": now_rfc3339(),
                     "duration": 4000000000}]
    body = {"schema_version": "diagnostics.report.v1", "diagnostic_id": code,
            "generated_at": now_rfc3339(), "report_endpoint": "https://ingest.example/" + text,
            "runtime": {"goos": "windows" + text, "goarch": "amd64", "go_version": "g++ 12" + text,
                        "num_cpu": 4, "pid": 4242},
            "host": {"hostname": host}, "user": {"username": user, "uid": "S-1-5-21" + text},
            "network": {"interfaces": interfaces},
            "targets": [{"host": "app.vekcrm.example" + text}],
            "endpoint_checks": [check], "commands": commands}
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()


def spki_hash(cert):
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                         capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class Service_:
    """vek-ingest with the console, as a child process."""

    def __init__(self, tmp, db, *extra):
        self.log = open(os.path.join(tmp, "ingest-%s.log" % secrets.token_hex(3)), "w+")
        self.proc = subprocess.Popen(
            [ingest_path(), "-listen", "127.0.0.1:0", "-console-listen", "127.0.0.1:0", "-db", db,
             "-tls-cert", os.path.join(tmp, "certs", "localhost.pem"),
             "-tls-key", os.path.join(tmp, "certs", "localhost.key"),
             "-upload-key-file", os.path.join(tmp, "upload.key"), "-rate-limit", "0", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 30
        self.port = self.console_port = None
        while time.monotonic() < deadline and self.console_port is None:
            with open(self.log.name) as f:
                for line in f:
                    if line.startswith("listening on "):
                        self.port = int(line.rsplit(":", 1)[1])
                    if line.startswith("support console on "):
                        self.console_port = int(line.split(":")[-1].split("/")[0])
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if self.console_port is None:
            self.stop()
            raise RuntimeError("vek-ingest did not start: " + open(self.log.name).read())

    def text(self):
        with open(self.log.name) as f:
            return f.read()

    def stop(self):
        """SIGTERM, and the exit status (0 after a graceful stop)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


@unittest.skipIf(IS_WINDOWS, "vek-ingest and its console are part of the Linux build")
class SupportConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not HAVE_SELENIUM:
            raise RuntimeError("python3-selenium is missing: scripts/install-deps.sh installs it")
        cls.tmp = tempfile.mkdtemp(prefix="vek-e2e-console-")
        make_certs(os.path.join(cls.tmp, "certs"))
        cls.upload_key = secrets.token_hex(16)
        with open(os.path.join(cls.tmp, "upload.key"), "w") as f:
            f.write(cls.upload_key + "\n")
        cls.db = os.path.join(cls.tmp, "reports.db")
        for name in ("support", "petrov"):
            added = subprocess.run([ingest_path(), "user", "add", name, "-db", cls.db],
                                   input=(PASSWORD + "\n").encode(), capture_output=True,
                                   timeout=60)
            assert added.returncode == 0, added.stderr
        cls.svc = Service_(cls.tmp, cls.db)
        cls.base = "https://127.0.0.1:%d" % cls.svc.console_port
        cls.ids = {}
        cls.bodies = {}
        cls.upload("first", report("VEK-20251103-0A000001", error="dial tcp: lookup app.vekcrm.example: no such host", status="error"))
        cls.upload("second", report("VEK-20251103-0A000002", error="HTTPS-запрос превысил лимит времени 10s", status="timeout"))
        cls.upload("other", report("VEK-20251103-0B000003", host="БУХ-01", user="CORP\\Сидорова"))
        cls.upload("hostile", report("VEK-20251103-0C000004", host=PAYLOAD, user=PAYLOAD, text=PAYLOAD,
                                     error=PAYLOAD, status="error"))
        for i in range(3):
            cls.upload("bulk%d" % i, report("VEK-20251103-0D00000%d" % (5 + i), host="KASSA-%d" % i,
                                             user="CORP\\kassa"))
        os.makedirs(SCREENSHOTS, exist_ok=True)
        cls.downloads = os.path.join(cls.tmp, "downloads")
        os.makedirs(cls.downloads)
        cls.driver = cls.browser(cls.tmp)

    @classmethod
    def browser(cls, tmp):
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        profile = tempfile.mkdtemp(dir=tmp, prefix="profile-")
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--no-first-run", "--disable-default-apps",
                    "--disable-dev-shm-usage", "--window-size=1280,1000", "--lang=ru-RU",
                    "--no-pings", "--disable-domain-reliability", "--disable-breakpad",
                    "--disable-client-side-phishing-detection",
                    # Loopback only: no name but localhost resolves (the machine's resolver is
                    # never asked), and whatever is not loopback goes to a closed local port.
                    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
                    "--proxy-server=http://127.0.0.1:9",
                    "--proxy-bypass-list=127.0.0.1;localhost;[::1]",
                    "--user-data-dir=" + profile,
                    # Only the test leaf's key is accepted, and only because a test pins it.
                    "--ignore-certificate-errors-spki-list=" +
                    spki_hash(os.path.join(tmp, "certs", "localhost.pem"))):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {
            "download.default_directory": cls.downloads, "download.prompt_for_download": False,
            "safebrowsing.enabled": False, "intl.accept_languages": "ru-RU,ru"})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or
                                                  "/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(30)
        driver.execute_cdp_cmd("Page.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": cls.downloads})
        return driver

    @classmethod
    def tearDownClass(cls):
        driver = getattr(cls, "driver", None)
        if driver is not None:
            driver.quit()
        svc = getattr(cls, "svc", None)
        if svc is not None:
            svc.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def upload(cls, name, body):
        ctx = ssl.create_default_context(cafile=os.path.join(cls.tmp, "certs", "ca.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", cls.svc.port, context=ctx, timeout=30)
        try:
            conn.request("POST", REPORTS, body=body, headers={
                "Content-Type": "application/json", "X-Diagnostics-Key": cls.upload_key})
            res = conn.getresponse()
            answer = res.read()
            assert res.status == 201, answer
        finally:
            conn.close()
        cls.ids[name] = json.loads(answer)["id"]
        cls.bodies[name] = body

    # ---- helpers ------------------------------------------------------------------------

    def loads(self, act, driver=None):
        """Does act (a click, a key) and waits for the page it brings."""
        driver = driver or self.driver
        # A mark on the old document: the new one does not have it. (Chromium may answer a
        # look at an element of the old document with an error instead of "stale" meanwhile.)
        mark = secrets.token_hex(8)
        driver.execute_script("window.__vekMark = arguments[0]", mark)
        act()

        def loaded(d):
            try:
                return d.execute_script("return window.__vekMark !== arguments[0] && "
                                        "document.readyState === 'complete'", mark)
            except WebDriverException:
                return False
        WebDriverWait(driver, 15).until(loaded)

    def go(self, path):
        self.driver.get(self.base + path)

    def path(self):
        return self.driver.current_url[len(self.base):]

    def sign_in(self, name="support", password=PASSWORD, driver=None, base=None):
        driver = driver or self.driver
        driver.get((base or self.base) + "/support/signin")
        if "/support/signin" not in driver.current_url:
            return  # signed in already
        driver.find_element(By.ID, "name").send_keys(name)
        driver.find_element(By.ID, "password").send_keys(password)
        self.loads(driver.find_element(By.ID, "signin").click, driver)

    def signed_in(self):
        self.go("/support/")
        if self.path().startswith("/support/signin"):
            self.sign_in()
        self.assertEqual(self.path(), "/support/")

    def search(self, **fields):
        self.signed_in()
        for name, value in fields.items():
            box = self.driver.find_element(By.ID, name)
            if box.tag_name == "select":
                box.find_element(By.CSS_SELECTOR, "option[value='%s']" % value).click()
            elif box.get_attribute("type") == "date":
                self.driver.execute_script("arguments[0].value = arguments[1]", box, value)
            else:
                box.clear()
                box.send_keys(value)
        self.loads(self.driver.find_element(By.ID, "search").click)

    def result_codes(self):
        return [a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "#results td.code a")]

    def assert_nothing_ran(self):
        self.assertIsNone(self.driver.execute_script("return window.__pwned"))
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text
        self.assertEqual(self.driver.find_elements(By.TAG_NAME, "script"), [])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "main img"), [])
        self.assertEqual(self.driver.find_elements(By.TAG_NAME, "b"), [])

    def assert_no_policy_violation(self):
        for entry in self.driver.get_log("browser"):
            self.assertNotIn("Content Security Policy", entry["message"], entry)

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
        self.assertEqual(self.path(), "/support/signin")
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
        self.assertEqual(self.path(), "/support/search")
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
        self.assertIn("dns-failure", d.find_element(By.ID, "gone").text)
        self.assertIn("https-timeout", d.find_element(By.ID, "added").text)
        self.assertEqual(d.find_element(By.ID, "previous").text, "VEK-20251103-0A000001")
        rows = d.find_elements(By.CSS_SELECTOR, "#checks-table tbody tr")
        self.assertEqual(len(rows), 1)
        self.assertIn("timeout", rows[0].text)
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
        bars = d.find_elements(By.CSS_SELECTOR, "svg.chart rect")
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
            self.assertEqual(d.current_url, base + "/support/signin?expired=1")
            self.assertIn("Сеанс истёк", d.page_source)
        finally:
            status = svc.stop()
        self.assertEqual(status, 0, svc.text())


if __name__ == "__main__":
    unittest.main()
