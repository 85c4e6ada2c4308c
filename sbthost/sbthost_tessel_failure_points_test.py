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

- A failed write, sync or truncation of a growing heap, the appliance going
  on, then an unclean stop: the BLOB index heap grows in small steps
  (--bp-setting BLOBIndexDataBlockSize_=256, BLOBIndexDataGrowthBlocks_=4),
  so that a backup of new data grows it and moves its free-list records;
  each write, sync and truncation of that backup (found in a traced run as
  above) fails once with EIO in turn. The appliance goes on: the pieces
  answered before restore byte-identical or answer their error (never other
  bytes), and a backup of other new data succeeds; when that first backup
  is refused (the store fenced by the failure and reopened once no session
  holds it), a second one, after the first's session ended, must succeed.
  The appliance is killed (SIGKILL) at the end, or before one of the heap's
  next file calls after the failure, and started again: every piece
  answered success restores byte-identical and a backup of new data
  succeeds.

- A failed write or sync of a backup of shared data, then its references:
  two finished pieces share their data, and a third backup of it meets one
  write, sync or truncation that fails once with EIO (each in turn, found
  in a traced run); the appliance goes on with a backup of the same data,
  is killed and started again, and once stopped every BLOB's references
  (corvane_bpadmin --local query) are exactly those the catalogue's pieces
  own: a change answered as failed that the reopen or the start replayed
  leaves no reference that no piece owns, and the start names none.

