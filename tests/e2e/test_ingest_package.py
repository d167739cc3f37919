"""vek-ingest's Debian package (make deb): its man page and configuration file against the
binary's own options, then the package installed into a throwaway root (an overlay of / in a
mount namespace of its own), the service started there as its unit says, a report uploaded on
loopback, an upgrade, a removal and a purge. Nothing reaches the real root."""
import http.client
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from vekrun import IS_WINDOWS, SOURCE_DIR
from test_ingest import REPORTS, ingest_path, report

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "servers"))
from https_server import make_certs  # noqa: E402

MAN_PAGE = os.path.join(SOURCE_DIR, "docs", "vek-ingest.8")
CONFIG = os.path.join(SOURCE_DIR, "docs", "deploy", "vek-ingest.conf")


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"(?m)^project\(\S+ VERSION ([0-9.]+)", f.read()).group(1)


def help_options(*args):
    """The option names `vek-ingest [help SUBCOMMAND] -h` lists, without their dash, and its
    subcommands (the names after the program in its list of subcommands)."""
    r = subprocess.run([ingest_path(), *args], capture_output=True, timeout=60)
    text = (r.stdout + r.stderr).decode()
    options = set(re.findall(r"(?m)^  -([a-z0-9-]+)(?: \S+)?$", text))
    subcommands = set(re.findall(r"(?m)^  \S*vek-ingest ([a-z]+)\b", text))
    return options, subcommands


def man_sections():
    """{section title: [lines]} of the man page, and {subcommand: [lines]} of its SUBCOMMANDS."""
    with open(MAN_PAGE) as f:
        text = f.read()
    sections, subsections, current, sub = {}, {}, None, None
    for line in text.splitlines():
        if line.startswith(".SH "):
            current, sub = line[4:].strip('"'), None
            sections[current] = []
        elif line.startswith(".SS ") and current == "SUBCOMMANDS":
            sub = line[4:].split()[0]
            subsections[sub] = []
        elif current:
            (subsections[sub] if sub else sections[current]).append(line)
    return sections, subsections


def man_options(lines):
    """The options a section of the man page describes: the tags of its .TP paragraphs."""
    names = set()
    for tag in (b for a, b in zip(lines, lines[1:]) if a == ".TP"):
        names.update(re.findall(r"\\-([a-z0-9\\-]+)", tag.split('"')[0]))
    return {n.replace("\\-", "-") for n in names}


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
class PackagedText(unittest.TestCase):
    """What the package ships about the options says what the binary has."""

    def test_man_page_options_are_the_binarys(self):
        sections, _ = man_sections()
        options, _ = help_options("-h")
        self.assertTrue(options)
        self.assertEqual(man_options(sections["OPTIONS"]) - {"h", "help"}, options)

    def test_man_page_describes_every_subcommand_with_its_options(self):
        _, subsections = man_sections()
        _, subcommands = help_options("-h")
        self.assertIn("show", subcommands)
        self.assertLessEqual(subcommands, set(subsections))
        for name in sorted(subcommands - {"help"}):
            with self.subTest(name):
                options, _ = help_options("help", name)
                self.assertEqual(man_options(subsections[name]), options)

    def test_configuration_file_lists_every_setting(self):
        options, _ = help_options("-h")
        listed, active = set(), {}
        with open(CONFIG) as f:
            for line in f:
                m = re.match(r"^(#?)([a-z0-9-]+)(?: (.*))?$", line.rstrip("\n"))
                if m:
                    listed.add(m.group(2))
                    if not m.group(1):
                        active[m.group(2)] = m.group(3)
        # -config names the file and may not be in it.
        self.assertEqual(listed, options - {"config"})
        self.assertEqual(active["db"], "/var/lib/vek-ingest/reports.db")
        self.assertEqual(active["upload-keys-file"], "/etc/vek-ingest/upload-keys")
        self.assertEqual(active["metrics-listen"], "127.0.0.1:9464")
        for name in ("tls-cert", "tls-key"):
            self.assertEqual(os.path.dirname(active[name]), "/etc/vek-ingest")

    def test_changelog_and_man_page_are_at_the_projects_version(self):
        r = subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE_DIR, "debian",
                                                                       "changelog"),
                            "-S", "Version"], capture_output=True, timeout=60, check=True)
        with open(MAN_PAGE) as f:
            header = re.search(r'(?m)^\.TH .*"vek-ingest ([0-9.]+)"', f.read())
        for label, version in [("debian/changelog", r.stdout.decode().strip()),
                               ("man page", header and header.group(1))]:
            with self.subTest(label):
                self.assertEqual(version, project_version())


