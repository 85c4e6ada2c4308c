"""Pieces whose MI catalogue record is lost, a catalogue whose log is gone,
and a backup whose record cannot be written, on the stand-in appliance:

- On the Tessel path (IO_PATH=4) a piece's store file holds none of its
  bytes: the record names them in the Blockpool. With the appliance's root
  a temporary folder (no --bp-root), a stop loses every record; started
  again on the same store, the appliance names the piece in one notice and
  leaves its file, and a restore of it fails naming the cause, twice (the
  first gives the file no record).
- On the data-mover path (IO_PATH=1) the bytes are the file's own: the
  same pieces, an empty one among them, restore identical after the same
  stop and start.
- A snapshot whose log was removed is refused at the start (exit 3, one
  line naming the log).
- A backup whose record write fails (the catalogue's disk full) leaves no
  file behind: the retry of the same name succeeds and restores identical,
  and the appliance's log has one Error line naming the catalogue's log and
  the error.
- A root put back from a copy older than the pieces of its names: the
  copy's records were made for files removed since, and the files now
  under their names are later pieces of both paths. No record serves a
  file its open did not make: the later Tessel pieces fail their restore
  naming the cause and the start names them, the later data-mover piece
  restores its own bytes.

Restored data is compared with the source (padded to the block size)."""
import os
import shutil
import sys
import unittest

import sbthost_testlib
from sbthost_testlib import SHARE, HostCase

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

KIB = 1024
BSIZE = 64 * KIB
PASSWORD = "losspass"
CREDENTIAL = "00112233445566778899AABBCCDDEEFF"
CAUSE = "the piece's record is not in the appliance's catalogue"
ENOSPC = 28


class CatalogueLossTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "catalogue-loss-"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.sources = {}
        for name, size in (("p0", 5 * BSIZE + 123), ("p1", 3 * BSIZE), ("empty", 0)):
            path = os.path.join(self.work, "src-" + name)
            with open(path, "wb") as f:
                f.write(sbthost_testlib.mixed_data(size, len(self.sources) + 7, max_run=16 * KIB))
            self.sources[name] = path
        probe = os.path.join(self.work, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, "user.backup_info", b"i")
        except OSError as e:
            self.skipTest("the work folder keeps no user attributes (%s)" % e)

    def args(self, root=None):
        return ["--bp-port", "1062", "--bfst-link", self.link, "--open-flags", "0xC00",
                *(["--bp-root", root] if root else [])]

    def start(self, root=None, env=None):
        """An appliance on the store work/store (kept across restarts) and
        the root given, else a temporary one of its own."""
        a = sbthost_testlib.Appliance(self.appliance_bin, self.work, self.args(root), env)
        self.addCleanup(a.stop)
        return a

    def host(self, a, *ops):
        return self.run_host(a.addr, ["init2", *ops, "end"]).stdout

    def backup(self, a, name):
        out = self.host(a, "backup", name, self.sources[name], str(BSIZE))
        self.assertIn("OK backup %s " % name, out)

    def restore(self, a, name):
        """The host's output of a restore of name; a restore that answers OK
        gave the source's bytes (padded to the block size)."""
        back = os.path.join(self.work, "back")
        out = self.host(a, "restore", name, back, str(BSIZE))
        if "OK restore %s " % name in out:
            with open(self.sources[name], "rb") as f:
                data = f.read()
            with open(back, "rb") as f:
                self.assertEqual(f.read(), data + bytes(-len(data) % BSIZE), "piece %s restored other bytes" % name)
        return out

    def test_a_tessel_piece_whose_record_is_lost_fails_its_restore_naming_the_cause(self):
        self.conf("IO_PATH=4\nDEBUG_LEVEL=WARNING\n")
        a = self.start()
        self.backup(a, "p0")
        self.backup(a, "p1")
        self.assertIn("OK restore p0 ", self.restore(a, "p0"))
        a.stop()
        self.assertEqual(os.path.getsize(a.path("p0")), 0)  # its bytes were in the Blockpool
        b = self.start()
        for _ in range(2):
            out = self.restore(b, "p0")
            self.assertNotIn("OK restore", out)
            self.assertIn("FAILED", out)
            self.assertIn(CAUSE, out)
        err = b.stop()
        notices = [l for l in err.splitlines() if "no record in the MI catalogue" in l]
        self.assertEqual(len(notices), 1, err)
        self.assertIn("Notice: 2 complete piece(s) in the store have no record in the MI catalogue", notices[0])
        self.assertIn("%s/p0, %s/p1;" % (SHARE, SHARE), notices[0])
        self.assertTrue(os.path.exists(b.path("p0")))  # left for its catalogue

    def test_a_data_mover_piece_whose_record_is_lost_restores_identical(self):
        self.conf("IO_PATH=1\nDEBUG_LEVEL=WARNING\n")
        a = self.start()
        for name in ("p0", "empty"):
            self.backup(a, name)
        a.stop()
        b = self.start()
        self.assertIn("OK restore p0 bytes %d " % (6 * BSIZE), self.restore(b, "p0"))
        self.assertIn("OK restore empty bytes 0 ", self.restore(b, "empty"))
        self.assertNotIn("no record in the MI catalogue", b.stop())

    def test_a_snapshot_without_its_log_is_refused_at_the_start(self):
        self.conf("IO_PATH=4\nDEBUG_LEVEL=WARNING\n")
        root = os.path.join(self.work, "root")
        a = self.start(root)
        self.backup(a, "p0")
        a.stop()
        log = os.path.join(root, "mi_catalogue.log")
        os.unlink(log)
        users = self.write_users()
        run, status, err = sbthost_testlib.start_appliance(
            self, self.appliance_bin,
            ["--users", users, "--store", os.path.join(self.work, "store"), *self.args(root)])
        self.assertIsNone(run)
        self.assertEqual(status, 3)
        self.assertEqual(err.splitlines(), [
            "corvane_appliance: catalogue log %s is missing beside its snapshot %s (the changes since the "
            "snapshot would be lost)" % (log, os.path.join(root, "mi_catalogue"))])

    def test_a_backup_whose_record_cannot_be_written_can_be_retried(self):
        self.conf("IO_PATH=4\nDEBUG_LEVEL=WARNING\n")
        root = os.path.join(self.work, "root")
        self.start(root).stop()
        # The catalogue's first write from this start is the record of p0's
        # open.
        a = self.start(root, {"CORVANE_APPLIANCE_FAIL": "MI_CATALOGUE_WRITE:1:%d" % ENOSPC})
        out = self.host(a, "backup", "p0", self.sources["p0"], str(BSIZE))
        self.assertNotIn("OK backup", out)
        self.assertFalse(os.path.exists(a.path("p0")))
        self.backup(a, "p0")
        self.assertIn("OK restore p0 ", self.restore(a, "p0"))
        # The administrator is told the disk failed, once, naming the file.
        line = ('corvane_appliance: Error: MI catalogue: write of "%s" failed: No space left on device.'
                % os.path.join(os.path.realpath(root), "mi_catalogue.log"))
        self.assertEqual([l for l in a.stop().splitlines() if "Error:" in l], [line])

    def test_a_root_put_back_serves_no_record_to_a_later_file_of_its_name(self):
        root = os.path.join(self.work, "root")
        copy = os.path.join(self.work, "root-copy")
        paths = {"y1": "IO_PATH=1", "y2": "IO_PATH=4", "y3": "IO_PATH=4"}
        later = {"y1": "IO_PATH=4", "y2": "IO_PATH=1", "y3": "IO_PATH=4"}
        data = {}
        for i, name in enumerate(("y1", "y2", "y3", "y1-later", "y2-later", "y3-later")):
            data[name] = os.path.join(self.work, "src-" + name)
            with open(data[name], "wb") as f:
                f.write(sbthost_testlib.mixed_data(3 * BSIZE + 1000 * i, 40 + i, max_run=16 * KIB))

        def backup(a, name, path, source):
            self.conf(path + "\nDEBUG_LEVEL=WARNING\n")
            out = self.host(a, "backup", name, source, str(BSIZE))
            self.assertIn("OK backup %s " % name, out)

        a = self.start(root)
        for name in ("y1", "y2", "y3"):
            backup(a, name, paths[name], data[name])
        a.stop()
        shutil.copytree(root, copy, symlinks=True)
        b = self.start(root)
        self.assertIn("OK remove", self.host(b, "remove", "y1,y2,y3"))
        for name in ("y1", "y2", "y3"):
            backup(b, name, later[name], data[name + "-later"])
        b.stop()
        self.assertGreater(os.path.getsize(b.path("y2")), 0)  # its own bytes
        shutil.rmtree(root)
        shutil.copytree(copy, root, symlinks=True)
        c = self.start(root)
        back = os.path.join(self.work, "back")
        for name in ("y1", "y3"):
            out = self.host(c, "restore", name, back, str(BSIZE))
            self.assertNotIn("OK restore", out)
            self.assertIn("MI_STS_EIMGSTATE", out)
            self.assertIn(CAUSE, out)
        out = self.host(c, "restore", "y2", back, str(BSIZE))
        self.assertIn("OK restore y2 ", out)
        with open(data["y2-later"], "rb") as f:
            own = f.read()
        with open(back, "rb") as f:
            self.assertEqual(f.read(), own + bytes(-len(own) % BSIZE), "y2 restored other bytes than its own")
        err = c.stop()
        notices = [l for l in err.splitlines() if "no record in the MI catalogue" in l]
        self.assertEqual(len(notices), 1, err)
        self.assertIn("Notice: 2 complete piece(s) in the store have no record in the MI catalogue", notices[0])
        self.assertIn("%s/y1, %s/y3;" % (SHARE, SHARE), notices[0])
        for name in ("y1", "y3"):
            self.assertTrue(os.path.exists(c.path(name)))  # left for their catalogue


if __name__ == "__main__":
    unittest.main()
