"""The headless run's report upload and HTTPS endpoint checks, against loopback servers."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.parse

from vekrun import BIN_DIR, IS_WINDOWS, SOURCE_DIR, agent_path, parse_report, run_agent

SERVER = os.path.join(SOURCE_DIR, "tests", "servers", "https_server.py")
WINE_TRUST = "wine's WinHTTP trusts only the host's system roots, which do not hold the test CA"


class Server:
    """tests/servers/https_server.py as a child process, with its request log."""

    def __init__(self, workdir, name, *args):
        self.log = os.path.join(workdir, name + ".log")
        port_file = os.path.join(workdir, name + ".port")
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--quiet", "--certs", os.path.join(workdir, "certs"),
             "--lifetime", "300", "--port-file", port_file, "--log", self.log, *args],
            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("test server did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def deployment_key_is_built_in():
    cache = os.path.join(BIN_DIR, "..", "CMakeCache.txt")
    if not os.path.exists(cache):
        return False
    with open(cache) as f:
        for line in f:
            if line.startswith("VEK_REPORT_UPLOAD_KEY:"):
                return line.split("=", 1)[1].strip() != ""
    return False


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vek-e2e-https-")
        cls.servers = []
        cls.env = {"SSL_CERT_FILE": os.path.join(cls.tmp, "certs", "ca.pem"), "SSL_CERT_DIR": "",
                   "https_proxy": "", "HTTPS_PROXY": "", "no_proxy": "", "NO_PROXY": ""}

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers:
            s.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def start(cls, name, *args):
        s = Server(cls.tmp, name, *args)
        cls.servers.append(s)
        return s


class Upload(Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.plain = cls.start("plain")
        cls.tls = None if IS_WINDOWS else cls.start("tls", "--tls", "trusted")

    def endpoints(self, answer):
        """The endpoint on each server whose answers this OS can read."""
        out = ["http://127.0.0.1:%d%s" % (self.plain.port, answer)]
        if self.tls:
            out.append("https://localhost:%d%s" % (self.tls.port, answer))
        return zip([self.plain, self.tls], out)

    def test_uploads_the_printed_report_then_prints_it(self):
        body = urllib.parse.quote('{"id":5,"diagnostic_id":"x"}')
        for server, endpoint in self.endpoints("/answer/201/api/v1/diagnostics/reports?body=" + body):
            with self.subTest(endpoint=endpoint):
                seen = len(server.requests())
                r = run_agent(["-json", "-quick", "-report-endpoint", endpoint,
                               "-report-key", "  k-e2e-key  "], env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                report = json.loads(r.stdout)
                self.assertEqual(report["report_endpoint"], endpoint)
                self.assertNotIn(b"k-e2e-key", r.stdout)
                got = server.requests()[seen:]
                self.assertEqual(len(got), 1)
                self.assertEqual(got[0]["method"], "POST")
                self.assertEqual(header(got[0], "X-Diagnostics-Key"), ["k-e2e-key"])
                self.assertEqual(header(got[0], "Content-Type"), ["application/json"])
                # The compact run prints the very bytes it uploaded.
                self.assertEqual(bytes.fromhex(got[0]["body_hex"]) + b"\n", r.stdout)

    def test_a_rejected_upload_fails_the_run_before_printing(self):
        for _, endpoint in self.endpoints("/answer/401?body=bad%20key%0A"):
            with self.subTest(endpoint=endpoint):
                r = run_agent(["-json", "-quick", "-report-endpoint", endpoint, "-report-key", "k"],
                              env=self.env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr, b"agent failed: upload report: upload failed: bad key\n")

    def test_the_largest_upload_timeout_is_a_long_one_not_a_passed_one(self):
        for _, endpoint in self.endpoints("/answer/201"):
            with self.subTest(endpoint=endpoint):
                r = run_agent(["-json", "-quick", "-report-endpoint", endpoint, "-report-key", "k",
                               "-upload-timeout", "2562047h47m"], env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_hostile_answer_reaches_the_terminal_escaped_on_one_line(self):
        # Would set the window title, clear the screen and start a second line of its own.
        body = urllib.parse.quote("\x1b]0;pwned\x07\x1b[2J\r\nОтчет отправлен\u009b1m")
        for _, endpoint in self.endpoints("/answer/401?body=" + body):
            with self.subTest(endpoint=endpoint):
                r = run_agent(["-json", "-quick", "-report-endpoint", endpoint, "-report-key", "k"],
                              env=self.env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(),
                                 "agent failed: upload report: upload failed: "
                                 "\\x1b]0;pwned\\x07\\x1b[2J\\r\\nОтчет отправлен\\u009b1m\n")

    def test_no_answer_within_the_upload_timeout(self):
        endpoint = "http://127.0.0.1:%d/hang" % self.plain.port
        start = time.monotonic()
        r = run_agent(["-json", "-quick", "-report-endpoint", endpoint, "-report-key", "k",
                       "-upload-timeout", "500ms"], env=self.env)
        self.assertLess(time.monotonic() - start, 15)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(), 'agent failed: upload report: send report: Post "%s": '
                         "context deadline exceeded\n" % endpoint)

    def test_blank_key_or_no_upload_leaves_the_upload_off(self):
        if deployment_key_is_built_in():
            self.skipTest("this build carries a deployment key")
        endpoint = "http://127.0.0.1:%d/answer/401" % self.plain.port
        seen = len(self.plain.requests())
        for args in (["-report-key", "   "], ["-report-key", "k", "-no-upload"], []):
            with self.subTest(args=args):
                r = run_agent(["-json", "-quick", "-report-endpoint", endpoint] + args, env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["report_endpoint"], endpoint)
        self.assertEqual(len(self.plain.requests()), seen)


class Secrets(Fixture):
    """A password in a proxy's or the endpoint's address is shown as *** wherever the address
    is quoted: standard error, the report and so the upload."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.plain = cls.start("plain")

    def test_a_refused_proxy_keeps_its_password(self):
        for proxy, shown in (
                ("https://alice:s3cret@proxy.corp.example:3128",
                 "https://alice:***@proxy.corp.example:3128"),
                ("socks5://alice:s3cret@proxy.corp.example:1080",
                 "socks5://alice:***@proxy.corp.example:1080"),
                ("alice:s3cret@proxy.corp.example:bad", "alice:***@proxy.corp.example:bad")):
            with self.subTest(proxy=proxy):
                r = run_agent(["-json", "-no-os-commands", "-no-upload", "-targets",
                               "app.vekcrm.example"], env=dict(self.env, HTTPS_PROXY=proxy))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(b"s3cret", r.stdout + r.stderr)
                [check] = json.loads(r.stdout)["endpoint_checks"]
                self.assertEqual(check["status"], "error")
                self.assertIn('invalid proxy address "%s"' % shown, check["error"])

    def test_the_endpoints_password_stays_out_of_the_report(self):
        endpoint = "http://u:s3cret@127.0.0.1:%d/answer/201" % self.plain.port
        seen = len(self.plain.requests())
        r = run_agent(["-json", "-quick", "-report-endpoint", endpoint, "-report-key", "k"],
                      env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["report_endpoint"],
                         "http://u:***@127.0.0.1:%d/answer/201" % self.plain.port)
        [got] = self.plain.requests()[seen:]
        self.assertNotIn(b"s3cret", bytes.fromhex(got["body_hex"]) + r.stdout + r.stderr)
        # A refused upload names the endpoint without it too.
        r = run_agent(["-json", "-quick", "-report-endpoint",
                       "http://u:s3cret@127.0.0.1:%d/hang" % self.plain.port, "-report-key", "k",
                       "-upload-timeout", "300ms"], env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), 'agent failed: upload report: send report: Post '
                         '"http://u:***@127.0.0.1:%d/hang": context deadline exceeded\n'
                         % self.plain.port)


