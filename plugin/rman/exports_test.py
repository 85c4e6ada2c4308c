"""The plug-in library's dynamic symbol table holds exactly the SBT entry
points: sbtinit and the SBT 1.x stubs, nothing of our own code or of the
libraries linked into it; and no local Blockpool code is linked into it."""
import subprocess
import sys
import unittest

LIB = sys.argv.pop(1)
EXPECTED = {"sbtinit", "sbtopen", "sbtread", "sbtwrite", "sbtclose", "sbtremove", "sbtinfo"}


class ExportsTest(unittest.TestCase):
    def test_only_sbt_entry_points_are_defined(self):
        out = subprocess.run(["nm", "-D", "--defined-only", LIB], check=True,
                             capture_output=True, text=True).stdout
        names = {line.split()[-1] for line in out.splitlines() if line.strip()}
        self.assertEqual(names, EXPECTED)

    def test_entry_points_are_functions_with_c_names(self):
        out = subprocess.run(["readelf", "--dyn-syms", "-W", LIB], check=True,
                             capture_output=True, text=True).stdout
        found = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 8 and parts[6] != "UND" and parts[7] in EXPECTED:
                found[parts[7]] = (parts[3], parts[4])
        self.assertEqual(set(found), EXPECTED)
        for name, (kind, bind) in found.items():
            self.assertEqual((kind, bind), ("FUNC", "GLOBAL"), name)

    def test_no_local_blockpool_code_is_linked_in(self):
        # The plug-in links the API without local Blockpools: the store's
        # open, journals and transactions are not in the library at all.
        out = subprocess.run(["nm", "-C", LIB], capture_output=True, text=True).stdout
        if not out.strip():
            self.skipTest("the library has no symbol table")
        for name in ("bp_blockpool_open(", "bp_blockpool_create_new(", "bp_master_journal_open(",
                     "bp_session_journal_create("):
            self.assertNotIn(name, out)


if __name__ == "__main__":
    unittest.main()
