"""A Blockpool store that fails or fills under the stand-in appliance, over
Tessel pieces (IO_PATH=4); in every case the appliance never ends, and once
the disk answers again the next backup succeeds without a restart.

- A pool that cannot be opened at the start (every query of the admin
  file's sync point failing from the first on): the start logs the cause
  at Error and its ready line ends in "bp_serving=no"; backups and a
  restore answer their error naming the next try, without trying the disk
  again before the pause is over, and the administrator's report is served
  with what needs no pool (exit status 1, its Blockpool line the refusal);
  a clean restart serves every piece.
- An idle restore keeps its read open (a raw data-mover reader has read a
  page of a piece and waits): a backup fenced by a failed sync of the
  cluster header log's first file is followed by a backup that reopens the
  pool and succeeds; the reader then reads on, byte-identical.
- Three failed syncs: a backup fenced by a failed sync of the cluster
  header log, the next backup's reopen failing (an admin file's sync), then
  one request (a backup, a restore, or the administrator's report): each
  answers an error, and the report is served with what needs no pool, its
  Blockpool line the fence, its cause, the failed reopen and the next try
  (exit status 1); the appliance
  lives; once the reopen's pause is over (the test switch
  CORVANE_APPLIANCE_REOPEN_PAUSE and SIGUSR1), a backup succeeds and every
  piece answered OK restores.
- A reopen put off: a backup fenced by a failed sync of the cluster header
  log, then the disk takes no sync (the reopen's probe fails every time):
  backups answer the fence, and the piece backed up before restores
  byte-identical after every put-off reopen; a clean restart serves on.
- A real full file system: the appliance's store and Blockpool on a small
  tmpfs, mounted in a mount namespace of the appliance's own (unshare -m;
  skipped with a message where that cannot be done); backups until it is
  full answer the full disk, earlier pieces restore, removals are answered,
  and they and a compaction give the removed pieces' room back while the
  disk is still full (the pool's disk reserve gives them room); once the
  file system grows the next backup succeeds.
- A real full ext4 (a loop image, as the power-cut test makes them;
  skipped with a message where root, loop devices or mkfs.ext4 are
  missing): backups until two are refused for room, then a file outside the
  appliance's folders takes every block left. Every piece removed is
  answered OK, the administrator's report says the pool is out of room,
  compactions (each a maintenance: the pool's disk reserve gives them room)
  give the room back without a restart and without the file outside being
  touched: the cluster bodies hold an empty pool's bytes again, the next
  backup is stored and restores, and the removed pieces are gone."""
import errno
import os
import random
import shutil
import signal
import subprocess
import sys
import unittest

import sbthost_testlib
from appliance_testlib import DmPeer, MiPeer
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
PAUSE_MS = 600000  # the reopen's pause until SIGUSR1 ends it: never over by itself in a test
# The point of the sync of the cluster header log's first file
# (clusters/cluster_headers/0000.dat): the file layer's, whose failure fences
# the pool.
FENCE = "ARRAY_FILE_SYNC"
TMPFS = 40 * MIB  # the full file system's size
EXT4 = 96 * MIB  # the full ext4's size


