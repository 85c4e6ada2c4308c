"""End-to-end tests of who the appliance serves on its MI and data-mover
ports: raw peers (appliance_testlib) attack a real appliance on loopback
while the SBT host, with the plug-in, backs a piece up and restores it.

A data-mover client without an MI login, and a login of another user, are
refused every request on the victim's piece, which then restores
byte-identical; the appliance's own files linked or bind-mounted into a share
are refused to a logged-in client, by name and by an MI open; silent, half-negotiated, reconnecting clients (and clients
on several addresses) on either port take no slot a correct client needs,
and what they hold is closed once the login time-out has passed."""
import errno
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import appliance_testlib  # noqa: E402
from appliance_testlib import XHDR, DmPeer, MiPeer  # noqa: E402

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

MI_PORT = 10002
SHARE = "s1"
USERS = "alice:s3cret\nbob:b0bpw\n"
WATCHDOG = 120  # seconds: every gate waits for its event at most this long
LOGIN_TIMEOUT = 5  # seconds: the appliance's --login-timeout


def wait_for(ready):
    """True once ready() is, false when the watchdog ends first."""
    end = time.monotonic() + WATCHDOG
    while time.monotonic() < end:
        if ready():
            return True
        time.sleep(0.1)
    return False


def piece_bytes(size):
    return bytes((i * 131 + (i >> 9)) & 0xFF for i in range(size))


class LoginsCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="logins-")
        self.addCleanup(shutil.rmtree, self.work)
        self.base = os.path.join(self.work, "base")
        os.mkdir(self.base)
        with open(os.path.join(self.base, "CorvanePlugin.conf"), "w") as f:
            f.write("IO_PATH=1\nDEBUG_LEVEL=DEBUG\n")

    def appliance(self, args=(), env=None):
        a = appliance_testlib.Appliance(APPLIANCE, self.work, args=("--login-timeout", str(LOGIN_TIMEOUT),
                                                                    *args),
                                        users=USERS, store=True, env=env)
        self.addCleanup(a.stop)
        a.dm_port = int(re.search(r"dm_port=(\d+)", a.ready).group(1))
        return a

    def host(self, a, *ops, user="alice", password="s3cret"):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": a.addr, "BACKUP_SHARE": SHARE,
                    "BACKUP_USERNAME": user, "BACKUP_PASSWORD": password})
        p = subprocess.run([HOST, "--lib", LIB, "--keep-going", "init2", *ops, "end"], env=env,
                           capture_output=True, text=True, timeout=WATCHDOG)
        self.assertNotIn("Sanitizer", p.stderr)
        return p.stdout

    def back_up(self, a, name, data):
        src = os.path.join(self.work, name + ".in")
        with open(src, "wb") as f:
            f.write(data)
        out = self.host(a, "backup", name, src, "65536")
        self.assertIn("OK backup %s" % name, out)

    def assert_restores(self, a, name, data):
        dst = os.path.join(self.work, name + ".out")
        out = self.host(a, "restore", name, dst, "65536")
        self.assertIn("OK restore %s" % name, out)
        with open(dst, "rb") as f:
            self.assertTrue(f.read() == data, "%s restores other bytes" % name)

    def file_id(self, a, name):
        """The MI identifier of a piece, from the appliance's record."""
        for line in a.record():
            m = re.match(r"MI_OPEN_FILE .*path=generic:/%s/%s id=(\d+)" % (SHARE, name), line)
            if m:
                return int(m.group(1))
        self.fail("no MI_OPEN_FILE of %s in %r" % (name, a.record()))


