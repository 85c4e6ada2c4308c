"""The store's failure points armed in the stand-in appliance
(CORVANE_APPLIANCE_FAIL=POINT:N:ERRNO, counted from the appliance's start),
one point, position and errno per run, over Tessel pieces (IO_PATH=4):

- During a new pool's creation and its first backup: the start either fails
  with its cause (exit 3, the store's error on standard error) or the
  appliance gets ready and the backup answers success or its error.
- During a served life on an existing pool: a backup of new data, a backup
  of stored data, a restore, a removal, a verify and a compaction each
  answer success or their error, and the appliance goes on serving.

In either case the process never aborts, and a clean restart (nothing
armed) on the same directories serves: every piece that reported success
restores byte-identical, a piece whose removal answered success is gone,
and after a failed creation a new backup succeeds (no half pool is left).

- A failed sync, then an unclean stop: two finished pieces share their
  data, and a third backup of that data meets one sync that fails once with
  EIO (the bytes written before it stay in the page cache); the appliance
  is then killed (SIGKILL) and started again. The start serves, every piece
  answered before restores byte-identical, and the same data backed up
  again restores byte-identical. The syncs are found in a first run with
  the appliance's trace of its failure points' queries: every sync point
  queried during that backup, at each of its positions there.

CI runs a sample of points and positions, and of the syncs of the backup of
shared data (the BLOB index journal's among them) over all-zero pieces;
CORVANE_LONG_TESTS=1 sweeps every point at its first eight queries with
ENOSPC and with EIO, and every sync of that backup over all-zero pieces,
over copies of one piece and over a piece changed in its middle after two
copies of it, and writes the figures (the runs whose failure
reached a request or the start) to standard error."""
import errno
import os
import shutil
import signal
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
MIB = 1024 * KIB
BSIZE = 256 * KIB
PASSWORD = "sweeppwx"
CREDENTIAL = "00112233445566778899AABBCCDDEEFF"
WATCHDOG = 120  # seconds a run of a peer or a stop may take
LONG = os.environ.get("CORVANE_LONG_TESTS", "") not in ("", "0")

# Every failure point of the store's writes, syncs, renames, truncations and
# removals.
POINTS = [
    "ADMIN_FILE_WRITE", "ADMIN_FILE_SYNC", "ADMIN_FILE_RENAME", "ADMIN_FILE_DIRECTORY_SYNC",
    "ARRAY_FILE_WRITE", "ARRAY_FILE_SYNC", "ARRAY_FILE_RENAME", "ARRAY_FILE_TRUNCATE",
    "BLOCKPOOL_CREATE_RENAME",
    "CLUSTER_BODY_WRITE", "CLUSTER_BODY_SYNC", "CLUSTER_BODY_TRUNCATE", "CLUSTER_BODY_RENAME",
    "CLUSTER_BODY_DIRECTORY_SYNC", "CLUSTER_BODY_DELETE",
    "CLUSTER_HEADER_INDEX_WRITE", "CLUSTER_HEADER_INDEX_SYNC",
    "CLUSTER_HEADER_LOG_WRITE", "CLUSTER_HEADER_LOG_SYNC",
    "INDEX_TREE_WRITE", "INDEX_TREE_SYNC", "INDEX_TREE_RENAME", "INDEX_TREE_DELETE",
    "INDEX_DISK_CACHE_WRITE", "INDEX_DISK_CACHE_SYNC", "INDEX_DISK_CACHE_DELETE",
    "DISK_HEAP_WRITE", "DISK_HEAP_SYNC",
]
# The points of syncs (of files and of folders).
SYNC_POINTS = [p for p in POINTS if p.endswith("_SYNC")]
SHARED = 3 * MIB  # the size of each piece of shared data
# CI's share of the syncs of the backup of shared data: the BLOB index
# journal's, the first of each point, and every EVERY-th of the others.
EVERY = 6
POSITIONS = range(1, 9)