class EndpointChecks(Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not IS_WINDOWS:
            cls.s404 = cls.start("s404", "--tls", "trusted", "--root", "/status/404")
            cls.s200 = cls.start("s200", "--tls", "trusted", "--root", "/redirect/2/200")

    def test_answers_appear_with_their_status_code(self):
        if IS_WINDOWS:
            self.skipTest(WINE_TRUST)
        targets = ["localhost:%d" % self.s404.port, "127.0.0.1:%d" % self.s200.port, "127.0.0.1:9"]
        r = run_agent(["-json", "-no-os-commands", "-no-upload", "-targets", " , ".join(targets)],
                      env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        checks = json.loads(r.stdout)["endpoint_checks"]
        self.assertEqual([c["id"] for c in checks], ["https-" + t for t in targets])
        self.assertEqual([c["status"] for c in checks], ["ok", "ok", "error"])
        self.assertEqual([c.get("status_code") for c in checks], [404, 200, None])
        self.assertNotIn("error", checks[0])
        self.assertTrue(checks[2]["error"].startswith('HTTPS-запрос не выполнен: Get "https://127.0.0.1:9/": '))
        for c in checks:
            self.assertEqual(c["method"], "GET")
            self.assertGreater(c["duration"], 0)
        pairs = dict(parse_report(r.stdout))
        first = [k for k, _ in dict(pairs)["endpoint_checks"][0]]
        self.assertEqual(first, ["id", "title", "target", "url", "method", "status", "status_code",
                                 "started_at", "finished_at", "duration"])
        self.assertEqual(len(self.s404.requests()), 1)
        self.assertEqual(len(self.s200.requests()), 3)

    def test_a_failed_check_is_recorded_and_the_run_goes_on(self):
        r = run_agent(["-json", "-no-os-commands", "-no-upload", "-targets", "127.0.0.1:9"],
                      env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        [check] = json.loads(r.stdout)["endpoint_checks"]
        self.assertEqual(check["status"], "error")
        self.assertNotIn("status_code", check)
        self.assertTrue(check["error"].startswith('HTTPS-запрос не выполнен: Get "https://127.0.0.1:9/": '),
                        check["error"])


# A resolver on 127.0.0.1:53 that answers every query NXDOMAIN and logs the names it was asked.
DNS_SERVER = textwrap.dedent("""\
    import socket, sys
    log, ready = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 53))
    s.settimeout(60)
    open(ready, "w").close()
    while True:
        try:
            q, peer = s.recvfrom(512)
        except socket.timeout:
            break
        labels, i = [], 12
        while i < len(q) and q[i]:
            labels.append(q[i + 1:i + 1 + q[i]].decode("ascii", "replace"))
            i += 1 + q[i]
        with open(log, "a") as f:
            f.write(".".join(labels) + "\\n")
        # Same id and question; QR, RD and RA set; RCODE 3 (no such name).
        s.sendto(q[:2] + bytes([0x81, 0x83]) + q[4:6] + b"\\0\\0\\0\\0\\0\\0" + q[12:i + 5], peer)
    """)

# Runs in a private mount and network namespace: the name service sees only the files made
# here and a network with nothing but loopback, so no query can reach the machine's resolver.
NAMESPACE_SCRIPT = textwrap.dedent("""\
    set -e
    d=$1; shift
    mount --bind "$d/resolv.conf" /etc/resolv.conf
    mount --bind "$d/hosts" /etc/hosts
    mount --bind "$d/nsswitch.conf" /etc/nsswitch.conf
    ip link set lo up
    python3 "$d/dns.py" "$d/dns.log" "$d/dns.ready" </dev/null >/dev/null 2>&1 &
    dns=$!
    i=0
    while [ ! -e "$d/dns.ready" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
    set +e
    "$@"
    rc=$?
    kill $dns
    exit $rc
    """)


# Inside the namespace: a plain http server logging what it gets, then the agent uploading to
# http://NAME:PORT/answer/201 (the port filled in here).
PLAIN_UPLOAD_SCRIPT = textwrap.dedent("""\
    d=$1; server=$2; name=$3; shift 3
    python3 "$server" --quiet --certs "$d/certs" --lifetime 60 --port-file "$d/port" \\
      --log "$d/requests.log" </dev/null >/dev/null 2>&1 &
    server_pid=$!
    i=0
    while [ ! -e "$d/port" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
    "$@" -report-endpoint "http://$name:$(cat "$d/port")/answer/201"
    rc=$?
    kill $server_pid
    exit $rc
    """)


# Inside the namespace: a TLS server whose "/" redirects to the name that does not resolve,
# then the agent checking that server.
REDIRECT_SCRIPT = textwrap.dedent("""\
    d=$1; server=$2; target=$3; shift 3
    python3 "$server" --quiet --tls trusted --certs "$d/certs" --lifetime 60 \\
      --port-file "$d/port" --root "/to/302?location=https%3A%2F%2F$target%2F" \\
      </dev/null >/dev/null 2>&1 &
    server_pid=$!
    i=0
    while [ ! -e "$d/port" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
    SSL_CERT_FILE="$d/certs/ca.pem" "$@" -targets "localhost:$(cat "$d/port")"
    rc=$?
    kill $server_pid
    exit $rc
    """)


@unittest.skipIf(IS_WINDOWS, "the name service is swapped with Linux namespaces")
class UnresolvableName(unittest.TestCase):
    NAME = "vek-no-such-host.invalid"

    def run_in_namespace(self, command, hosts="", inspect=None):
        """Runs command in the namespace; its result and the names the resolver was asked.
        hosts is added to the namespace's hosts file; inspect(d) looks at the folder after."""
        unshare = shutil.which("unshare")
        if not unshare or not shutil.which("ip"):
            self.skipTest("no unshare or ip command")
        flags = "-mn" if os.geteuid() == 0 else "-mrn"
        probe = subprocess.run([unshare, flags, "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("unshare %s is not permitted here: %s" % (flags, probe.stderr.decode().strip()))
        with tempfile.TemporaryDirectory(prefix="vek-e2e-dns-") as d:
            files = {
                "resolv.conf": "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
                "hosts": "127.0.0.1 localhost\n::1 localhost\n" + hosts,
                "nsswitch.conf": "hosts: files dns\n",
                "dns.py": DNS_SERVER,
                "ns.sh": NAMESPACE_SCRIPT,
                "redirect.sh": REDIRECT_SCRIPT,
                "plain_upload.sh": PLAIN_UPLOAD_SCRIPT,
            }
            for f, text in files.items():
                with open(os.path.join(d, f), "w") as out:
                    out.write(text)
            r = subprocess.run(
                [unshare, flags, "sh", os.path.join(d, "ns.sh"), d] +
                [a.replace("$D", d) for a in command],
                capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            asked = []
            if os.path.exists(os.path.join(d, "dns.log")):
                with open(os.path.join(d, "dns.log")) as f:
                    asked = f.read().split()
            if inspect:
                inspect(d)
            return r, asked

    def test_a_name_that_does_not_resolve_is_an_error(self):
        name = self.NAME
        r, asked = self.run_in_namespace([agent_path(), "-json", "-no-os-commands", "-no-upload",
                                          "-targets", name])
        self.assertEqual(r.returncode, 0, r.stderr)
        [check] = json.loads(r.stdout)["endpoint_checks"]
        self.assertEqual(check["status"], "error")
        self.assertEqual(check["error"], 'HTTPS-запрос не выполнен: Get "https://%s/": '
                         "lookup %s: no such host" % (name, name))
        self.assertNotIn("status_code", check)
        # The name was asked of the loopback resolver, and of nothing else.
        self.assertIn(name, asked)

    def test_a_redirect_to_such_a_name_names_that_name(self):
        name = self.NAME
        r, asked = self.run_in_namespace(
            ["sh", "$D/redirect.sh", "$D", SERVER, name, agent_path(), "-json",
             "-no-os-commands", "-no-upload"])
        self.assertEqual(r.returncode, 0, r.stderr)
        [check] = json.loads(r.stdout)["endpoint_checks"]
        self.assertEqual(check["status"], "error")
        self.assertEqual(check["error"], 'HTTPS-запрос не выполнен: Get "https://%s/": '
                         "lookup %s: no such host" % (name, name))
        self.assertIn(name, asked)

    def test_plain_http_to_a_name_spelled_like_a_loopback_address_is_refused(self):
        # The resolver reads "127.0.0.08" as a name, and this hosts file maps it (here, to this
        # machine again): only the plain dotted quad is taken for this machine.
        for name in ("127.0.0.08", "0177.0.0.1", "127.1"):
            with self.subTest(name=name):
                logged = []

                def inspect(d):
                    log = os.path.join(d, "requests.log")
                    if os.path.exists(log):
                        with open(log) as f:
                            logged.extend(f.readlines())

                r, _ = self.run_in_namespace(
                    ["sh", "$D/plain_upload.sh", "$D", SERVER, name, agent_path(), "-json",
                     "-quick", "-report-key", "k-e2e-key"],
                    hosts="127.0.0.1 %s\n" % name, inspect=inspect)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertRegex(r.stderr.decode(),
                                 r'^agent failed: upload report: build upload request: https is '
                                 r'required, not plain http to another machine: "http://%s:\d+/'
                                 r'answer/201"\n$' % name.replace(".", r"\."))
                self.assertEqual(logged, [], "the key went out in clear text")


if __name__ == "__main__":
    unittest.main()