class StoreFailures(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-store-failure-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=WARNING\n"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.users = self.write_users()
        self.root = os.path.join(self.work, "root")
        self.store = os.path.join(self.work, "store")
        self.data = {}
        for seed, name in enumerate(("old", "new", "more", "again", "later")):
            self.piece(name, MIB + 77 * seed, seed + 1)

    def piece(self, name, size, seed, dense=False):
        """The data of piece name: mixed, or dense (random bytes, which
        neither compress nor share a blocklet)."""
        self.data[name] = os.path.join(self.work, name)
        with open(self.data[name], "wb") as f:
            f.write(random.Random(seed).randbytes(size) if dense else
                    sbthost_testlib.mixed_data(size, seed, max_run=128 * KIB))

    # --- the appliance, the host and bpadmin --------------------------------

    def launch(self, fail=None, env=None, trace=None, wrap=(), root=None, store=None):
        """The appliance on root and store (the work directory's by
        default), with CORVANE_APPLIANCE_FAIL=fail and env added, its
        command run under wrap; the run once ready (run.ready its line).
        Its standard error goes to a file (read by assertLives), so that a
        full disk's many warnings never fill a pipe nobody reads."""
        root, store = root or self.root, store or self.store
        self.err_path = os.path.join(self.work, "appliance.err")
        if os.path.exists(self.err_path):
            os.unlink(self.err_path)
        wrap = [*wrap, "sh", "-c", 'exec "$@" 2>"$0"', self.err_path]
        os.makedirs(store, exist_ok=True)
        child = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_APPLIANCE_")}
        child.update(env or {})
        if fail:
            child["CORVANE_APPLIANCE_FAIL"] = fail
        if trace:
            child["CORVANE_APPLIANCE_KILL_TRACE"] = trace
        args = ["--users", self.users, "--store", store, "--bp-port", "1062", "--bfst-link", self.link,
                "--open-flags", "0xC00", "--bp-root", root]
        run, status, err = sbthost_testlib.start_appliance(self, APPLIANCE, args, child, WATCHDOG, wrap)
        self.assertIsNotNone(run, "the start failed (%s): %s" % (status, err))
        return run

    def assertLives(self, run, what):
        """The appliance did not end during what; it stops without an abort."""
        ended = run.proc.poll()
        status, _ = run.stop()
        with open(self.err_path) as f:
            err = f.read()
        for text in ("Sanitizer", "assertion has failed", "Aborting", "is nullptr"):
            self.assertNotIn(text, err, "%s: %s" % (what, err))
        self.assertIsNone(ended, "the appliance ended (%s) during %s: %s" % (ended, what, err))
        self.assertEqual(status, 0, "%s: %s" % (what, err))
        return err

    def outcome(self, run, *op):
        """One host operation: (True, "") when it answered success, (False,
        its first failure's line) when it answered its error; anything else
        fails the test."""
        self.assertIsNone(run.proc.poll(), "the appliance has ended before %s" % (op,))
        out = self.run_host(run.addr, ["init2", *op, "end"]).stdout
        if "OK %s %s " % (op[0], op[1]) in out or (op[0] == "remove" and "OK remove" in out):
            return True, ""
        self.assertIn("FAILED", out, "%s answered nothing" % (op,))
        return False, next(line for line in out.splitlines() if line.startswith("FAILED"))

    def backup(self, run, name):
        return self.outcome(run, "backup", name, self.data[name], str(BSIZE))

    def restore(self, run, name):
        """(True, "") when piece name restores byte-identical, (False, its
        failure) when its restore answered its error; other bytes fail the
        test."""
        back = os.path.join(self.work, "back")
        if os.path.exists(back):
            os.unlink(back)
        ok, line = self.outcome(run, "restore", name, back, str(BSIZE))
        if ok:
            with open(self.data[name], "rb") as f:
                want = f.read()
            with open(back, "rb") as f:
                self.assertTrue(f.read() == want + bytes(-len(want) % BSIZE), "piece %s restored other bytes" % name)
        return ok, line

    def admin(self, run, *args):
        """corvane_bpadmin on the appliance's pool: (exit status, what it
        wrote)."""
        password = os.path.join(self.work, "bp.password")
        with open(os.open(password, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(PASSWORD + "\n")
        p = subprocess.run([BPADMIN, "--host", run.addr, "--port", "1062", "--vserver", "ost-no-encrypt",
                            "--security", "SHA-NONE", "--password-file", password, *args],
                           capture_output=True, text=True, timeout=WATCHDOG)
        self.assertNotIn("Sanitizer", p.stderr)
        self.assertGreaterEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.returncode, p.stdout + p.stderr

    @staticmethod
    def report_line(text, name):
        """The value of the report's line name ("" when it has none)."""
        for line in text.splitlines():
            if line.startswith(name.ljust(33) + "= "):
                return line[35:]
        return ""

    def assertServedUnopened(self, status, text):
        """corvane_bpadmin's report of a pool that is not open: exit status
        1, the report's parts that need no pool (its directory, the
        server's start, the running program's build date) and the
        Blockpool's line telling why it is not open and the next try; that
        line's value."""
        self.assertEqual(status, 1, text)
        self.assertIn("Summary report of ", text)
        started = self.report_line(text, "Blockpool server start")
        self.assertTrue(started and started != "Not running.", text)
        self.assertIn("build date of the running program", text)
        told = self.report_line(text, "Blockpool")
        self.assertTrue(told.startswith("Not open: ") and "next try" in told, text)
        return told

    def serves(self, run, pieces):
        for name in pieces:
            ok, line = self.restore(run, name)
            self.assertTrue(ok, "piece %s answered OK but does not restore: %s" % (name, line))

    def made_pool(self):
        """A pool holding "old" (work/pool, copied), and the position of the
        query of FENCE (counted from the start) of the sync of the cluster
        header log in the next backup of new data on it."""
        run = self.launch()
        self.assertTrue(self.backup(run, "old")[0])
        self.assertLives(run, "the set-up")
        pool = os.path.join(self.work, "pool")
        for d in ("root", "store"):
            shutil.copytree(os.path.join(self.work, d), os.path.join(pool, d), symlinks=True)
        trace = os.path.join(self.work, "trace")
        run = self.launch(trace=trace)
        with open(trace) as f:
            started = sum(line == "point %s\n" % FENCE for line in f)
        self.assertTrue(self.backup(run, "new")[0])
        self.assertLives(run, "the traced run")
        with open(trace) as f:
            lines = f.read().splitlines()
        # The first query of FENCE in the backup that is the sync of the
        # header log's first file (a file call's query comes right after it).
        seen = 0
        for i, line in enumerate(lines):
            if line == "point " + FENCE:
                seen += 1
                if seen > started and lines[i - 1].startswith("sync ") and \
                        lines[i - 1].endswith("/clusters/cluster_headers/0000.dat"):
                    self.put_pool(pool)
                    return pool, seen
        self.fail("the backup synced no cluster header log")

    def put_pool(self, pool):
        for d in ("root", "store"):
            shutil.rmtree(os.path.join(self.work, d), ignore_errors=True)
            shutil.copytree(os.path.join(pool, d), os.path.join(self.work, d), symlinks=True)

    # --- a pool that cannot be opened at the start ----------------------------

    def test_a_pool_that_cannot_be_opened_at_the_start_is_told_and_the_appliance_serves_on(self):
        run = self.launch()
        self.assertTrue(self.backup(run, "old")[0])
        self.assertNotIn("bp_serving", run.ready)
        self.assertLives(run, "the set-up")
        # Its files cannot be read (a disk that fails only writes still
        # opens it, read-only: see the lasting failure's restart below).
        run = self.launch(fail="ARRAY_FILE_READ:1+:%d" % errno.EIO,
                          env={"CORVANE_APPLIANCE_REOPEN_PAUSE": str(PAUSE_MS)})
        self.assertTrue(run.ready.rstrip().endswith(" bp_serving=no"), run.ready)
        # Within the pause every request is answered the start's failure at
        # once: the disk is not tried again.
        for name in ("new", "more"):
            ok, line = self.backup(run, name)
            self.assertFalse(ok)
            self.assertIn("next try", line)
        ok, why = self.restore(run, "old")
        self.assertFalse(ok)
        # The administrator's report is served all the same.
        status, text = self.admin(run, "report")
        self.assertIn(os.strerror(errno.EIO), self.assertServedUnopened(status, text))
        # The pause is over: the next request tries the disk again, once.
        run.proc.send_signal(signal.SIGUSR1)
        self.assertFalse(self.backup(run, "new")[0])
        err = self.assertLives(run, "the requests on a pool that does not open")
        told = [line for line in err.splitlines() if "cannot be opened:" in line]
        self.assertTrue(told, err)
        self.assertTrue(told[0].startswith("E: "), told[0])  # at Error
        self.assertIn(os.strerror(errno.EIO), told[0])
        self.assertIn(self.root, told[0])
        tried = [line for line in err.splitlines() if "failed again; the next try is at" in line]
        self.assertGreaterEqual(len(tried), 1, err)
        self.assertLessEqual(len(tried), 3, err)  # the backup's opens after the pause, not every request's
        run = self.launch()
        self.assertNotIn("bp_serving", run.ready)
        self.assertTrue(self.backup(run, "new")[0])
        self.serves(run, ["old", "new"])
        self.assertLives(run, "the clean restart")

    # --- an idle restore and a fenced pool -------------------------------------

    def test_an_idle_reader_never_keeps_a_fenced_pool_from_being_opened_again(self):
        _, fence_at = self.made_pool()
        run = self.launch(fail="%s:%d:%d" % (FENCE, fence_at, errno.EIO))
        fields = dict(w.split("=", 1) for w in run.ready.split() if "=" in w)
        # From an address of its own, apart from the host's sessions.
        src = run.addr.rsplit(".", 1)[0] + ".77"
        mi = MiPeer(run.addr, int(fields["mi_port"]), src=src)
        self.addCleanup(mi.close)
        self.assertEqual(mi.login("alice", "s3cret"), 0)
        dm = DmPeer(run.addr, mi.dm_port(), src=src)
        self.addCleanup(dm.close)
        self.assertEqual(dm.config(), 0)
        status, server = dm.open("generic:/%s/old" % SHARE)
        self.assertEqual(status, 0)
        with open(self.data["old"], "rb") as f:
            want = f.read()
        page = 64 * KIB
        status, got = dm.read(server, 0, page)
        self.assertEqual((status, got), (0, want[:page]))
        # The reader waits, its read kept open; the backup is fenced.
        ok, line = self.backup(run, "new")
        self.assertFalse(ok, "the backup whose header log sync failed answered OK")
        # The next backup opens the pool again.
        ok, line = self.backup(run, "more")
        self.assertTrue(ok, "a backup after the fence was refused while a reader waited: " + line)
        status, got = dm.read(server, page, page)
        self.assertEqual((status, got), (0, want[page:2 * page]))
        dm.close()
        self.serves(run, ["old", "more"])
        err = self.assertLives(run, "the fence and the reopen")
        self.assertIn("was opened again from the disk", err)

    # --- three failed syncs -----------------------------------------------------

    def test_after_a_failed_reopen_backups_are_refused_restores_served_and_the_next_backup_succeeds(self):
        pool, fence_at = self.made_pool()
        table = []
        for kind in ("backup", "restore", "report"):
            with self.subTest(request=kind):
                self.put_pool(pool)
                # The header log's sync fences the pool; the reopen's first
                # two admin file syncs fail (its states' backup, then its
                # integrity tag: it would open read-only, unrecovered); then
                # the disk answers.
                run = self.launch(fail="%s:%d:%d,ADMIN_FILE_SYNC:1:%d,ADMIN_FILE_SYNC:1:%d"
                                  % (FENCE, fence_at, errno.EIO, errno.EIO, errno.EIO),
                                  env={"CORVANE_APPLIANCE_REOPEN_PAUSE": str(PAUSE_MS)})
                self.assertFalse(self.backup(run, "new")[0], "the fenced backup answered OK")
                ok, reopen_line = self.backup(run, "more")
                self.assertFalse(ok, "the backup whose reopen failed answered OK")
                # The fenced pool is kept beside the failed open: it refuses
                # backups naming the fence and serves restores.
                if kind == "backup":
                    ok, answer = self.backup(run, "again")
                    self.assertFalse(ok, "a backup during the reopen's pause answered OK")
                    self.assertIn("fenced", answer)
                elif kind == "restore":
                    ok, answer = self.restore(run, "old")
                    self.assertTrue(ok, "a restore after the failed reopen was refused: " + answer)
                    answer = "identical"
                else:
                    status, text = self.admin(run, "report")
                    self.assertIn("Summary report of ", text)
                    self.assertFalse(self.report_line(text, "Blockpool").startswith("Not open"), text)
                    told = self.report_line(text, "Blockpool fences")
                    self.assertIn("after a failure: fdatasync of", told)
                    self.assertIn("Opening it again from the disk at", told)
                    self.assertIn("Next try at", told)
                    answer = told[:160] + "..."
                self.assertIsNone(run.proc.poll(), "the appliance ended after the %s" % kind)
                table.append((kind, "served" if ok or kind == "report" else "error", answer))
                # The pause is over: the next backup opens the pool again.
                run.proc.send_signal(signal.SIGUSR1)
                ok, line = self.backup(run, "later")
                self.assertTrue(ok, "the backup after the disk answered again failed: " + line)
                self.serves(run, ["old", "later"])
                err = self.assertLives(run, "the failed reopen")
                self.assertIn("is kept: it serves reads", err)
                self.assertIn("was opened again from the disk", err)
        sys.stderr.write("the request after the failed reopen:\n" +
                         "".join("  %-8s %-6s %s\n" % row for row in table))

    # --- a reopen put off by a disk that takes no sync -------------------------

    def test_a_reopen_under_a_lasting_failure_keeps_serving_restores(self):
        pool, fence_at = self.made_pool()
        # The header log's sync fences the pool; from then on either the
        # disk takes no sync (each reopen's probe of it fails: put off), or
        # only the pool's admin files take none (the probe passes, each
        # reopen's open fails: the fenced pool is kept beside it). No pause
        # between tries. The appliance is then started again with the admin
        # files still failing: its first open, unrecovered, serves restores.
        for failing, told in (("REOPEN_PROBE_SYNC", "is not opened again from the disk yet"),
                              ("ADMIN_FILE_SYNC", "is kept: it serves reads")):
            with self.subTest(failing=failing):
                self.put_pool(pool)
                run = self.launch(fail="%s:%d:%d,%s:1+:%d" % (FENCE, fence_at, errno.EIO, failing, errno.EIO),
                                  env={"CORVANE_APPLIANCE_REOPEN_PAUSE": "0"})
                self.assertFalse(self.backup(run, "new")[0], "the fenced backup answered OK")
                for _ in range(2):
                    ok, line = self.backup(run, "more")
                    self.assertFalse(ok, "a backup while the disk fails answered OK")
                    self.assertIn("fenced", line)
                    self.serves(run, ["old"])
                err = self.assertLives(run, "the reopens under the failure")
                self.assertIn(told, err)
                if failing == "ADMIN_FILE_SYNC":
                    run = self.launch(fail="%s:1+:%d" % (failing, errno.EIO))
                    ok, line = self.backup(run, "more")
                    self.assertFalse(ok, "a backup on a start under the failure answered OK")
                    self.serves(run, ["old"])
                    err = self.assertLives(run, "the start under the failure")
                    self.assertIn("the disk failed", err)
                run = self.launch()
                self.assertTrue(self.backup(run, "more")[0])
                self.serves(run, ["old", "more"])
                self.assertLives(run, "the restart")

    # --- a full file system ----------------------------------------------------

    def test_a_full_file_system_answers_backups_its_error_and_serves_on(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a tmpfs cannot be mounted here: not root or no unshare")
        disk = os.path.join(self.work, "disk")
        os.mkdir(disk)
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                'mount -t tmpfs -o size=1m tmpfs "$1"', "sh", disk],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("a tmpfs cannot be mounted here: " + probe.stderr.strip())
        # The appliance's own mount namespace holds the tmpfs: it goes with
        # the appliance, whatever ends the test.
        mount = 'mount -t tmpfs -o size=%d tmpfs "$1" && mkdir "$1/store" && shift && exec "$@"' % TMPFS
        wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c", mount, "sh", disk]
        run = self.launch(wrap=wrap, root=os.path.join(disk, "root"), store=os.path.join(disk, "store"))
        stored = self.fill_until_refused(run, TMPFS, "space")
        # Earlier pieces are served while the disk is full.
        self.serves(run, stored[:2] + stored[-1:])

        def bodies():
            # What the cluster bodies hold, seen in the appliance's namespace.
            out = subprocess.run(["nsenter", "-t", str(run.proc.pid), "-m", "du", "-s", "-B1",
                                  os.path.join(disk, "root", "blockpool", "clusters", "cluster_bodies")],
                                 check=True, capture_output=True, text=True, timeout=WATCHDOG).stdout
            return int(out.split()[0])

        full = bodies()
        # Removals are answered; they and a compaction (the pool's disk
        # reserve gives them room on a disk this full) give the removed
        # pieces' room back.
        gone = stored[:len(stored) // 2 + 1]
        for name in gone:
            self.assertTrue(self.outcome(run, "remove", name)[0], name)
        given_back = sum(os.path.getsize(self.data[name]) for name in gone) // 2
        for _ in range(100):
            status, text = self.admin(run, "compact")
            self.assertEqual(status, 0, text)
            if full - bodies() >= given_back:
                break
        self.assertGreaterEqual(full - bodies(), given_back, text)
        # Room is back (the file system grows too): the next backup succeeds.
        subprocess.run(["nsenter", "-t", str(run.proc.pid), "-m", "mount", "-o", "remount,size=%d" % (2 * TMPFS),
                        disk], check=True, timeout=WATCHDOG)
        self.piece("room", 3 * MIB, 99, dense=True)
        ok, line = self.backup(run, "room")
        self.assertTrue(ok, "the backup once room was back failed: " + line)
        kept = [n for n in stored if n not in gone] + ["room"]
        self.serves(run, kept)
        for name in gone[:2]:
            self.assertFalse(self.restore(run, name)[0], "piece %s was removed but restores" % name)
        self.assertLives(run, "a full file system")


    # --- a real full ext4 -----------------------------------------------------

    def fill_until_refused(self, run, size, word):
        """Backs up pieces of about 3 MiB until two are refused for room on
        a file system of size (each refusal naming word): the names of
        those stored."""
        stored, refused = [], []
        for i in range(2 * size // (3 * MIB)):
            name = "p%02d" % i
            self.piece(name, 3 * MIB + 4099 * i, 100 + i, dense=True)
            ok, line = self.backup(run, name)
            if ok:
                stored.append(name)
                continue
            refused.append(line)
            if len(refused) == 2:
                break
        self.assertTrue(stored, "no backup fitted: %s" % refused)
        self.assertEqual(len(refused), 2, "the file system did not fill")
        for line in refused:
            self.assertIn(word, line.lower(), refused)
        return stored

    @staticmethod
    def loop_tools_missing():
        """Why a loop-mounted ext4 cannot be made here ("" when it can)."""
        if os.geteuid() != 0:
            return "not root"
        for tool in ("losetup", "mkfs.ext4", "mount", "umount"):
            if shutil.which(tool) is None:
                return "no " + tool
        if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
            return "no loop devices"
        return ""

    def small_ext4(self, size):
        """A new ext4 of size bytes (no blocks kept for root) on a loop
        device of its own, mounted at work/disk; unmounted and detached at
        the test's end."""
        image = os.path.join(self.work, "disk.img")
        with open(image, "wb") as f:
            f.truncate(size)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", image], check=True, capture_output=True,
                       timeout=WATCHDOG)
        device = subprocess.run(["losetup", "--find", "--show", image], check=True, capture_output=True,
                                text=True, timeout=WATCHDOG).stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], capture_output=True, timeout=WATCHDOG)
        point = os.path.join(self.work, "disk")
        os.mkdir(point)
        subprocess.run(["mount", "-t", "ext4", device, point], check=True, capture_output=True, timeout=WATCHDOG)
        self.addCleanup(subprocess.run, ["umount", point], capture_output=True, timeout=WATCHDOG)
        return point

    @staticmethod
    def bytes_held(folder):
        """What the files under folder hold on the disk, past their lengths
        too (a refused reservation must leave no block behind)."""
        total = 0
        for top, _, files in os.walk(folder):
            for name in files:
                total += os.lstat(os.path.join(top, name)).st_blocks * 512
        return total

    def test_on_a_full_ext4_removals_are_answered_ok_and_give_the_room_back(self):
        why = self.loop_tools_missing()
        if why:
            sys.stderr.write("sbthost_tessel_store_failure_test: skipped: a full ext4 needs a loop-mounted file "
                             "system as root: %s\n" % why)
            self.skipTest("a full ext4 needs a loop-mounted file system as root: " + why)
        disk = self.small_ext4(EXT4)
        root = os.path.join(disk, "root")
        run = self.launch(root=root, store=os.path.join(disk, "store"))
        bodies = [os.path.join(top, d) for top, dirs, _ in os.walk(root) for d in dirs if d == "cluster_bodies"]
        self.assertEqual(len(bodies), 1, bodies)
        empty = self.bytes_held(bodies[0])
        stored = self.fill_until_refused(run, EXT4, "enospc")
        # Every block left taken by a file outside the appliance's folders.
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(bytes(4096))
                    f.flush()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
        kept_outside = os.stat(filler).st_blocks
        self.assertLess(os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize, 64 * KIB)
        ok, line = self.backup(run, "later")
        self.assertFalse(ok, "a backup fitted on the full disk")
        self.assertIn("enospc", line.lower())
        status, text = self.admin(run, "report", "Summary")
        self.assertEqual(status, 0, text)
        self.assertIn("Blockpool disk room              = out of room: ", text)
        self.assertIn("deleting pieces and compacting gives room back", text)
        self.serves(run, stored[:1] + stored[-1:])
        # Every piece removed: each answered OK.
        for name in stored:
            ok, line = self.outcome(run, "remove", name)
            self.assertTrue(ok, "the removal of %s: %s" % (name, line))
        # Compactions until the bodies hold an empty pool's bytes (the
        # removal worker gives the references back at its own pace; each
        # compaction is a round trip).
        texts = []
        for _ in range(200):
            status, text = self.admin(run, "compact")
            self.assertEqual(status, 0, text)
            texts.append(text)
            if self.bytes_held(bodies[0]) <= empty + 4 * KIB:
                break
        self.assertLessEqual(self.bytes_held(bodies[0]), empty + 4 * KIB, texts[-3:])
        # Room back without a restart and nothing outside touched.
        self.assertEqual(os.stat(filler).st_blocks, kept_outside)
        self.piece("room", 3 * MIB, 99, dense=True)
        ok, line = self.backup(run, "room")
        self.assertTrue(ok, "the backup after the removals failed: " + line)
        self.serves(run, ["room"])
        for name in stored[:2]:
            self.assertFalse(self.restore(run, name)[0], "piece %s was removed but restores" % name)
        status, text = self.admin(run, "report", "Summary")
        self.assertNotIn("out of room", text)
        self.assertLives(run, "a full ext4")


if __name__ == "__main__":
    unittest.main()
