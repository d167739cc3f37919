"""The Windows agent signed with Authenticode by scripts/sign-exe.sh, as make release does with a
deployment's certificate: here a throwaway CA and code-signing certificate. The signature must
verify against that CA alone, the signed program must still run, and any altered byte must
break the signature."""
import os
import shutil
import subprocess
import tempfile
import unittest

from vekrun import IS_WINDOWS, SOURCE_DIR, agent_path, command

try:
    import pefile
except ImportError:  # only the Windows lane needs it; install-deps.sh installs it
    pefile = None

SIGN = os.path.join(SOURCE_DIR, "scripts", "sign-exe.sh")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=120)


def make_signer(folder, ca_name, passphrase=None):
    """A CA of its own and a code-signing certificate from it: ca.pem, signer.pem (the chain,
    the signer first) and signer.key (encrypted with the passphrase when one is given)."""
    os.makedirs(folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=" + ca_name, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=folder)
    key_args = ["-passout", "pass:" + passphrase] if passphrase else ["-noenc"]
    openssl("req", "-newkey", "rsa:2048", *key_args, "-subj", "/CN=VEK Diagnostics Test Signer",
            "-keyout", "signer.key", "-out", "signer.csr", cwd=folder)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "leaf.pem",
            cwd=folder)
    with open(os.path.join(folder, "signer.pem"), "w") as chain:
        for name in ("leaf.pem", "ca.pem"):
            with open(os.path.join(folder, name)) as f:
                chain.write(f.read())
    return folder


@unittest.skipUnless(IS_WINDOWS, "the Windows build's executable")
@unittest.skipIf(pefile is None, "python3-pefile is not installed")
@unittest.skipUnless(shutil.which("osslsigncode"), "osslsigncode is not installed")
class SignedAgent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vek-e2e-sign-")
        cls.signer = make_signer(os.path.join(cls.tmp, "signer"), "VEK Test Code CA")
        cls.locked = make_signer(os.path.join(cls.tmp, "locked"), "VEK Test Code CA 2",
                                 passphrase="correct horse")
        for name, text in [(os.path.join(cls.locked, "pass"), "correct horse\n"),
                           (os.path.join(cls.tmp, "wrong-pass"), "wrong horse\n")]:
            with open(name, "w") as f:
                f.write(text)
        cls.other = make_signer(os.path.join(cls.tmp, "other"), "VEK Other CA")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def copy(self, name):
        path = os.path.join(self.tmp, name)
        shutil.copyfile(agent_path(), path)
        return path

    def sign(self, exe, signer, **extra):
        env = dict(os.environ, SIGN_CERT=os.path.join(signer, "signer.pem"),
                   SIGN_KEY=os.path.join(signer, "signer.key"))
        for name in ("SIGN_PASS_FILE", "SIGN_TIMESTAMP_URL"):
            env.pop(name, None)
        env.update(extra)
        return subprocess.run(["bash", SIGN, exe], env=env, capture_output=True, timeout=300)

    def verify(self, exe, ca):
        r = subprocess.run(["osslsigncode", "verify", "-in", exe, "-CAfile", ca],
                           capture_output=True, timeout=300)
        return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")

    def test_signed_agent_verifies_against_its_ca_and_still_runs(self):
        for label, signer, extra in [
                ("plain key", self.signer, {}),
                ("key with a passphrase", self.locked,
                 {"SIGN_PASS_FILE": os.path.join(self.locked, "pass")})]:
            with self.subTest(label):
                exe = self.copy("signed.exe")
                r = self.sign(exe, signer, **extra)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                status, out = self.verify(exe, os.path.join(signer, "ca.pem"))
                self.assertEqual(status, 0, out)
                self.assertIn("Signature verification: ok", out)
                self.assertIn("/CN=VEK Diagnostics Test Signer", out)
                # Another CA does not vouch for it.
                status, out = self.verify(exe, os.path.join(self.other, "ca.pem"))
                self.assertNotEqual(status, 0, out)
                # Still a PE whose security directory holds the signature, and still the agent.
                pe = pefile.PE(exe)
                security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
                    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
                self.assertGreater(security.Size, 0)
                pe.close()
                run = subprocess.run(command(["-h"], exe=exe), capture_output=True, timeout=300,
                                     stdin=subprocess.DEVNULL)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertRegex(run.stderr.decode(), r"^Usage of .*signed\.exe:")

    def test_an_altered_byte_breaks_the_signature(self):
        signed = self.copy("signed.exe")
        r = self.sign(signed, self.signer)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        pe = pefile.PE(signed)
        text = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".text")
        security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
        with open(signed, "rb") as f:
            original = f.read()
        blob = original[security.VirtualAddress:security.VirtualAddress + security.Size]
        # In the signature: the signer's certificate (its name, which the CA signed) and the
        # signed attributes (the program's description, an IA5String tagged [1]).
        subject = blob.find(b"VEK Diagnostics Test Signer")
        description = blob.find(b"\x81\x0fVEK Diagnostics")
        self.assertGreaterEqual(subject, 0)
        self.assertGreaterEqual(description, 0)
        places = {"code": text.PointerToRawData + text.SizeOfRawData // 2,
                  "header": pe.DOS_HEADER.e_lfanew + 8,  # the COFF header's time stamp
                  "signer's certificate": security.VirtualAddress + subject,
                  "signed attributes": security.VirtualAddress + description}
        pe.close()
        for label, offset in places.items():
            with self.subTest(label):
                altered = bytearray(original)
                altered[offset] ^= 0x01
                path = os.path.join(self.tmp, "altered-%s.exe" % label)
                with open(path, "wb") as f:
                    f.write(altered)
                status, out = self.verify(path, os.path.join(self.signer, "ca.pem"))
                self.assertNotEqual(status, 0, out)

    def test_a_failed_signing_leaves_the_file_as_it_was(self):
        cases = [
            # The timestamp server is asked (a loopback port nobody listens on): no timestamp,
            # no signature.
            ("timestamp server unreachable", {"SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"}),
            ("wrong passphrase", {"SIGN_CERT": os.path.join(self.locked, "signer.pem"),
                                  "SIGN_KEY": os.path.join(self.locked, "signer.key"),
                                  "SIGN_PASS_FILE": os.path.join(self.tmp, "wrong-pass")}),
            ("no certificate", {"SIGN_CERT": ""}),
        ]
        with open(agent_path(), "rb") as f:
            original = f.read()
        for label, extra in cases:
            with self.subTest(label):
                exe = self.copy("unsigned.exe")
                r = self.sign(exe, self.signer, **extra)
                self.assertNotEqual(r.returncode, 0)
                with open(exe, "rb") as f:
                    self.assertEqual(f.read(), original)
                self.assertEqual([n for n in os.listdir(self.tmp) if ".signing." in n], [])


if __name__ == "__main__":
    unittest.main()