# The CI sample: (point, position, errno). At a pool's creation: the admin
# file's first write, the array files' first rename and third sync, the
# rename that puts the new pool in place. In a served life: the admin file's
# fourth write and rename (the session journal's entry for the first BLOB
# stored), the array files' first sync and fourth write (the new data's
# backup).
CREATION_SAMPLE = [
    ("ADMIN_FILE_WRITE", 1, errno.ENOSPC),
    ("ARRAY_FILE_RENAME", 1, errno.ENOSPC),
    ("ARRAY_FILE_SYNC", 3, errno.EIO),
    ("BLOCKPOOL_CREATE_RENAME", 1, errno.EIO),
]
SERVED_SAMPLE = [
    ("ADMIN_FILE_WRITE", 4, errno.ENOSPC),
    ("ARRAY_FILE_WRITE", 4, errno.ENOSPC),
    ("ADMIN_FILE_RENAME", 4, errno.EIO),
    ("ARRAY_FILE_SYNC", 1, errno.EIO),
]


def cases(sample, number):
    """The (point, position, errno) cases of one errno: the sample's, or
    with CORVANE_LONG_TESTS=1 every point at each of its first queries."""
    if not LONG:
        return [c for c in sample if c[2] == number]
    return [(p, n, number) for p in POINTS for n in POSITIONS]


