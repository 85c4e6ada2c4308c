"""A BLOB damaged on disk, shared by finished pieces on the Tessel path
(IO_PATH=4, the Blockpool on disk).

The damage is the one a power cut leaves while a backup commits one more
reference of a BLOB that finished pieces share: the BLOB sub-tree's index
names the BLOB's new header, whose write to the data file never reached the
disk (the data file as it was before that backup, the index as after).

- Without a recovery at the start, a restore of a piece that uses the BLOB
  fails naming it, while a piece beside it restores byte-identical, and the
  appliance goes on serving and stops cleanly.
- After an unclean shutdown the start repairs the BLOB before serving, as a
  full verify does, and says so in one line; the sharing pieces restore
  byte-identical, a backup of the same data restores, and a full verify of
  the pool afterwards is OK.
- Where the BLOB cannot be repaired (its earlier header lost too) the start
  names it and the pieces that use it; their restores fail naming it, a
  backup of the same data stores its own copy and restores, and a full
  verify afterwards is OK.

Restored data is compared with the source (padded to the block size)."""
import glob
import os
import subprocess
import sys
import unittest

import sbthost_testlib
from sbthost_testlib import SHARE, HostCase

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)
BPADMIN = sys.argv.pop(1)

KIB = 1024
BSIZE = 256 * KIB
PASSWORD = "tesselpw"
CREDENTIAL = "0F1E2D3C4B5A69788796A5B4C3D2E1F0"


class DamagedBlobTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-damaged-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=WARNING\n"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.root = os.path.join(self.work, "root")
        self.pool = os.path.join(self.root, "blockpool")
        self.data_file = os.path.join(self.pool, "blobs", "00000000", "blob_data.dat")
        self.running = None
        self.addCleanup(self.reap)

    def reap(self):
        a = self.running
        if a is not None and a.proc.poll() is None:
            a.proc.kill()
            a.proc.communicate()

    def start(self):
        self.running = sbthost_testlib.Appliance(
            self.appliance_bin, self.work,
            ["--bp-port", "1062", "--bfst-link", self.link, "--open-flags", "0xC00", "--bp-root", self.root])
        return self.running

    def host(self, a, *ops):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": a.addr, "BACKUP_SHARE": SHARE,
                    "BACKUP_USERNAME": "alice", "BACKUP_PASSWORD": "s3cret"})
        p = subprocess.run([HOST, "--lib", LIB, "--keep-going", "init2", *ops, "end"], env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertNotIn("Sanitizer", p.stderr)
        return p.stdout

    def source(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def backup(self, a, pieces):
        ops = []
        for name, src in pieces:
            ops += ["backup", name, src, str(BSIZE)]
        out = self.host(a, *ops)
        for name, _ in pieces:
            self.assertIn("OK backup %s " % name, out)

    def assert_restores(self, a, pieces):
        ops = []
        for name, src in pieces:
            ops += ["restore", name, os.path.join(self.work, "out_" + name), str(BSIZE)]
        out = self.host(a, *ops)
        for name, src in pieces:
            self.assertIn("OK restore %s " % name, out)
            with open(src, "rb") as f:
                want = f.read()
            with open(os.path.join(self.work, "out_" + name), "rb") as f:
                self.assertTrue(f.read() == want + bytes(-len(want) % BSIZE), name + " restored unlike its source")

    def admin(self, *args):
        return subprocess.run([BPADMIN, "--local", self.pool, *args], capture_output=True, text=True, timeout=300)

    def addresses(self):
        """The address of each BLOB's header in the data file, by tag (the
        pool closed)."""
        r = self.admin("query")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = {}
        for line in r.stdout.splitlines()[1:]:
            w = line.split()
            if len(w) == 8:
                out[w[0]] = (int(w[1]), int(w[7], 16))
        return out

    def shared_blob_cut(self, lose_earlier_header=False):
        """Pieces z1 (zeros) and r (random) backed up, then z2 (zeros: one
        more reference of z1's BLOB); then the data file as it was before
        z2's backup (and with lose_earlier_header, the BLOB's header as it
        was then zeroed too). Answers the BLOB's tag and the sources by
        piece."""
        sources = {"z1": self.source("z1", bytes(64512)), "r": self.source("r", os.urandom(300000)),
                   "z2": self.source("z2", bytes(118784))}
        a = self.start()
        self.backup(a, [("z1", sources["z1"]), ("r", sources["r"])])
        a.stop()
        earlier = self.addresses()
        with open(self.data_file, "rb") as f:
            before = bytearray(f.read())
        a = self.start()
        self.backup(a, [("z2", sources["z2"])])
        a.stop()
        shared = [tag for tag, (references, _) in self.addresses().items() if references == 2]
        self.assertEqual(len(shared), 1)
        tag = shared[0]
        if lose_earlier_header:
            at = earlier[tag][1]
            before[at:at + 64] = bytes(64)
        with open(self.data_file, "r+b") as f:
            f.write(before)
        return tag, sources

    def mark_unclean(self):
        """The pool as a power cut leaves it: its lock file left behind, and
        no master journal (so that the recovery checks every BLOB)."""
        open(os.path.join(self.pool, "admin", "file_lock.txt"), "w").close()
        for path in glob.glob(os.path.join(self.pool, "journal", "*.dat")):
            os.unlink(path)

    def assert_verifies_ok(self):
        r = self.admin("verify", "--depth", "full")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Verify status: OK", r.stdout)

    def test_restores_fail_naming_the_blob_then_the_start_repairs_it(self):
        tag, src = self.shared_blob_cut()
        a = self.start()
        out = self.host(a, "restore", "z1", os.path.join(self.work, "bad"), str(BSIZE),
                        "restore", "r", os.path.join(self.work, "out_r"), str(BSIZE))
        failed = [l for l in out.splitlines() if l.startswith("FAILED restore")]
        self.assertEqual(len(failed), 1, out)
        self.assertIn("in BLOB " + tag, failed[0])
        self.assertIn("OK restore r ", out)
        with open(os.path.join(self.work, "out_r"), "rb") as f, open(src["r"], "rb") as g:
            want = g.read()
            self.assertTrue(f.read() == want + bytes(-len(want) % BSIZE))
        self.assertIsNone(a.proc.poll())
        a.stop()  # exit 0, no sanitizer report

        self.mark_unclean()
        a = self.start()
        self.assert_restores(a, [("z1", src["z1"]), ("z2", src["z2"])])
        z3 = self.source("z3", bytes(177152))
        self.backup(a, [("z3", z3)])
        self.assert_restores(a, [("z3", z3), ("r", src["r"])])
        told = [l for l in a.stop().splitlines() if "Repaired at the open" in l]
        self.assertEqual(len(told), 1, told)
        self.assertIn(tag, told[0])
        self.assertIn("1 BLOB sub-tree rebuilt", told[0])
        self.assert_verifies_ok()

    def test_a_blob_beyond_repair_is_named_with_its_pieces_and_not_matched(self):
        tag, src = self.shared_blob_cut(lose_earlier_header=True)
        self.mark_unclean()
        a = self.start()
        out = self.host(a, "restore", "z2", os.path.join(self.work, "bad"), str(BSIZE))
        self.assertIn("in BLOB " + tag, out)
        self.assertNotIn("OK restore", out)
        # The same data backed up again is stored anew and restores.
        z3 = self.source("z3", bytes(177152))
        self.backup(a, [("z3", z3)])
        self.assert_restores(a, [("z3", z3), ("r", src["r"])])
        err = a.stop()
        told = [l for l in err.splitlines() if "could not be repaired at the open" in l]
        self.assertEqual(len(told), 1, err)
        self.assertIn(tag, told[0])
        named = [l for l in err.splitlines() if "the pieces that use it cannot be restored" in l]
        self.assertEqual(len(named), 1, err)
        self.assertIn("BLOB %s " % tag, named[0])
        self.assertIn("%s/z1, %s/z2" % (SHARE, SHARE), named[0])
        self.assert_verifies_ok()


if __name__ == "__main__":
    unittest.main()
