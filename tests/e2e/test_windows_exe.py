"""What the Windows executable declares about itself, read back from the .exe: the DLLs it
imports, its version resource and its manifest."""
import os
import re
import unittest

from vekrun import IS_WINDOWS, agent_path

try:
    import pefile
except ImportError:  # only the Windows lane needs it; install-deps.sh installs it
    pefile = None


@unittest.skipUnless(IS_WINDOWS, "the Windows build's executable")
@unittest.skipIf(pefile is None, "python3-pefile is not installed")
class WindowsExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(agent_path())

    def test_imports_no_dll_that_would_hide_log_off_and_shut_down(self):
        # A console program that loads USER32 or GDI32 (SHELL32 brings USER32) no longer gets
        # the log-off and shut-down events its console handler turns into cancellation.
        dlls = {entry.dll.decode().upper() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertIn("KERNEL32.DLL", dlls)
        for dll in ("USER32.DLL", "SHELL32.DLL", "GDI32.DLL"):
            self.assertNotIn(dll, dlls)

    def test_version_resource_names_the_product(self):
        strings = {}
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings["ProductName"], "VEK Diagnostics")
        self.assertEqual(strings["OriginalFilename"], "vek-diagnostics.exe")
        self.assertTrue(strings["FileDescription"])
        self.assertRegex(strings["FileVersion"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(strings["ProductVersion"], strings["FileVersion"])
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        numbers = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                   fixed.FileVersionLS >> 16]
        self.assertEqual(".".join(map(str, numbers)), strings["FileVersion"])

    def test_manifest_runs_as_invoker_on_windows_10_and_11_with_long_paths(self):
        manifests = []
        for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if kind.id != pefile.RESOURCE_TYPE["RT_MANIFEST"]:
                continue
            for name in kind.directory.entries:
                for lang in name.directory.entries:
                    data = lang.data.struct
                    manifests.append((name.id, self.pe.get_data(data.OffsetToData, data.Size)))
        self.assertEqual(len(manifests), 1, [m[0] for m in manifests])
        resource_id, text = manifests[0]
        self.assertEqual(resource_id, 1)
        text = text.decode("utf-8")
        self.assertRegex(text, r'requestedExecutionLevel\s+level="asInvoker"')
        self.assertIn('supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"', text)
        self.assertRegex(text, r"<longPathAware[^>]*>\s*true\s*</longPathAware>")


if __name__ == "__main__":
    unittest.main()