- A failed sync of a piece the data mover writes (IO_PATH=1, the data
  mover's point DM_FILE_SYNC): its backup answers the error, the piece does
  not restore, and the appliance serves on.

CI runs a sample of points and positions, of the syncs of the backup of
shared data (the BLOB index journal's among them) over all-zero pieces, of
the BLOB index journal's syncs for the references, and of the calls of the
backup on the growing heap; CORVANE_LONG_TESTS=1 sweeps every point at its
first eight queries with ENOSPC and with EIO, every sync of the backup of
shared data over all-zero pieces, over copies of one piece and over a piece
changed in its middle after two copies of it, every write, sync and
truncation of that backup for the references (all-zero pieces and copies of
one piece), and every write, sync and truncation of the backup on the
growing heap, and writes the figures (the runs whose failure reached a
request or the start) to standard error."""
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
# The points of writes, syncs and truncations: each failure of one leaves
# its outcome unknown.
CHANGE_POINTS = [p for p in POINTS if p.endswith(("_WRITE", "_SYNC", "_TRUNCATE"))]
# A BLOB index heap that grows in small steps (blocks of 256 bytes, grown
# four at a time), so that a backup's stores grow it and move its free-list
# records.
SMALL_HEAP = ["--bp-setting", "BLOBIndexDataBlockSize_=256", "--bp-setting", "BLOBIndexDataGrowthBlocks_=4"]
GROWING = 3 * MIB + 4099  # the size of each piece of new data there
GROWING_HEAP_WRITES = 8  # the backup writes the heap more often than this
GROWING_HEAP_STEPS = 2  # and grows it at least this many times
HEAP = "blockpool/blobs/00000000/blob_data.dat"  # the BLOB index heap, under the root
KILLS_AFTER = 6  # the long run also kills at each of the heap's next calls after its failure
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


def going_on_cases(found):
    """The runs of the backup on the growing heap, from its (point,
    position, path, the heap's file calls up to that one) found: (point,
    position, path, the heap's file call before which the appliance is
    killed, or None for a kill at the end). CI's share: the heap's first
    and middle write and its first sync, and the BLOB index journal's first
    write; the middle write and the first sync killed at the heap's next
    call instead. With CORVANE_LONG_TESTS=1 every call found, killed
    at the end and, for the heap's own calls, at each of its next
    KILLS_AFTER calls."""
    if LONG:
        return [(point, n, where, k and calls + k) for point, n, where, calls in found
                for k in [None] + (list(range(1, KILLS_AFTER + 1)) if point.startswith("DISK_HEAP_") else [])]
    writes = [c for c in found if c[0] == "DISK_HEAP_WRITE"]
    syncs = [c for c in found if c[0] == "DISK_HEAP_SYNC"]
    journal = [c for c in found if c[0] == "ARRAY_FILE_WRITE" and c[2].endswith("/blob_index_journal.dat")]
    middle = writes[len(writes) // 2]
    out = [c[:3] + (None,) for c in (writes[0], journal[0])]
    out += [c[:3] + (c[3] + 1,) for c in (middle, syncs[0])]
    return out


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

    def launch(self, fail=None, trace=None, args=(), kill=None):
        """Starts the appliance on the work directory's root and store (args
        added to its command line), with the failure point armed (and its
        file calls and failure points' queries traced to the file trace; a
        kill point "OP:PART:N" armed); (run, None, None) once ready, or
        (None, exit status, standard error) when the start failed."""
        os.makedirs(self.store, exist_ok=True)
        env = dict(os.environ)
        for name in ("CORVANE_APPLIANCE_FAIL", "CORVANE_APPLIANCE_KILL_TRACE", "CORVANE_APPLIANCE_KILL"):
            env.pop(name, None)
        if kill:
            env["CORVANE_APPLIANCE_KILL"] = kill
        if fail:
            env["CORVANE_APPLIANCE_FAIL"] = "%s:%d:%d" % fail
        if trace:
            env["CORVANE_APPLIANCE_KILL_TRACE"] = trace
        return sbthost_testlib.start_appliance(
            self, APPLIANCE, ["--users", self.users, "--store", self.store, "--bp-port", "1062", "--bfst-link",
                              self.link, "--open-flags", "0xC00", "--bp-root", self.root, *args], env, WATCHDOG)

    def assertNoAbort(self, status, err, what):
        self.assertIsNotNone(status, what)
        for text in ("Sanitizer", "assertion has failed", "Aborting"):
            self.assertNotIn(text, err, "%s: %s" % (what, err))
        self.assertGreaterEqual(status, 0, "%s: killed by signal %d: %s" % (what, -status, err))

    def answered(self, run, *op):
        """Runs one host operation; True when it answered success, False
        when it answered its error (anything else fails the test)."""
        return self.outcome(run, *op)[0]

    def outcome(self, run, *op):
        """Runs one host operation: (True, "") when it answered success,
        (False, its first failure's line) when it answered its error
        (anything else fails the test)."""
        out = self.run_host(run.addr, ["init2", *op, "end"]).stdout
        if "OK %s %s " % (op[0], op[1]) in out or (op[0] == "remove" and "OK remove" in out):
            return True, ""
        self.assertIn("FAILED", out, "%s answered nothing" % (op,))
        return False, next(line for line in out.splitlines() if line.startswith("FAILED"))

    def restores(self, run, name, why=None):
        """True when piece name restores byte-identical, False when its
        restore answered its error (its line appended to why, when given);
        other bytes fail the test."""
        back = os.path.join(self.work, "back")
        if os.path.exists(back):
            os.unlink(back)
        ok, line = self.outcome(run, "restore", name, back, str(BSIZE))
        if not ok:
            if why is not None:
                why.append(line)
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
    def queries(trace, part=""):
        """The failure points' queries in the trace, in order: (point, the
        path of the file call just before it, or "", the number of file
        calls on a path holding part so far, that one included)."""
        out, last, calls = [], "", 0
        with open(trace) as f:
            for line in f:
                op, _, rest = line.rstrip("\n").partition(" ")
                if op == "point":
                    out.append((rest, last, calls))
                    last = ""
                else:
                    last = rest
                    calls += part in rest
        return out

    def traced_cases(self, pool, points, name, args=(), part=None):
        """(point, position, path) of every query of one of points during
        the backup of piece name on pool, its position counted from the
        appliance's start; with part, a fourth item: the number of file
        calls on a path holding part from the start up to that query's
        call."""
        self.put_pool(pool)
        trace = os.path.join(self.work, "trace")
        if os.path.exists(trace):
            os.unlink(trace)
        run, status, err = self.launch(trace=trace, args=args)
        self.assertIsNotNone(run, err)
        before = self.queries(trace)
        self.assertTrue(self.answered(run, "backup", name, self.data[name], str(BSIZE)))
        during = self.queries(trace, part or "")[len(before):]
        self.assertNoAbort(*run.stop(), "the traced backup")
        out = []
        for point in points:
            n = sum(1 for p, *_ in before if p == point)
            for p, path, calls in during:
                if p == point:
                    n += 1
                    out.append((point, n, os.path.relpath(path, self.work) if path else "") +
                               ((calls,) if part else ()))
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
        found = self.traced_cases(pool, SYNC_POINTS, "s3")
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

    # --- a failed write or sync of a growing heap, the appliance going on ----

    def going_on_sweep(self):
        """Pieces g1 and g2 of new data are stored on a pool whose BLOB
        index heap grows in small steps; a backup of more new data (g3)
        meets one write, sync or truncation that fails once with EIO (each
        in turn, their positions from a traced run), and the appliance is
        killed at the end or before one of the heap's next file calls
        (going_on_cases). The appliance goes on until then: g1, g2 (and g3
        when it answered success) restore byte-identical or answer their
        error, never other bytes; a backup of other new data (g4) succeeds,
        or when the first attempt is refused (its store fenced after the
        failure, reopened once no session holds it) a second attempt (g5)
        after its session ended succeeds. After the kill (SIGKILL) the
        appliance starts: every piece answered success restores
        byte-identical, and a backup of new data (g6) succeeds and
        restores."""
        for name, seed in (("g1", 11), ("g2", 12), ("g3", 13), ("g4", 14), ("g6", 16)):
            self.data[name] = os.path.join(self.work, name)
            with open(self.data[name], "wb") as f:
                f.write(sbthost_testlib.mixed_data(GROWING, seed, max_run=64 * KIB))
        self.data["g5"] = self.data["g4"]
        self.fresh()
        run, status, err = self.launch(args=SMALL_HEAP)
        self.assertIsNotNone(run, err)
        self.assertTrue(self.answered(run, "backup", "g1", self.data["g1"], str(BSIZE)))
        self.assertTrue(self.answered(run, "backup", "g2", self.data["g2"], str(BSIZE)))
        self.assertNoAbort(*run.stop(), "the set-up")
        pool = os.path.join(self.work, "pool-growing")
        self.keep_pool(pool)
        found = self.traced_cases(pool, CHANGE_POINTS, "g3", SMALL_HEAP, part=HEAP)
        heap = [c for c in found if c[0] == "DISK_HEAP_WRITE"]
        self.assertGreater(len(heap), GROWING_HEAP_WRITES, "the heap's writes during the backup: %s" % found)
        self.assertTrue([c for c in found if c[0] == "DISK_HEAP_SYNC"], "no sync of the heap: %s" % found)
        # The backup grew the heap several times.
        grown = os.path.getsize(os.path.join(self.root, HEAP)) - os.path.getsize(os.path.join(pool, "root", HEAP))
        self.assertGreaterEqual(grown, GROWING_HEAP_STEPS * 4 * 256, "the heap grew by %d bytes" % grown)
        for point, n, where, kill in going_on_cases(found):
            with self.subTest(point=point, position=n, path=where, kill=kill):
                self.put_pool(pool)
                self.count("runs")
                runs = []
                try:
                    self.going_on_run(point, n, where, kill, runs)
                finally:
                    for run in runs:
                        if run.proc.poll() is None:
                            run.proc.kill()
                        run.stop()

    def going_on_run(self, point, n, where, kill, runs):
        """One run of going_on_sweep; kill: the heap's file call (counted
        from the start) before which the appliance is killed, or None (at
        the end). The appliances started go to runs."""
        run, status, err = self.launch((point, n, errno.EIO), args=SMALL_HEAP,
                                       kill=None if kill is None else "*:%s:%d" % (HEAP, kill))
        self.assertIsNotNone(run, "the start failed (%s): %s" % (status, err))
        runs.append(run)
        alive = lambda: run.proc.poll() is None  # noqa: E731
        answered, said = ["g1", "g2"], []
        ok, line = self.outcome(run, "backup", "g3", self.data["g3"], str(BSIZE))
        said.append("backup " + ("OK" if ok else "failed (%s)" % line))
        if ok:
            answered.append("g3")
        refused = []
        if alive():
            restored = [name for name in answered if self.restores(run, name, refused)]
            said.append("restored %s%s" % (" ".join(restored) or "none",
                                           " (refused: %s)" % "; ".join(refused) if refused else ""))
        new, lines = None, []
        for name in ("g4", "g5"):
            if not alive():
                break
            ok, line = self.outcome(run, "backup", name, self.data[name], str(BSIZE))
            if ok:
                new = name
                break
            lines.append(line)
        if alive():
            said.append("new data " + ("OK" if new == "g4" else "OK at the second attempt (%s)" % lines[0]
                                       if new else "failed (%s)" % "; ".join(lines)))
        if lines:
            self.count("first backup after refused")
        killed = not alive()
        self.note(point, n, errno.EIO, "%s: %s, then killed%s" % (
            where, "; ".join(said), " before the heap's call %d" % kill if killed else ""))
        if not killed:
            run.proc.kill()
        status, err = run.stop()
        self.assertTrue(not killed or kill is not None, "the appliance ended while going on: %s" % err)
        self.assertEqual(status, -signal.SIGKILL, err)
        for text in ("Sanitizer", "assertion has failed", "Aborting"):
            self.assertNotIn(text, err)
        if killed:
            self.count("killed at its point")
        else:
            self.assertIsNotNone(new, "a backup of new data after the failure, twice refused: %s" % lines)
        answered += [new] if new else []
        run, status, err = self.launch(args=SMALL_HEAP)
        self.assertIsNotNone(run, "the start after the kill failed (%s): %s" % (status, err))
        runs.append(run)
        for name in answered:
            why = []
            self.assertTrue(self.restores(run, name, why), "piece %s answered before the kill does not restore: %s"
                            % (name, why))
        ok, line = self.outcome(run, "backup", "g6", self.data["g6"], str(BSIZE))
        self.assertTrue(ok, "a backup of new data after the start: %s" % line)
        self.assertTrue(self.restores(run, "g6"), "new data backed up after the start does not restore")
        self.assertNoAbort(*run.stop(), "the start after the kill")

    def test_a_failed_write_or_sync_of_a_growing_heap_then_going_on_and_a_kill_costs_no_piece(self):
        self.going_on_sweep()

    # --- a failed write or sync of a backup of shared data: its references --

    def pool_references(self):
        """Tag -> reference count of every BLOB of the pool (no appliance
        running)."""
        p = subprocess.run([BPADMIN, "--local", os.path.join(self.root, "blockpool"), "query"],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        out = {}
        for line in p.stdout.splitlines()[1:]:
            w = line.split()
            if len(w) >= 2 and w[1].isdigit():
                out[w[0].upper()] = int(w[1])
        return out

    def kept_pieces(self):
        """The catalogue's pieces (no appliance running): (their names, tag
        -> the references they own: one per held, owed or dropping tag
        line and N per "more TAG N"), and its unclaimed lines."""
        names, owned, unclaimed, removing = set(), {}, [], False

        def own(field, n):
            # The catalogue keeps a tag's text in hexadecimal.
            tag = bytes.fromhex(field).decode().upper()
            owned[tag] = owned.get(tag, 0) + n

        for line in sbthost_testlib.appliance_testlib.catalogue_lines(self.root):
            w = line.split()
            if w[0] == "unclaimed":
                unclaimed.append(line)
            elif w[0] == "file":
                removing = line.endswith(" removing")
                names.add(line)
            elif w[0] in ("tag", "owed", "dropping") and not removing:
                own(w[1], 1)
            elif w[0] == "more" and not removing:
                own(w[1], int(w[2]))
        return names, owned, unclaimed

    def references_run(self, point, n, where, path, runs):
        """One run of references_sweep: the backup of s3 meets the failure,
        the appliance goes on with the same data (s4, or s5 once its first
        attempt is refused), is killed and started again; stopped, the
        pool's references are those the kept pieces own."""
        run, status, err = self.launch((point, n, errno.EIO))
        self.assertIsNotNone(run, "the start failed (%s): %s" % (status, err))
        runs.append(run)
        answered = ["s1", "s2"]
        ok, line = self.outcome(run, "backup", "s3", path, str(BSIZE))
        if ok:
            answered.append("s3")
        lines = []
        for name in ("s4", "s5"):
            again, said = self.outcome(run, "backup", name, path, str(BSIZE))
            if again:
                answered.append(name)
                break
            lines.append(said)
        self.note(point, n, errno.EIO, "%s: backup %s, the same data again %s, then killed" % (
            where, "OK" if ok else "failed (%s)" % line, "failed twice (%s)" % "; ".join(lines)
            if len(lines) == 2 else "OK" if not lines else "OK at the second attempt"))
        if not ok:
            self.count("backup failed")
        ended = run.proc.poll() is not None
        run.proc.kill()
        status, err = run.stop()
        self.assertFalse(ended, "the appliance ended while going on: %s" % err)
        self.assertEqual(status, -signal.SIGKILL, err)
        run, status, err = self.launch()
        self.assertIsNotNone(run, "the start after the kill failed (%s): %s" % (status, err))
        runs.append(run)
        for name in answered:
            self.assertTrue(self.restores(run, name), "piece %s answered before the kill does not restore" % name)
        status, err = run.stop()
        self.assertNoAbort(status, err, "the start after the kill")
        self.assertNotIn("that no piece owns", err)
        names, owned, unclaimed = self.kept_pieces()
        self.assertEqual(len(names), len(answered), "the catalogue's pieces %s, answered %s" % (names, answered))
        self.assertEqual(unclaimed, [], "unclaimed references left after the start")
        refs = self.pool_references()
        self.assertEqual(refs, owned, "%s: references (pool) != references the pieces kept own" % where)
        self.assertLess(len(lines), 2, "the same data again after the failure, twice refused: %s" % lines)

    def references_sweep(self, kind, content, points):
        """Pieces s1 and s2 share their data (content); each call of one of
        points during a third backup of that data (s3, their positions
        from a traced run) fails once with EIO in turn (CI: the BLOB index
        journal's syncs, the first, middle and last; CORVANE_LONG_TESTS=1:
        every one). After each run (references_run) every BLOB's references
        are the references the catalogue's kept pieces own: none left by a
        backup answered as failed, whose change came back at the reopen or
        the start."""
        path = os.path.join(self.work, kind)
        with open(path, "wb") as f:
            f.write(content)
        self.data["s1"] = self.data["s2"] = self.data["s3"] = self.data["s4"] = self.data["s5"] = path
        self.fresh()
        run, status, err = self.launch()
        self.assertIsNotNone(run, err)
        self.assertTrue(self.answered(run, "backup", "s1", path, str(BSIZE)))
        self.assertTrue(self.answered(run, "backup", "s2", path, str(BSIZE)))
        self.assertNoAbort(*run.stop(), "the set-up")
        pool = os.path.join(self.work, "pool-references-" + kind)
        self.keep_pool(pool)
        found = self.traced_cases(pool, points, "s3")
        journal = [c for c in found if c[0] == "ARRAY_FILE_SYNC" and
                   c[2] == "root/blockpool/blobs/00000000/blob_index_journal.dat"]
        self.assertTrue(journal, "no sync of the BLOB index journal during the backup: %s" % found)
        chosen = found if LONG else sorted({journal[0], journal[len(journal) // 2], journal[-1]},
                                           key=journal.index)
        for point, n, where in chosen:
            with self.subTest(data=kind, point=point, position=n, path=where):
                self.put_pool(pool)
                self.count("runs")
                runs = []
                try:
                    self.references_run(point, n, where, path, runs)
                finally:
                    for run in runs:
                        if run.proc.poll() is None:
                            run.proc.kill()
                        run.stop()

    def test_a_failed_write_or_sync_of_a_backup_leaves_no_reference_that_no_piece_owns(self):
        self.references_sweep("zeros", bytes(SHARED), CHANGE_POINTS if LONG else SYNC_POINTS)
        if LONG:
            self.references_sweep("copies", sbthost_testlib.mixed_data(SHARED, 5, max_run=128 * KIB), CHANGE_POINTS)

    # --- a failed sync of a piece the data mover writes -----------------------

    def test_a_failed_sync_of_a_data_mover_piece_fails_its_backup(self):
        # The data mover's sync of the piece's file fails once; the backup
        # answers its error and the piece does not restore, while the next
        # backup and every piece answered before are served.
        self.conf("IO_PATH=1\nDEBUG_LEVEL=WARNING\n")
        self.fresh()
        run, status, err = self.launch(("DM_FILE_SYNC", 2, errno.EIO))
        self.assertIsNotNone(run, err)
        self.assertTrue(self.answered(run, "backup", "old", self.data["old"], str(BSIZE)))
        ok, line = self.outcome(run, "backup", "new", self.data["new"], str(BSIZE))
        self.assertFalse(ok, "the backup whose sync failed answered success")
        self.assertIn(os.strerror(errno.EIO), line)
        self.assertFalse(self.restores(run, "new"), "the piece whose sync failed restores")
        self.assertTrue(self.answered(run, "backup", "gone", self.data["gone"], str(BSIZE)))
        self.assertNoAbort(*run.stop(), "the appliance")
        self.restart_serves(["old", "gone"], removed=["new"])


if __name__ == "__main__":
    unittest.main()
