"""corvane_bpadmin verify, compact and a Tag dump against the stand-in appliance's
Blockpool service on a pool on disk, as a new user would run them: the
status word of a verify, a refused cluster, a tag of the wrong length, a
compaction with nothing to do, a query the server refuses (no table), the
fallback without feature 6, SIGINT
cancelling a Verify2, the password taken from a file only when it is kept
private, and the same commands on the pool directory itself; the build
dates a Summary report shows."""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "appliance"))
from appliance_testlib import random_prefix  # noqa: E402

APPLIANCE = sys.argv.pop(1)
BPADMIN = sys.argv.pop(1)
BUILD_DATE = sys.argv.pop(1)  # YYYYMMDD, the date the build recorded


class Appliance:
    def __init__(self, work, *args, admin=True):
        self.address = random_prefix() + "1"
        store = os.path.join(work, "store")
        os.makedirs(store, exist_ok=True)
        self.root = os.path.join(work, "root")
        # The maintenance commands on the built-in virtual server (Security
        # None) need its grant.
        grant = ["--bp-admin-without-security"] if admin else []
        cmd = [APPLIANCE, "--mi-port", "0", "--bp-port", "0", "--store", store, "--bp-store", "disk",
               "--bp-root", self.root, "--listen", self.address, *grant, *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else ""
        self.port = 0
        for word in line.split():
            if word.startswith("bp_port="):
                self.port = int(word[len("bp_port="):])

    def admin(self, *args, env=None):
        cmd = [BPADMIN, "--host", self.address, "--port", str(self.port), *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.communicate(timeout=60)


class BpadminVerify(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bpadmin_verify_")
        self.addCleanup(shutil.rmtree, self.work, True)

    def start(self, *args, admin=True):
        a = Appliance(self.work, *args, admin=admin)
        self.addCleanup(a.stop)
        self.assertNotEqual(a.port, 0)
        return a

    def test_verify_and_compact_on_the_server(self):
        a = self.start()
        cases = [
            (["verify"], 0, "Verify status: OK"),
            (["verify", "--depth", "full"], 0, "Verify status: OK"),
            (["verify", "--actions", "0"], 0, "Verify status: OK"),
            (["verify", "--cluster", "1"], 1, "Verify status: Error"),
            (["compact"], 0, "Clusters compacted: 0"),
            (["compact", "--stats"], 0, "Clusters remaining: 0"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = a.admin(*args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stdout, r.stdout + r.stderr)
        r = a.admin("verify", "--cluster", "1")
        self.assertIn("The cluster is not in the blockpool.", r.stderr)
        r = a.admin("verify", "--blob", "00" * 5)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("The tag must have", r.stderr)
        for bad in (["verify", "--actions", "0x20000"], ["verify", "--depth", "deep"], ["compact", "now"]):
            with self.subTest(bad=bad):
                self.assertEqual(a.admin(*bad).returncode, 2)

    def test_dump_tag_sends_the_tag_as_bytes(self):
        a = self.start()
        tag = "0123456789ABCDEF" * 2  # the default pool's 16-byte tag
        cases = [
            (["dump", "Tag", tag], 0, ""),
            (["dump", "Tag", tag.lower(), "ListMetaData", "ClusterInfo"], 0, ""),
            (["dump", "Tag", tag, "NoClusterInfo"], 0, ""),
            (["dump", "Tag", tag[:30]], 2, "The tag must be 32 hexadecimal digits."),
            (["dump", "Tag", "zz" + tag[2:]], 2, "The tag must be 32 hexadecimal digits."),
            (["dump", "Tag", tag, "Verbose"], 2, 'Unknown Tag dump flag "Verbose".'),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = a.admin(*args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("Tag width", r.stderr)

    def test_a_refused_query_prints_no_table(self):
        # Without the grant the server refuses the listing: the command
        # says why and prints neither the table's header nor a count.
        a = self.start(admin=False)
        for args in (["query"], ["query", "--max", "1"], ["query", "--from", "00" * 16]):
            with self.subTest(args=args):
                r = a.admin(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("Query All BLOBs is not allowed without security", r.stdout + r.stderr)
                self.assertNotIn("References", r.stdout)
                self.assertNotIn("BLOBs.", r.stdout)
        # With the grant an empty pool is listed as an empty table.
        a.stop()
        b = self.start()
        r = b.admin("query")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[-1], "0 BLOBs.")
        self.assertEqual(lines[-2].split()[:3], ["Tag", "References", "Length"])

    def test_without_feature_6_the_first_form_verifies(self):
        a = self.start("--bp-omit-feature", "6")
        r = a.admin("verify", "--actions", "32", "--clusters", "1", "--skip-compact")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Verify status: OK", r.stdout)

    def test_sigint_cancels_a_verify2(self):
        # The server waits before it serves Verify2, so the cancel is on
        # the wire first.
        a = self.start("--bp-delay", "Verify2=2000")
        p = subprocess.Popen([BPADMIN, "--host", a.address, "--port", str(a.port), "verify", "--depth", "full"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Its first line comes as it sends the request (however long a
        # loaded machine takes to get there).
        ready, _, _ = select.select([p.stdout], [], [], 60)
        first = p.stdout.readline() if ready else ""
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=120)
        out = first + out
        self.assertEqual(p.returncode, 1, out + err)
        self.assertIn("Cancelled.", out, out + err)
        self.assertIn("Verify status: Error", out)
        # The server goes on serving.
        self.assertEqual(a.admin("verify").returncode, 0)

    def test_password_file_must_be_private(self):
        a = self.start()
        path = os.path.join(self.work, "password")
        with open(path, "w") as f:
            f.write("secret\n")
        os.chmod(path, 0o644)
        r = a.admin("--password-file", path, "verify")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("mode 0600 or stricter", r.stderr)
        self.assertNotIn("secret", r.stdout + r.stderr)

    def test_local_pool_after_the_server_stopped(self):
        a = self.start()
        a.stop()
        pool = os.path.join(a.root, "blockpool")
        # The pool named absolutely, and relatively to the working directory.
        cases = [(pool, "/"), ("blockpool", a.root), ("./blockpool/", a.root), ("../root/blockpool", a.root)]
        for args, text in ((["verify"], "Verify status: OK"), (["compact"], "Clusters compacted: 0")):
            for where, cwd in cases:
                with self.subTest(args=args, where=where):
                    r = subprocess.run([BPADMIN, "--local", where, *args], capture_output=True, text=True,
                                       timeout=120, cwd=cwd)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn(text, r.stdout)

    def test_summary_shows_the_build_dates(self):
        # The date the build recorded, as the report prints dates.
        months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
        built = "%s-%s-%s" % (BUILD_DATE[6:8], months[int(BUILD_DATE[4:6]) - 1], BUILD_DATE[0:4])

        def dates(out):
            found = {}
            for line in out.splitlines():
                name, _, value = line.partition(" = ")
                if name.startswith("build date of the "):
                    found[name.strip()] = value
            return found

        # The appliance of this build made the pool: the pool recorded its
        # date, and the running program (the server, then the command on
        # the pool directory) is of this build too.
        a = self.start()
        r = a.admin("report", "Summary")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        expected = {"build date of the program that created the pool": built,
                    "build date of the running program": built}
        self.assertEqual(dates(r.stdout), expected, r.stdout)
        a.stop()
        r = subprocess.run([BPADMIN, "--local", os.path.join(a.root, "blockpool"), "report", "Summary"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(dates(r.stdout), expected, r.stdout)


if __name__ == "__main__":
    unittest.main()
