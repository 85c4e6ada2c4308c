"""End-to-end tests of the Tessel path's opening through the SBT host against
the stand-in appliance: the flags word of MI_OPEN_FILE (set with
--open-flags) chooses the link secret that the backup needs, a missing or
exposed secret fails the backup with a text naming it, a failed open leaves
no file and no open file behind, and the secret never reaches the client
log or the SBT trace file."""
import os
import re
import sys
import unittest

from sbthost_testlib import SHARE, HostCase

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

PASSWORD = "qzxwvuts"
CREDENTIAL = "A1B2C3D4E5F60718293A4B5C6D7E8F90"


class TesselOpenTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=TRACE\n"

    def link(self, text, mode=0o600):
        path = os.path.join(self.base, "bfst_link.conf")
        if os.path.exists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def backup(self, a, name, extra=()):
        src = os.path.join(self.work, "src")
        with open(src, "wb") as f:
            f.write(os.urandom(3 * 4096 + 100))
        p = self.run_host(a.addr, list(extra) + ["init2", "backup", name, src, "4096", "end"])
        self.assertIn("OK init2", p.stdout)
        return p.stdout

    def lines(self, a, name):
        return [l for l in a.record() if l.startswith(name + " ")]

    def test_flags_word_chooses_the_secret(self):
        # flags word, setting the backup needs
        cases = [
            (0x400, "BFST_LINK_PASSWORD"),     # SHA-None, "ost-no-encrypt"
            (0x0, "BFST_LINK_PASSWORD"),       # SHA-None, "hybrid-dedupe-no-encrypt"
            (0x2 | 0x4, "BFST_LINK_PASSWORD"),  # SHA-AES
            (0x2 | 0x4 | 0x8, "BFST_LINK_PASSWORD"),  # 0x4 wins
            (0x2 | 0x8, "BFST_LINK_CREDENTIAL"),  # SHA256-AES256
            (0x2, "BFST_LINK_CREDENTIAL"),     # the fallback
        ]
        self.link("# nothing here\n")
        for flags, setting in cases:
            with self.subTest(flags=hex(flags)):
                a = self.appliance(["--open-flags", hex(flags)])
                out = self.backup(a, "p%x" % flags)
                self.assertRegex(out, r"FAILED sbtbackup: code 7501: sbtbackup: failed to initialize "
                                      r"Tessel io path to server \S+ for file generic:\d+:/%s/p%x: "
                                      r"%s is not set in " % (SHARE, flags, setting))
                opened = self.lines(a, "MI_OPEN_FILE")
                self.assertEqual(len(opened), 1, a.record())
                self.assertIn(" flags=%d" % flags, opened[0])
                # The open is undone: closed on the appliance, the file gone.
                self.assertEqual(len(self.lines(a, "MI_CLOSE_FILE")), 1, a.record())
                self.assertFalse(os.path.exists(a.path("p%x" % flags)))
                a.stop()

    def test_exposed_secret_is_refused_and_never_logged(self):
        a = self.appliance(["--open-flags", "0x400"])
        self.link("BFST_LINK_PASSWORD=%s\nBFST_LINK_CREDENTIAL=%s\n" % (PASSWORD, CREDENTIAL), 0o644)
        out = self.backup(a, "x1")
        self.assertIn("BFST_LINK_PASSWORD is exposed", out)
        self.assertFalse(os.path.exists(a.path("x1")))
        # With the mode mended the secret is taken (the backup may still fail
        # further on when no Blockpool server answers), yet it appears in no
        # log and no trace.
        os.chmod(os.path.join(self.base, "bfst_link.conf"), 0o600)
        trace = os.path.join(self.work, "sbt.trc")
        out = self.backup(a, "x2", ["--trace", trace, "--level", "2"])
        self.assertNotIn("BFST_LINK_PASSWORD", out)
        log = self.log()
        self.assertIn("BFST_LINK_PASSWORD=set", log)
        self.assertIn("BFST_LINK_CREDENTIAL=set", log)
        with open(trace) as f:
            traced = f.read()
        for text in (log, traced, out):
            self.assertNotIn(PASSWORD, text)
            self.assertNotIn(CREDENTIAL, text)

    # ---- against the appliance's Blockpool service keyed from the same file ----

    def keyed_appliance(self, flags, link_text=None):
        path = os.path.join(self.work, "appliance_link.conf")
        if os.path.exists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write(link_text or "BFST_LINK_PASSWORD=%s\nBFST_LINK_CREDENTIAL=%s\n" % (PASSWORD, CREDENTIAL))
        os.chmod(path, 0o600)
        return self.appliance(["--bp-port", "1062", "--bfst-link", path, "--open-flags", hex(flags)])

    def test_connects_with_each_method_to_its_virtual_server(self):
        self.link("BFST_LINK_PASSWORD=%s\nBFST_LINK_CREDENTIAL=%s\n" % (PASSWORD, CREDENTIAL))
        for flags in (0x400, 0x0, 0x2 | 0x4 | 0x400, 0x2 | 0x8, 0x2):
            with self.subTest(flags=hex(flags)):
                a = self.keyed_appliance(flags)
                log_dir = os.path.join(self.base, "log")
                for f in os.listdir(log_dir) if os.path.isdir(log_dir) else []:
                    os.unlink(os.path.join(log_dir, f))
                src = os.path.join(self.work, "src")
                with open(src, "wb") as f:
                    f.write(os.urandom(3 * 4096))
                # Only the connection is checked here, from the client log.
                self.run_host(a.addr, ["init2", "backup", "c%x" % flags, src, "4096", "end"])
                self.assertIn("Connected to BFST %s" % a.addr, self.log())
                self.assertNotIn("BFST connect failed", self.log())
                a.stop()

    def test_wrong_secret_fails_the_connect_and_leaves_nothing(self):
        self.link("BFST_LINK_PASSWORD=%s\n" % PASSWORD)
        a = self.keyed_appliance(0x400, "BFST_LINK_PASSWORD=aaaaaaaa\nBFST_LINK_CREDENTIAL=%s\n" % CREDENTIAL)
        out = self.backup(a, "w1")
        self.assertIn("FAILED sbtbackup: code 7501: sbtbackup: failed to initialize Tessel io path", out)
        self.assertIn("BFST connect failed.", self.log())
        self.assertFalse(os.path.exists(a.path("w1")))
        self.assertEqual(len(self.lines(a, "MI_CLOSE_FILE")), 1, a.record())

    def test_appliance_refuses_an_exposed_link_file(self):
        path = os.path.join(self.work, "exposed.conf")
        with open(path, "w") as f:
            f.write("BFST_LINK_PASSWORD=%s\nBFST_LINK_CREDENTIAL=%s\n" % (PASSWORD, CREDENTIAL))
        os.chmod(path, 0o644)
        with self.assertRaises(AssertionError) as e:
            self.appliance(["--bfst-link", path])
        self.assertIn("BFST_LINK_PASSWORD is exposed", str(e.exception))
        self.assertNotIn(PASSWORD, str(e.exception))

    def test_refused_session_settings(self):
        a = self.appliance()
        for setting in ("LD_PRELOAD=/nonexistent.so", "BFST2_API_DEBUG_FILE=/tmp/x"):
            with self.subTest(setting=setting):
                p = self.run_host(a.addr, ["--env", setting, "init2", "end"])
                name = setting.split("=")[0]
                self.assertIn("FAILED init2: code 7501: sbtinit2: %s may not be set through "
                              "SBT parameters" % name, p.stdout)


if __name__ == "__main__":
    unittest.main()
