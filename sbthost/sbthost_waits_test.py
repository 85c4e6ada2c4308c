"""Every wait of the plug-in on the appliance ends within APPLIANCE_TIMEOUT
(3 s here, 30 s in the runs whose exchanges before the fault save the
appliance's catalogue): the SBT host drives the plug-in against the
stand-in appliance with its fault switches (an MI message answered only
after ten times the limit, a data-mover command never answered, a
page-read reply cut off in mid-message), against bare sockets
written here (a port that accepts and never negotiates, one that asks for
TLS and then says nothing, one whose backlog is full so that SYNs are
dropped), and through a proxy that passes on the appliance's answers one
byte a second from a chosen point (the negotiation, the TLS handshake, an
MI reply, the page replies of a restore). Each case must fail its SBT call
with the time-out code, leave no piece that looks complete, and name the
wait, the appliance and the time waited in the log. The limits are
generous: a wait that never ended, or one that a trickle of bytes kept
going, would hold the SBT host far past them, which is what these catch.
Only waiting on the appliance counts against the limit, so a slow machine
does not use it up before the wait under test."""
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from sbthost_testlib import HostCase, client_attrs

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

KIB = 1024
MIB = 1024 * KIB
LIMIT = 3            # APPLIANCE_TIMEOUT of these tests, seconds
SAVE_LIMIT = 30      # the same where a live exchange before the fault saves the
                     # appliance's catalogue (two fsyncs: seconds on a busy disk)
BOUND = 90           # what a whole SBT host run may take at most: the limit and
                     # ten times a loaded machine's work besides
CONF = "IO_PATH=1\nDEBUG_LEVEL=DEBUG\n"  # with the default limit: runs that must succeed
WAITED = r"within \d+\.\d s"  # the time waited, as the log gives it
HDR = struct.Struct(">BBHHHIIQ")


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
                # The plug-in's request comes at once; the bound only ends
                # the wait on one that died.
                c.settimeout(BOUND)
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


class DribblingProxy:
    """Listens on 127.A.B.1 on the given ports and passes every connection
    on to the same port of the appliance at `target`. The client's bytes go
    through at once; the appliance's go through at once up to `after` bytes
    on the first connection to `port`, then one byte a second."""

    def __init__(self, target, ports, port, after):
        self.target, self.port, self.after = target, port, after
        self.stop = False
        self.socks = []
        self.threads = []
        self.dribbled = False
        for _ in range(20):
            self.addr = "127.%d.%d.1" % (random.randint(100, 250), random.randint(1, 250))
            listeners = []
            try:
                for p in ports:
                    ls = socket.socket()
                    listeners.append(ls)
                    ls.bind((self.addr, p))
                    ls.listen(8)
                    ls.settimeout(0.2)
                break
            except OSError:
                for ls in listeners:
                    ls.close()
        else:
            raise AssertionError("no free loopback address")
        self.listeners = listeners
        for ls in listeners:
            self.spawn(self.serve, ls)

    def spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        self.threads.append(t)
        t.start()

    def serve(self, ls):
        port = ls.getsockname()[1]
        while not self.stop:
            try:
                c, _ = ls.accept()
            except (socket.timeout, OSError):
                continue
            try:
                a = socket.create_connection((self.target, port))
            except OSError:
                c.close()
                continue
            self.socks += [c, a]
            slow = port == self.port and not self.dribbled
            self.dribbled = self.dribbled or slow
            self.spawn(self.pump, c, a, None)
            self.spawn(self.pump, a, c, self.after if slow else None)

    def pump(self, src, dst, after):
        src.settimeout(0.2)
        sent = 0
        pending = b""
        while not self.stop:
            try:
                data = src.recv(65536)
                if not data:
                    break
                pending += data
            except socket.timeout:
                pass
            except OSError:
                break
            try:
                if after is None or sent + len(pending) <= after:
                    dst.sendall(pending)
                    sent += len(pending)
                    pending = b""
                elif sent < after:
                    dst.sendall(pending[:after - sent])
                    pending = pending[after - sent:]
                    sent = after
                if after is not None and sent >= after and pending:
                    dst.sendall(pending[:1])
                    pending = pending[1:]
                    sent += 1
                    time.sleep(1)
            except OSError:
                break
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join()
        for s in self.socks + self.listeners:
            s.close()


class WaitTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "waits-"
    conf_text = CONF + "APPLIANCE_TIMEOUT=%d\n" % LIMIT

    def file(self, name, size):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(random.Random(size).randbytes(size))
        return path

    def host(self, addr, *ops):
        start = time.monotonic()
        p = self.run_host(addr, ["init2", *ops, "end"])
        took = time.monotonic() - start
        self.assertLess(took, BOUND, p.stdout)
        return p.stdout

    def assert_logged(self, *parts):
        """A log line holding every part (WAITED as a pattern)."""
        def has(line, p):
            return re.search(p, line) if p == WAITED else p in line
        lines = [l for l in self.log().splitlines() if all(has(l, p) for p in parts)]
        self.assertTrue(lines, "no log line with %r" % (parts,))

    def test_silent_appliance_ends_each_wait_with_the_time_out_code(self):
        src_small = self.file("small", MIB + 4 * KIB)
        src_big = self.file("big", 48 * MIB)
        cases = [
            # (what, limit, appliance switches, operations, expected failure, log text)
            # The answer comes after ten times the limit: never within the
            # plug-in's wait, however busy the machine.
            ("MI request", LIMIT, ["--delay", "MI_OPEN_FILE=%d" % (10 * LIMIT * 1000)],
             ["backup", "p", src_small, "65536"], "FAILED sbtbackup: code 7501", "MI request to appliance"),
            # The data mover's waits come after the MI open that creates the
            # piece, which saves the catalogue.
            ("data-mover request", SAVE_LIMIT, ["--dm-silent", "1"], ["backup", "p", src_small, "65536"],
             "FAILED sbtbackup: code 7501", "data-mover request (command 1)"),
            ("page writes in sbtwrite2", SAVE_LIMIT, ["--dm-silent", "4"],
             ["backup", "p", src_big, str(256 * KIB)], "FAILED write: code 7501", "page replies"),
            ("page writes in sbtclose2", SAVE_LIMIT, ["--dm-silent", "4"],
             ["backup", "p", src_small, str(256 * KIB)], "FAILED close: code 7501", "page replies"),
        ]
        for i, (what, limit, args, ops, failure, text) in enumerate(cases):
            with self.subTest(what):
                name = "p%d" % i
                ops[1] = name
                self.conf(CONF + "APPLIANCE_TIMEOUT=%d\n" % limit)
                a = self.appliance(args)
                out = self.host(a.addr, *ops, "list", name)
                self.assertIn(failure, out)
                self.assertNotIn("OK backup", out)
                self.assert_logged(text, "no answer", WAITED)
                # The data mover's failures name the code; MI's own layer
                # reports a failed exchange in its usual words.
                if what.startswith("data-mover") or what.endswith("sbtclose2"):
                    self.assertIn("XCOMM_ERR_TIMEOUT", out)
                if os.path.exists(a.path(name)):
                    self.assertEqual(client_attrs(a.path(name)), [])
                a.stop()

    def test_page_reads_end_within_the_limit(self):
        src = self.file("in", 3 * MIB + 100)
        self.conf(CONF)
        self.assertIn("OK backup p ", self.host(self.appliance().addr, "backup", "p", src, str(256 * KIB)))
        self.conf(self.conf_text)
        for what, args in [("silent", ["--dm-silent", "3"]),
                           ("stalled in mid-message", ["--dm-stall-after", str(MIB)])]:
            with self.subTest(what):
                a = self.appliance(args)
                out = self.host(a.addr, "restore", "p", os.path.join(self.work, "out"),
                                str(256 * KIB))
                self.assertIn("FAILED restore: code 7501: sbtread2 failed: error", out)
                self.assert_logged("page replies", "no answer", WAITED)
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

    def tls_files(self):
        """A self-signed certificate as the appliance's and the plug-in's."""
        tls = os.path.join(self.work, "tls")
        os.mkdir(tls)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", os.path.join(tls, "key.pem"),
                        "-out", os.path.join(tls, "cert.pem"), "-days", "1",
                        "-subj", "/CN=waits"], check=True, capture_output=True)
        shutil.copy(os.path.join(tls, "cert.pem"), os.path.join(tls, "cacert.pem"))
        for f in ("key.pem", "cert.pem", "cacert.pem"):
            shutil.copy(os.path.join(tls, f), os.path.join(self.base, f))
        return tls

    def test_trickling_appliance_is_cut_off_within_the_limit(self):
        src = self.file("in", 3 * MIB + 100)
        tls = self.tls_files()
        conf = self.conf_text + "PATH_OPTIMIZATION_BLACKLIST=*\nTLS_CHECK_HOSTNAME=0\n"
        plain = self.appliance()
        self.conf(CONF)
        self.assertIn("OK backup p ", self.host(plain.addr, "backup", "p", src, str(256 * KIB)))
        secure = self.appliance(["--tls-dir", tls, "--tls-required"])
        cases = [
            # (what, appliance, TLS, proxied port, bytes passed at once, operations,
            #  expected failure, log text)
            ("negotiation", plain, False, 10002, 10, [], "FAILED init2: code 7501",
             "negotiation"),
            ("TLS handshake", secure, True, 10002, 24 + 10, [], "FAILED init2: code 7501",
             "TLS handshake"),
            ("MI reply", plain, False, 10002, 24 + 10, [], "FAILED init2: code 7501",
             "MI request to appliance"),
            ("page replies", plain, False, None, 64 * KIB,
             ["restore", "p", os.path.join(self.work, "out"), str(256 * KIB)],
             "FAILED restore: code 7501: sbtread2 failed: error", "page replies"),
        ]
        for what, a, tls_on, port, after, ops, failure, text in cases:
            with self.subTest(what):
                dm_port = int(a.ready.split("dm_port=")[1].split()[0])
                self.conf(conf + ("ENCRYPTION_REQUIRED=1\n" if tls_on else ""))
                proxy = DribblingProxy(a.addr, [10002, dm_port], port or dm_port, after)
                try:
                    out = self.host(proxy.addr, *ops)
                finally:
                    proxy.close()
                self.assertIn(failure, out)
                # Set-up failures name the code; the MI layer and the page
                # reads report a failed exchange in their usual words.
                if what in ("negotiation", "TLS handshake"):
                    self.assertIn("XCOMM_ERR_TIMEOUT", out)
                self.assert_logged(text, "no answer", WAITED)


if __name__ == "__main__":
    unittest.main()
