"""Restores on the Tessel path (IO_PATH=4) side by side: several SBT host
processes restore pieces from the stand-in appliance's Blockpool on disk at
once, each through a data-mover session of its own (served on its own
thread, each open piece with its own retrieve of each BLOB).

- Different pieces, and one piece twice, restore at once byte-identical;
  then a full verify and a delete of a restored piece's BLOB finish (no
  retrieve is left open).
- A piece whose blocklets are damaged on disk fails its restore while others
  restore beside it: the failed restore wrote no byte unlike its source, and
  the others are byte-identical.
- The appliance stopped (SIGTERM: a clean exit, no sanitizer report) or
  killed (SIGKILL) in the middle of restores at once: started again on the
  same root and store, the pieces restore byte-identical.

Restored data is compared with the source (padded to the block size)."""
import os
import signal
import subprocess
import sys
import unittest

import sbthost_testlib
from sbthost_testlib import SHARE, HostCase, wait_until

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)
BPADMIN = sys.argv.pop(1)

KIB = 1024
MIB = 1024 * KIB
BSIZE = 256 * KIB
PASSWORD = "tesselpw"
CREDENTIAL = "0F1E2D3C4B5A69788796A5B4C3D2E1F0"


class TesselRestoreTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-restore-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=WARNING\n"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.root = os.path.join(self.work, "root")
        self.procs = []
        self.addCleanup(self.reap)

    def reap(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()

    def start(self):
        a = sbthost_testlib.Appliance(
            self.appliance_bin, self.work,
            ["--bp-port", "1062", "--bfst-link", self.link, "--open-flags", "0xC00",
             "--bp-root", self.root, "--bp-setting", "VerifyBlockletsOnRead_=Enabled"])
        self.addCleanup(self.halt, a)
        return a

    @staticmethod
    def halt(a, sig=None):
        """Ends the appliance with sig (SIGTERM: a clean stop that must exit
        0 without a sanitizer report) unless it ended; its exit status."""
        if getattr(a, "killed", False):
            return a.proc.returncode
        if sig in (None, signal.SIGTERM):
            a.stop()
        else:
            a.killed = True
            if a.proc.poll() is None:
                a.proc.send_signal(sig)
            a.proc.communicate(timeout=60)
        return a.proc.returncode

    def env(self, a):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": a.addr, "BACKUP_SHARE": SHARE,
                    "BACKUP_USERNAME": "alice", "BACKUP_PASSWORD": "s3cret"})
        return env

    def host(self, a, *ops):
        p = subprocess.run([HOST, "--lib", LIB, "--keep-going", "init2", *ops, "end"], env=self.env(a),
                           capture_output=True, text=True, timeout=300)
        self.assertNotIn("Sanitizer", p.stderr)
        return p.stdout

    def start_host(self, a, *ops):
        p = subprocess.Popen([HOST, "--lib", LIB, "--keep-going", "init2", *ops, "end"], env=self.env(a),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def finish(self, p):
        out, err = p.communicate(timeout=300)
        self.assertNotIn("Sanitizer", err)
        return out

    def source(self, name, size, seed):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(sbthost_testlib.mixed_data(size, seed, max_run=256 * KIB, word=b"restore"))
        return path

    def backup(self, a, pieces):
        ops = []
        for name, src in pieces:
            ops += ["backup", name, src, str(BSIZE)]
        out = self.host(a, *ops)
        for name, _ in pieces:
            self.assertIn("OK backup %s " % name, out)

    @staticmethod
    def padded(src):
        with open(src, "rb") as f:
            data = f.read()
        return data + bytes(-len(data) % BSIZE)

    def restore_at_once(self, a, jobs):
        """Restores (piece, output) pairs in host processes running at once;
        each one's output text."""
        procs = []
        for name, out in jobs:
            if os.path.exists(out):
                os.unlink(out)
            procs.append(self.start_host(a, "restore", name, out, str(BSIZE)))
        return [self.finish(p) for p in procs]

    def admin(self, a, *args):
        password = os.path.join(self.work, "bp.password")
        with open(os.open(password, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(PASSWORD + "\n")
        cmd = [BPADMIN, "--host", a.addr, "--port", "1062", "--vserver", "ost-no-encrypt",
               "--security", "SHA-NONE", "--password-file", password, *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120)

    def test_pieces_restored_at_once_then_verified_and_deleted(self):
        a = self.start()
        sources = [self.source("in%d" % i, size, seed=40 + i)
                   for i, size in enumerate((3 * MIB + 17, 4 * MIB + 5, 2 * MIB + 999))]
        names = ["p%d" % i for i in range(len(sources))]
        self.backup(a, list(zip(names, sources)))
        tags = {l.split("tag=")[1].split()[0] for l in a.record()
                if l.startswith("MI_BFST_SET_EXTENT_ACCEL ") and "tag=" in l}
        self.assertGreaterEqual(len(tags), len(names))
        # Every piece, and the first one twice, at once.
        jobs = [(n, os.path.join(self.work, "out_%s_%d" % (n, k))) for k, n in enumerate(names + [names[0]])]
        wants = sources + [sources[0]]
        outs = self.restore_at_once(a, jobs)
        for (name, out), src, text in zip(jobs, wants, outs):
            self.assertIn("OK restore %s " % name, text)
            with open(out, "rb") as f:
                self.assertTrue(f.read() == self.padded(src), "%s restored unlike its source" % out)
        # No retrieve is left open: a full verify (which waits for exclusive
        # access to the pool) and the delete of a BLOB finish.
        r = self.admin(a, "verify", "--depth", "full")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Verify status: OK", r.stdout)
        r = self.admin(a, "delete", sorted(tags)[0])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_damaged_piece_fails_alone_among_restores_at_once(self):
        a = self.start()
        good = [self.source("good%d" % i, 3 * MIB + i, seed=50 + i) for i in range(2)]
        self.backup(a, [("g0", good[0]), ("g1", good[1])])
        a.stop()
        # What the good pieces wrote to the cluster bodies, before the
        # damaged piece is backed up after them.
        bodies = os.path.join(self.root, "blockpool", "clusters", "cluster_bodies")

        def sizes():
            out = {}
            for d, _, files in os.walk(bodies):
                for name in files:
                    path = os.path.join(d, name)
                    out[path] = os.path.getsize(path)
            return out

        before = sizes()
        a = self.start()
        bad = self.source("bad", 3 * MIB + 7, seed=60)
        self.backup(a, [("b", bad)])
        a.stop()
        damaged = 0
        for path, size in sizes().items():
            start = before.get(path, 0)
            if size - start < 4096:
                continue
            with open(path, "r+b") as f:
                for at in range(start + 512, size, 32768):
                    f.seek(at)
                    chunk = f.read(64)
                    f.seek(at)
                    f.write(bytes(x ^ 0x5A for x in chunk))
            damaged += 1
        self.assertGreater(damaged, 0)
        a = self.start()
        jobs = [("g0", os.path.join(self.work, "out_g0")), ("b", os.path.join(self.work, "out_b")),
                ("g1", os.path.join(self.work, "out_g1"))]
        outs = self.restore_at_once(a, jobs)
        for (name, out), src, text in zip(jobs, (good[0], bad, good[1]), outs):
            want = self.padded(src)
            got = b""
            if os.path.exists(out):
                with open(out, "rb") as f:
                    got = f.read()
            if name == "b":
                self.assertIn("FAILED", text)
                self.assertNotIn("OK restore b ", text)
                # What reached the output before the failure is the source's.
                self.assertTrue(want.startswith(got), "the damaged piece's restore wrote other bytes")
            else:
                self.assertIn("OK restore %s " % name, text)
                self.assertTrue(got == want, "%s restored unlike its source" % name)

    def test_appliance_stopped_or_killed_in_a_restore_restores_after_a_restart(self):
        a = self.start()
        srcs = {"p": self.source("in", 24 * MIB + 3, seed=70), "q": self.source("in2", 16 * MIB + 9, seed=71)}
        self.backup(a, sorted(srcs.items()))
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                # Several restores under way at once (one piece twice), each
                # with its retrieves kept and reading ahead between pages.
                # Two hosts are held (SIGSTOP) at their first pages, so that
                # their reads are open at the stop; the third runs on.
                jobs = [("p", os.path.join(self.work, "out_p0")), ("q", os.path.join(self.work, "out_q")),
                        ("p", os.path.join(self.work, "out_p1"))]
                procs = []
                for name, out in jobs:
                    if os.path.exists(out):
                        os.unlink(out)
                    procs.append(self.start_host(a, "restore", name, out, str(BSIZE)))
                held = []
                for (_, out), p in zip(jobs[:2], procs):
                    wait_until(lambda: p.poll() is not None or (os.path.exists(out) and os.path.getsize(out) > 0),
                               step=0.005)
                    if p.poll() is None:
                        p.send_signal(signal.SIGSTOP)
                        held.append(p)
                self.assertTrue(held, "every restore ended before its first pages were seen")
                self.halt(a, sig)
                for p in held:
                    p.send_signal(signal.SIGCONT)
                # A restore whose pages had all reached the host's read-ahead
                # may finish; what finishes is byte-identical, and the stop
                # cut at least one held restore short.
                cut = 0
                for (name, out), p in zip(jobs, procs):
                    if "OK restore %s " % name in self.finish(p):
                        with open(out, "rb") as f:
                            self.assertTrue(f.read() == self.padded(srcs[name]), "%s finished unlike its source" % out)
                    elif p in held:
                        cut += 1
                self.assertGreater(cut, 0)
                a = self.start()
                again = jobs[:2]
                for (name, out), text in zip(again, self.restore_at_once(a, again)):
                    self.assertIn("OK restore %s " % name, text)
                    with open(out, "rb") as f:
                        self.assertTrue(f.read() == self.padded(srcs[name]),
                                        "%s restored unlike its source after %s" % (name, sig.name))

if __name__ == "__main__":
    unittest.main()
