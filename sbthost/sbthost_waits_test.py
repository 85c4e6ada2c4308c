"""Every wait of the plug-in on the appliance ends within APPLIANCE_TIMEOUT
(2 s here): the SBT host drives the plug-in against the stand-in appliance
with its fault switches (an MI message or a data-mover command never
answered, a page-read reply cut off in mid-message) and against bare
sockets written here (a port that accepts and never negotiates, one that
asks for TLS and then says nothing, one whose backlog is full so that SYNs
are dropped). Each case must fail its SBT call with the time-out code,
leave no piece that looks complete, and name the wait and the appliance in
the log. The limits are generous: a wait that never ended would hang the
test, which is what these catch."""
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "appliance"))
import appliance_testlib  # noqa: E402

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

SHARE = "s1"
KIB = 1024
MIB = 1024 * KIB
LIMIT = 2            # APPLIANCE_TIMEOUT of these tests, seconds
BOUND = 25           # what a whole SBT host run may take at most
HDR = struct.Struct(">BBHHHIIQ")


class Appliance(appliance_testlib.Appliance):
    def __init__(self, workdir, args=()):
        super().__init__(APPLIANCE, workdir, args=args, store=True)

    def path(self, name):
        return os.path.join(self.store, SHARE, name.lstrip("/"))


class SilentPeer:
    """A bare listener on 127.A.B.1:10002 (the MI port). mode "accept":
    accepts and reads, never writes; "tls": answers the negotiation asking
    for TLS, then says nothing; "backlog": never accepts and its backlog is
    full, so later connection attempts get no answer at all."""

    def __init__(self, mode):
        self.mode = mode
        self.socks = []
        self.stop = False
        for _ in range(20):
            self.addr = "127.%d.%d.1" % (random.randint(100, 250), random.randint(1, 250))
            self.ls = socket.socket()
            try:
                self.ls.bind((self.addr, 10002))
                break
            except OSError:
                self.ls.close()
        else:
            raise AssertionError("no free loopback address")
        if mode == "backlog":
            self.ls.listen(0)
            # Fill the accept queue; with it full the kernel drops new SYNs.
            for _ in range(4):
                c = socket.socket()
                c.setblocking(False)
                try:
                    c.connect((self.addr, 10002))
                except BlockingIOError:
                    pass
                self.socks.append(c)
            time.sleep(0.2)
        else:
            self.ls.listen(8)
            self.ls.settimeout(0.2)
            self.thread = threading.Thread(target=self.serve, daemon=True)
            self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                c, _ = self.ls.accept()
            except (socket.timeout, OSError):
                continue
            self.socks.append(c)
            if self.mode == "tls":
                c.settimeout(5)
                try:
                    c.recv(24)
                    # type 6, sz_u 1, rpc_id 0x55AD (TLS), version 1
                    c.sendall(HDR.pack(6, 1, 0, 0x55AD, 0, 0, 1, 0))
                except OSError:
                    pass

    def close(self):
        self.stop = True
        if self.mode != "backlog":
            self.thread.join()
        for s in self.socks:
            s.close()
        self.ls.close()


class WaitTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="waits-")
        self.addCleanup(shutil.rmtree, self.work)
        self.base = os.path.join(self.work, "base")
        os.mkdir(self.base)
        with open(os.path.join(self.base, "CorvanePlugin.conf"), "w") as f:
            f.write("IO_PATH=1\nDEBUG_LEVEL=DEBUG\nAPPLIANCE_TIMEOUT=%d\n" % LIMIT)

    def appliance(self, args=()):
        a = Appliance(self.work, args)
        self.addCleanup(a.stop)
        return a

    def file(self, name, size):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(random.Random(size).randbytes(size))
        return path

    def host(self, addr, *ops):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": addr,
                    "BACKUP_SHARE": SHARE, "BACKUP_USERNAME": "alice",
                    "BACKUP_PASSWORD": "s3cret"})
        start = time.monotonic()
        p = subprocess.run([HOST, "--lib", LIB, "--keep-going", "init2", *ops, "end"], env=env,
                           capture_output=True, text=True, timeout=120)
        took = time.monotonic() - start
        self.assertNotIn("Sanitizer", p.stderr)
        self.assertLess(took, BOUND, p.stdout)
        return p.stdout

    def log(self):
        with open(os.path.join(self.base, "log", "rman.log")) as f:
            return f.read()

    def assert_logged(self, *parts):
        lines = [l for l in self.log().splitlines() if all(p in l for p in parts)]
        self.assertTrue(lines, "no log line with %r" % (parts,))

    def test_silent_appliance_ends_each_wait_with_the_time_out_code(self):
        src_small = self.file("small", MIB + 4 * KIB)
        src_big = self.file("big", 48 * MIB)
        cases = [
            # (what, appliance switches, operations, expected failure, log text)
            ("MI request", ["--delay", "MI_OPEN_FILE=9000"], ["backup", "p", src_small, "65536"],
             "FAILED sbtbackup: code 7501", "MI request to appliance"),
            ("data-mover request", ["--dm-silent", "1"], ["backup", "p", src_small, "65536"],
             "FAILED sbtbackup: code 7501", "data-mover request (command 1)"),
            ("page writes in sbtwrite2", ["--dm-silent", "4"],
             ["backup", "p", src_big, str(256 * KIB)], "FAILED write: code 7501", "page replies"),
            ("page writes in sbtclose2", ["--dm-silent", "4"],
             ["backup", "p", src_small, str(256 * KIB)], "FAILED close: code 7501", "page replies"),
        ]
        for i, (what, args, ops, failure, text) in enumerate(cases):
            with self.subTest(what):
                name = "p%d" % i
                ops[1] = name
                a = self.appliance(args)
                out = self.host(a.addr, *ops, "list", name)
                self.assertIn(failure, out)
                self.assertNotIn("OK backup", out)
                self.assert_logged(text, "no answer", "within %d s" % LIMIT)
                # The data mover's failures name the code; MI's own layer
                # reports a failed exchange in its usual words.
                if what.startswith("data-mover") or what.endswith("sbtclose2"):
                    self.assertIn("XCOMM_ERR_TIMEOUT", out)
                if os.path.exists(a.path(name)):
                    self.assertEqual(os.listxattr(a.path(name)), [])
                a.stop()

    def test_page_reads_end_within_the_limit(self):
        src = self.file("in", 3 * MIB + 100)
        self.host(self.appliance().addr, "backup", "p", src, str(256 * KIB))
        for what, args in [("silent", ["--dm-silent", "3"]),
                           ("stalled in mid-message", ["--dm-stall-after", str(MIB)])]:
            with self.subTest(what):
                a = self.appliance(args)
                out = self.host(a.addr, "restore", "p", os.path.join(self.work, "out"),
                                str(256 * KIB))
                self.assertIn("FAILED restore: code 7501: sbtread2 failed: error", out)
                self.assert_logged("page replies", "no answer", "within %d s" % LIMIT)
                a.stop()

    def test_init2_against_a_silent_port_fails_within_the_limit(self):
        with open(os.path.join(self.base, "CorvanePlugin.conf"), "a") as f:
            f.write("PATH_OPTIMIZATION_BLACKLIST=*\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", os.path.join(self.base, "key.pem"),
                        "-out", os.path.join(self.base, "cert.pem"), "-days", "1",
                        "-subj", "/CN=waits"], check=True, capture_output=True)
        shutil.copy(os.path.join(self.base, "cert.pem"), os.path.join(self.base, "cacert.pem"))
        for mode, text in [("accept", "negotiation"), ("tls", "TLS handshake"),
                           ("backlog", "connect")]:
            with self.subTest(mode):
                peer = SilentPeer(mode)
                try:
                    out = self.host(peer.addr)
                finally:
                    peer.close()
                self.assertIn("FAILED init2: code 7501", out)
                self.assertIn("XCOMM_ERR_TIMEOUT", out)
                self.assert_logged(text, peer.addr, "no answer")


if __name__ == "__main__":
    unittest.main()
