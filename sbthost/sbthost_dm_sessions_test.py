"""End-to-end tests of the data mover's sessions on the stand-in appliance:
many SBT sessions at once (64 start together) and one beyond the data
mover's or MI's limit, a restored piece's BLOB
let go at the piece's close (so a full verify and a delete of it finish),
the causes the appliance knows carried to the SBT error texts of a failed
restore and of a backup on a full appliance, no warning for a shadow file
that never existed, and a store directory given relative to the working
directory. SBT host processes
hold their sessions open with "await" until the test lets them go on."""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import sbthost_testlib
from sbthost_testlib import SHARE, HostCase, wait_until

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)
BPADMIN = sys.argv.pop(1)

KIB = 1024
MIB = 1024 * KIB
PASSWORD = "tesselpw"
CREDENTIAL = "0F1E2D3C4B5A69788796A5B4C3D2E1F0"


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


class DmSessionTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "dm-sessions-"
    conf_text = "IO_PATH=1\nDEBUG_LEVEL=DEBUG\n"

    def setUp(self):
        super().setUp()
        self.go = os.path.join(self.work, "go")
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.procs = []
        self.seen = {}
        self.addCleanup(self.reap)

    def reap(self):
        open(self.go, "w").close()
        for p in self.procs:
            if p.poll() is None:
                try:
                    p.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate()

    def keyed(self, extra=(), env=None):
        return self.appliance(["--bp-port", "1062", "--bfst-link", self.link,
                               "--open-flags", "0xC00", *extra], env)

    def base_dir(self, name, conf):
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "CorvanePlugin.conf"), "w") as f:
            f.write(conf)
        return d

    def start_host(self, a, ops, base=None):
        """An SBT host process logged in to a; its stdout is read line by
        line with line()."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": base or self.base, "BACKUP_HOST": a.addr,
                    "BACKUP_SHARE": SHARE, "BACKUP_USERNAME": "alice", "BACKUP_PASSWORD": "s3cret"})
        p = subprocess.Popen([HOST, "--lib", LIB, "--keep-going", "init2", *ops, "end"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def line(self, p, start, limit=120):
        """The first line of p's output that begins with one of the words
        in start (a tuple), or "" when p ends or 120 s pass first. Reads
        the descriptor itself: what is read stays in self.seen[p]."""
        seen = self.seen.setdefault(p.pid, b"")
        end = time.monotonic() + limit
        fd = p.stdout.fileno()
        while True:
            while b"\n" in seen:
                text, seen = seen.split(b"\n", 1)
                self.seen[p.pid] = seen
                if text.decode().startswith(start):
                    return text.decode()
            if time.monotonic() >= end:
                return ""
            ready, _, _ = select.select([fd], [], [], 1)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return ""
                seen += chunk
                self.seen[p.pid] = seen

    def finish(self, p):
        out, err = p.communicate(timeout=120)
        self.assertNotIn("Sanitizer", err)
        return self.seen.get(p.pid, b"").decode() + out

    def admin(self, a, *args):
        password = os.path.join(self.work, "bp.password")
        if not os.path.exists(password):
            with open(os.open(password, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(PASSWORD + "\n")
        cmd = [BPADMIN, "--host", a.addr, "--port", "1062", "--vserver", "ost-no-encrypt",
               "--security", "SHA-NONE", "--password-file", password, *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120)

    def file(self, name, size, seed):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(sbthost_testlib.mixed_data(size, seed))
        return path

    # ---- sessions ----

    def test_sixteen_sessions_at_once(self):
        a = self.appliance()
        src = self.file("in", 64 * KIB + 5, seed=1)
        hosts = [self.start_host(a, ["await", self.go, "backup", "p%d" % i, src, str(64 * KIB)])
                 for i in range(16)]
        for i, p in enumerate(hosts):
            self.assertTrue(self.line(p, ("OK init2", "FAILED")).startswith("OK init2"), "session %d" % i)
        open(self.go, "w").close()
        for i, p in enumerate(hosts):
            self.assertIn("OK backup p%d " % i, self.finish(p))

    def test_sixty_four_sessions_start_at_once(self):
        a = self.appliance()
        hosts = [self.start_host(a, ["await", self.go]) for _ in range(64)]
        for i, p in enumerate(hosts):
            self.assertTrue(self.line(p, ("OK init2", "FAILED")).startswith("OK init2"), "session %d" % i)
        open(self.go, "w").close()
        for p in hosts:
            self.assertIn("OK end", self.finish(p))

    def test_a_session_beyond_the_limit_is_retried_then_refused(self):
        # (the limit, the refusal once the busy time-out has passed): the
        # data mover's sessions, and MI's logins.
        cases = [
            ("--dm-max-sessions", "sbtinit2: dm_session failed: DM_ERR_NOSESS: the data mover of server %s "
             "serves no more sessions (tried for DATA_CONNECTION_BUSY_TIMEOUT=1 seconds)"),
            ("--mi-max-sessions", "sbtinit2: authentication to server %s username = alice failed: "
             "MI_STS_EBUSY: the MI service serves no more sessions (tried "),
        ]
        for option, refusal in cases:
            with self.subTest(option):
                self.go = os.path.join(self.work, "go" + option)
                a = self.appliance([option, "2"])
                holders = [self.start_host(a, ["await", self.go]) for _ in range(2)]
                for p in holders:
                    self.assertTrue(self.line(p, ("OK init2", "FAILED")).startswith("OK init2"))
                # Busy for longer than its limit: a clear error after the retries.
                quick = self.base_dir("quick" + option, self.conf_text + "DATA_CONNECTION_BUSY_TIMEOUT=1\n")
                out = self.finish(self.start_host(a, [], base=quick))
                self.assertIn("FAILED init2: code 7501: " + refusal % a.addr, out)
                # A holder that ends while the session retries lets it in.
                patient = self.base_dir("patient" + option, self.conf_text)
                late = self.start_host(a, [], base=patient)
                log = os.path.join(patient, "log", "rman.log")
                self.assertTrue(wait_until(lambda: "serves no more sessions - retrying" in read_text(log),
                                           120, 0.1))
                open(self.go, "w").close()
                self.assertIn("OK init2", self.finish(late))
                for p in holders:
                    self.assertIn("OK end", self.finish(p))
                a.stop()

    # ---- a restored piece lets go of its BLOB ----

    def test_restore_then_full_verify_and_delete_of_its_blob(self):
        self.conf("IO_PATH=4\nDEBUG_LEVEL=DEBUG\n")
        a = self.keyed()
        src = self.file("in", 3 * MIB + 11, seed=2)
        back = os.path.join(self.work, "back")
        # The restoring process keeps its session after the piece's close.
        p = self.start_host(a, ["backup", "p", src, str(MIB), "restore", "p", back, str(MIB),
                                "await", self.go])
        self.assertTrue(self.line(p, ("OK restore", "FAILED")).startswith("OK restore p "))
        ext = [l for l in a.record() if l.startswith("MI_BFST_SET_EXTENT_ACCEL ")]
        tags = {w[len("tag="):] for l in ext for w in l.split() if w.startswith("tag=")}
        self.assertEqual(len(tags), 1, ext)
        r = self.admin(a, "verify", "--depth", "full")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Verify status: OK", r.stdout)
        r = self.admin(a, "delete", tags.pop())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        open(self.go, "w").close()
        self.assertIn("OK end", self.finish(p))
        # The piece's BLOB is gone: its restore fails with the appliance's
        # cause (no data), which its log names too.
        out = self.run_host(a.addr, ["init2", "restore", "p", back, str(MIB), "end"]).stdout
        self.assertIn("FAILED restore: code 7501: sbtread2 failed: error DM_ERR_UNKNOWN: "
                      "the appliance answered No data available", out)
        err = a.stop()
        self.assertIn("failed: it cannot be opened: ", err)
        self.assertIn("is not in the blockpool", err)

    def test_backup_on_a_full_appliance_says_why(self):
        # The store's third blocklet store fails as a full pool does (10014,
        # BP_ERROR_DISK_FULL): the SBT text names no room (MI_STS_ENOSPC)
        # and carries the appliance's cause.
        self.conf("IO_PATH=4\nDEBUG_LEVEL=DEBUG\n")
        a = self.keyed(["--bp-fail-store", "3=10014"])
        src = self.file("in", 2 * MIB, seed=5)
        out = self.run_host(a.addr, ["init2", "backup", "f", src, str(MIB), "end"]).stdout
        self.assertIn("FAILED close: code 7501:  sbtclose2: rpgn_bfst_close failed: MI_STS_ENOSPC: "
                      "the appliance said BFST out of disk space: ", out)

    def test_removing_a_piece_warns_of_no_missing_shadow_file(self):
        a = self.appliance()
        src = self.file("in", 100 * KIB, seed=3)
        out = self.run_host(a.addr, ["init2", "backup", "r", src, str(64 * KIB), "remove", "r", "end"]).stdout
        self.assertIn("OK remove", out)
        self.assertFalse(os.path.exists(a.path("r")))
        self.assertNotIn("file_io_shadow_cleanup", self.log())


class RelativeStoreTest(unittest.TestCase):
    def test_relative_store_and_root(self):
        work = tempfile.mkdtemp(prefix="dm-relative-")
        self.addCleanup(shutil.rmtree, work)
        base = os.path.join(work, "base")
        os.mkdir(base)
        with open(os.path.join(base, "CorvanePlugin.conf"), "w") as f:
            f.write("IO_PATH=1\nDEBUG_LEVEL=DEBUG\n")
        store = os.path.relpath(os.path.join(work, "store"), os.getcwd())
        root = os.path.relpath(os.path.join(work, "root"), os.getcwd())
        os.makedirs(store)
        a = sbthost_testlib.appliance_testlib.Appliance(
            APPLIANCE, work, args=["--store", store, "--bp-root", root, "--bp-port", "0"])
        self.addCleanup(a.stop)
        src = os.path.join(work, "in")
        with open(src, "wb") as f:
            f.write(sbthost_testlib.mixed_data(70 * KIB, 4))
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": base, "BACKUP_HOST": a.addr, "BACKUP_SHARE": SHARE,
                    "BACKUP_USERNAME": "alice", "BACKUP_PASSWORD": "s3cret"})
        p = subprocess.run([HOST, "--lib", LIB, "init2", "backup", "q", src, str(64 * KIB), "end"],
                           env=env, capture_output=True, text=True, timeout=120)
        self.assertIn("OK backup q ", p.stdout, p.stderr[-2000:])
        self.assertTrue(os.path.exists(os.path.join(work, "store", SHARE, "q")))
        self.assertTrue(os.path.isdir(os.path.join(work, "root", "blockpool")))


if __name__ == "__main__":
    unittest.main()
