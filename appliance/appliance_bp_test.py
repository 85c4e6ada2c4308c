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
one of the appliance's own files inside the store or hard-linked into a
share) exits 2 before anything is made; a store on a file system without
user attributes is refused naming it; folders that meet only on disk (a store linked to the Blockpool the
start makes, a bind mount of the store) exit 2 before any client is served;
relative paths are taken from the folder the appliance was started in, and
a ".." after a link as the system resolves it, once (the record and a
relative TMPDIR outlive that folder); a
SIGTERM during a long clean-up at the start ends it, and the next start
goes on; SIGUSR1 leaves an appliance started without a reopen pause
serving."""
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from appliance_testlib import MI_CONFIG_GET_AUTH_ATTR, MiPeer, catalogue_lines, random_prefix  # noqa: E402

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
        # Own files a share also holds, under another name (hard links, as
        # "cp -al" beside them leaves them).
        for name, text in (("users", "rman:pw\n"), ("security", "SHA256-AES256:secret\n"), ("rec", "")):
            with open(os.open(os.path.join(self.work, name), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(text)
            os.link(os.path.join(self.work, name), os.path.join(self.work, "store", "a", "own-" + name))
        # A Blockpool root's MI catalogue too (its log's name).
        root = os.path.join(self.work, "root")
        os.mkdir(root)
        with open(os.path.join(root, "mi_catalogue.log"), "w") as f:
            f.write("corvane-mi-catalogue-log 9\n")
        os.link(os.path.join(root, "mi_catalogue.log"), os.path.join(self.work, "store", "a", "own-log"))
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
            # Nor does a share hold one by another name.
            (["--store", "store", "--users", "users"], "--users users is the file a/own-users of --store store too"),
            (["--store", "link", "--record", "rec"], "--record rec is the file a/own-rec of --store link too"),
            (["--store", "store", "--bp-security-file", "security"],
             "--bp-security-file security is the file a/own-security of --store store too"),
            (["--store", "store", "--bp-root", "root"],
             "the MI catalogue's file %s/mi_catalogue.log is the file a/own-log of --store store too" % root),
            # Without --bp-root the Blockpools go to a temporary folder under
            # TMPDIR, which must not lie in the store either.
            (["--store", "tmp"], "TMPDIR %s, where the temporary Blockpool root is made, is inside --store tmp" % tmp),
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

    def start(self, args, cwd, tmpdir=None):
        """The appliance started in the folder cwd (with TMPDIR tmpdir, by
        default the work folder) on an address of its own: the process, its
        ready line ("" when it ended without one) and its address."""
        address = random_prefix() + "1"
        cmd = [APPLIANCE, "--mi-port", "0", "--bp-port", "0", "--listen", address, *args]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd,
                                env={**os.environ, "TMPDIR": tmpdir or self.work})
        ready, _, _ = select.select([proc.stdout], [], [], 120)
        return proc, proc.stdout.readline() if ready else "", address

    def mount(self, target, *how):
        """Mounts (mount's arguments how) at target, made here, until the
        test ends: "" when done, else why it cannot be."""
        if os.geteuid() != 0:
            return "mount needs root"
        if shutil.which("mount") is None or shutil.which("umount") is None:
            return "no mount or umount"
        os.makedirs(target)
        r = subprocess.run(["mount", *how, target], capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            return "mount %s: %s" % (" ".join(how), r.stderr.strip())
        # Before the work folder's removal (clean-ups run last first).
        self.addCleanup(subprocess.run, ["umount", target], timeout=120)
        return ""

    def bind_mount(self, source, target):
        """Shows the folder source at target until the test ends: "" when
        done, else why it cannot be."""
        return self.mount(target, "--bind", source)

    def ask(self, line, address):
        """One MI message to the appliance of the ready line: its status."""
        peer = MiPeer(address, int(line.split("mi_port=")[1].split()[0]))
        try:
            return struct.unpack_from(">i", peer.call(MI_CONFIG_GET_AUTH_ATTR, struct.pack(">i", 1)))[0]
        finally:
            peer.close()

    def test_the_start_folder_may_go(self):
        # Started from launch/sub, with the record and TMPDIR (the temporary
        # Blockpool root's folder) given from there: both are taken from
        # that folder once, so the start makes its root in launch/tmp and
        # every MI message still reaches launch/rec once launch/sub is gone.
        w = self.work
        os.makedirs(os.path.join(w, "launch", "sub"))
        os.makedirs(os.path.join(w, "launch", "tmp"))
        os.makedirs(os.path.join(w, "store"))
        proc, line, address = self.start(["--store", "../../store", "--record", "../rec"],
                                         os.path.join(w, "launch", "sub"), tmpdir="../tmp")
        try:
            if not line.startswith("corvane_appliance: ready"):
                self.fail("no ready line: " + proc.communicate(timeout=120)[1])
            self.assertEqual([n[:len("corvane-bp-")] for n in os.listdir(os.path.join(w, "launch", "tmp"))],
                             ["corvane-bp-"])
            self.assertEqual(self.ask(line, address), 0)
            os.rmdir(os.path.join(w, "launch", "sub"))
            self.assertEqual(self.ask(line, address), 0)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        with open(os.path.join(w, "launch", "rec")) as f:
            asked = [l for l in f.read().splitlines() if l.startswith("MI_CONFIG_GET_AUTH_ATTR ")]
        self.assertEqual(len(asked), 2, asked)
        # The temporary root went with the appliance.
        self.assertEqual(os.listdir(os.path.join(w, "launch", "tmp")), [])

    def test_a_store_without_user_attributes_is_refused_naming_it(self):
        # The pieces' marks (their owner, an open's, a write's) are user
        # attributes: on a file system that keeps none (ramfs) every backup
        # would fail with MI_STS_EINTERNAL and no word of why.
        w = self.work
        unmounted = self.mount(os.path.join(w, "ram"), "-t", "ramfs", "ramfs")
        if unmounted:
            self.skipTest(unmounted)
        proc, line, _ = self.start(["--store", "ram"], w)
        if proc.poll() is None and line:
            proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=120)
        self.assertEqual(line, "", err)
        self.assertEqual(proc.returncode, 2, err)
        self.assertIn("corvane_appliance: --store ram: its file system keeps no user attributes", err)
        self.assertEqual(os.listdir(os.path.join(w, "ram")), [])

    def test_paths_given_are_taken_from_the_start_folder_and_each_folder_as_the_system_finds_it(self):
        # The Blockpool service's start makes the store the working
        # directory: a relative path given names a file of the folder the
        # appliance was started in, never one of the store, whose files the
        # clients write. A folder is resolved once, as the system resolves
        # it (a ".." after a symbolic link goes up from the link's target),
        # and every part uses that one (the catalogue, the Blockpool's
        # creation and its syncs).
        w = self.work
        tls = os.path.join(w, "launch", "tls")
        os.makedirs(tls)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-subj", "/CN=appliance", "-days", "2"],
                       cwd=tls, check=True, capture_output=True, timeout=120)
        shutil.copy(os.path.join(tls, "cert.pem"), os.path.join(tls, "cacert.pem"))
        # A client's folder of the same name in the store is never read.
        os.makedirs(os.path.join(w, "store", "tls"))
        for name in ("cacert.pem", "cert.pem", "key.pem"):
            with open(os.path.join(w, "store", "tls", name), "w") as f:
                f.write("not a certificate\n")
        os.makedirs(os.path.join(w, "a", "b"))
        os.symlink(os.path.join("a", "b"), os.path.join(w, "deep"))
        os.symlink("store", os.path.join(w, "link"))
        cases = [
            # folder started in, arguments, files there after a served
            # request, files not there (relative to the work folder)
            ("launch", ["--store", "../store", "--bp-root", "../root", "--record", "mi.record", "--tls-dir", "tls"],
             ["launch/mi.record", "root/mi_catalogue"], ["store/mi.record"]),
            ("", ["--store", "link", "--bp-root", os.path.join(w, "deep", "..", "r")],
             ["a/r/mi_catalogue", "a/r/blockpool/admin/settings.dat"], ["r"]),
            ("", ["--store", "store", "--bp-root", "deep/../r2"],
             ["a/r2/mi_catalogue", "a/r2/blockpool/admin/settings.dat"], ["r2"]),
        ]
        for folder, args, there, not_there in cases:
            with self.subTest(args=args):
                proc, line, address = self.start(args, os.path.join(w, folder))
                try:
                    if not line.startswith("corvane_appliance: ready"):
                        self.fail("no ready line: " + proc.communicate(timeout=120)[1])
                    peer = MiPeer(address, int(line.split("mi_port=")[1].split()[0]))
                    try:
                        reply = peer.call(MI_CONFIG_GET_AUTH_ATTR, struct.pack(">i", 1))
                    finally:
                        peer.close()
                    self.assertEqual(struct.unpack_from(">i", reply)[0], 0)
                finally:
                    if proc.poll() is None:
                        proc.send_signal(signal.SIGTERM)
                    _, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 0, err)
                for path in there:
                    self.assertTrue(os.path.exists(os.path.join(w, path)), path)
                for path in not_there:
                    self.assertFalse(os.path.exists(os.path.join(w, path)), path)
        with open(os.path.join(w, "launch", "mi.record")) as f:
            self.assertIn("MI_CONFIG_GET_AUTH_ATTR", f.read())

    def test_folders_compared_as_the_system_finds_them_once_they_exist(self):
        # Names apart, folders not: a store given as a symbolic link that
        # resolves only once the start has made the root's Blockpool, and
        # a root or an own file in a bind mount of the store. Refused with
        # exit 2, naming both as given, before any client is served.
        w = self.work
        store = os.path.join(w, "store")
        os.makedirs(store)
        os.symlink(os.path.join("root", "blockpool"), os.path.join(w, "pool-link"))
        unmounted = self.bind_mount(store, os.path.join(w, "mnt"))
        cases = [
            # arguments, the refusal, whether it needs the bind mount
            (["--store", "pool-link", "--bp-root", "root"], "--store pool-link is inside --bp-root root", False),
            (["--store", "store", "--bp-root", "mnt/bp"], "--bp-root mnt/bp is inside --store store", True),
            (["--store", "store", "--record", "mnt/mi.record"], "--record mnt/mi.record is inside --store store",
             True),
        ]
        for args, text, mounted in cases:
            with self.subTest(args=args):
                if mounted and unmounted:
                    self.skipTest(unmounted)
                proc, line, _ = self.start(args, w)
                if proc.poll() is None and line:
                    proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=120)
                self.assertEqual(line, "", err)
                self.assertEqual(proc.returncode, 2, err)
                self.assertIn("corvane_appliance: %s\n" % text, err)
                # Nothing of the store made or removed.
                self.assertEqual(os.listdir(store), [])
        # The Blockpool the link named is whole.
        self.assertTrue(os.path.exists(os.path.join(w, "root", "blockpool", "admin", "settings.dat")))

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

    def test_sigusr1_leaves_an_appliance_started_without_a_reopen_pause_serving(self):
        # SIGUSR1 ends the reopen's pause where CORVANE_APPLIANCE_REOPEN_PAUSE
        # set one; without it the signal is taken all the same: the
        # appliance goes on serving and a SIGTERM then stops it as usual.
        saved = os.environ.pop("CORVANE_APPLIANCE_REOPEN_PAUSE", None)
        if saved is not None:
            self.addCleanup(os.environ.__setitem__, "CORVANE_APPLIANCE_REOPEN_PAUSE", saved)
        p = Process(self.work)
        self.assertTrue(p.line.startswith("corvane_appliance: ready"), p.line)
        for _ in range(3):
            p.proc.send_signal(signal.SIGUSR1)
        with socket.create_connection((p.addrs[0], p.port()), timeout=120) as s:
            first = s.recv(64)
            self.assertTrue(first.startswith(b"BNIP-V1 protocol on "), first)
        self.assertIsNone(p.proc.poll())
        code, err = p.stop()
        self.assertEqual(code, 0, err)
        self.assertIn("corvane_appliance: stopped by signal 15", err)
        self.assertNotIn("Sanitizer", err)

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
