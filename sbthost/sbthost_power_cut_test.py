"""A backup reported complete survives a power cut at any instant after its
OK, on the data-mover path (IO_PATH=1) and the Tessel path (IO_PATH=4).

The store and the Blockpool root live on an ext4 file system (mkfs.ext4's
default options) on a loop device. After a baseline piece (cut at its OK,
then made durable with a sync of that file system), one SBT host per path
backs up pieces one after another; at each backup's OK the appliance and the host are stopped
(SIGSTOP) and the loop device's backing file is copied: what the file
system had sent to its disk (synced data, committed journal, whatever was
written back), none of its page cache, which is what a power cut at that
instant leaves. Nothing syncs or freezes the file system from the baseline
on. Each copy is then mounted on a loop device of its own (its journal
replayed), the appliance started on it, and every piece reported complete
by the cut restores byte-identical to its source; the figures (cuts,
pieces complete at them, pieces restored) go to standard error.

A second case aims the cuts at the file calls of the BLOB sub-tree's data
file (blob_data.dat) during a backup of all-zero data, whose zero blocks
the earlier all-zero pieces share (the backup commits one more reference
of their BLOBs): from a baseline image holding those pieces, the appliance
is killed before one chosen call (CORVANE_APPLIANCE_KILL) and the backing
file copied at once, so that what its file system had not yet written back
is lost; started on each copy, the appliance restores every earlier piece
byte-identical and stops cleanly.

Needs root, loop devices and mkfs.ext4: without them the test is skipped
with one line saying what is missing. Every mount is unmounted and every
loop device detached, also when the test fails."""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import sbthost_testlib
from sbthost_testlib import SHARE

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

KIB = 1024
MIB = 1024 * KIB
BSIZE = 256 * KIB
PASSWORD = "powercut"
CREDENTIAL = "5A5A0F0F1E1E2D2D3C3C4B4B69697878"
IMAGE_BYTES = 384 * MIB
# Pieces backed up per path, each followed by a cut.
PIECES = 3
# Cuts aimed at the BLOB file during a backup of shared zero data.
CUTS = 8
WATCHDOG = 300  # seconds for any one step, far beyond what a loaded machine takes


def missing_tools():
    """Why loop-mounted file systems cannot be made here ("" when they can)."""
    if os.geteuid() != 0:
        return "not root"
    for tool in ("losetup", "mkfs.ext4", "mount", "umount", "cp"):
        if shutil.which(tool) is None:
            return "no " + tool
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        return "no loop devices"
    return ""


def run(*cmd):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=WATCHDOG)
    if p.returncode != 0:
        raise AssertionError("%s: exit %d: %s" % (" ".join(cmd), p.returncode, p.stderr.strip()))
    return p.stdout