class DataMoverLoginTest(LoginsCase):
    def test_client_without_mi_login_is_refused_every_request(self):
        a = self.appliance()
        data = piece_bytes(5 * 65536)
        self.back_up(a, "p", data)
        fid = self.file_id(a, "p")
        # (request, its status); each on a connection of its own from an
        # address that holds no MI login.
        cases = [
            ("config", lambda d: d.config(), errno.EACCES),
            ("open by name", lambda d: d.open("generic:/%s/p" % SHARE)[0], errno.EACCES),
            ("open by id", lambda d: d.open("generic:%d:/%s/p" % (fid, SHARE))[0], errno.EACCES),
            ("read", lambda d: d.read(d.open("generic:/%s/p" % SHARE)[1] or 1, 0, 4096)[0],
             errno.EBADF),
            ("attribute", lambda d: d.get_xattr("generic:/%s/p" % SHARE, "backup_info"), errno.EACCES),
            ("delete", lambda d: d.delete("generic:/%s/p" % SHARE), errno.EACCES),
        ]
        for what, request, status in cases:
            with self.subTest(what):
                d = DmPeer(a.addr, a.dm_port, src=a.prefix + "77")
                try:
                    self.assertEqual(request(d), status)
                    if what == "config":
                        # A refused session is not left open.
                        self.assertTrue(d.closed_within(WATCHDOG), "refused connection left open")
                finally:
                    d.close()
        self.assert_restores(a, "p", data)

    def test_login_reaches_only_its_own_pieces(self):
        a = self.appliance()
        data = piece_bytes(3 * 65536)
        self.back_up(a, "p", data)
        fid = self.file_id(a, "p")
        mi = MiPeer(a.addr, MI_PORT)
        self.addCleanup(mi.close)
        self.assertEqual(mi.login("bob", "b0bpw"), 0)
        self.assertEqual(mi.dm_port(), a.dm_port)
        d = DmPeer(a.addr, a.dm_port)
        self.addCleanup(d.close)
        self.assertEqual(d.config(), 0)
        cases = [
            ("open by name", lambda: d.open("generic:/%s/p" % SHARE)[0]),
            ("open by id", lambda: d.open("generic:%d:/%s/p" % (fid, SHARE))[0]),
            ("open to truncate", lambda: d.open("generic:/%s/p" % SHARE, 0x1 | 0x2 | 0x4)[0]),
            ("attribute", lambda: d.get_xattr("generic:/%s/p" % SHARE, "backup_info")),
            ("delete", lambda: d.delete("generic:/%s/p" % SHARE)),
            ("outside a share", lambda: d.open("generic:/%s" % SHARE)[0]),
            ("the owner record", lambda: d.get_xattr("generic:/%s/bobs" % SHARE, "corvane.owner")),
        ]
        # Bob's own piece is his: the session serves him.
        status, _ = d.open("generic:/%s/bobs" % SHARE, 0x1 | 0x2)
        self.assertEqual(status, 0)
        for what, request in cases:
            with self.subTest(what):
                self.assertEqual(request(), errno.EACCES)
        # One data-mover session per MI_DM_PORT asked.
        other = DmPeer(a.addr, a.dm_port)
        self.addCleanup(other.close)
        self.assertEqual(other.config(), errno.EACCES)
        # With the MI login gone the session touches nothing more.
        mi.close()
        self.assertTrue(wait_for(lambda: d.delete("generic:/%s/bobs" % SHARE) == errno.EACCES),
                        "the session outlived its login")
        self.assert_restores(a, "p", data)