def overlay_available():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    tmp = tempfile.mkdtemp(prefix="vek-ovl-probe-")
    try:
        for d in "uwm":
            os.mkdir(os.path.join(tmp, d))
        r = subprocess.run(["unshare", "-m", "sh", "-c",
                            "mount -t overlay overlay -o lowerdir=/,upperdir=%s/u,workdir=%s/w "
                            "%s/m && test -d %s/m/usr/bin" % (tmp, tmp, tmp, tmp)],
                           capture_output=True, timeout=60)
        return r.returncode == 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipIf(IS_WINDOWS, "vek-ingest is part of the Linux build")
@unittest.skipUnless(os.geteuid() == 0, "installing a package takes root")
@unittest.skipUnless(overlay_available(), "overlayfs over / cannot be mounted here")
class InstalledPackage(unittest.TestCase):
    """The package in a throwaway root: an overlay whose lower layer is the real / (read only
    to it) and whose upper layer is a temporary folder, deleted at the end."""

    @classmethod
    def setUpClass(cls):
        # make deb keeps its CMake tree: after make test's own run, this one only packs.
        cls.version = project_version()
        cls.deb = cls.make_deb(os.path.join(SOURCE_DIR, "build-deb"), cls.version)
        cls.tmp = tempfile.mkdtemp(prefix="vek-e2e-package-")
        for d in ("upper", "work", "root"):
            os.mkdir(os.path.join(cls.tmp, d))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def make_deb(cls, folder, version):
        r = subprocess.run(["make", "-C", SOURCE_DIR, "deb", "DEB_DIR=" + folder,
                            "VEK_DEB_VERSION=" + version],
                           capture_output=True, timeout=3600, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise RuntimeError("make deb failed:\n" + (r.stdout + r.stderr).decode()[-4000:])
        return os.path.join(folder, "vek-ingest_%s_%s.deb" % (version, arch()))

    def mount_script(self, command):
        """A shell line that mounts the throwaway root and runs `command` (a shell text) in it."""
        root = os.path.join(self.tmp, "root")
        return ("mount -t overlay overlay -o lowerdir=/,upperdir={t}/upper,workdir={t}/work {r} "
                "&& mount -t proc proc {r}/proc && mount --rbind /dev {r}/dev "
                "&& mount -t tmpfs tmpfs {r}/run "
                "&& exec chroot {r} /bin/sh -c {c}").format(t=self.tmp, r=root,
                                                            c=shlex.quote(command))

    def inroot(self, command, check=True):
        """Runs a shell text as root inside the throwaway root; its (status, output)."""
        r = subprocess.run(["unshare", "-m", "sh", "-c", self.mount_script(command)],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=900,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        if check:
            self.assertEqual(r.returncode, 0, "%s\n%s" % (command, out))
        return r.returncode, out

    def upper(self, path):
        """Where a path of the throwaway root is if the package or the service wrote it."""
        return os.path.join(self.tmp, "upper", path.lstrip("/"))

    def stat(self, *paths):
        """{path: "mode owner group"} inside the throwaway root."""
        _, out = self.inroot("stat -c '%n %a %U %G' " + " ".join(paths))
        return {line.split()[0]: " ".join(line.split()[1:]) for line in out.splitlines()}

    def unit_command(self, unit):
        """The unit's ExecStart, User, Group and AmbientCapabilities as installed."""
        _, text = self.inroot("cat /lib/systemd/system/" + unit)
        settings = {}
        for line in text.replace("\\\n", " ").splitlines():
            key, sep, value = line.partition("=")
            if sep and not line.startswith("#"):
                settings.setdefault(key.strip(), []).append(value.strip())
        return settings

    def start_service(self, settings):
        """The service as systemd starts it: the unit's command line, its user and group, its
        umask and its one capability. Returns the process, its log lines and their reader."""
        argv = shlex.split(settings["ExecStart"][-1])
        caps = settings.get("AmbientCapabilities", [""])[-1].lower().replace("cap_", "")
        priv = ["setpriv", "--reuid", settings["User"][-1], "--regid", settings["Group"][-1],
                "--init-groups"]
        if caps:
            priv += ["--inh-caps", "+" + caps, "--ambient-caps", "+" + caps,
                     "--bounding-set", "-all,+" + caps]
        command = "umask %s && exec %s" % (settings["UMask"][-1],
                                           " ".join(map(shlex.quote, priv + argv)))
        proc = subprocess.Popen(["unshare", "-m", "sh", "-c", self.mount_script(command)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(30)))
        lines, ready = [], threading.Event()

        def read():
            for raw in proc.stderr:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                if lines[-1].startswith("listening on "):
                    ready.set()
            ready.set()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        ready.wait(120)
        return proc, lines, reader

    def test_installs_runs_upgrades_removes_and_purges(self):
        # apt resolves the shared libraries the binary links (all present on this machine).
        self.inroot("apt-get install -y --no-install-recommends " + shlex.quote(self.deb) +
                    " </dev/null")

        # The account, its folders and the configuration's modes.
        _, passwd = self.inroot("getent passwd vek-ingest; getent group vek-ingest")
        user, group = passwd.splitlines()[:2]
        fields = user.split(":")
        self.assertEqual(fields[5:], ["/var/lib/vek-ingest", "/usr/sbin/nologin"])
        self.assertLess(int(fields[2]), 1000)  # a system account
        self.assertEqual(group.split(":")[0], "vek-ingest")
        modes = self.stat("/var/lib/vek-ingest", "/etc/vek-ingest",
                          "/etc/vek-ingest/vek-ingest.conf", "/usr/bin/vek-ingest")
        self.assertEqual(modes, {"/var/lib/vek-ingest": "700 vek-ingest vek-ingest",
                                 "/etc/vek-ingest": "750 root vek-ingest",
                                 "/etc/vek-ingest/vek-ingest.conf": "640 root vek-ingest",
                                 "/usr/bin/vek-ingest": "755 root root"})
        # What the package holds besides: the units, the account, the folders, the guides and
        # the man page; of programs, vek-ingest alone.
        _, listing = self.inroot("dpkg -L vek-ingest")
        files = set(listing.split())
        for path in ["/lib/systemd/system/vek-ingest.service",
                     "/lib/systemd/system/vek-ingest-pg@.service",
                     "/usr/lib/sysusers.d/vek-ingest.conf", "/usr/lib/tmpfiles.d/vek-ingest.conf",
                     "/usr/share/man/man8/vek-ingest.8.gz",
                     "/usr/share/doc/vek-ingest/package.md.gz",
                     "/usr/share/doc/vek-ingest/one-instance.md.gz",
                     "/usr/share/doc/vek-ingest/several-instances.md.gz",
                     "/usr/share/doc/vek-ingest/configuration.md.gz",
                     "/usr/share/doc/vek-ingest/tokens.md.gz",
                     "/usr/share/doc/vek-ingest/metrics.md.gz",
                     "/usr/share/doc/vek-ingest/examples/vek-ingest-alerts.yml",
                     "/usr/share/doc/vek-ingest/examples/vek-ingest-alerts.test.yml",
                     "/usr/share/doc/vek-ingest/copyright",
                     "/usr/share/doc/vek-ingest/changelog.gz",
                     "/usr/share/doc/vek-ingest/examples/vek-ingest-behind-nginx.service"]:
            self.assertIn(path, files)
        self.assertEqual({f for f in files if "/bin/" in f or "/sbin/" in f},
                         {"/usr/bin/vek-ingest"})
        # The deployment files are the project's own, unchanged.
        for installed, source in [("/lib/systemd/system/vek-ingest.service", "vek-ingest.service"),
                                  ("/lib/systemd/system/vek-ingest-pg@.service",
                                   "vek-ingest-pg@.service"),
                                  ("/etc/vek-ingest/vek-ingest.conf", "vek-ingest.conf")]:
            with open(os.path.join(SOURCE_DIR, "docs", "deploy", source)) as f:
                self.assertEqual(self.inroot("cat " + installed)[1], f.read(), installed)
        _, conffiles = self.inroot("cat /var/lib/dpkg/info/vek-ingest.conffiles")
        self.assertEqual(conffiles.split(), ["/etc/vek-ingest/vek-ingest.conf"])
        # Nothing runs or is enabled before a certificate and keys exist.
        self.assertFalse(os.path.exists(self.upper(
            "/etc/systemd/system/multi-user.target.wants/vek-ingest.service")))

        # What the administrator does: a certificate, the upload keys, a loopback listener (and
        # metrics port) free on this machine.
        certs = make_certs(os.path.join(self.tmp, "certs"))
        key = secrets.token_hex(16)
        keys = os.path.join(self.tmp, "upload-keys")
        with open(keys, "w") as f:
            f.write("# the agents\nagents %s\n" % key)
        port, metrics = free_port(), free_port()
        self.inroot(
            "install -m 0640 -g vek-ingest {c}/localhost.pem /etc/vek-ingest/fullchain.pem && "
            "install -m 0640 -g vek-ingest {c}/localhost.key /etc/vek-ingest/privkey.pem && "
            "install -m 0600 -o vek-ingest -g vek-ingest {k} /etc/vek-ingest/upload-keys && "
            "sed -i -e 's/^listen .*/listen 127.0.0.1:{p}/' "
            "-e 's/^metrics-listen .*/metrics-listen 127.0.0.1:{m}/' "
            "/etc/vek-ingest/vek-ingest.conf".format(c=certs, k=keys, p=port, m=metrics))

        settings = self.unit_command("vek-ingest.service")
        self.assertEqual(settings["ExecStart"][-1],
                         "/usr/bin/vek-ingest -config /etc/vek-ingest/vek-ingest.conf")
        proc, lines, reader = self.start_service(settings)
        self.assertIn("listening on https://127.0.0.1:%d" % port, lines)
        ctx = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=60)
        try:
            conn.request("POST", REPORTS, report("VEK-20261218-0000D0EB"),
                         {"Content-Type": "application/json", "X-Diagnostics-Key": key})
            res = conn.getresponse()
            self.assertEqual(res.status, 201, res.read())
        finally:
            conn.close()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(60), 0, lines)
        reader.join(30)
        proc.stderr.close()
        # The database belongs to the service's account alone.
        self.assertEqual(self.stat("/var/lib/vek-ingest/reports.db"),
                         {"/var/lib/vek-ingest/reports.db": "600 vek-ingest vek-ingest"})
        show = ("runuser -u vek-ingest -- vek-ingest show VEK-20261218-0000D0EB "
                "-db /var/lib/vek-ingest/reports.db")
        self.assertIn("WS-042", self.inroot(show)[1])

        # The same source packed as a higher version: the report, the account and the
        # administrator's settings stay.
        newer = self.version + "+rebuild1"
        deb = self.make_deb(os.path.join(self.tmp, "newer"), newer)
        self.inroot("apt-get install -y --no-install-recommends " + shlex.quote(deb) +
                    " </dev/null")
        self.assertEqual(self.inroot("dpkg-query -W -f '${Version}' vek-ingest")[1], newer)
        self.assertIn("WS-042", self.inroot(show)[1])
        self.assertEqual(self.stat("/etc/vek-ingest", "/etc/vek-ingest/vek-ingest.conf",
                                   "/etc/vek-ingest/upload-keys", "/var/lib/vek-ingest"),
                         {"/etc/vek-ingest": "750 root vek-ingest",
                          "/etc/vek-ingest/vek-ingest.conf": "640 root vek-ingest",
                          "/etc/vek-ingest/upload-keys": "600 vek-ingest vek-ingest",
                          "/var/lib/vek-ingest": "700 vek-ingest vek-ingest"})
        with open(self.upper("/etc/vek-ingest/vek-ingest.conf")) as f:
            self.assertIn("listen 127.0.0.1:%d\n" % port, f.read())

        # Removing takes the program and keeps the configuration and the data.
        self.inroot("dpkg --remove vek-ingest")
        status, _ = self.inroot("test -e /usr/bin/vek-ingest", check=False)
        self.assertNotEqual(status, 0)
        for path in ["/var/lib/vek-ingest/reports.db", "/etc/vek-ingest/vek-ingest.conf",
                     "/etc/vek-ingest/upload-keys"]:
            self.assertEqual(self.inroot("test -f " + path, check=False)[0], 0, path)

        # Purging takes the configuration with the keys and certificate; the reports stay.
        self.inroot("dpkg --purge vek-ingest")
        self.assertNotEqual(self.inroot("test -e /etc/vek-ingest", check=False)[0], 0)
        self.assertEqual(self.inroot("test -f /var/lib/vek-ingest/reports.db",
                                     check=False)[0], 0)
        _, overrides = self.inroot("dpkg-statoverride --list")
        self.assertNotIn("/etc/vek-ingest", overrides)
        self.assertNotEqual(self.inroot("dpkg -s vek-ingest", check=False)[0], 0)
        # The real root never saw any of it.
        self.assertFalse(os.path.exists("/usr/bin/vek-ingest"))
        self.assertFalse(os.path.exists("/var/lib/vek-ingest/reports.db"))

    def test_lintian_finds_nothing(self):
        r = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                           capture_output=True, timeout=600)
        out = (r.stdout + r.stderr).decode()
        self.assertEqual(r.returncode, 0, out)
        self.assertNotRegex(out, r"(?m)^[EW]: ", out)


def arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                          check=True).stdout.decode().strip()


if __name__ == "__main__":
    unittest.main()
