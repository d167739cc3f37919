"""What the support console's browser tests share: vek-ingest with the console as a child process,
reports to upload, and a base case with one headless Chromium (driven by Selenium) per test
module, against the real service over loopback TLS and fed through the real upload API. The
test CA's leaf is accepted by its SPKI hash only, in a fresh profile."""
import base64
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
class ConsoleCase(unittest.TestCase):
    """A service with two accounts (support, petrov) and a browser; a module's class uploads
    its own reports in `fixtures`."""

    # The widths every layout is checked at: a phone and a common office screen.
    WIDTHS = ((390, 844), (1366, 768))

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
        cls.fixtures()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        cls.downloads = os.path.join(cls.tmp, "downloads")
        os.makedirs(cls.downloads)
        cls.driver = cls.browser(cls.tmp)

    @classmethod
    def fixtures(cls):
        """Uploads the module's reports (cls.upload)."""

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

    def at_widths(self):
        """Yields each of WIDTHS after sizing the window to it (as a subTest); the window is back
        at its usual size afterwards."""
        try:
            for width, height in self.WIDTHS:
                self.driver.set_window_size(width, height)
                with self.subTest(width=width):
                    yield width
        finally:
            self.driver.set_window_size(1280, 1000)

    def assert_no_horizontal_scroll(self):
        overflow = self.driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        self.assertLessEqual(overflow, 0, "the page scrolls sideways at %s" % self.driver.current_url)