class FailurePointSweep(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-failure-points-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=WARNING\n"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.users = self.write_users()
        self.root = os.path.join(self.work, "root")
        self.store = os.path.join(self.work, "store")
        self.data = {}
        for name, size, seed in (("new", MIB + 77, 1), ("old", MIB + 5, 2), ("gone", MIB + 333, 3)):
            self.data[name] = os.path.join(self.work, name)
            with open(self.data[name], "wb") as f:
                f.write(sbthost_testlib.mixed_data(size, seed, max_run=128 * KIB))
        self.figures = {}

    # --- the appliance, the host and bpadmin --------------------------------

    def launch(self, fail=None, trace=None):
        """Starts the appliance on the work directory's root and store, with
        the failure point armed (and its file calls and failure points'
        queries traced to the file trace); (run, None, None) once ready, or
        (None, exit status, standard error) when the start failed."""
        os.makedirs(self.store, exist_ok=True)
        env = dict(os.environ)
        env.pop("CORVANE_APPLIANCE_FAIL", None)
        env.pop("CORVANE_APPLIANCE_KILL_TRACE", None)
        if fail:
            env["CORVANE_APPLIANCE_FAIL"] = "%s:%d:%d" % fail
        if trace:
            env["CORVANE_APPLIANCE_KILL_TRACE"] = trace
        return sbthost_testlib.start_appliance(
            self, APPLIANCE, ["--users", self.users, "--store", self.store, "--bp-port", "1062", "--bfst-link",
                              self.link, "--open-flags", "0xC00", "--bp-root", self.root], env, WATCHDOG)

    def assertNoAbort(self, status, err, what):
        self.assertIsNotNone(status, what)
        for text in ("Sanitizer", "assertion has failed", "Aborting"):
            self.assertNotIn(text, err, "%s: %s" % (what, err))
        self.assertGreaterEqual(status, 0, "%s: killed by signal %d: %s" % (what, -status, err))

    def answered(self, run, *op):
        """Runs one host operation; True when it answered success, False
        when it answered its error (anything else fails the test)."""
        out = self.run_host(run.addr, ["init2", *op, "end"]).stdout
        if "OK %s %s " % (op[0], op[1]) in out or (op[0] == "remove" and "OK remove" in out):
            return True
        self.assertIn("FAILED", out, "%s answered nothing" % (op,))
        return False

    def restores(self, run, name):
        back = os.path.join(self.work, "back")
        if os.path.exists(back):
            os.unlink(back)
        if not self.answered(run, "restore", name, back, str(BSIZE)):
            return False
        with open(self.data[name], "rb") as f:
            want = f.read()
        with open(back, "rb") as f:
            self.assertTrue(f.read() == want + bytes(-len(want) % BSIZE), "piece %s restored other bytes" % name)
        return True

    def admin(self, run, *args):
        """Runs corvane_bpadmin on the appliance's pool; True for success,
        False for an answered error."""
        password = os.path.join(self.work, "bp.password")
        with open(os.open(password, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(PASSWORD + "\n")
        p = subprocess.run([BPADMIN, "--host", run.addr, "--port", "1062", "--vserver", "ost-no-encrypt",
                            "--security", "SHA-NONE", "--password-file", password, *args],
                           capture_output=True, text=True, timeout=WATCHDOG)
        self.assertNotIn("Sanitizer", p.stderr)
        self.assertGreaterEqual(p.returncode, 0, p.stdout + p.stderr)
        if p.returncode == 0:
            return True
        self.assertTrue(p.stderr.strip() or "Error" in p.stdout, "%s failed silently" % (args,))
        return False

    def fresh(self):
        for d in (self.root, self.store):
            shutil.rmtree(d, ignore_errors=True)

    def restart_serves(self, pieces, removed=(), either=()):
        """A clean restart: every piece of pieces restores byte-identical,
        none of removed restores, and each of either restores byte-identical
        or not at all (a removal that answered its error)."""
        run, status, err = self.launch()
        self.assertIsNotNone(run, "the clean restart failed (%s): %s" % (status, err))
        for name in pieces:
            self.assertTrue(self.restores(run, name), "piece %s reported success but does not restore" % name)
        for name in removed:
            self.assertFalse(self.restores(run, name), "piece %s was removed but restores" % name)
        for name in either:
            self.restores(run, name)
        self.assertNoAbort(*run.stop(), "the clean restart")
        return run

    def assertStillServing(self, run, what):
        """The appliance did not end during what; it stops without an abort."""
        ended = run.proc.poll() is not None
        self.assertNoAbort(*run.stop(), "the appliance during %s" % what)
        self.assertFalse(ended, "the appliance ended during %s: %s" % (what, run.err))

    @staticmethod
    def note(point, n, number, outcome):
        sys.stderr.write("%s:%d:%s: %s\n" % (point, n, errno.errorcode[number], outcome))

    def count(self, what):
        self.figures[what] = self.figures.get(what, 0) + 1

    def tearDown(self):
        if LONG and self.figures:
            sys.stderr.write("%s: %s\n" % (self.id(), sorted(self.figures.items())))

    # --- a pool's creation ----------------------------------------------------

    def creation_sweep(self, number):
        for point, n, _ in cases(CREATION_SAMPLE, number):
            with self.subTest(point=point, position=n, errno=number):
                self.fresh()
                self.count("runs")
                run, status, err = self.launch((point, n, number))
                if run is None:
                    self.note(point, n, number, "the start failed")
                    self.assertNoAbort(status, err, "the start")
                    self.assertEqual(status, 3, err)
                    self.assertIn(os.strerror(number), err)
                    self.count("start failed")
                    pieces = []
                else:
                    ok = self.answered(run, "backup", "old", self.data["old"], str(BSIZE))
                    self.note(point, n, number, "backup %s" % ("OK" if ok else "failed"))
                    self.assertStillServing(run, "the first backup")
                    pieces = ["old"] if ok else []
                    if not ok:
                        self.count("backup failed")
                # Nothing is left that the next start cannot use: a pool
                # not made is made then.
                if not pieces:
                    run, status, err = self.launch()
                    self.assertIsNotNone(run, "the start after a failed creation failed: %s" % err)
                    self.assertTrue(self.answered(run, "backup", "old", self.data["old"], str(BSIZE)))
                    self.assertNoAbort(*run.stop(), "the appliance after a failed creation")
                self.restart_serves(["old"])

    def test_no_room_while_a_pool_is_made_fails_the_start_or_its_backup_with_its_cause(self):
        self.creation_sweep(errno.ENOSPC)

    def test_an_io_error_while_a_pool_is_made_fails_the_start_or_its_backup_with_its_cause(self):
        self.creation_sweep(errno.EIO)

    # --- a served life --------------------------------------------------------

    def served_sweep(self, number):
        # The pool holds "old" and "gone" (both restore); the served life
        # backs up new data and "old"'s data again, restores "old", removes
        # "gone", verifies and compacts.
        self.fresh()
        run, status, err = self.launch()
        self.assertIsNotNone(run, err)
        self.assertTrue(self.answered(run, "backup", "old", self.data["old"], str(BSIZE)))
        self.assertTrue(self.answered(run, "backup", "gone", self.data["gone"], str(BSIZE)))
        self.assertNoAbort(*run.stop(), "the set-up")
        pool = os.path.join(self.work, "pool")
        for d in ("root", "store"):
            shutil.copytree(os.path.join(self.work, d), os.path.join(pool, d), symlinks=True)
        self.data["again"] = self.data["old"]
        for point, n, _ in cases(SERVED_SAMPLE, number):
            with self.subTest(point=point, position=n, errno=number):
                self.fresh()
                for d in ("root", "store"):
                    shutil.copytree(os.path.join(pool, d), os.path.join(self.work, d), symlinks=True)
                self.count("runs")
                run, status, err = self.launch((point, n, number))
                if run is None:
                    # A failure while the pool is opened fails the start.
                    self.note(point, n, number, "the start failed")
                    self.assertNoAbort(status, err, "the start")
                    self.assertEqual(status, 3, err)
                    self.assertIn(os.strerror(number), err)
                    self.count("start failed")
                    self.restart_serves(["old", "gone"])
                    continue
                answers = {
                    "new": self.answered(run, "backup", "new", self.data["new"], str(BSIZE)),
                    "again": self.answered(run, "backup", "again", self.data["again"], str(BSIZE)),
                    "restore": self.restores(run, "old"),
                    "remove": self.answered(run, "remove", "gone"),
                    "verify": self.admin(run, "verify"),
                    "compact": self.admin(run, "compact"),
                }
                self.note(point, n, number, " ".join("%s=%s" % (k, "OK" if v else "failed")
                                                     for k, v in answers.items()))
                self.assertStillServing(run, "the served life")
                if not all(answers.values()):
                    self.count("reached a request")
                pieces = ["old"] + [k for k in ("new", "again") if answers[k]]
                if answers["remove"]:
                    self.restart_serves(pieces, removed=["gone"])
                else:
                    self.restart_serves(pieces, either=["gone"])

    def test_no_room_in_a_served_life_fails_its_request_alone(self):
        self.served_sweep(errno.ENOSPC)

    def test_an_io_error_in_a_served_life_fails_its_request_alone(self):
        self.served_sweep(errno.EIO)

    # --- a failed sync, then an unclean stop ----------------------------------

    def keep_pool(self, pool):
        for d in ("root", "store"):
            shutil.copytree(os.path.join(self.work, d), os.path.join(pool, d), symlinks=True)

    def put_pool(self, pool):
        self.fresh()
        for d in ("root", "store"):
            shutil.copytree(os.path.join(pool, d), os.path.join(self.work, d), symlinks=True)

    @staticmethod
    def queries(trace):
        """The failure points' queries in the trace, in order: (point, the
        path of the file call just before it, or "")."""
        out, last = [], ""
        with open(trace) as f:
            for line in f:
                op, _, rest = line.rstrip("\n").partition(" ")
                if op == "point":
                    out.append((rest, last))
                    last = ""
                else:
                    last = rest
        return out

    def sync_cases(self, pool):
        """(point, position, path) of every sync point's query during the
        third backup of the shared data, its position counted from the
        appliance's start."""
        self.put_pool(pool)
        trace = os.path.join(self.work, "trace")
        if os.path.exists(trace):
            os.unlink(trace)
        run, status, err = self.launch(trace=trace)
        self.assertIsNotNone(run, err)
        before = self.queries(trace)
        self.assertTrue(self.answered(run, "backup", "s3", self.data["s3"], str(BSIZE)))
        during = self.queries(trace)[len(before):]
        self.assertNoAbort(*run.stop(), "the traced backup")
        out = []
        for point in SYNC_POINTS:
            n = sum(1 for p, _ in before if p == point)
            for p, path in during:
                if p == point:
                    n += 1
                    out.append((point, n, os.path.relpath(path, self.work) if path else ""))
        return out

    def shared_sweep(self, kind, content, third=None):
        """Pieces s1 and s2 hold content; s3 (the backup that meets the
        failed sync) and s4 (the same data again after the kill) hold third,
        by default content too."""
        path = os.path.join(self.work, kind)
        with open(path, "wb") as f:
            f.write(content)
        self.data["s1"] = self.data["s2"] = path
        if third is not None:
            path = os.path.join(self.work, kind + "-third")
            with open(path, "wb") as f:
                f.write(third)
        self.data["s3"] = self.data["s4"] = path
        self.fresh()
        run, status, err = self.launch()
        self.assertIsNotNone(run, err)
        self.assertTrue(self.answered(run, "backup", "s1", self.data["s1"], str(BSIZE)))
        self.assertTrue(self.answered(run, "backup", "s2", self.data["s2"], str(BSIZE)))
        self.assertNoAbort(*run.stop(), "the set-up")
        pool = os.path.join(self.work, "pool-" + kind)
        self.keep_pool(pool)
        found = self.sync_cases(pool)
        journal = [c for c in found if c[2] == "root/blockpool/blobs/00000000/blob_index_journal.dat"]
        self.assertTrue(journal, "no sync of the BLOB index journal during the backup: %s" % found)
        chosen = found
        if not LONG:
            firsts = [c for i, c in enumerate(found) if i == 0 or found[i - 1][0] != c[0]]
            chosen = [c for c in found if c in journal or c in firsts or c in found[::EVERY]]
        for point, n, where in chosen:
            with self.subTest(data=kind, point=point, position=n, path=where):
                self.put_pool(pool)
                self.count("runs")
                run, status, err = self.launch((point, n, errno.EIO))
                self.assertIsNotNone(run, "the start failed (%s): %s" % (status, err))
                ok = self.answered(run, "backup", "s3", path, str(BSIZE))
                self.note(point, n, errno.EIO, "%s: backup %s, then killed" % (where, "OK" if ok else "failed"))
                if not ok:
                    self.count("backup failed")
                ended = run.proc.poll() is not None
                run.proc.kill()
                status, err = run.stop()
                self.assertFalse(ended, "the appliance ended during the backup: %s" % err)
                self.assertEqual(status, -signal.SIGKILL, err)
                for text in ("Sanitizer", "assertion has failed", "Aborting"):
                    self.assertNotIn(text, err)
                # The start after the kill serves every piece answered
                # before, and takes the same data again.
                run, status, err = self.launch()
                self.assertIsNotNone(run, "the start after the kill failed (%s): %s" % (status, err))
                for name in ["s1", "s2"] + (["s3"] if ok else []):
                    self.assertTrue(self.restores(run, name), "piece %s answered before does not restore" % name)
                self.assertTrue(self.answered(run, "backup", "s4", path, str(BSIZE)), "the same data again")
                self.assertTrue(self.restores(run, "s4"), "the same data backed up again does not restore")
                self.assertNoAbort(*run.stop(), "the start after the kill")

    def test_a_failed_sync_then_a_kill_costs_no_piece_answered_before(self):
        self.shared_sweep("zeros", bytes(SHARED))
        if LONG:
            piece = sbthost_testlib.mixed_data(SHARED, 5, max_run=128 * KIB)
            self.shared_sweep("copies", piece)
            middle = SHARED // 2
            changed = piece[:middle] + bytes(b ^ 0x5A for b in piece[middle:middle + 64 * KIB]) + \
                piece[middle + 64 * KIB:]
            self.shared_sweep("changed", piece, changed)


if __name__ == "__main__":
    unittest.main()
