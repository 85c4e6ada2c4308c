"""End-to-end tests of the backup-piece operations on the data-mover path:
the SBT host loads the plug-in library and backs up, lists, restores and
removes pieces on the stand-in appliance (MI and data mover on a random
127.A.B.1 address, files in a temporary store). Restored data is compared
with cmp; the backup_info record is read from the store file's extended
attribute and decoded with Python's struct, independently of the library."""
import os
import re
import struct
import subprocess
import sys
import time
import unittest

from sbthost_testlib import SHARE, HostCase, client_attrs, mixed_data, wait_until

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

KIB = 1024
MIB = 1024 * KIB


class PieceTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "pieces-"
    conf_text = "IO_PATH=1\nDEBUG_LEVEL=TRACE\n"

    def file(self, name, size, seed=1):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(mixed_data(size, seed))
        return path

    def host(self, a, *ops, objects=None):
        args = ["--objects", objects] if objects else []
        p = self.run_host(a.addr, args + ["init2", *ops, "end"])
        self.assertIn("OK init2", p.stdout)
        return p.stdout

    def cmp(self, a, b):
        subprocess.run(["cmp", a, b], check=True)

    def info(self, out):
        return [l[5:] for l in out.splitlines() if l.startswith("info ")]

    # ---- round trips ----

    def test_round_trips_of_sizes_and_block_sizes(self):
        a = self.appliance()
        cases = [
            # size, block size
            (0, 64 * KIB),
            (256 * KIB, 256 * KIB),          # one block, one page
            (40 * 8 * KIB, 8 * KIB),          # small blocks, several per page
            (150 * 12 * KIB, 12 * KIB),       # blocks that straddle page boundaries
            (5 * MIB, MIB),                   # blocks of four pages
            (3 * 768 * KIB, 768 * KIB),
        ]
        for i, (size, bsize) in enumerate(cases):
            with self.subTest(size=size, bsize=bsize):
                src = self.file("in%d" % i, size, seed=i)
                dst = os.path.join(self.work, "out%d" % i)
                name = "/piece%d" % i if i % 2 else "piece%d" % i
                out = self.host(a, "backup", name, src, str(bsize),
                                "restore", name, dst, str(bsize))
                self.assertRegex(out, r"OK backup %s bytes %d " % (re.escape(name), size))
                self.assertRegex(out, r"OK restore %s bytes %d " % (re.escape(name), size))
                self.cmp(src, dst)
                self.cmp(src, a.path(name))
        # The leading "/" gives a double slash after the share.
        opens = [l for l in a.record() if l.startswith("MI_OPEN_FILE")]
        self.assertTrue(any("mode=14 path=generic:/s1//piece1 " in l for l in opens), opens)
        self.assertTrue(any("mode=1 path=generic:/s1/piece0 " in l for l in opens), opens)

    def padded(self, path, bsize):
        """The file as the pieces hold it: its last block filled with zeros."""
        with open(path, "rb") as f:
            data = f.read()
        return data + bytes(-len(data) % bsize)

    def test_round_trips_of_odd_block_and_file_sizes(self):
        page = 256 * KIB
        cases = [
            # file size, block size
            (1, 512),
            (4 * 512 + 1, 512),
            (page + 1, 8 * KIB),
            (2 * (MIB + 512) + 3, MIB + 512),  # each block starts 512 bytes further into a page
            (33, 1),
            (1, page - 1),
            (3 * (page - 1) + 5, page - 1),
            (2 * (page + 1), page + 1),
            (3 * page + 7, 3 * page + 7),
            (7 * (3 * page + 7) - 100, 3 * page + 7),
            # the RMAN block sizes, each with a piece that ends mid-block
            (37 * 8 * KIB + 777, 8 * KIB),
            (9 * 64 * KIB + 4097, 64 * KIB),
            (5 * page + 99, page),
            (3 * MIB + 12345, MIB),
        ]
        a = self.appliance()
        wanted = []
        for i, (size, bsize) in enumerate(cases):
            src = self.file("in%d" % i, size, seed=100 + i)
            out = self.host(a, "backup", "odd%d" % i, src, str(bsize))
            self.assertRegex(out, r"OK backup odd%d bytes %d " % (i, size))
            wanted.append(self.padded(src, bsize))
            with open(a.path("odd%d" % i), "rb") as f:
                self.assertTrue(f.read() == wanted[i], "stored bytes differ for %d" % i)
        # Restored through read-ahead and without it, with data checksums on and off.
        for ra, checksums in (("0", "0"), ("16", "1")):
            self.conf("IO_PATH=1\nDMC_READ_AHEAD_SIZE_MB=%s\nCOMP_DATA_CHECKSUMS=%s\n"
                      % (ra, checksums))
            ops = []
            for i, (size, bsize) in enumerate(cases):
                ops += ["restore", "odd%d" % i, os.path.join(self.work, "out%d" % i), str(bsize)]
            out = self.host(a, *ops)
            for i, (size, bsize) in enumerate(cases):
                with self.subTest(size=size, bsize=bsize, read_ahead=ra):
                    self.assertRegex(out, r"OK restore odd%d bytes %d " % (i, len(wanted[i])))
                    with open(os.path.join(self.work, "out%d" % i), "rb") as f:
                        self.assertTrue(f.read() == wanted[i], "restored bytes differ")

    def test_data_dumps_of_blocks_smaller_than_a_dump(self):
        # At TRACE1 every block is dumped; a 16-byte block shows its 16 bytes
        # and nothing past RMAN's buffer is read (the host's block buffers are
        # heap blocks of exactly the block size, watched by the sanitizer).
        self.conf("IO_PATH=1\nDEBUG_LEVEL=TRACE1\n")
        a = self.appliance()
        src = self.file("small", 48, seed=7)
        back = os.path.join(self.work, "small.back")
        out = self.host(a, "backup", "small", src, "16", "restore", "small", back, "16")
        self.assertRegex(out, r"OK backup small bytes 48 ")
        self.assertRegex(out, r"OK restore small bytes 48 ")
        self.cmp(src, back)
        with open(src, "rb") as f:
            blocks = [f.read(16).hex().upper() for _ in range(3)]
        log = self.log()
        self.assertEqual(re.findall(r"ENTER buffer: (\w*)\n", log)[:3], blocks)
        self.assertEqual(re.findall(r"EXIT buffer:  (\w*)\n", log), blocks)

    def test_restore_with_another_block_size(self):
        a = self.appliance()
        bsize = 96 * KIB
        src = self.file("in", 11 * bsize, seed=7)  # 1056 KiB: four pages and a part
        self.host(a, "backup", "p", src, str(bsize))
        with open(src, "rb") as f:
            data = f.read()
        # Block sizes that divide the piece give it back whole.
        for other in (32 * KIB, 11 * 8 * KIB, 11 * 32 * KIB, 11 * 48 * KIB, 11 * bsize):
            with self.subTest(bsize=other):
                dst = os.path.join(self.work, "out%d" % other)
                out = self.host(a, "restore", "p", dst, str(other))
                self.assertRegex(out, r"OK restore p bytes %d " % len(data))
                with open(dst, "rb") as f:
                    self.assertTrue(f.read() == data, "restored bytes differ")
        # One that does not: every whole block is right, then the short last
        # one fails the restore instead of passing as a whole block.
        for other in (100 * KIB, 5 * 256 * KIB):
            with self.subTest(bsize=other):
                dst = os.path.join(self.work, "short%d" % other)
                out = self.host(a, "restore", "p", dst, str(other))
                whole = len(data) // other * other
                self.assertIn("FAILED restore: code 7501: sbtread2: short read %d bytes"
                              % (len(data) - whole), out)
                with open(dst, "rb") as f:
                    self.assertTrue(f.read() == data[:whole], "restored bytes differ")

    def test_end_of_piece_stays_the_end(self):
        a = self.appliance()
        bsize = 100 * KIB
        src = self.file("in", 3 * bsize, seed=9)
        self.host(a, "backup", "p", src, str(bsize))
        out = self.host(a, "sbtrestore", "p", str(bsize), "read", "3", "read", "1", "read", "1",
                        "read", "1", "close", "restore", "p", os.path.join(self.work, "out"),
                        str(bsize))
        self.assertIn("OK read 3 blocks", out)
        self.assertEqual(out.count("FAILED read: code 7504: \n"), 3, out)
        self.assertIn("OK close", out)
        self.cmp(src, os.path.join(self.work, "out"))

    def test_existing_piece_is_7001_and_end_of_piece_is_7504(self):
        a = self.appliance()
        src = self.file("in", 4 * 64 * KIB)
        out = self.host(a, "backup", "p", src, str(64 * KIB),
                        "backup", "p", src, str(64 * KIB),
                        "sbtrestore", "p", str(64 * KIB), "read", "4", "read", "1",
                        "write", src, "close")
        self.assertIn("FAILED sbtbackup: code 7001: sbtbackup: File exists", out)
        self.assertIn("OK read 4 blocks", out)
        self.assertIn("FAILED read: code 7504: \n", out)
        self.assertIn("FAILED write: code 7501: sbtwrite2: file is not opened with sbtbackup",
                      out)
        log = self.log()
        self.assertRegex(log, r"TRACE\s.*EXIT rman_pgn_sbtread2: rc -1 \n")
        self.assertNotRegex(log, r"ERROR\s.*EXIT rman_pgn_sbtread2")
        # The refused second backup did not touch the first piece.
        self.cmp(src, a.path("p"))

    def test_read_on_backup_piece_and_close_without_piece(self):
        a = self.appliance()
        out = self.host(a, "sbtbackup", "p", "65536", "read", "1", "sbtbackup", "q", "65536",
                        "close", "close")
        self.assertIn("FAILED read: code 7501: sbtread2: file is opened with sbtbackup", out)
        self.assertIn("FAILED sbtbackup: code 7501: sbtbackup: a file is already open", out)
        self.assertIn("FAILED close: code 7501: sbtclose2: no file open", out)

    # ---- listing and removal ----

    def test_info_fields_for_found_and_missing_pieces(self):
        a = self.appliance()
        src = self.file("in", 128 * KIB)
        before = int(time.time())
        out = self.host(a, "backup", "p", src, str(64 * KIB), "list", "p,missing", "list", "-",
                        objects="2=ORCLDB123,3=7,5=9")
        after = int(time.time())
        info = self.info(out)
        created = int(info[3].split()[1])
        self.assertTrue(before <= created <= after, info)
        self.assertEqual(info, [
            "1 p", "2 1", "6 2", "3 %d" % created, "5 %s_%s" % (a.addr, SHARE),
            "1 missing", "8", "end",
            "end",  # the empty name list
        ])
        record = os.getxattr(a.path("p"), "user.backup_info")
        self.assertEqual(len(record), 80)
        self.assertEqual(record[:9], b"ORCLDB12\0")
        self.assertEqual(struct.unpack_from("<7Q", record, 16), (7, 9, created, 0, 1, 2, 2))

    def test_unknown_object_type_reaches_nothing(self):
        a = self.appliance()
        out = self.host(a, "sbtbackup", "p", "65536", objects="2=x,4=1")
        self.assertIn("FAILED sbtbackup: code 7501: sbtbackup: unknown object type", out)
        self.assertFalse([l for l in a.record() if l.startswith("MI_OPEN_FILE")])

    def test_remove_then_restore_fails_and_missing_names_are_skipped(self):
        a = self.appliance()
        src = self.file("in", 64 * KIB)
        out = self.host(a, "backup", "p1", src, "65536", "backup", "p3", src, "65536",
                        "remove", "p1,p2,p3",
                        "restore", "p1", os.path.join(self.work, "out"), "65536",
                        "list", "p1", "backup", "p1", src, "65536")
        self.assertIn("OK remove", out)
        self.assertIn("FAILED sbtrestore: code 7501: sbtrestore: server %s failed to open file: "
                      "MI_STS_ENOENT" % a.addr, out)
        self.assertEqual(self.info(out), ["1 p1", "8", "end"])
        self.assertIn("sbtremove2: file p2 doesn't exist", self.log())
        self.assertFalse(os.path.exists(a.path("p3")))
        # The name is free again for a new piece.
        self.assertRegex(out, r"OK backup p1 bytes 65536 ")
        self.cmp(src, a.path("p1"))

    # ---- one name rule ----

    def test_name_rule_for_every_operation(self):
        a = self.appliance()
        bad_slash = ("filename \"a/b\" is invalid. Absolute path must be avoided when specifying "
                     "a format. Valid formats are '<file>' and '/<file>'.")
        cases = [
            ("", "received empty string as backup file name"),
            ("/", "'/' is not a valid file name"),
            ("a/b", bad_slash),
            (".", "'.' is not a valid file name"),
            ("..", "'..' is not a valid file name"),
            ("/..", "'/..' is not a valid file name"),
            ("n" * 512, "file name too long"),
        ]
        ops = [
            ("sbtbackup", lambda n: ["sbtbackup", n, "65536"]),
            ("sbtrestore", lambda n: ["sbtrestore", n, "65536"]),
            ("sbtremove2", lambda n: ["remove", n]),
            ("sbtinfo2", lambda n: ["list", n]),
        ]
        for name, text in cases:
            for op, args in ops:
                with self.subTest(name=name[:20], op=op):
                    out = self.host(a, *args(name))
                    self.assertIn(": code 7501: %s: %s" % (op, text), out)
        self.assertFalse([l for l in a.record() if l.startswith("MI_OPEN_FILE")])
        self.assertEqual(os.listdir(a.store), [])

    # ---- failures while a piece is open ----

    def test_failed_backup_then_good_one_in_same_session(self):
        a = self.appliance()
        src = self.file("in", 192 * KIB)
        # MI opens (and creates) a name this long; the data mover takes it by
        # name but not with the file identifier in front.
        long_name = "L" * 241
        out = self.host(a, "sbtbackup", long_name, "65536",
                        "backup", "good", src, "65536", "list", long_name + ",good")
        self.assertIn("FAILED sbtbackup: code 7501: sbtbackup: DM_ERR_INVALID_ARGS", out)
        self.assertRegex(out, r"OK backup good bytes %d " % (192 * KIB))
        self.assertEqual(self.info(out)[:2], ["1 " + long_name, "8"])
        self.assertFalse(os.path.exists(a.path(long_name)))
        self.cmp(src, a.path("good"))
        closes = [l for l in a.record() if l.startswith("MI_CLOSE_FILE")]
        self.assertEqual(len(closes), 2, a.record())

    def test_appliance_refuses_space_in_mid_piece(self):
        a = self.appliance(["--dm-nospc-after", str(MIB)])
        src = self.file("in", 4 * MIB)
        out = self.host(a, "backup", "p", src, str(256 * KIB), "list", "p")
        # The first refused block is block 4 (offset 1 MiB): a write from
        # there on fails (no call waits for the answer), or at the latest the
        # close; either names that offset.
        m = re.search(r"write failed at block (\d+)", out)
        if m is not None:
            self.assertGreaterEqual(int(m.group(1)), 4, out)
            self.assertIn("FAILED write: code 7501: sbtwrite2 failed: error DM_ERR_NOSPC "
                          "(first refused write at offset %d)" % MIB, out)
        else:
            self.assertIn("FAILED close: code 7501:  sbtclose2: rpgn_dm_close failed: "
                          "DM_ERR_NOSPC (first refused write at offset %d)" % MIB, out)
        self.assertNotRegex(out, r"OK (backup|close)")
        self.assertEqual(self.info(out), ["1 p", "8", "end"])
        # The piece never looks complete: it is gone once its close is answered.
        self.assertFalse(os.path.exists(a.path("p")))

    def test_refusal_of_the_last_block_fails_close_and_leaves_no_complete_piece(self):
        a = self.appliance(["--dm-nospc-after", str(MIB)])
        src = self.file("in", MIB + 256 * KIB)
        out = self.host(a, "backup", "p", src, str(MIB + 256 * KIB), "list", "p")
        # Either the write itself learnt of the refusal already, or close does.
        self.assertTrue("FAILED close: code 7501:  sbtclose2: rpgn_dm_close failed: "
                        "DM_ERR_NOSPC (first refused write at offset %d)" % MIB in out or
                        "FAILED write: code 7501: sbtwrite2 failed: error DM_ERR_NOSPC "
                        "(first refused write at offset %d)" % MIB in out,
                        out)
        self.assertNotIn("OK backup", out)
        self.assertEqual(self.info(out), ["1 p", "8", "end"])
        self.assertFalse(os.path.exists(a.path("p")))

    def test_lost_data_connection_fails_the_piece_and_the_session_ends_cleanly(self):
        src = self.file("in", 3 * MIB, seed=11)
        # Both appliances keep their files in the same store.
        self.host(self.appliance(), "backup", "p", src, str(256 * KIB))
        cases = [
            # the piece moves its first MiB, then the connection goes
            ("backup", ["backup", "q", src, str(256 * KIB)],
             r"FAILED (write|close): code 7501: "),
            ("restore", ["restore", "p", os.path.join(self.work, "out"), str(256 * KIB)],
             r"FAILED restore: code 7501: sbtread2 failed: error "),
        ]
        for what, ops, failure in cases:
            with self.subTest(what):
                a = self.appliance(["--dm-close-after", str(MIB)])
                out = self.host(a, *ops, "list", "q", "remove", "p")
                self.assertRegex(out, failure)
                self.assertIn("OK end", out)
                # The unfinished piece never looks complete: it is gone.
                if what == "backup":
                    self.assertFalse(os.path.exists(a.path("q")))
                # The data mover is gone: what needs it fails, and says so.
                self.assertRegex(out, r"FAILED (list|remove): code 7501: ")

    # ---- pieces left incomplete ----

    def test_a_failed_backup_gives_its_space_back(self):
        # 2 MiB of room: p0 takes 1 MiB, p1 fails at its second MiB.
        a = self.appliance(["--dm-nospc-after", str(2 * MIB)])
        p0 = self.file("p0", MIB, seed=5)
        out = self.host(a, "backup", "p0", p0, str(256 * KIB))
        self.assertIn("OK backup p0 ", out)
        out = self.host(a, "backup", "p1", self.file("p1", 4 * MIB, seed=6), str(256 * KIB), "list", "p1")
        self.assertIn("DM_ERR_NOSPC (first refused write at offset %d)" % MIB, out)
        self.assertNotIn("OK backup", out)
        self.assertEqual(self.info(out), ["1 p1", "8", "end"])
        # p1's bytes are no longer on the appliance; p0 is whole.
        self.assertEqual(os.listdir(os.path.join(a.store, SHARE)), ["p0"])
        self.cmp(p0, a.path("p0"))
        back = os.path.join(self.work, "back")
        out = self.host(a, "restore", "p0", back, str(256 * KIB))
        self.assertIn("OK restore p0 ", out)
        self.cmp(p0, back)

    def test_an_abandoned_backup_goes_once_nothing_writes_it(self):
        a = self.appliance()
        src = self.file("in", 512 * KIB)
        go_on = os.path.join(self.work, "go-on")
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": a.addr, "BACKUP_SHARE": SHARE,
                    "BACKUP_USERNAME": "alice", "BACKUP_PASSWORD": "s3cret"})
        # A slow writer: half the piece written, then it waits.
        writer = subprocess.Popen([HOST, "--lib", LIB, "init2", "sbtbackup", "p", "65536", "write", src,
                                   "await", go_on, "write", src, "close", "end"],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: writer.poll() is not None or (writer.kill(), writer.communicate()))
        self.assertTrue(wait_until(lambda: os.path.exists(a.path("p")) and
                                   os.path.getsize(a.path("p")) == 512 * KIB),
                        "the first half of p was not written within the watchdog")
        # Other sessions look at p and end (their uses of it end too): the
        # writer still going keeps it.
        out = self.host(a, "list", "p", "remove", "q")
        self.assertEqual(self.info(out)[:2], ["1 p", "8"])
        self.assertEqual(os.path.getsize(a.path("p")), 512 * KIB)
        # The writer finishes: the piece is whole and complete.
        with open(go_on, "w"):
            pass
        out, err = writer.communicate(timeout=120)
        self.assertNotIn("Sanitizer", err)
        self.assertIn("OK close", out)
        both = os.path.join(self.work, "both")
        with open(both, "wb") as f, open(src, "rb") as g:
            f.write(g.read() * 2)
        self.cmp(both, a.path("p"))
        self.assertEqual(len(os.getxattr(a.path("p"), "user.backup_info")), 80)
        # The same backup of q killed in its wait: both its connections end
        # with it, and nothing writes q any more.
        killed = subprocess.Popen([HOST, "--lib", LIB, "init2", "sbtbackup", "q", "65536", "write", src,
                                   "await", os.path.join(self.work, "never")],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_until(lambda: os.path.exists(a.path("q")) and
                                   os.path.getsize(a.path("q")) == 512 * KIB),
                        "q was not written within the watchdog")
        killed.kill()
        killed.communicate(timeout=120)
        self.assertTrue(wait_until(lambda: not os.path.exists(a.path("q"))),
                        "the abandoned q was not removed within the watchdog")
        out = self.host(a, "list", "q", "backup", "q", src, "65536")
        self.assertEqual(self.info(out)[:2], ["1 q", "8"])
        self.assertIn("OK backup q ", out)
        self.cmp(src, a.path("q"))

    # ---- sbtend ----

    def test_sbtend_removes_an_unfinished_piece(self):
        a = self.appliance()
        src = self.file("in", 256 * KIB)
        out = self.host(a, "sbtbackup", "p", "65536", "write", src)
        self.assertIn("OK write", out)
        self.assertFalse(os.path.exists(a.path("p")))
        # A restored piece is only closed.
        self.host(a, "backup", "q", src, "65536")
        self.host(a, "sbtrestore", "q", "65536", "read", "1")
        self.cmp(src, a.path("q"))

    def test_forked_child_sbtend_releases_nothing(self):
        a = self.appliance()
        first = self.file("first", 128 * KIB, seed=3)
        second = self.file("second", 128 * KIB, seed=4)
        both = os.path.join(self.work, "both")
        with open(both, "wb") as f:
            for part in (first, second):
                with open(part, "rb") as p:
                    f.write(p.read())
        restored = os.path.join(self.work, "restored")
        for flags in ("0", "1"):
            with self.subTest(flags=flags):
                out = self.host(a, "sbtbackup", "p" + flags, "65536", "write", first,
                                "forkend", flags, "write", second, "close",
                                "restore", "p" + flags, restored, "65536")
                self.assertIn("forkend child rc 0", out)
                self.assertIn("OK close", out)
                self.cmp(both, restored)


if __name__ == "__main__":
    unittest.main()