class OwnFilesTest(LoginsCase):
    def tls_dir(self):
        """A TLS folder of the appliance's: a self-signed key and certificate."""
        tls = os.path.join(self.work, "tls")
        os.makedirs(tls)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-subj", "/CN=appliance", "-days", "2"],
                       cwd=tls, check=True, capture_output=True, timeout=WATCHDOG)
        shutil.copy(os.path.join(tls, "cert.pem"), os.path.join(tls, "cacert.pem"))
        return tls

    def logged_in(self, a):
        """A data-mover session of alice's, beside her MI login."""
        mi = MiPeer(a.addr, MI_PORT)
        self.addCleanup(mi.close)
        self.assertEqual(mi.login("alice", "s3cret"), 0)
        self.assertEqual(mi.dm_port(), a.dm_port)
        d = DmPeer(a.addr, a.dm_port)
        self.addCleanup(d.close)
        self.assertEqual(d.config(), 0)
        return d

    def bind(self, source, target):
        """Bind-mounts the file source on target (made empty) until the test
        ends: "" when done, else why it could not be."""
        if os.geteuid() != 0:
            return "mount needs root"
        with open(target, "w"):
            pass
        r = subprocess.run(["mount", "--bind", source, target], capture_output=True, text=True, timeout=WATCHDOG)
        if r.returncode != 0:
            return r.stderr.strip()
        self.addCleanup(subprocess.run, ["umount", "-l", target], timeout=WATCHDOG)
        return ""

    def assert_never_served(self, a, d, names):
        """Neither the data mover (by name: open, open to write or truncate,
        an attribute, delete) nor an MI open (the plug-in's restore, so that
        nothing records or marks the file) serves a share's file of these
        names."""
        for name in names:
            remote = "generic:/%s/%s" % (SHARE, name)
            cases = [
                ("open", lambda: d.open(remote)[0]),
                ("open to write", lambda: d.open(remote, 0x1)[0]),
                ("open to truncate", lambda: d.open(remote, 0x1 | 0x2 | 0x4)[0]),
                ("attribute", lambda: d.get_xattr(remote, "backup_info")),
                ("delete", lambda: d.delete(remote)),
            ]
            for what, request in cases:
                with self.subTest(name=name, request=what):
                    self.assertEqual(request(), errno.EACCES)
        ops = []
        for name in names:
            ops += ["restore", name, os.path.join(self.work, name + ".out"), "65536"]
        out = self.host(a, *ops)
        for name in names:
            with self.subTest(name=name, request="MI open"):
                self.assertNotIn("OK restore %s " % name, out)
                opens = [l for l in a.record()
                         if l.startswith("MI_OPEN_FILE ") and "path=generic:/%s/%s " % (SHARE, name) in l]
                self.assertTrue(opens, a.record())
                for line in opens:
                    self.assertIn(" status=%d " % (appliance_testlib.MI_STS_BASE + 35), line)

    def test_own_files_a_share_holds_are_never_served(self):
        # The passwords, the record, the Blockpool's secret, the TLS keys
        # and the MI catalogue's files linked into the share after the
        # start (as "cp -al" beside them leaves them), and the record
        # bind-mounted there too: a logged-in client neither reads, writes,
        # truncates, marks nor deletes one, by name or by an MI open, and
        # none changes.
        security = os.path.join(self.work, "security")
        with open(os.open(security, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("SHA256-AES256:secret\n")
        tls = self.tls_dir()
        root = os.path.join(self.work, "root")
        a = self.appliance(["--bp-security-file", security, "--tls-dir", tls, "--bp-root", root])
        d = self.logged_in(a)
        share = os.path.join(a.store, SHARE)
        os.makedirs(share)
        own = {"users": a.users, "record": a.record_path, "security": security,
               "cacert.pem": os.path.join(tls, "cacert.pem"), "key.pem": os.path.join(tls, "key.pem"),
               "mi_catalogue": os.path.join(root, "mi_catalogue"),
               "mi_catalogue.log": os.path.join(root, "mi_catalogue.log")}
        growing = ("record", "bound", "mi_catalogue.log")
        for name, path in own.items():
            os.link(path, os.path.join(share, name))
        unmounted = self.bind(a.record_path, os.path.join(share, "bound"))
        if not unmounted:
            own["bound"] = a.record_path
        before = {}
        for name, path in own.items():
            with open(path, "rb") as f:
                before[name] = f.read()
        self.assert_never_served(a, d, list(own))
        for name, path in own.items():
            with self.subTest(name=name):
                with open(path, "rb") as f:
                    now = f.read()
                # The record only grows, by the lines of this test's messages.
                self.assertTrue(now.startswith(before[name]) if name in growing else now == before[name])
                self.assertEqual([x for x in os.listxattr(path) if x.startswith("user.corvane.")], [])
                self.assertTrue(os.path.exists(os.path.join(share, name)))
        if unmounted:
            self.skipTest("the bind-mounted record: " + unmounted)

    def test_own_files_replaced_while_the_appliance_runs_stay_refused(self):
        # Links made into the share to the users file and to the MI
        # catalogue's snapshot and log; then the users file saved by an
        # editor (a new file renamed over it) and the catalogue rewritten by
        # its fold (a folding floor of one byte: a backup's changes are
        # enough). Then the new snapshot bind-mounted into the share, and the
        # catalogue rewritten again. What the share's names hold is no longer
        # reached by the files' paths (the bound one by no name at all), and
        # stays refused; the pieces MI opens made are served.
        root = os.path.join(self.work, "root")
        a = self.appliance(["--bp-root", root], env={"CORVANE_APPLIANCE_CATALOGUE_FLOOR": "1"})
        d = self.logged_in(a)
        share = os.path.join(a.store, SHARE)
        os.makedirs(share)
        snapshot, log = os.path.join(root, "mi_catalogue"), os.path.join(root, "mi_catalogue.log")
        old = {"users.old": a.users, "snapshot.old": snapshot, "log.old": log}
        for name, path in old.items():
            os.link(path, os.path.join(share, name))
        before = {}
        for name in old:
            with open(os.path.join(share, name), "rb") as f:
                before[name] = f.read()
        saved = a.users + ".new"
        with open(os.open(saved, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(before["users.old"])
        os.rename(saved, a.users)

        def rewritten(paths, piece):
            """Backs piece up, then waits until the catalogue's fold (on its
            worker) has replaced each of the paths and removed the
            previous log."""
            inodes = {path: os.stat(path).st_ino for path in paths}
            data = piece_bytes((len(pieces) + 2) * 65536)
            self.back_up(a, piece, data)
            self.assertTrue(wait_for(lambda: not os.path.exists(log + ".prev") and
                                     all(os.stat(path).st_ino != ino for path, ino in inodes.items())),
                            "the catalogue was not rewritten")
            return data

        pieces = {}
        pieces["p"] = rewritten([snapshot, log], "p")
        for name in old:
            self.assertEqual(os.stat(os.path.join(share, name)).st_nlink, 1, name)
        names = list(old)
        unmounted = self.bind(snapshot, os.path.join(share, "bound.old"))
        if not unmounted:
            pieces["q"] = rewritten([snapshot], "q")
            self.assertEqual(os.stat(os.path.join(share, "bound.old")).st_nlink, 0)
            names.append("bound.old")
        self.assert_never_served(a, d, names)
        for name in old:
            with self.subTest(name=name):
                with open(os.path.join(share, name), "rb") as f:
                    now = f.read()
                # The log took the backup's first changes before its fold.
                self.assertTrue(now.startswith(before[name]) if name == "log.old" else now == before[name])
                self.assertEqual([x for x in os.listxattr(os.path.join(share, name))
                                  if x.startswith("user.corvane.")], [])
        for piece, data in pieces.items():
            self.assert_restores(a, piece, data)
        if unmounted:
            self.skipTest("the bind-mounted snapshot: " + unmounted)

    def test_a_rewrites_temporary_file_a_share_holds_is_refused_at_the_start(self):
        # A start killed while it made its catalogue, its snapshot still
        # PATH.tmp, that file then linked into the share: the next start
        # refuses to serve it and names both, before its catalogue's open
        # would take the file up (remove it, leaving the share's link).
        root = os.path.join(self.work, "root")
        users = os.path.join(self.work, "users")
        with open(os.open(users, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(USERS)
        store = os.path.join(self.work, "store")
        os.makedirs(os.path.join(store, SHARE))
        cmd = [APPLIANCE, "--users", users, "--store", store, "--bp-root", root, "--mi-port", "0", "--bp-port", "0"]
        # Its renames: the log's (mi_catalogue.log.tmp), then the snapshot's.
        r = subprocess.run(cmd, env={**os.environ, "CORVANE_APPLIANCE_KILL": "rename:mi_catalogue:2"},
                           capture_output=True, text=True, timeout=WATCHDOG)
        self.assertEqual(r.returncode, -9, r.stderr)
        temp = os.path.join(root, "mi_catalogue.tmp")
        self.assertTrue(os.path.exists(temp), os.listdir(root))
        os.link(temp, os.path.join(store, SHARE, "tmp.old"))
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = p.stdout.readline()  # "" once it has ended without serving
        if ready:
            p.terminate()
        _, err = p.communicate(timeout=WATCHDOG)
        self.assertEqual(ready, "", err)
        self.assertEqual(p.returncode, 2, err)
        self.assertIn("corvane_appliance: the MI catalogue's file %s is the file %s/tmp.old of --store %s too"
                      % (temp, SHARE, store), err)
        self.assertEqual(os.stat(temp).st_nlink, 2)


class Attackers:
    """Connections that never log in, from the given source addresses."""

    def __init__(self, addr, port, sources, count, kind):
        self.addr, self.port, self.sources, self.kind = addr, port, sources, kind
        self.socks = []
        self.stop = threading.Event()
        for i in range(count):
            self.socks.append(self.connect(sources[i % len(sources)]))
        self.thread = None
        if kind == "reconnecting":
            self.thread = threading.Thread(target=self.reconnect, daemon=True)
            self.thread.start()

    def connect(self, src):
        s = socket.socket()
        s.bind((src, 0))
        try:
            s.connect((self.addr, self.port))
            if self.kind == "half-negotiated":
                s.sendall(XHDR.pack(6, 1, 0, 0x55AA, 0xFFFF, 0, 1, 0)[:12])
            elif self.kind == "negotiated":
                s.sendall(XHDR.pack(6, 1, 0, 0x55AA, 0xFFFF, 0, 1, 0))
        except OSError:
            pass
        return s

    def reconnect(self):
        # Every connection the server closes is made again at once.
        while not self.stop.is_set():
            ready, _, _ = select.select(self.socks, [], [], 0.05)
            for s in ready:
                try:
                    gone = not s.recv(4096)
                except OSError:
                    gone = True
                if gone:
                    i = self.socks.index(s)
                    s.close()
                    self.socks[i] = self.connect(self.sources[i % len(self.sources)])

    def all_closed(self):
        """True once the server has closed every connection."""
        for s in self.socks:
            if s.fileno() < 0:
                continue
            s.setblocking(False)
            try:
                if s.recv(4096):
                    continue
            except BlockingIOError:
                return False
            except OSError:
                pass
            s.close()
        return True

    def close(self):
        self.stop.set()
        if self.thread:
            self.thread.join()
        for s in self.socks:
            s.close()


class LockOutTest(LoginsCase):
    def test_clients_that_never_log_in_take_no_slot_a_correct_client_needs(self):
        a = self.appliance()
        one = [a.prefix + "77"]
        several = [a.prefix + str(n) for n in (81, 82, 83)]
        # (port, kind of attacker, its source addresses, connections)
        cases = []
        for port in ("mi", "dm"):
            cases += [(port, "silent", one, 100), (port, "half-negotiated", one, 100),
                      (port, "negotiated", one, 100), (port, "silent", several, 120),
                      (port, "reconnecting", one, 100)]
        for port, kind, sources, count in cases:
            with self.subTest(port=port, kind=kind, sources=len(sources)):
                att = Attackers(a.addr, MI_PORT if port == "mi" else a.dm_port, sources, count, kind)
                try:
                    # A correct client logs in to MI and opens its data-mover
                    # session beside them.
                    out = self.host(a)
                    self.assertIn("OK init2", out)
                    if kind != "reconnecting":
                        self.assertTrue(wait_for(att.all_closed),
                                        "connections that never logged in left open")
                finally:
                    att.close()


class MiSessionsTest(LoginsCase):
    def test_login_beyond_the_session_limit_is_refused_busy(self):
        a = self.appliance(["--mi-max-sessions", "2"])
        held = [MiPeer(a.addr, MI_PORT) for _ in range(2)]
        for m in held:
            self.addCleanup(m.close)
            self.assertEqual(m.login("alice", "s3cret"), 0)
        third = MiPeer(a.addr, MI_PORT)
        self.addCleanup(third.close)
        self.assertEqual(third.login("alice", "s3cret"), appliance_testlib.MI_STS_BASE + 5)
        held[0].close()

        def fourth_logs_in():
            m = MiPeer(a.addr, MI_PORT)
            try:
                return m.login("alice", "s3cret") == 0
            finally:
                m.close()
        self.assertTrue(wait_for(fourth_logs_in), "a session's room not given back")


if __name__ == "__main__":
    unittest.main()
