"""The Tessel path (IO_PATH=4) against an appliance killed with SIGKILL in
the middle of its stores: the SBT host backs up pieces while the appliance
serves them into its Blockpool on disk, and the appliance dies at an
injected file call of the store (CORVANE_APPLIANCE_KILL: cluster bodies
written by the cluster queue, header log, cluster table, BLOB sub-tree and
its journal, index save at the stop; a torn write among them). Started again on the same Blockpool root
and store, every piece whose sbtclose2 returned success restores
byte-identical (cmp), the interrupted piece restores whole or not at all,
and the same data backed up again sends no blocklet data.

CI runs a few points; CORVANE_FULL_KILL_LOOP=1 runs every point at several
counts and then kills at random times (CORVANE_KILL_RANDOM_ROUNDS rounds,
seeded by CORVANE_KILL_SEED)."""
import os
import random
import signal
import subprocess
import sys
import time
import unittest

import sbthost_testlib
from sbthost_testlib import HostCase

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

KIB = 1024
MIB = 1024 * KIB
PASSWORD = "killerpw"
CREDENTIAL = "00112233445566778899AABBCCDDEEFF"
BSIZE = 256 * KIB
FULL = os.environ.get("CORVANE_FULL_KILL_LOOP", "") not in ("", "0")

# Points of the store (operation, part of the path, nth call, tear): the
# cluster bodies, the header log, the cluster table, the BLOB sub-tree's
# data and B+ tree index with its journal, and the blocklet index saved at
# the stop. Paths under "/blockpool/" leave out the pool's making at start.
POINTS = [
    ("write", "/blockpool/clusters/cluster_bodies/", 2, False),
    ("sync", "/blockpool/clusters/cluster_headers/", 5, False),
    ("write", "/blockpool/blobs/", 6, True),
    ("write", "/blockpool/blobs/00000000/blob_index_journal", 2, False),
    ("write", "/blockpool/clusters/cluster_table/", 9, False),
    ("write", "/blockpool/clusters/cluster_header_index", 1, False),
    ("write", "/blockpool/index/", 1, False),
]
SHORT = [0, 1, 2, 6]  # the points CI runs


class TesselKillTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-kill-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=WARNING\n"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.root = os.path.join(self.work, "root")
        self.sources = []
        for i, size in enumerate((2 * MIB + 5, MIB + 77)):
            path = os.path.join(self.work, "src%d" % i)
            with open(path, "wb") as f:
                f.write(sbthost_testlib.mixed_data(size, 100 + i, max_run=128 * KIB))
            self.sources.append(path)

    def start(self, env=None):
        return sbthost_testlib.Appliance(
            self.appliance_bin, self.work,
            ["--bp-port", "1062", "--bfst-link", self.link, "--open-flags", "0xC00",
             "--bp-root", self.root, "--bp-setting", "VerifyBlockletsOnRead_=Enabled"], env)

    def host_env(self, a):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": a.addr, "BACKUP_SHARE": sbthost_testlib.SHARE,
                    "BACKUP_USERNAME": "alice", "BACKUP_PASSWORD": "s3cret"})
        return env

    def host(self, a, *ops, timeout=180):
        p = subprocess.run([self.host_bin, "--lib", self.lib, "--keep-going", "init2", *ops, "end"],
                           env=self.host_env(a), capture_output=True, text=True, timeout=timeout)
        self.assertNotIn("Sanitizer", p.stderr)
        return p.stdout

    @staticmethod
    def kill(a, sig=signal.SIGKILL):
        """Stops the appliance with sig unless it ended; its exit status."""
        if not getattr(a, "reaped", False):
            if a.proc.poll() is None:
                a.proc.send_signal(sig)
            a.proc.communicate(timeout=60)
            a.reaped = True
        return a.proc.returncode

    def padded(self, path):
        with open(path, "rb") as f:
            data = f.read()
        return data + bytes(-len(data) % BSIZE)

    def restores(self, a, name, source):
        """True when the piece restores as the source, False when it is
        absent; fails the test for anything else."""
        back = os.path.join(self.work, "back")
        if os.path.exists(back):
            os.unlink(back)
        out = self.host(a, "restore", name, back, str(BSIZE))
        if "OK restore %s " % name not in out:
            return False
        with open(back, "rb") as f:
            got = f.read()
        if got != self.padded(source):
            raise AssertionError("piece %s restored %d bytes unlike its source" % (name, len(got)))
        return True

    def round(self, label, env, random_after=None):
        """One run: pieces p0 (source 0), p1 (source 1), p2 (source 0 again)
        into a fresh root, the appliance killed at the point or at the end,
        then restarted and checked."""
        for d in (self.root, os.path.join(self.work, "store")):
            subprocess.run(["rm", "-rf", d], check=True)
        a = self.start(env)
        names = ["p0", "p1", "p2"]
        ops = []
        for name, src in zip(names, (self.sources[0], self.sources[1], self.sources[0])):
            ops += ["backup", name, src, str(BSIZE)]
        if random_after is None:
            out = self.host(a, *ops)
        else:
            # Killed at a random time while the host runs.
            hp = subprocess.Popen(
                [self.host_bin, "--lib", self.lib, "--keep-going", "init2", *ops, "end"],
                env=dict(self.host_env(a)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(random_after)
            self.kill(a)
            out, _ = hp.communicate(timeout=180)
        # Not killed yet: a soft stop, whose saves may reach the point.
        died = self.kill(a, signal.SIGTERM) == -signal.SIGKILL
        finished = [n for n in names if "OK backup %s " % n in out]
        b = self.start()
        self.addCleanup(self.kill, b)
        held = False  # source 0 is in the pool
        for name, src in zip(names, (self.sources[0], self.sources[1], self.sources[0])):
            whole = self.restores(b, name, src)
            held = held or (whole and src == self.sources[0])
            if name in finished:
                self.assertTrue(whole, "%s: finished piece %s lost (died during the run: %s)\n%s"
                                % (label, name, died, out))
        # The pool takes new stores, and data it holds sends (almost) no
        # blocklet data.
        out = self.host(b, "backup", "again", self.sources[0], str(BSIZE))
        self.assertIn("OK backup again ", out)
        fields = [dict(w.split("=", 1) for w in l.split()[1:] if "=" in w) for l in b.record()]
        again = {f["id"] for f in fields if f.get("path", "").endswith("/again")}
        sent = sum(int(f["atx"]) for f in fields if "atx" in f and f.get("id") in again)
        if held:
            self.assertLess(sent * 100, os.path.getsize(self.sources[0]) * 3, label)
        self.assertTrue(self.restores(b, "again", self.sources[0]))
        self.kill(b)
        return died, finished

    def test_killed_stores_lose_no_finished_piece(self):
        points = POINTS if FULL else [POINTS[i] for i in SHORT]
        if FULL:
            points = [(op, part, k, tear) for op, part, n, tear in points for k in sorted({1, n, 2 * n, 3 * n})]
        fired = 0
        for op, part, n, tear in points:
            spec = "%s:%s:%d%s" % (op, part, n, ":tear" if tear else "")
            with self.subTest(point=spec):
                died, finished = self.round(spec, {"CORVANE_APPLIANCE_KILL": spec})
                sys.stderr.write("%s: killed %s, finished %s\n" % (spec, died, ",".join(finished) or "none"))
                fired += died
        self.assertGreater(fired, 0, "no injected point was reached")
        if FULL:
            rnd = random.Random(int(os.environ.get("CORVANE_KILL_SEED", "1")))
            for _ in range(int(os.environ.get("CORVANE_KILL_RANDOM_ROUNDS", "10"))):
                after = rnd.uniform(0.2, 6.0)
                with self.subTest(random=after):
                    self.round("random %.2f s" % after, None, random_after=after)


if __name__ == "__main__":
    unittest.main()
