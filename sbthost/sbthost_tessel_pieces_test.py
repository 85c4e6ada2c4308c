"""End-to-end tests of backups on the Tessel path (IO_PATH=4): the SBT host
loads the plug-in library, which stores pieces by extents through the BFST
API on the stand-in appliance's Blockpool service (keyed from the same
link-secret file) and records them through MI; restores read them back
through the data mover, which assembles each page from the BLOB ranges.
Block sizes above one data-mover read are tried on both paths (IO_PATH=1
beside it). Restored data is compared with cmp; extents and counters come from the
appliance's record."""
import os
import random
import subprocess
import sys
import time
import unittest

import sbthost_testlib
from sbthost_testlib import SHARE, HostCase, appliance_testlib

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

KIB = 1024
MIB = 1024 * KIB
PASSWORD = "tesselpw"
CREDENTIAL = "0F1E2D3C4B5A69788796A5B4C3D2E1F0"


def mixed_data(size, seed):
    return sbthost_testlib.mixed_data(size, seed, max_run=256 * KIB, word=b"tessel")


class TesselPieceTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-pieces-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=DEBUG\n"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)

    def keyed(self, extra=(), env=None):
        return self.appliance(["--bp-port", "1062", "--bfst-link", self.link,
                               "--open-flags", "0xC00", *extra], env)

    def file(self, name, size, seed=1):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(mixed_data(size, seed))
        return path

    def host(self, a, *ops):
        p = self.run_host(a.addr, ["--scribble", "--keep-going", "init2", *ops, "end"])
        self.assertIn("OK init2", p.stdout, p.stderr[-2000:])
        return p.stdout

    def padded(self, path, bsize):
        with open(path, "rb") as f:
            data = f.read()
        return data + bytes(-len(data) % bsize)

    def lines(self, a, name):
        return [l for l in a.record() if l.startswith(name + " ")]

    @staticmethod
    def fields(line):
        return dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)

    def test_round_trips_extents_and_a_second_backup(self):
        a = self.keyed()
        bsize = 256 * KIB
        cases = [(1, 512), (3 * 64 * KIB + 4097, 64 * KIB), (5 * MIB + 99, MIB),
                 (256 * MIB + 1, bsize)]  # just over one BLOB: two extents
        for i, (size, bsize) in enumerate(cases):
            with self.subTest(size=size, bsize=bsize):
                src = self.file("in%d" % i, size, seed=i)
                dst = os.path.join(self.work, "out%d" % i)
                out = self.host(a, "backup", "t%d" % i, src, str(bsize),
                                "restore", "t%d" % i, dst, str(bsize))
                self.assertIn("OK backup t%d bytes %d " % (i, size), out)
                want = os.path.join(self.work, "want%d" % i)
                with open(want, "wb") as f:
                    f.write(self.padded(src, bsize))
                subprocess.run(["cmp", want, dst], check=True)
                os.unlink(dst)
        # The big piece has two extents: a full BLOB, then the rest.
        opened = [self.fields(l) for l in self.lines(a, "MI_OPEN_FILE")]
        big = {o["id"] for o in opened if o.get("path", "").endswith("/t3")}
        ext = [self.fields(l) for l in self.lines(a, "MI_BFST_SET_EXTENT_ACCEL")]
        ext = [e for e in ext if e["id"] in big]
        self.assertEqual([(e["offset"], e["length"], e["tag_offset"]) for e in ext],
                         [("0", str(256 * MIB), "0"), (str(256 * MIB), str(256 * KIB), "0")])
        self.assertEqual([e["ingest_data"] for e in ext], [str(256 * MIB), str(256 * KIB)])
        # The same data again sends little.
        src = os.path.join(self.work, "in2")
        out = self.host(a, "backup", "again", src, str(MIB))
        self.assertIn("OK backup again", out)
        opened = [self.fields(l) for l in self.lines(a, "MI_OPEN_FILE")]
        again = {o["id"] for o in opened if o.get("path", "").endswith("/again")}
        sent = sum(int(e["atx"]) for e in map(self.fields, self.lines(a, "MI_BFST_SET_EXTENT_ACCEL"))
                   if e["id"] in again)
        self.assertLess(sent * 100, os.path.getsize(src) * 3)

    def test_block_sizes_above_one_data_mover_read_restore_at_themselves(self):
        # A restore reads each block through the data mover, which carries
        # at most 8,323,071 bytes a read: a larger block takes several, on
        # either path. Each piece but the last ends inside its second
        # block, which comes back padded; at the odd block sizes that block
        # starts inside a page.
        a = self.keyed()
        limit = 8323071
        cases = [
            # block size, file size
            (limit, limit + 12345),
            (limit + 1, limit + 1 + 12345),
            (8 * MIB, 8 * MIB + 12345),
            (64 * MIB, 3 * MIB + 12345),  # one block, mostly padding
        ]
        for i, (bsize, size) in enumerate(cases):
            src = self.file("big%d" % i, size, seed=40 + i)
            want = os.path.join(self.work, "want")
            with open(want, "wb") as f:
                f.write(self.padded(src, bsize))
            for io_path in (1, 4):
                with self.subTest(io_path=io_path, bsize=bsize):
                    self.conf("IO_PATH=%d\nDEBUG_LEVEL=WARNING\n" % io_path)
                    name = "big%d_%d" % (i, io_path)
                    back = os.path.join(self.work, "back")
                    out = self.host(a, "backup", name, src, str(bsize), "restore", name, back, str(bsize))
                    self.assertIn("OK backup %s bytes %d " % (name, size), out)
                    self.assertIn("OK restore %s bytes %d " % (name, os.path.getsize(want)), out)
                    subprocess.run(["cmp", want, back], check=True)
                    os.unlink(back)
            os.unlink(src)

    def test_buffer_reused_after_each_write_restores_the_data(self):
        # RMAN fills its buffer again as soon as sbtwrite2 returns: the host
        # overwrites it at once (--scribble). With the write-behind cache and
        # without it (each block goes to the store on the call), at a small
        # and a large block size, the restored piece is the data.
        a = self.keyed()
        src = self.file("scribbled", 3 * MIB + 12345, seed=7)
        for cache in (16, 0):
            self.conf("IO_PATH=4\nDEBUG_LEVEL=DEBUG\nWRITE_CACHE_SIZE=%d\n" % cache)
            for bsize in (8 * KIB, 256 * KIB):
                with self.subTest(cache=cache, bsize=bsize):
                    name = "s%d_%d" % (cache, bsize)
                    back = os.path.join(self.work, "back")
                    out = self.host(a, "backup", name, src, str(bsize), "restore", name, back, str(bsize))
                    self.assertIn("OK backup %s" % name, out)
                    want = os.path.join(self.work, "want")
                    with open(want, "wb") as f:
                        f.write(self.padded(src, bsize))
                    subprocess.run(["cmp", want, back], check=True)
                    os.unlink(back)

    def test_info_remove_and_restore_after_removal(self):
        a = self.keyed()
        src = self.file("in", 3 * MIB, seed=7)
        out = self.host(a, "backup", "p", src, str(MIB), "list", "p")
        self.assertIn("info 2 1", out)
        self.assertIn("info 6 2", out)
        self.assertIn("info 5 %s_%s" % (a.addr, SHARE), out)
        out = self.host(a, "remove", "p", "list", "p",
                        "restore", "p", os.path.join(self.work, "back"), str(MIB))
        self.assertIn("info 8", out)
        self.assertIn("FAILED sbtrestore: code 7501", out)

    def test_slow_server_raises_admin_alerts(self):
        self.conf(self.conf_text + "ADMIN_ALERT_TIME=1\n")
        src = self.file("in", 2 * MIB, seed=11)
        slow = ["--bp-delay", "TransactionStart=1100", "--bp-delay", "TransactionFinish=1100"]
        a = self.keyed(slow)
        out = self.host(a, "backup", "s1", src, str(MIB))
        self.assertIn("OK backup s1", out)
        # The start's alert is the first (flags 1, under the limit); every
        # later one is past the limit (flags 9), the finish's among them. A
        # store that waits on a delayed transaction may alert too: on a busy
        # machine the wait can fall in a store call rather than the finish.
        lines = self.lines(a, "MI_ADMIN_ALERT")
        flags = [self.fields(l)["flags"] for l in lines]
        self.assertEqual(flags[0], "1", a.record())
        self.assertIn("start_bfst_session()", lines[0], a.record())
        self.assertEqual(set(flags[1:]), {"9"}, a.record())
        self.assertTrue(any("finish_bfst_session()" in l for l in lines[1:]), a.record())
        self.assertIn("is slow, took 1 seconds", self.log())
        a.stop()
        # Disabled on the appliance: one alert, then none, but still logged.
        a = self.keyed(slow + ["--fail", "MI_ADMIN_ALERT=%d" % 0x21E0003D])
        out = self.host(a, "backup", "s2", src, str(MIB))
        self.assertIn("OK backup s2", out)
        self.assertEqual(len(self.lines(a, "MI_ADMIN_ALERT")), 1, a.record())
        self.assertIn("OST admin alerts for BFST transport disabled on server", self.log())

    def test_busy_server_is_retried_within_the_busy_time_out(self):
        import socket
        import threading
        a = self.keyed(["--bp-max-clients", "1"])
        src = self.file("in", MIB, seed=12)
        # Another client holds the server's one place until the backup has
        # been refused once: one wait, then in.
        holder = socket.create_connection((a.addr, 1062))
        log = os.path.join(self.base, "log", "rman.log")

        def release():
            for _ in range(1200):  # a watchdog of two minutes
                if os.path.exists(log) and "- retrying." in open(log).read():
                    break
                time.sleep(0.1)
            holder.close()

        releaser = threading.Thread(target=release)
        releaser.start()
        out = self.host(a, "backup", "b1", src, str(MIB))
        releaser.join()
        self.assertIn("OK backup b1", out)
        self.assertIn("BFST connect success after 1 retries.", self.log())
        # With a busy time-out of 0 the backup gives up after the first wait.
        self.conf(self.conf_text + "DATA_CONNECTION_BUSY_TIMEOUT=0\n")
        holder = socket.create_connection((a.addr, 1062))
        try:
            out = self.host(a, "backup", "b2", src, str(MIB))
        finally:
            holder.close()
        self.assertIn("FAILED sbtbackup: code 7501: sbtbackup: failed to initialize Tessel io path", out)
        self.assertIn("MI_STS_ECONNECT", out)
        self.assertIn("BFST connect timeout of 0 seconds reached after 1 attempts; giving up.", self.log())
        self.assertFalse(os.path.exists(a.path("b2")))

    def test_tls_method_with_and_without_a_revocation_list(self):
        d = os.path.join(self.work, "pki")
        os.mkdir(d)

        def run(*cmd):
            subprocess.run(cmd, cwd=d, check=True, capture_output=True)

        def key(name):
            run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", name + ".key")

        key("ca")
        run("openssl", "req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=tessel-ca")
        # The server certificate names the appliance's address, chosen here.
        prefix = "127.%d.%d." % (random.randrange(100, 250), random.randrange(1, 251))
        addr = prefix + "1"
        for name, san in (("server", "IP:" + addr), ("client", "DNS:client.invalid")):
            key(name)
            run("openssl", "req", "-new", "-key", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name)
            with open(os.path.join(d, name + ".ext"), "w") as f:
                f.write("subjectAltName=%s\n" % san)
            run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
        server_tls = os.path.join(d, "server_tls")
        os.mkdir(server_tls)
        for src, dst in (("ca.pem", "cacert.pem"), ("server.pem", "cert.pem"), ("server.key", "key.pem")):
            with open(os.path.join(d, src), "rb") as i, open(os.path.join(server_tls, dst), "wb") as o:
                o.write(i.read())
        for src, dst in (("ca.pem", "cacert.pem"), ("client.pem", "cert.pem"), ("client.key", "key.pem")):
            with open(os.path.join(d, src), "rb") as i, open(os.path.join(self.base, dst), "wb") as o:
                o.write(i.read())
        # A revocation list of the CA that revokes the server's certificate.
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=c\n[c]\ndatabase=%s/index.txt\ncrlnumber=%s/crlnumber\n"
                    "default_md=sha256\ndefault_crl_days=2\n" % (d, d))
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "crlnumber"), "w") as f:
            f.write("01\n")
        run("openssl", "ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem",
            "-revoke", "server.pem")
        run("openssl", "ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem",
            "-gencrl", "-out", "crl.pem")

        a = appliance_testlib.Appliance(self.appliance_bin, self.work, prefix=prefix, store=True,
                                        args=["--tls-dir", server_tls, "--bp-port", "1062",
                                              "--bfst-link", self.link, "--open-flags", "0x422"])
        self.addCleanup(a.stop)
        src = self.file("in", 2 * MIB, seed=13)
        back = os.path.join(self.work, "back")
        out = self.host(a, "backup", "tls1", src, str(MIB), "restore", "tls1", back, str(MIB))
        self.assertIn("OK backup tls1", out)
        subprocess.run(["cmp", src, back], check=True)
        self.assertIn("Connected to BFST", self.log())
        # With crl.pem beside the certificates the credential takes it, and
        # the revoked server certificate is refused.
        with open(os.path.join(d, "crl.pem"), "rb") as i, \
                open(os.path.join(self.base, "crl.pem"), "wb") as o:
            o.write(i.read())
        out = self.host(a, "backup", "tls2", src, str(MIB))
        self.assertIn("FAILED sbtbackup: code 7501: sbtbackup: failed to initialize Tessel io path", out)
        self.assertFalse(os.path.exists(os.path.join(a.store, SHARE, "tls2")))
        # The credential was built (with the list); the handshake refused the server.
        log = self.log()
        tail = log[log.rfind("Connected to BFST"):]
        self.assertIn("BFST connect failed.", tail)
        self.assertNotIn("Invalid certificate material", tail)

    def test_refused_extent_drops_the_tag_and_fails_the_close(self):
        a = self.keyed(["--fail", "MI_BFST_SET_EXTENT_ACCEL=%d" % 0x21E00016])
        src = self.file("in", 2 * MIB, seed=9)
        out = self.host(a, "backup", "f", src, str(MIB), "list", "f")
        self.assertIn("FAILED", out)
        self.assertIn("info 8", out)  # no backup_info: the piece is not complete
        hold = [self.fields(l)["tag"] for l in self.lines(a, "MI_BFST_HOLD_TAG")]
        drop = [self.fields(l)["tag"] for l in self.lines(a, "MI_BFST_DROP_TAG")]
        self.assertEqual(len(hold), 1, a.record())
        self.assertEqual(hold, drop)

    def test_failed_and_abandoned_pieces_leave_the_process_working(self):
        # Without the write-behind cache a BLOB is open from the first write.
        self.conf(self.conf_text + "WRITE_CACHE_SIZE=0\n")
        # The third blocklet stored fails: a write of the first piece fails.
        a = self.keyed(["--bp-fail-store", "3=28"])
        src = self.file("in", 2 * MIB, seed=21)
        small = self.file("small", 200 * KIB, seed=22)
        back = os.path.join(self.work, "back")
        bsize = str(64 * KIB)
        ops = ["init2", "backup", "f", src, bsize, "end",
               # abandoned: sbtend with the piece open and a BLOB started
               "session", "init2", "sbtbackup", "x", bsize, "write", src, "end"]
        for i in range(10):
            ops += ["session", "init2", "backup", "n%d" % i, small, bsize, "end"]
        ops += ["session", "init2", "restore", "n9", back, bsize, "list", "f,x", "end"]
        p = self.run_host(a.addr, ops)
        out = p.stdout
        self.assertIn("FAILED write: code 7501", out)
        self.assertIn("OK write %d bytes" % (2 * MIB), out)
        self.assertEqual(out.count("OK init2"), 13, out)
        for i in range(10):
            self.assertIn("OK backup n%d bytes %d " % (i, 200 * KIB), out)
        self.assertIn("OK restore n9", out)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), self.padded(small, 64 * KIB))
        self.assertEqual(out.count("info 8"), 2, out)
        # Each session released everything of its pieces: the API stopped
        # at every end and started again at the next init2.
        log = self.log()
        self.assertEqual(log.count("BFST API Finalized."), 13, log[-3000:])
        self.assertEqual(log.count("BFST API Initialized."), 13)
        self.assertNotIn("not finalized", log)
        self.assertNotIn("BFST store destroy failed", log)

    def test_failed_store_in_close_leaves_nothing_to_restore(self):
        # With the write-behind cache the failing store comes in sbtclose2.
        a = self.keyed(["--bp-fail-store", "3=28"])
        src = self.file("in", 2 * MIB, seed=23)
        back = os.path.join(self.work, "back")
        out = self.host(a, "backup", "c", src, str(MIB), "list", "c",
                        "restore", "c", back, str(MIB))
        self.assertIn("FAILED close: code 7501:  sbtclose2: rpgn_bfst_close failed", out)
        self.assertIn("info 8", out)
        self.assertIn("FAILED sbtrestore: code 7501", out)
        self.assertNotIn("OK restore", out)
        self.assertFalse(os.path.exists(a.path("c")))
        # A file that is no complete piece (no backup_info) is not restored.
        with open(a.path("raw"), "wb") as f:
            f.write(b"r" * 4096)
        out = self.host(a, "restore", "raw", back, "4096")
        self.assertIn("FAILED sbtrestore: code 7501: sbtrestore: raw is not a complete backup piece "
                      "(no backup_info)", out)

    def test_failed_body_writes_on_disk_are_retried(self):
        # On the Blockpool on disk the first write of a cluster body fails
        # (ENOSPC, through the store's failure point): the cluster queue
        # writes it again, and the piece restores byte-identical.
        a = self.keyed(env={"CORVANE_APPLIANCE_FAIL": "CLUSTER_BODY_WRITE:1:28"})
        src = self.file("in", 2 * MIB, seed=24)
        back = os.path.join(self.work, "back")
        out = self.host(a, "backup", "c", src, str(MIB), "restore", "c", back, str(MIB))
        self.assertIn("OK backup c ", out)
        self.assertIn("OK restore c ", out)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), self.padded(src, MIB))
        err = a.stop()
        self.assertIn('Retrying a write entry of type "body write"', err)
        self.assertIn("No space left on device", err)
    def test_damaged_cluster_bodies_fail_the_restore_not_the_appliance(self):
        # A piece backed up into the Blockpool on disk, then every cluster
        # body file damaged while the appliance is stopped: after the restart
        # the restore fails (blocklets are checked on read) instead of
        # giving other bytes, and new pieces back up and restore.
        root = os.path.join(self.work, "root")
        args = ["--bp-root", root, "--bp-setting", "VerifyBlockletsOnRead_=Enabled"]
        a = self.keyed(args)
        src = self.file("in", 2 * MIB, seed=26)
        other = self.file("other", MIB + 3, seed=27)
        back = os.path.join(self.work, "back")
        self.assertIn("OK backup c ", self.host(a, "backup", "c", src, str(MIB)))
        a.stop()
        bodies = os.path.join(root, "blockpool", "clusters", "cluster_bodies")
        damaged = 0
        for d, _, files in os.walk(bodies):
            for name in files:
                path = os.path.join(d, name)
                size = os.path.getsize(path)
                if size < 4096:
                    continue
                with open(path, "r+b") as f:
                    for at in range(512, size, 65536):
                        f.seek(at)
                        chunk = f.read(64)
                        f.seek(at)
                        f.write(bytes(b ^ 0x5A for b in chunk))
                damaged += 1
        self.assertGreater(damaged, 0)
        b = self.keyed(args)
        out = self.host(b, "restore", "c", back, str(MIB))
        self.assertIn("FAILED", out)
        self.assertNotIn("OK restore c ", out)
        out = self.host(b, "backup", "d", other, str(MIB), "restore", "d", back, str(MIB))
        self.assertIn("OK backup d ", out)
        self.assertIn("OK restore d ", out)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), self.padded(other, MIB))


if __name__ == "__main__":
    unittest.main()
