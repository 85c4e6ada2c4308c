"""Removal of Tessel pieces (IO_PATH=4) on the stand-in appliance: a piece
RMAN removes gives back the Blockpool references its tags hold, so that a
compaction brings the pool down to what a fresh pool holding only the
remaining pieces takes, while they still restore byte-identical; a kill of
the appliance at the file calls of a removal drops no reference twice and
loses none while its record stays; and a backup interrupted by a kill is
removed with its references at the next start, so that a retry of the same
name succeeds (an empty file a data-mover client made by name stays). A removal killed between a drop and its record is settled
by the next start before any service answers: a client at the Blockpool
port as soon as it answers finds it finished, and a backup of the same data
then takes its own reference, every piece restoring. A removal that cannot be recorded yet (the catalogue cannot be
written) is answered OK, its file being gone; once the catalogue can be
written the appliance finishes it while it runs, and it stays done after
a restart.

A tag the plug-in gives back (MI_BFST_DROP_TAG, sent when the appliance
refuses the BLOB's extent) drops its Blockpool reference, so that the
failed piece's BLOB takes no space after a compaction.

Eight backups of the same data at once from one client, round after
round, each own the reference their own store took: every piece's tags
are backed in the catalogue, each BLOB's count is the number of pieces,
and once every piece is removed no reference is left, through a restart
and a compaction.

With a server configuration file (--bp-config) the pieces live in the
Blockpool of the virtual server the flags word sends the plug-in to: a
backup there completes, restores identical after a restart and is removed
with its references, while another virtual server's Blockpool stays
untouched.

Reference counts come from corvane_bpadmin's query of the pool directory,
the tags of each piece from the appliance's record of MI_BFST_HOLD_TAG.
CI kills at a few points; CORVANE_FULL_KILL_LOOP=1 kills at every file
call of the removal."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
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
PASSWORD = "removepw"
CREDENTIAL = "8899AABBCCDDEEFF0011223344556677"
FULL = os.environ.get("CORVANE_FULL_KILL_LOOP", "") not in ("", "0")


def fields(line):
    return dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)


class TesselRemovalTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-removal-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=WARNING\n"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.sources = []
        for i, size in enumerate((3 * MIB + 11, 2 * MIB + 5, 3 * MIB + 999)):
            path = os.path.join(self.work, "src%d" % i)
            with open(path, "wb") as f:
                f.write(sbthost_testlib.mixed_data(size, 300 + i, max_run=128 * KIB))
            self.sources.append(path)

    # --- the appliance and the host -------------------------------------

    def start(self, root, env=None, store="store", args=(), prefix=None):
        """An appliance on the Blockpool root, with the store directory
        work/STORE (kept across restarts) and further arguments (on the
        address prefix given, else one of its own)."""
        workdir = os.path.join(self.work, store) if store != "store" else self.work
        os.makedirs(workdir, exist_ok=True)
        a = sbthost_testlib.Appliance(
            self.appliance_bin, workdir,
            ["--bp-port", "1062", "--bfst-link", self.link, "--open-flags", "0xC00", "--bp-root", root,
             *args], env, prefix=prefix)
        self.addCleanup(self.kill, a)
        return a

    @staticmethod
    def kill(a, sig=signal.SIGTERM):
        """Stops the appliance with sig unless it ended; its exit status."""
        if not getattr(a, "reaped", False):
            if a.proc.poll() is None:
                a.proc.send_signal(sig)
            _, a.err = a.proc.communicate(timeout=120)
            a.reaped = True
            if "Sanitizer" in a.err:
                raise AssertionError(a.err)
        return a.proc.returncode

    def host(self, a, *ops):
        p = self.run_host(a.addr, ["init2", *ops, "end"])
        return p.stdout

    def backup(self, a, name, src):
        out = self.host(a, "backup", name, src, str(BSIZE))
        self.assertIn("OK backup %s " % name, out)

    def padded(self, path):
        with open(path, "rb") as f:
            data = f.read()
        return data + bytes(-len(data) % BSIZE)

    def restores(self, a, name, src):
        back = os.path.join(self.work, "back")
        if os.path.exists(back):
            os.unlink(back)
        out = self.host(a, "restore", name, back, str(BSIZE))
        if "OK restore %s " % name not in out:
            return False
        with open(back, "rb") as f:
            self.assertEqual(f.read(), self.padded(src), "piece %s restored other bytes" % name)
        return True

    @staticmethod
    def tags_of(a):
        """Piece name -> the tags the appliance was told to hold for it."""
        lines = [fields(l) for l in a.record()]
        names = {l["id"]: l["path"].rsplit("/", 1)[-1] for l in lines if "path" in l and "id" in l}
        out = {}
        for l in a.record():
            if l.startswith("MI_BFST_HOLD_TAG ") and " status=0 " in l:
                f = fields(l)
                out.setdefault(names[f["id"]], set()).add(f["tag"])
        return out

    # --- the pool, looked at while no appliance runs ----------------------

    def admin(self, root, *args, pool=None):
        """corvane_bpadmin on the pool of root (or the pool directory given)."""
        p = subprocess.run([BPADMIN, "--local", pool or os.path.join(root, "blockpool"), *args],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def references(self, root, pool=None):
        """Tag -> reference count of every BLOB of the pool."""
        out = {}
        for line in self.admin(root, "query", pool=pool).splitlines()[1:]:
            w = line.split()
            if len(w) >= 2 and w[1].isdigit():
                out[w[0]] = int(w[1])
        return out

    def used(self, root):
        """After a compaction: the pool's stored blocklet data bytes (its
        statistic) and the disk space its cluster bodies take."""
        self.admin(root, "compact")
        report = self.admin(root, "report", "Stats")
        data = None
        for line in report.splitlines():
            name, _, value = line.partition("=")
            if name.strip() == "BP_STAT_DATA_BYTES":
                data = int(value)
        self.assertIsNotNone(data, report)
        disk = 0
        for d, _, files in os.walk(os.path.join(root, "blockpool", "clusters", "cluster_bodies")):
            disk += sum(os.stat(os.path.join(d, f)).st_blocks * 512 for f in files)
        return data, disk

    # --- tests --------------------------------------------------------------

    def test_removed_pieces_give_their_space_back(self):
        root = os.path.join(self.work, "root")
        a = self.start(root)
        # p3 holds the same data as p1: blocklets shared between pieces.
        pieces = [("p0", 0), ("p1", 1), ("p2", 2), ("p3", 1)]
        for name, i in pieces:
            self.backup(a, name, self.sources[i])
        tags = self.tags_of(a)
        self.assertEqual(sorted(tags), ["p0", "p1", "p2", "p3"])
        out = self.host(a, "remove", "p0", "remove", "p2", "remove", "p3")
        self.assertEqual(out.count("OK remove"), 3, out)
        self.assertTrue(self.restores(a, "p1", self.sources[1]))
        self.assertFalse(self.restores(a, "p0", self.sources[0]))
        self.kill(a)
        refs = self.references(root)
        self.assertEqual(set(refs), tags["p1"])
        self.assertEqual(set(refs.values()), {1})
        self.assertUsesWhatAFreshPoolUses(root, "p1", self.sources[1])
        # After the compaction the piece still restores, and the names of
        # the removed pieces take new backups.
        a = self.start(root)
        self.assertTrue(self.restores(a, "p1", self.sources[1]))
        self.backup(a, "p0", self.sources[2])
        self.assertTrue(self.restores(a, "p0", self.sources[2]))

    def test_pieces_in_the_pool_of_a_configured_virtual_server(self):
        root, pools = os.path.join(self.work, "root"), os.path.join(self.work, "pools")
        mine, other = os.path.join(pools, "mine"), os.path.join(pools, "other")
        config = os.path.join(self.work, "bp.conf")
        servers = ""
        # The plug-in's virtual server (flags 0xC00) and another tenant's.
        for vserver, pool in (("ost-no-encrypt", mine), ("hybrid-dedupe-no-encrypt", other)):
            servers += ("-----(BeginVirtualServer)-----\nID %s\nDesc %s\nSecurity SHA-None:%s\nBPRootDir %s/\n"
                        "-----(EndVirtualServer)-----\n" % (vserver, vserver, PASSWORD, pool))
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(sbthost_testlib.appliance_testlib.server_config(self.work, servers))

        def start():
            a = sbthost_testlib.Appliance(self.appliance_bin, self.work,
                                          ["--bp-port", "1062", "--bp-config", config, "--open-flags", "0xC00",
                                           "--bp-root", root])
            self.addCleanup(self.kill, a)
            return a

        a = start()
        self.backup(a, "p1", self.sources[0])
        self.backup(a, "p2", self.sources[1])
        tags = self.tags_of(a)
        self.assertEqual(sorted(tags), ["p1", "p2"])
        self.kill(a)
        self.assertEqual(self.references(root, pool=mine), {t: 1 for t in tags["p1"] | tags["p2"]})
        self.assertEqual(self.references(root, pool=other), {})
        self.assertFalse(os.path.exists(os.path.join(root, "blockpool")))
        # After a restart both restore; a removal gives its references back.
        a = start()
        self.assertTrue(self.restores(a, "p1", self.sources[0]))
        self.assertTrue(self.restores(a, "p2", self.sources[1]))
        self.assertIn("OK remove", self.host(a, "remove", "p2"))
        self.assertFalse(self.restores(a, "p2", self.sources[1]))
        self.kill(a)
        self.assertEqual(self.references(root, pool=mine), {t: 1 for t in tags["p1"]})

    def test_identical_backups_at_once_each_own_their_reference(self):
        root = os.path.join(self.work, "root")
        src = os.path.join(self.work, "same")
        with open(src, "wb") as f:
            f.write(sbthost_testlib.mixed_data(6 * MIB + 77, 777, max_run=128 * KIB))
        a = self.start(root)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": a.addr, "BACKUP_SHARE": SHARE,
                    "BACKUP_USERNAME": "alice", "BACKUP_PASSWORD": "s3cret"})
        names = []
        for r in range(3):
            round_names = ["same%d_%d" % (r, i) for i in range(8)]
            procs = [subprocess.Popen([HOST, "--lib", LIB, "--keep-going", "init2", "backup", n, src, str(BSIZE),
                                       "end"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                     for n in round_names]
            for n, p in zip(round_names, procs):
                out, err = p.communicate(timeout=600)
                self.assertNotIn("Sanitizer", err)
                self.assertIn("OK backup %s " % n, out, err)
            names += round_names
        tags = self.tags_of(a)
        self.assertEqual(sorted(tags), sorted(names))
        blobs = tags[names[0]]
        for n in names:
            self.assertEqual(tags[n], blobs, n)
        # References no piece claimed (none here: every store succeeded)
        # are given back by the appliance's retries; it is stopped once the
        # catalogue keeps none.
        deadline = time.monotonic() + 120
        while self.catalogue_lines(root, "unclaimed") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.catalogue_lines(root, "unclaimed"), [])
        self.kill(a)
        for n in names:
            self.assertEqual(self.catalogue_tags(root, n)[0], blobs, n)
        self.assertEqual(self.catalogue_lines(root, "hold"), [])
        self.assertEqual(self.references(root), {t: len(names) for t in blobs})
        a = self.start(root)
        self.assertTrue(self.restores(a, names[-1], src))
        ops = []
        for n in names:
            ops += ["remove", n]
        out = self.host(a, *ops)
        self.assertEqual(out.count("OK remove"), len(names), out)
        self.kill(a)
        self.assertEqual(self.references(root), {})
        a = self.start(root)
        self.kill(a)
        self.admin(root, "compact")
        self.assertEqual(self.references(root), {})

    @staticmethod
    def catalogue_lines(root, kind):
        """The catalogue's lines of this kind ("hold", "unclaimed", ...)."""
        return [l for l in sbthost_testlib.appliance_testlib.catalogue_lines(root) if l.split()[:1] == [kind]]

    def assertUsesWhatAFreshPoolUses(self, root, name, src):
        """After a compaction the pool at root takes, within 1 %, the space
        of a fresh pool holding only the piece name of src."""
        used = self.used(root)
        fresh_root = os.path.join(self.work, "fresh")
        b = self.start(fresh_root, store="fresh_store")
        self.backup(b, name, src)
        self.kill(b)
        fresh = self.used(fresh_root)
        sys.stderr.write("space after the removals %s, of a fresh pool %s\n" % (used, fresh))
        for got, want in zip(used, fresh):
            self.assertGreater(want, 0)
            self.assertLessEqual(abs(got - want) * 100, want, "%s used, %s in a fresh pool" % (used, fresh))

    def test_a_dropped_tag_gives_its_space_back(self):
        root = os.path.join(self.work, "root")
        a = self.start(root)
        self.backup(a, "p0", self.sources[0])
        p0_tags = self.tags_of(a)["p0"]
        self.kill(a)
        # The appliance refuses p1's extents: the plug-in gives each tag it
        # held back.
        a = self.start(root, args=["--fail", "MI_BFST_SET_EXTENT_ACCEL=%d" % 0x21E00016])
        out = self.host(a, "backup", "p1", self.sources[1], str(BSIZE))
        self.assertNotIn("OK backup p1 ", out)
        p1_tags = self.tags_of(a)["p1"]
        dropped = {fields(l)["tag"] for l in a.record() if l.startswith("MI_BFST_DROP_TAG ") and " status=0 " in l}
        self.assertEqual(dropped, p1_tags)
        self.assertFalse(p1_tags & p0_tags)
        self.kill(a)
        # Each dropped tag's BLOB lost its one reference, p1's record holds
        # nothing, and the compaction takes the space back.
        self.assertEqual(self.references(root), {t: 1 for t in p0_tags})
        self.assertEqual(self.catalogue_tags(root, "p1"), (set(), {}))
        self.assertUsesWhatAFreshPoolUses(root, "p0", self.sources[0])
        a = self.start(root)
        self.assertTrue(self.restores(a, "p0", self.sources[0]))

    def test_a_removal_that_cannot_be_recorded_yet_is_answered_done_and_finished_later(self):
        root = os.path.join(self.work, "root")
        a = self.start(root)
        self.backup(a, "p0", self.sources[0])
        self.backup(a, "p1", self.sources[1])
        tags = self.tags_of(a)
        self.kill(a)
        # The catalogue's next write fails (the first after this start: the
        # removal's): the data mover's delete of p0 removes the file (its
        # unlink synced), so the piece is removed: answered OK.
        a = self.start(root, {"CORVANE_APPLIANCE_FAIL": "MI_CATALOGUE_WRITE:1:5"})
        out = self.host(a, "remove", "p0")
        self.assertIn("OK remove", out)
        self.assertFalse(os.path.exists(a.path("p0")))
        # The next writes go through: the retries finish the removal while
        # the appliance runs.
        for _ in range(1200):
            if self.catalogue_tags(root, "p0") == (set(), {}):
                break
            time.sleep(0.1)
        self.assertEqual(self.catalogue_tags(root, "p0"), (set(), {}), "the removal was not finished within 120 s")
        self.assertTrue(self.restores(a, "p1", self.sources[1]))
        self.kill(a)
        self.assertEqual(self.references(root), {t: 1 for t in tags["p1"]})
        # Kept across a restart.
        a = self.start(root)
        self.assertFalse(self.restores(a, "p0", self.sources[0]))
        self.assertTrue(self.restores(a, "p1", self.sources[1]))
        self.kill(a)
        self.assertEqual(self.catalogue_tags(root, "p0"), (set(), {}))
        self.assertEqual(self.references(root), {t: 1 for t in tags["p1"]})

    # The kill points of a removal are visited in KILL_SHARES cases, each
    # taking every KILL_SHARES-th point (so that they can run side by side);
    # together they visit every point once.
    KILL_SHARES = 3

    def traced_removal(self, orig):
        """Copies the appliance's files under orig to a run folder and
        removes p0 there with every file call traced. Returns the function
        that makes the copy afresh, the copy's root, the traced calls and how
        many of them came before the removal."""
        run = os.path.join(self.work, "run")
        run_root = os.path.join(run, "root")

        def fresh_copy():
            shutil.rmtree(run, ignore_errors=True)
            shutil.copytree(orig, run, symlinks=True)

        fresh_copy()
        trace = os.path.join(self.work, "trace")
        a = self.start(run_root, {"CORVANE_APPLIANCE_KILL_TRACE": trace}, store="run")
        first = len(sbthost_testlib.appliance_testlib.traced_calls(trace))
        self.assertIn("OK remove\n", self.host(a, "remove", "p0"))
        # The delete is answered once recorded; the drops follow.
        self.assertTrue(sbthost_testlib.wait_until(lambda: not self.has_record(run_root, "p0")),
                        "the removal did not end within the watchdog")
        calls = sbthost_testlib.appliance_testlib.traced_calls(trace)
        self.kill(a)
        return fresh_copy, run_root, calls, first

    def test_a_kill_during_a_removal_drops_each_reference_once_0(self):
        self.kill_during_a_removal(0)

    def test_a_kill_during_a_removal_drops_each_reference_once_1(self):
        self.kill_during_a_removal(1)

    def test_a_kill_during_a_removal_drops_each_reference_once_2(self):
        self.kill_during_a_removal(2)

    def kill_during_a_removal(self, share):
        orig = os.path.join(self.work, "orig")
        root = os.path.join(orig, "root")
        a = self.start(root, store="orig")
        self.backup(a, "p0", self.sources[0])
        self.backup(a, "p1", self.sources[1])
        tags = self.tags_of(a)
        self.kill(a)
        before = self.references(root)
        self.assertEqual(set(before), tags["p0"] | tags["p1"])

        # The file calls of the removal, from a trace of one.
        fresh_copy, run_root, calls, first = self.traced_removal(orig)
        removal = [(n, c) for n, c in enumerate(calls, 1) if n > first and run_root in c]
        self.assertTrue(any("mi_catalogue" in c for _, c in removal), removal)
        self.assertTrue(any("/blockpool/" in c for _, c in removal), removal)
        if FULL:
            points = [n for n, _ in removal]
        else:
            # The first and last calls, the catalogue's renames and one
            # call of the pool in the middle.
            pool = [n for n, c in removal if "/blockpool/" in c]
            points = sorted({removal[0][0], removal[-1][0], pool[len(pool) // 2]} |
                            {n for n, c in removal if sbthost_testlib.appliance_testlib.is_catalogue_change(c)})
        points = points[share::self.KILL_SHARES]
        sys.stderr.write("%d file calls in the removal; share %d of %d kills at %s\n" %
                         (len(removal), share, self.KILL_SHARES, points))
        died = 0
        for n in points:
            with self.subTest(point=n):
                fresh_copy()
                a = self.start(run_root, {"CORVANE_APPLIANCE_KILL": "*:%s:%d" % (run_root, n)}, store="run")
                self.host(a, "remove", "p0")
                # Killed at the point, or the removal ended before it.
                self.assertTrue(sbthost_testlib.wait_until(
                    lambda: a.proc.poll() is not None or not self.has_record(run_root, "p0")))
                died += self.kill(a) == -signal.SIGKILL
                # What the kill left: a tag the catalogue still holds for
                # p0 keeps its reference; one whose drop was under way has
                # its count from before or one less; any other is dropped.
                held, dropping = self.catalogue_tags(run_root, "p0")
                now = self.references(run_root)
                for tag in tags["p0"]:
                    if tag in held:
                        self.assertEqual(now.get(tag, 0), before[tag], tag)
                    elif tag in dropping:
                        self.assertEqual(dropping[tag], before[tag], tag)
                        self.assertIn(now.get(tag, 0), (before[tag], before[tag] - 1), tag)
                    else:
                        self.assertEqual(now.get(tag, 0), before[tag] - 1, tag)
                # The next start finishes the removal: each reference p0
                # held is dropped once, p1 is whole, and p0 can be backed
                # up again.
                b = self.start(run_root, store="run")
                self.assertFalse(self.restores(b, "p0", self.sources[0]))
                self.assertTrue(self.restores(b, "p1", self.sources[1]))
                self.kill(b)
                self.assertEqual(self.references(run_root), {t: before[t] for t in tags["p1"]})
                self.assertEqual(self.catalogue_tags(run_root, "p0"), (set(), {}))
        self.assertGreater(died, 0)

    def test_an_interrupted_backup_is_removed_at_the_next_start(self):
        # The appliance dies while p1's BLOB is stored, or once it is
        # finished and held but before its extent is recorded.
        points = ["write:/blockpool/clusters/cluster_bodies/:1", "write:mi_catalogue.log:3"]
        for point in points:
            with self.subTest(point=point):
                root = os.path.join(self.work, "root")
                shutil.rmtree(root, ignore_errors=True)
                shutil.rmtree(os.path.join(self.work, "store"), ignore_errors=True)
                a = self.start(root)
                self.backup(a, "p0", self.sources[0])
                p0_tags = self.tags_of(a)["p0"]
                self.kill(a)
                # Counted from this start.
                a = self.start(root, {"CORVANE_APPLIANCE_KILL": point})
                out = self.host(a, "backup", "p1", self.sources[1], str(BSIZE))
                self.assertNotIn("OK backup p1 ", out)
                self.assertEqual(self.kill(a), -signal.SIGKILL)
                tags = self.tags_of(a)
                self.assertIn("p1", tags)
                self.assertTrue(os.path.exists(a.path("p1")))
                b = self.start(root)
                self.assertFalse(os.path.exists(b.path("p1")))
                self.backup(b, "p1", self.sources[1])
                self.assertTrue(self.restores(b, "p1", self.sources[1]))
                self.assertTrue(self.restores(b, "p0", self.sources[0]))
                retried = self.tags_of(b)["p1"]
                self.kill(b)
                # Only the finished pieces' BLOBs keep references.
                self.assertEqual(self.references(root), {t: 1 for t in p0_tags | retried})

    def test_a_kill_inside_a_new_pieces_open_leaves_its_name_free(self):
        # The store file is made before its record: the appliance dies at
        # the catalogue write of p1's open, leaving a file no record names.
        root = os.path.join(self.work, "root")
        a = self.start(root)
        self.backup(a, "p0", self.sources[0])
        self.kill(a)
        a = self.start(root, {"CORVANE_APPLIANCE_KILL": "write:mi_catalogue:1"})
        self.assertNotIn("OK backup p1 ", self.host(a, "backup", "p1", self.sources[1], str(BSIZE)))
        self.assertEqual(self.kill(a), -signal.SIGKILL)
        self.assertTrue(os.path.exists(a.path("p1")))
        self.assertIn("user.corvane.opened", os.listxattr(a.path("p1")))  # the open's mark
        self.assertFalse(self.has_record(root, "p1"))
        # Beside it an empty file as a data-mover client makes one by name:
        # no open made it, so the start leaves it.
        open(a.path("byname"), "w").close()
        b = self.start(root)
        self.assertFalse(os.path.exists(b.path("p1")))
        self.assertTrue(os.path.exists(b.path("byname")))
        self.backup(b, "p1", self.sources[1])
        self.assertTrue(self.restores(b, "p1", self.sources[1]))
        self.assertTrue(self.restores(b, "p0", self.sources[0]))
        self.kill(b)

    def test_an_abandoned_backup_gives_its_references_back_while_the_appliance_runs(self):
        root = os.path.join(self.work, "root")
        a = self.start(root)
        self.backup(a, "p0", self.sources[0])
        p0_tags = self.tags_of(a)["p0"]
        self.kill(a)
        # p1's BLOB is stored, its tag held and backed, then the appliance
        # closes the MI connection instead of recording the extent: the
        # backup is abandoned before its piece is complete, and its session
        # can no longer remove it.
        a = self.start(root, args=["--close-on", "MI_BFST_SET_EXTENT_ACCEL"])
        out = self.host(a, "backup", "p1", self.sources[1], str(BSIZE))
        self.assertNotIn("OK backup p1 ", out)
        p1_tags = self.tags_of(a)["p1"]
        self.assertTrue(p1_tags)
        self.assertFalse(p1_tags & p0_tags)
        # Nothing uses p1 any more: its file and its record go while the
        # appliance runs, with the reference its tag took.
        self.assertTrue(sbthost_testlib.wait_until(
            lambda: not os.path.exists(a.path("p1")) and self.catalogue_tags(root, "p1") == (set(), {})),
            "p1 was not removed within the watchdog")
        self.assertTrue(self.restores(a, "p0", self.sources[0]))
        self.kill(a)
        self.assertEqual(self.references(root), {t: 1 for t in p0_tags})
        self.assertUsesWhatAFreshPoolUses(root, "p0", self.sources[0])

    def test_a_removal_killed_between_its_drop_and_its_record_is_settled_before_any_service_answers(self):
        # p0 and p1 are the same data: their BLOBs have a reference each.
        orig = os.path.join(self.work, "orig")
        root = os.path.join(orig, "root")
        a = self.start(root, store="orig")
        self.backup(a, "p0", self.sources[0])
        self.backup(a, "p1", self.sources[0])
        tags = self.tags_of(a)
        self.assertEqual(tags["p0"], tags["p1"])
        self.kill(a)
        before = self.references(root)
        self.assertEqual(before, {t: 2 for t in tags["p0"]})
        # The catalogue's write that records the first drop of p0's
        # removal, from a trace of one.
        fresh_copy, run_root, calls, first = self.traced_removal(orig)
        # Its writes: the removal begun, the first drop under way, that drop
        # made (the Blockpool's calls of the drop just before it).
        writes = [n for n, c in enumerate(calls) if n >= first and c.startswith("write ") and "mi_catalogue" in c]
        self.assertGreaterEqual(len(writes), 3, calls[first:])
        self.assertTrue(any("/blockpool/" in c for c in calls[writes[1]:writes[2]]), calls[first:])
        nth = sum(1 for c in calls[:writes[2] + 1] if c.startswith("write ") and "mi_catalogue" in c)

        # Killed there: the drop is made, its record still says under way.
        fresh_copy()
        a = self.start(run_root, {"CORVANE_APPLIANCE_KILL": "write:mi_catalogue:%d" % nth}, store="run")
        self.assertIn("OK remove\n", self.host(a, "remove", "p0"))
        self.assertTrue(sbthost_testlib.wait_until(lambda: a.proc.poll() is not None))
        self.assertEqual(self.kill(a), -signal.SIGKILL)
        held, dropping = self.catalogue_tags(run_root, "p0")
        self.assertTrue(dropping)
        now = self.references(run_root)
        for tag, count in dropping.items():
            self.assertEqual((count, now.get(tag, 0)), (before[tag], before[tag] - 1), tag)

        # A client at the Blockpool port as soon as it answers finds the
        # removal finished: nothing a client does can move a count the
        # start reads.
        seen = []
        prefix = sbthost_testlib.appliance_testlib.random_prefix()

        def probe():
            end = time.monotonic() + 120
            while time.monotonic() < end:
                try:
                    with socket.create_connection((prefix + "1", 1062), timeout=1):
                        pass
                except OSError:
                    time.sleep(0.001)
                    continue
                seen.append(self.has_record(run_root, "p0"))
                return

        t = threading.Thread(target=probe)
        t.start()
        b = self.start(run_root, store="run", prefix=prefix)
        t.join()
        self.assertEqual(seen, [False], "a service answered before the start settled the removal")
        # A backup of the same data at once, then every piece restores and
        # each BLOB has one reference per piece.
        self.backup(b, "p2", self.sources[0])
        self.assertFalse(self.restores(b, "p0", self.sources[0]))
        self.assertTrue(self.restores(b, "p1", self.sources[0]))
        self.assertTrue(self.restores(b, "p2", self.sources[0]))
        p2_tags = self.tags_of(b)["p2"]
        self.kill(b)
        want = {}
        for tag in tags["p1"] | p2_tags:
            want[tag] = (tag in tags["p1"]) + (tag in p2_tags)
        self.assertEqual(self.references(run_root), want)

    @staticmethod
    def has_record(root, name):
        """Whether the catalogue has a record of the piece (named, or being
        removed)."""
        for line in sbthost_testlib.appliance_testlib.catalogue_lines(root):
            w = line.split()
            if w[0] == "file" and bytes.fromhex(w[3]).decode() == name and bytes.fromhex(w[2]).decode() == SHARE:
                return True
        return False

    @staticmethod
    def catalogue_tags(root, name):
        """The tags the catalogue keeps for the piece of this name (held,
        and dropping with their counts), over its records."""
        held, dropping = set(), {}
        current = None
        for line in sbthost_testlib.appliance_testlib.catalogue_lines(root):
            w = line.split()
            if w[0] == "file":
                current = bytes.fromhex(w[3]).decode() == name and bytes.fromhex(w[2]).decode() == SHARE
            elif w[0] == "tag" and current:
                held.add(bytes.fromhex(w[1]).decode())
            elif w[0] == "dropping" and current:
                dropping[bytes.fromhex(w[1]).decode()] = int(w[2])
        return held, dropping


if __name__ == "__main__":
    unittest.main()
