"""The appliance's stand-in Blockpool service as a process: --help tells it
is a stand-in, the ready line names the Blockpool port, every listening
address answers the session's greeting on that one port, a bad security
file is refused, and SIGTERM with a client connected ends the process within
the hard deadline. With --bp-store disk: the Blockpool is made at the first
start under --bp-root without a warning and opened again at the second;
DirectIO is 0 (with a Notice) where O_DIRECT is refused, an unknown
preset stops the start and the stand-in's fault switches are refused; a bad
option value (an address off loopback, an unknown setting, a store and a
Blockpool root or a configuration file's Blockpool one inside the other,
one of the appliance's own files inside the store) exits 2 before anything
is made; a
SIGTERM during a long clean-up at the start ends it, and the next start
goes on."""
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from appliance_testlib import catalogue_lines, random_prefix  # noqa: E402

APPLIANCE = sys.argv.pop(1)

# A server configuration file of one virtual server whose Blockpool is in
# the directory given.
SERVER_CONFIG = """=====(BeginBlockpoolServerConfigV1)=====
-----(BeginMasterServer)-----
Arguments None
ListenIP *
ServerIP *
ClientIP *
Port 1062
MaxClients 16
HardTerminationTimeout 10
MemoryLimit None
ServerDir %(work)s/
LogFile None
PIDFile None
User *
Group *
TimeoutMillisecs 30000
NeedsSuper No
AdminEmail none@localhost
-----(EndMasterServer)-----
-----(BeginDefaultSettings)-----
Enabled Yes
ServerIP *
ClientIP *
Domain None
DomainAlias None
Security None
Compression *
User *
Group *
TimeoutMillisecs 30000
AdminEmail none@localhost
FileWriteRoot %(work)s/files/
-----(EndDefaultSettings)-----
-----(BeginVirtualServer)-----
ID default
Desc A Blockpool of its own
Security None
BPRootDir %(pool)s
-----(EndVirtualServer)-----
=====(EndBlockpoolServerConfigV1)=====
"""


class Process:
    def __init__(self, workdir, *args):
        self.prefix = random_prefix()
        self.addrs = [self.prefix + "1", self.prefix + "2"]
        store = os.path.join(workdir, "store")
        os.makedirs(store, exist_ok=True)
        cmd = [APPLIANCE, "--mi-port", "0", "--bp-port", "0", "--store", store, *args]
        for a in self.addrs:
            cmd += ["--listen", a]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Its ready line, however long a loaded machine takes to start it.
        ready, _, _ = select.select([self.proc.stdout], [], [], 120)
        self.line = self.proc.stdout.readline() if ready else ""

    def port(self):
        for word in self.line.split():
            if word.startswith("bp_port="):
                return int(word[len("bp_port="):])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=60)
        return self.proc.returncode, err


