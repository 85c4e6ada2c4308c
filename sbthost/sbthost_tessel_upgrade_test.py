"""The appliance started over the MI catalogue that the previous version of
the appliance left under --bp-root: a snapshot "corvane-mi-catalogue 8"
beside a log "corvane-mi-catalogue-log 8", whose entries hold whole records
only (never the "at" lines that change a record in place). Then backups on
the Tessel path (IO_PATH=4), clean restarts and restores:

- the previous version's empty catalogue, byte for byte as it writes it at
  its first start;
- a log of that version just under the size at which the log is rotated
  (1 MiB, above the snapshot's size), filled with changes of pieces that
  hold no Blockpool tag: the first backup's changes go to the end of that
  log, which is then rotated and folded into a new snapshot while the
  backups go on.

Each start gets ready, each stop (SIGTERM) exits 0 with nothing said about
the catalogue or references no piece owns, every piece whose backup
succeeded restores byte-identical after each restart, and the previous
version's pieces keep their records."""
import os
import sys
import unittest
import zlib

import sbthost_testlib
from sbthost_testlib import SHARE, HostCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "appliance"))
import appliance_testlib  # noqa: E402

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

KIB = 1024
MIB = 1024 * KIB
BSIZE = 256 * KIB
PASSWORD = "upgradpw"
CREDENTIAL = "0123456789ABCDEF0123456789ABCDEF"
WATCHDOG = 120  # seconds a start or a stop may take on a loaded machine
# The size past which a log is rotated (the catalogue's floor; its snapshot
# here is far smaller).
ROTATION = MIB

# What the previous version writes for a new catalogue.
SNAPSHOT_8 = b"corvane-mi-catalogue 8\ngeneration 1\nnext 1\n"
LOG_8 = b"corvane-mi-catalogue-log 8\ngeneration 1\n"

# The previous version's pieces in the filled log: complete pieces of alice
# that hold no tag, each written whole again and again (as that version
# wrote a record at each change).
OLD_PIECES = ["old%d" % i for i in range(8)]


def hexed(text):
    return text.encode().hex().upper()


def entry(body):
    """One log entry: its line "change LENGTH CRC" (the body's CRC-32, as
    zlib's, in eight upper-case hexadecimal digits), then the body."""
    data = body.encode()
    return b"change %d %08X\n" % (len(data), zlib.crc32(data)) + data


def old_record(ident, name):
    return "file %d %s %s\nowner %s\n" % (ident, hexed(SHARE), hexed(name), hexed("alice"))


def filled_log(room):
    """A log of the previous version, of the snapshot's generation 1, whose
    entries make the old pieces and then write them whole again, up to
    `room` bytes below the rotation size (or less than one entry more)."""
    out = bytearray(LOG_8)
    out += entry("next %d\n" % (len(OLD_PIECES) + 1) +
                 "".join(old_record(i + 1, n) for i, n in enumerate(OLD_PIECES)))
    i = 0
    while True:
        e = entry(old_record(i % len(OLD_PIECES) + 1, OLD_PIECES[i % len(OLD_PIECES)]))
        if len(out) + len(e) > ROTATION - room:
            return bytes(out)
        out += e
        i += 1


class TesselUpgradeTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-upgrade-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=WARNING\n"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.users = self.write_users()
        probe = os.path.join(self.work, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, "user.backup_info", b"i")
        except OSError as e:
            sys.stderr.write("sbthost_tessel_upgrade_test: skipped: the work folder keeps no user attributes "
                             "(%s)\n" % e)
            self.skipTest("the work folder keeps no user attributes")
        self.sources = {}
        for i in range(3):
            path = os.path.join(self.work, "src%d" % i)
            with open(path, "wb") as f:
                f.write(sbthost_testlib.mixed_data(BSIZE + 1000 * (i + 1), 40 + i, max_run=32 * KIB))
            self.sources["p%d" % i] = path

    def lay(self, root, store, log, old):
        """The previous version's catalogue under root, and the store files
        of the pieces its log names (empty, complete, alice's)."""
        os.makedirs(root)
        with open(os.path.join(root, "mi_catalogue"), "wb") as f:
            f.write(SNAPSHOT_8)
        with open(os.path.join(root, "mi_catalogue.log"), "wb") as f:
            f.write(log)
        os.makedirs(os.path.join(store, SHARE))
        for name in old:
            path = os.path.join(store, SHARE, name)
            open(path, "w").close()
            os.setxattr(path, "user.corvane.owner", b"alice")
            os.setxattr(path, "user.backup_info", bytes(32))

    def start(self, root, store):
        """The appliance on root and store once ready; a start that fails
        fails the test with its exit status and standard error."""
        run, status, err = sbthost_testlib.start_appliance(
            self, APPLIANCE, ["--users", self.users, "--store", store, "--bp-port", "1062", "--bfst-link", self.link,
                              "--open-flags", "0xC00", "--bp-root", root], dict(os.environ, TMPDIR=self.work),
            WATCHDOG)
        if run is None:
            self.fail("the start failed (exit %s): %s" % (status, err))
        return run

    def stop(self, run, life):
        status, err = run.stop()
        self.assertEqual(status, 0, "%s: exit %s: %s" % (life, status, err))
        for text in ("Sanitizer", "catalogue", "no piece owns"):
            self.assertNotIn(text, err, "%s: %s" % (life, err))

    def serve(self, run, life, restored, made):
        """One SBT host run: every piece of `restored` restored and compared
        with its source (padded to the block size), then the pieces of
        `made` backed up."""
        ops = []
        for name in restored:
            back = os.path.join(self.work, "back-" + name)
            if os.path.exists(back):
                os.unlink(back)
            ops += ["restore", name, back, str(BSIZE)]
        for name in made:
            ops += ["backup", name, self.sources[name], str(BSIZE)]
        out = self.run_host(run.addr, ["init2", *ops, "end"]).stdout
        for name in restored:
            self.assertIn("OK restore %s " % name, out, "%s: %s" % (life, out))
            with open(self.sources[name], "rb") as f:
                want = f.read()
            with open(os.path.join(self.work, "back-" + name), "rb") as f:
                self.assertTrue(f.read() == want + bytes(-len(want) % BSIZE),
                                "%s: piece %s restored other bytes" % (life, name))
        for name in made:
            self.assertIn("OK backup %s " % name, out, "%s: %s" % (life, out))

    def test_backups_and_restarts_over_the_previous_catalogue(self):
        cases = [
            # what, the previous version's log, the pieces it names, whether
            # the log is rotated
            ("its empty catalogue", LOG_8, [], False),
            # Room for the first backup's open (a whole record), not for
            # the hold after it.
            ("a log just under its rotation", filled_log(100), OLD_PIECES, True),
        ]
        # Each life: the backups made in it; every earlier piece restores
        # first.
        lives = [["p0", "p1"], ["p2"], []]
        for k, (what, log, old, rotated) in enumerate(cases):
            with self.subTest(catalogue=what):
                root = os.path.join(self.work, "root%d" % k)
                store = os.path.join(self.work, "store%d" % k)
                self.lay(root, store, log, old)
                done = []
                for n, made in enumerate(lives):
                    life = "%s, life %d" % (what, n + 1)
                    run = self.start(root, store)
                    self.serve(run, life, done, made)
                    done += made
                    if n + 1 == len(lives):
                        # The fold of a rotated log is over (a stop before
                        # its end leaves it to the next start's).
                        prev = os.path.join(root, "mi_catalogue.log.prev")
                        self.assertTrue(sbthost_testlib.wait_until(lambda: not os.path.exists(prev)),
                                        "%s: the previous log is never folded" % life)
                    self.stop(run, life)
                # Every piece keeps its record: the previous version's whole
                # (identifiers 1 up, an owner and nothing else), then the
                # new ones.
                lines = appliance_testlib.catalogue_lines(root)
                records = lines[next(i for i, l in enumerate(lines) if l.startswith("file ")):]
                want = "".join(old_record(i + 1, n) for i, n in enumerate(old)).splitlines()
                self.assertEqual(records[:len(want)], want, what)
                self.assertTrue(records[len(want)].startswith("file "), what)
                self.assertEqual([l.split()[3] for l in records if l.startswith("file ")][len(old):],
                                 [hexed(n) for n in done], what)
                if rotated:
                    with open(os.path.join(root, "mi_catalogue"), "rb") as f:
                        generation = int(f.read().split(b"\n")[1].split()[1])
                    self.assertGreater(generation, 1, "%s: the log was never rotated" % what)


if __name__ == "__main__":
    unittest.main()