class PowerCutTest(unittest.TestCase):
    def setUp(self):
        why = missing_tools()
        if why:
            sys.stderr.write("sbthost_power_cut_test: skipped: power cuts need loop-mounted file systems "
                             "as root: %s\n" % why)
            self.skipTest("power cuts need loop-mounted file systems as root: " + why)
        self.work = tempfile.mkdtemp(prefix="power-cut-")
        self.addCleanup(shutil.rmtree, self.work)
        self.bases = {}
        for path in (1, 4):
            base = os.path.join(self.work, "base%d" % path)
            os.mkdir(base)
            with open(os.path.join(base, "CorvanePlugin.conf"), "w") as f:
                f.write("IO_PATH=%d\nDEBUG_LEVEL=WARNING\n" % path)
            link = os.path.join(base, "bfst_link.conf")
            with open(os.open(link, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write("BFST_LINK_PASSWORD=%s\nBFST_LINK_CREDENTIAL=%s\n" % (PASSWORD, CREDENTIAL))
            self.bases[path] = base
        self.link = os.path.join(self.bases[4], "bfst_link.conf")
        self.stopped = []  # processes held by SIGSTOP, let go at the end in any case
        self.addCleanup(self.let_go)

    def let_go(self):
        for p in self.stopped:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGCONT)
        self.stopped = []

    def mount(self, image, name):
        """Mounts the ext4 image on a loop device of its own at work/NAME;
        unmounted and detached at the test's end (or by unmount)."""
        device = run("losetup", "--find", "--show", image).strip()
        self.addCleanup(self.detach, device)
        point = os.path.join(self.work, name)
        os.makedirs(point, exist_ok=True)
        run("mount", "-t", "ext4", device, point)
        self.addCleanup(self.unmount, point)
        return point, device

    @staticmethod
    def unmount(point):
        if os.path.ismount(point):
            subprocess.run(["umount", point], capture_output=True, timeout=WATCHDOG)

    @staticmethod
    def detach(device):
        subprocess.run(["losetup", "-d", device], capture_output=True, timeout=WATCHDOG)

    def appliance(self, point):
        a = sbthost_testlib.appliance_testlib.Appliance(
            APPLIANCE, self.work,
            args=["--store", os.path.join(point, "store"), "--bp-root", os.path.join(point, "root"),
                  "--bp-port", "1062", "--bfst-link", self.link, "--open-flags", "0xC00"])
        return a

    def env(self, a, path):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.bases[path], "BACKUP_HOST": a.addr, "BACKUP_SHARE": SHARE,
                    "BACKUP_USERNAME": "alice", "BACKUP_PASSWORD": "s3cret"})
        return env

    def host(self, a, path, *ops):
        p = subprocess.run([HOST, "--lib", LIB, "--keep-going", "init2", *ops, "end"], env=self.env(a, path),
                           capture_output=True, text=True, timeout=WATCHDOG)
        self.assertNotIn("Sanitizer", p.stderr)
        return p.stdout

    def source(self, name, seed):
        path = os.path.join(self.work, name + ".src")
        with open(path, "wb") as f:
            f.write(sbthost_testlib.mixed_data(4 * BSIZE, seed, max_run=64 * KIB))
        return path

    def read_line(self, p, what):
        """The host's next line of output, read from its pipe as it comes
        (its lines are flushed before each await), under the watchdog."""
        while b"\n" not in self.pending:
            ready, _, _ = select.select([p.stdout], [], [], WATCHDOG)
            chunk = os.read(p.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                raise AssertionError("the SBT host ended or fell silent waiting for %s" % what)
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()

    def cut(self, image, a, host, number):
        """The power cut: the appliance and the host stopped, the backing
        file copied as it is (sparse), then both let go."""
        copy = os.path.join(self.work, "cut%d.img" % number)
        for p in (a.proc, host):
            os.kill(p.pid, signal.SIGSTOP)
            self.stopped.append(p)
        try:
            run("cp", "--sparse=always", image, copy)
        finally:
            self.let_go()
        return copy

    def backups_with_cuts(self, image, a, path, sources, complete, cuts):
        """One SBT host on the path backs up each source; at each OK a cut,
        noted with the pieces complete by then."""
        ops = []
        for i, (name, _) in enumerate(sources):
            ops += ["backup", name, sources[i][1], str(BSIZE), "await", os.path.join(self.work, "go-" + name)]
        host = subprocess.Popen([HOST, "--lib", LIB, "--keep-going", "init2", *ops, "end"], env=self.env(a, path),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pending = b""
        try:
            for name, src in sources:
                while True:
                    line = self.read_line(host, "the OK of " + name)
                    if line.startswith("FAILED"):
                        raise AssertionError("backup %s on IO_PATH=%d: %s" % (name, path, line))
                    if line.startswith("OK backup %s " % name):
                        break
                complete.append((name, path, src))
                cuts.append((self.cut(image, a, host, len(cuts) + 1), list(complete)))
                open(os.path.join(self.work, "go-" + name), "w").close()
            _, err = host.communicate(timeout=WATCHDOG)
        finally:
            if host.poll() is None:
                host.kill()
                host.communicate()
        err = err.decode(errors="replace")
        self.assertNotIn("Sanitizer", err)
        self.assertEqual(host.returncode, 0, err[-2000:])

    def restored(self, a, pieces):
        """The names of pieces that restore byte-identical to their source."""
        good = []
        for path in (1, 4):
            mine = [(n, s) for n, p, s in pieces if p == path]
            if not mine:
                continue
            ops = []
            for name, _ in mine:
                ops += ["restore", name, os.path.join(self.work, name + ".back"), str(BSIZE)]
            out = self.host(a, path, *ops)
            for name, src in mine:
                back = os.path.join(self.work, name + ".back")
                if "OK restore %s " % name in out and os.path.exists(back):
                    with open(back, "rb") as f, open(src, "rb") as g:
                        if f.read() == g.read():
                            good.append(name)
                if os.path.exists(back):
                    os.unlink(back)
        return good

    def new_image(self):
        """A new ext4 image, mounted, with an empty store folder: its path,
        its mount point and its loop device."""
        image = os.path.join(self.work, "disk.img")
        with open(image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        run("mkfs.ext4", "-q", "-F", image)
        point, device = self.mount(image, "disk")
        os.makedirs(os.path.join(point, "store"))
        return image, point, device

    def test_a_backup_reported_complete_survives_a_power_cut_after_its_ok(self):
        image, point, _ = self.new_image()
        a = self.appliance(point)
        self.addCleanup(a.stop)
        complete, cuts = [], []
        # The first piece ever (its share folder, the pool's first BLOB):
        # cut at its OK too, then made durable as a baseline; from there on
        # nothing syncs the file system but what the appliance does itself.
        self.backups_with_cuts(image, a, 4, [("base", self.source("base", 1))], complete, cuts)
        run("sync", "-f", point)
        for path in (4, 1):
            sources = [("p%d_%d" % (path, i), self.source("p%d_%d" % (path, i), 10 * path + i))
                       for i in range(PIECES)]
            self.backups_with_cuts(image, a, path, sources, complete, cuts)
        a.stop()
        self.unmount(point)

        lost = []
        checked = 0
        for number, (copy, pieces) in enumerate(cuts, 1):
            cut_point, device = self.mount(copy, "cut%d" % number)
            b = self.appliance(cut_point)
            try:
                good = self.restored(b, pieces)
            finally:
                b.stop()
            self.unmount(cut_point)
            self.detach(device)
            os.unlink(copy)
            checked += len(pieces)
            missing = [name for name, _, _ in pieces if name not in good]
            lost += ["cut %d: %s" % (number, name) for name in missing]
        sys.stderr.write("power cuts: %d, pieces complete at the cuts: %d, restored: %d\n"
                         % (len(cuts), checked, checked - len(lost)))
        self.assertEqual(lost, [], "pieces reported complete lost by a power cut after their OK")

    def test_cuts_at_the_blob_file_during_a_backup_of_shared_zero_data(self):
        image, point, device = self.new_image()
        # The baseline: all-zero pieces, two of one block (they share the
        # BLOB of a zero block, as the backup of z3 will) and one of two,
        # then the file system stopped cleanly.
        zeros = {}
        for name, size in (("z1", BSIZE), ("z2", BSIZE), ("z4", 2 * BSIZE), ("z3", BSIZE)):
            zeros[name] = os.path.join(self.work, name + ".src")
            with open(zeros[name], "wb") as f:
                f.write(bytes(size))
        earlier = [(name, 4, zeros[name]) for name in ("z1", "z2", "z4")]
        a = self.appliance(point)
        ops = []
        for name, _, src in earlier:
            ops += ["backup", name, src, str(BSIZE)]
        out = self.host(a, 4, *ops)
        a.stop()
        for name, _, _ in earlier:
            self.assertIn("OK backup %s " % name, out)
        self.unmount(point)
        self.detach(device)

        def started(copy, name, env=None):
            cut_point, cut_device = self.mount(copy, name)
            b = sbthost_testlib.appliance_testlib.Appliance(
                APPLIANCE, self.work, env=env,
                args=["--store", os.path.join(cut_point, "store"), "--bp-root", os.path.join(cut_point, "root"),
                      "--bp-port", "1062", "--bfst-link", self.link, "--open-flags", "0xC00"])
            return b, cut_point, cut_device

        # Which calls of the BLOB file the backup of z3 makes, counted from
        # the start as the kill point counts them.
        trace = os.path.join(self.work, "blob-file-calls.txt")
        run("cp", "--sparse=always", image, os.path.join(self.work, "trace.img"))
        b, cut_point, cut_device = started(os.path.join(self.work, "trace.img"), "trace",
                                           {"CORVANE_APPLIANCE_KILL_TRACE": trace})
        with open(trace) as f:
            before = sum(1 for line in f if "blob_data.dat" in line)
        self.assertIn("OK backup z3 ", self.host(b, 4, "backup", "z3", zeros["z3"], str(BSIZE)))
        with open(trace) as f:
            during = sum(1 for line in f if "blob_data.dat" in line) - before
        b.stop()
        self.unmount(cut_point)
        self.detach(cut_device)
        os.unlink(os.path.join(self.work, "trace.img"))
        self.assertGreater(during, 0, "the backup made no call on the BLOB file")
        # At most CUTS points, spread over those calls.
        points = sorted({before + 1 + (during - 1) * i // max(1, CUTS - 1) for i in range(min(CUTS, during))})

        lost = []
        for number, n in enumerate(points, 1):
            live = os.path.join(self.work, "live%d.img" % number)
            run("cp", "--sparse=always", image, live)
            b, live_point, live_device = started(live, "live%d" % number,
                                                 {"CORVANE_APPLIANCE_KILL": "*:blob_data.dat:%d" % n})
            subprocess.run([HOST, "--lib", LIB, "--keep-going", "init2", "backup", "z3", zeros["z3"], str(BSIZE),
                            "end"], env=self.env(b, 4), capture_output=True, timeout=WATCHDOG)
            try:
                b.proc.wait(timeout=WATCHDOG)
            except subprocess.TimeoutExpired:
                b.proc.kill()
                b.proc.wait()
                raise AssertionError("the appliance was not killed at call %d of the BLOB file" % n)
            # The cut: the backing file as its file system left it.
            copy = os.path.join(self.work, "cut%d.img" % number)
            run("cp", "--sparse=always", live, copy)
            b.proc.communicate()
            self.unmount(live_point)
            self.detach(live_device)
            os.unlink(live)
            c, cut_point, cut_device = started(copy, "cut%d" % number)
            try:
                good = self.restored(c, earlier)
            finally:
                c.stop()
            self.unmount(cut_point)
            self.detach(cut_device)
            os.unlink(copy)
            lost += ["cut before call %d of the BLOB file: %s" % (n, name)
                     for name, _, _ in earlier if name not in good]
        sys.stderr.write("cuts at the BLOB file: %d (of its %d calls in the backup), earlier pieces lost: %d\n"
                         % (len(points), during, len(lost)))
        self.assertEqual(lost, [], "earlier pieces lost by a cut during a backup of shared data")


if __name__ == "__main__":
    unittest.main()