class BlockpoolService(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bp_service_")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_help_names_the_stand_in(self):
        out = subprocess.run([APPLIANCE, "--help"], capture_output=True, text=True).stdout
        self.assertIn("Blockpool service (a stand-in", out)
        for option in ("--bp-port", "--bp-config", "--bp-security-file", "--bp-setting", "--bp-store",
                       "--bp-root", "--bp-preset"):
            self.assertIn(option, out)

    def test_disk_pool_made_at_the_first_start_and_reopened(self):
        # A new pool is not a damaged one: its making warns of nothing
        # missing.
        root = os.path.join(self.work, "root")
        settings = []
        for start in range(2):
            p = Process(self.work, "--bp-store", "disk", "--bp-root", root,
                        "--bp-setting", "RetrieveQueueThreadCount=2")
            self.assertTrue(p.line.startswith("corvane_appliance: ready"), p.line)
            code, err = p.stop()
            self.assertEqual(code, 0, err)
            made = "created Blockpool %s/blockpool/ (preset default)" % root
            self.assertEqual(made in err, start == 0, err)
            self.assertNotIn("W: ", err)
            self.assertNotIn("missing", err)
            with open(os.path.join(root, "blockpool", "admin", "settings.dat"), "rb") as f:
                settings.append(f.read())
        self.assertEqual(settings[0], settings[1])

    def test_a_stop_during_a_long_clean_up_at_start_ends_it_and_the_next_start_goes_on(self):
        # A catalogue (of the first version) of many records whose files
        # are gone: the start removes each. A SIGTERM once it has begun ends
        # the start at its next piece, without a ready line; the next start
        # removes the rest.
        root = os.path.join(self.work, "root")
        p = Process(self.work, "--bp-store", "disk", "--bp-root", root)
        self.assertEqual(p.stop()[0], 0)
        n = 1000
        lines = ["corvane-mi-catalogue 1", "next %d" % (n + 1)]
        for i in range(1, n + 1):
            lines.append("file %d %s %s" % (i, b"s1".hex().upper(), ("p%d" % i).encode().hex().upper()))
        with open(os.path.join(root, "mi_catalogue"), "w") as f:
            f.write("\n".join(lines) + "\n")
        os.unlink(os.path.join(root, "mi_catalogue.log"))
        trace = os.path.join(self.work, "trace")
        env = dict(os.environ, CORVANE_APPLIANCE_KILL_TRACE=trace)
        proc = subprocess.Popen([APPLIANCE, "--mi-port", "0", "--bp-port", "0", "--store",
                                 os.path.join(self.work, "store"), "--listen", random_prefix() + "1",
                                 "--bp-store", "disk", "--bp-root", root],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

        def removals_begun():
            if not os.path.exists(trace):
                return 0
            with open(trace) as f:
                return sum(1 for c in f if c.startswith("write ") and c.rstrip().endswith("/mi_catalogue.log"))

        deadline = time.monotonic() + 120
        while removals_begun() < 10 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("ready", out)
        self.assertIn("stopped by signal %d during the start" % signal.SIGTERM, err)
        records = [l for l in catalogue_lines(root) if l.startswith("file ")]
        self.assertTrue(0 < len(records) < n, len(records))
        p = Process(self.work, "--bp-store", "disk", "--bp-root", root)
        self.assertTrue(p.line.startswith("corvane_appliance: ready"), p.line)
        self.assertEqual(p.stop()[0], 0)
        self.assertEqual([l for l in catalogue_lines(root) if l.startswith("file ")], [])

    def test_direct_io_off_where_the_file_system_refuses_it(self):
        shm = "/dev/shm"
        probe = os.path.join(shm, "bp_direct_%d" % os.getpid())
        try:
            fd = os.open(probe, os.O_RDWR | os.O_CREAT | os.O_DIRECT, 0o600)
            os.close(fd)
            os.unlink(probe)
            self.skipTest("O_DIRECT works on " + shm)
        except OSError:
            pass
        root = tempfile.mkdtemp(prefix="bp_root_", dir=shm)
        try:
            p = Process(self.work, "--bp-store", "disk", "--bp-root", root)
            self.assertTrue(p.line.startswith("corvane_appliance: ready"), p.line)
            code, err = p.stop()
            self.assertEqual(code, 0, err)
            self.assertIn("Notice: the file system of %s refuses O_DIRECT; DirectIO 0." % root, err)
        finally:
            subprocess.run(["rm", "-rf", root])

    def test_disk_store_refusals(self):
        p = Process(self.work, "--bp-store", "disk", "--bp-preset", "_nosuchpreset")
        code, err = p.stop()
        self.assertEqual(code, 3, err)
        self.assertIn("Blockpool preset _nosuchpreset", err)
        r = subprocess.run([APPLIANCE, "--bp-store", "disk", "--bp-damage", "3"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("need --bp-store memory", r.stderr)

    def test_bad_option_values_exit_2_before_anything_is_made(self):
        # Checked before the temporary store and Blockpool root are made:
        # nothing appears under TMPDIR, no Blockpool is created.
        tmp = os.path.join(self.work, "tmp")
        os.mkdir(tmp)
        # The clients may read and delete any file of a share: the store and
        # the Blockpool root (or a configuration file's Blockpool) never lie
        # one inside the other as the system finds them, through a symbolic
        # link or a ".." after one, nor do the appliance's own files lie in
        # the store. Paths are named as given, relative ones from the working
        # directory.
        os.makedirs(os.path.join(self.work, "store", "a"))
        os.symlink("store", os.path.join(self.work, "link"))
        os.symlink(os.path.join("store", "a"), os.path.join(self.work, "deep"))
        up = os.path.join(self.work, "deep", "..", "s1")  # store/s1, though s1 to the letter
        config = os.path.join(self.work, "server.conf")
        with open(config, "w") as f:
            f.write(SERVER_CONFIG % {"work": self.work, "pool": self.work + "/store/pool/"})
        cases = [
            (["--listen", "0.0.0.0"], "bad listen address (not in 127.0.0.0/8): 0.0.0.0"),
            (["--listen", "127.0.0.2", "--listen", "10.1.2.3"], "bad listen address (not in 127.0.0.0/8): 10.1.2.3"),
            (["--listen", "localhost"], "bad listen address (not in 127.0.0.0/8): localhost"),
            (["--address", "192.0.2.1:1:1"], "bad address (not in 127.0.0.0/8): 192.0.2.1:1:1"),
            (["--bp-setting", "NoSuchSetting=1"], "bad Blockpool setting (unknown setting NoSuchSetting)"),
            (["--bp-setting", "DirectIO"], "bad Blockpool setting (expected NAME=VALUE): DirectIO"),
            (["--mi-protocol", "8"], "bad MI protocol: 8"),
            (["--store", "tmp/store", "--bp-root", "tmp/store/s1"],
             "--bp-root tmp/store/s1 is inside --store tmp/store"),
            (["--store", "tmp/root/store", "--bp-root", "tmp/root"],
             "--store tmp/root/store is inside --bp-root tmp/root"),
            (["--store", "tmp/same", "--bp-root", "tmp/same/"], "--bp-root tmp/same/ is inside --store tmp/same"),
            (["--store", "store", "--bp-root", "link/s1"], "--bp-root link/s1 is inside --store store"),
            (["--store", "store", "--bp-root", up], "--bp-root %s is inside --store store" % up),
            (["--store", "store", "--bp-config", config],
             "the BPRootDir %s/store/pool/ of --bp-config %s is inside --store store" % (self.work, config)),
            # The appliance's own files keep out of the store too.
            (["--store", "store", "--users", "store/users"], "--users store/users is inside --store store"),
            (["--store", "store", "--tls-dir", "link/tls"], "--tls-dir link/tls is inside --store store"),
            (["--store", "store", "--bfst-link", up], "--bfst-link %s is inside --store store" % up),
            (["--store", "store", "--record", "store/mi.record"], "--record store/mi.record is inside --store store"),
            (["--store", "store", "--bp-security-file", "link/security"],
             "--bp-security-file link/security is inside --store store"),
            (["--store", "store", "--bp-config", up], "--bp-config %s is inside --store store" % up),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = subprocess.run([APPLIANCE, "--mi-port", "0", "--bp-port", "0", *args], capture_output=True,
                                   text=True, timeout=120, env={**os.environ, "TMPDIR": tmp}, cwd=self.work)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("corvane_appliance: " + text, r.stderr)
                self.assertNotIn("created Blockpool", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(os.listdir(tmp), [])
        # Nor under the store given.
        self.assertEqual(os.listdir(os.path.join(self.work, "store")), ["a"])

    def test_greeting_on_every_address_and_soft_stop(self):
        p = Process(self.work)
        self.assertTrue(p.line.startswith("corvane_appliance: ready"), p.line)
        port = p.port()
        self.assertNotEqual(port, 0)
        for a in p.addrs:
            with socket.create_connection((a, port), timeout=120) as s:
                first = s.recv(64)
                self.assertTrue(first.startswith(b"BNIP-V1 protocol on %s:%d." % (a.encode(), port)), first)
        # A client that switched to transactions and stays silent.
        held = socket.create_connection((p.addrs[0], port), timeout=300)
        held.recv(4096)
        held.sendall(b"BNTP-V1\r\n")
        time.sleep(0.3)
        start = time.monotonic()
        p.proc.send_signal(signal.SIGTERM)
        data = b""
        while True:
            chunk = held.recv(4096)
            if not chunk:
                break
            data += chunk
        closed = time.monotonic() - start
        held.close()
        code, err = p.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)
        # Within the built-in hard deadline of 10 s and a wait slice of 1 s,
        # with over ten times that for a loaded machine; without the
        # deadline the silent client would hold the stop for ever.
        self.assertLess(closed, 120)

    def test_security_file_must_be_private(self):
        path = os.path.join(self.work, "security")
        with open(path, "w") as f:
            f.write("SHA256-AES256:secret\n")
        os.chmod(path, 0o644)
        p = Process(self.work, "--bp-security-file", path)
        code, err = p.stop()
        self.assertEqual(code, 3)
        self.assertIn("must have mode 0600", err)
        os.chmod(path, 0o600)
        p = Process(self.work, "--bp-security-file", path)
        self.assertTrue(p.line.startswith("corvane_appliance: ready"), p.line)
        code, err = p.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
