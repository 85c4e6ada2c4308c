"""Stream filters against real archives (GNU tar, cpio, Python tarfile) and
the synthetic streams of stream_writers, through the bp_filter_scan tool.

Usage: bp_filters_test.py PATH-TO-bp_filter_scan
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_writers as sw  # noqa: E402

TOOL = None
TAR, CPIO, RMAN8K, DUMP = 10, 20, 17, 21


def union(intervals):
    out = []
    for off, length in sorted((o, l) for o, l in intervals if l > 0):
        if out and off <= out[-1][1]:
            out[-1][1] = max(out[-1][1], off + length)
        else:
            out.append([off, off + length])
    return [tuple(x) for x in out]


class Scan:
    def __init__(self, text):
        self.metadata, self.boundaries, self.partials = [], [], []
        self.results, self.logs, self.types = [], [], set()
        for line in text.splitlines():
            f = line.split(" ")
            if f[0] == "M":
                self.metadata.append((int(f[1]), int(f[2])))
                self.types.add(int(f[3]))
            elif f[0] == "B":
                self.boundaries.append(int(f[1]))
            elif f[0] == "P":
                self.partials.append((int(f[1]), int(f[2])))
            elif f[0] == "R":
                self.results.append(int(f[1]))
            elif f[0] == "L":
                self.logs.append(line[2:])

    def regions(self):
        return union(self.metadata)


def scan_text(path, *args):
    return subprocess.run([TOOL, *map(str, args), path], check=True, capture_output=True,
                          text=True).stdout


def scan(path, *args):
    return Scan(scan_text(path, *args))


def expected(regions):
    return (union([(o, l) for k, o, l in regions if k == "M"]),
            sorted(o for k, o, l in regions if k == "B"))


class FilterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="bp_filters_")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.rng = random.Random(24)
        tree = os.path.join(cls.dir, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        for size in (0, 1, 511, 512, 513, 1000):
            with open(os.path.join(tree, "f%d" % size), "wb") as f:
                f.write(cls.rng.randbytes(size))
        cls.tree = tree

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def assert_same_splits(self, path, whole, seeds=(1, 2, 3), split=3000):
        for seed in seeds:
            s = scan(path, "--split", split, "--seed", seed)
            self.assertEqual(s.regions(), whole.regions(), "seed %d" % seed)
            self.assertEqual(sorted(s.boundaries), sorted(whole.boundaries), "seed %d" % seed)

    # ---- tar ----

    def tar_expectation(self, path):
        """Everything before the end of the last member is metadata except the
        members' data; every member's data end is a boundary."""
        with tarfile.open(path) as t:
            members = t.getmembers()
        end = 0
        data = []
        for m in members:
            data.append((m.offset_data, m.size))
            end = max(end, m.offset_data + (m.size + 511) // 512 * 512)
        gaps, at = [], 0
        for off, size in sorted(data):
            if off > at:
                gaps.append((at, off - at))
            at = off + size
        if end > at:
            gaps.append((at, end - at))
        return union(gaps), sorted(off + size for off, size in data), members

    def check_tar(self, path):
        regions, ends, members = self.tar_expectation(path)
        whole = scan(path)
        self.assertEqual(whole.regions(), regions)
        self.assertTrue(set(ends) <= set(whole.boundaries), (ends, whole.boundaries))
        self.assertEqual(whole.types, {TAR})
        self.assert_same_splits(path, whole)
        return whole, members

    def test_gnu_tar_ustar(self):
        p = self.path("ustar.tar")
        subprocess.run(["tar", "--format=ustar", "-cf", p, "-C", self.tree, "."], check=True)
        whole, members = self.check_tar(p)
        # The 1000-byte file: header 512, boundary at 1512, 24 bytes of
        # padding, next header at 1536.
        m = next(m for m in members if m.name.endswith("f1000"))
        self.assertIn(m.offset + 1512, whole.boundaries)
        self.assertIn(m.offset + 1536 - 24, [a for a, b in whole.regions()] +
                      [off for off, _ in whole.metadata])

    def test_gnu_tar_pax_long_name_and_global_header(self):
        long_dir = os.path.join(self.tree, "sub", "d" * 120)
        os.makedirs(long_dir, exist_ok=True)
        with open(os.path.join(long_dir, "n" * 90), "wb") as f:
            f.write(self.rng.randbytes(700))
        try:
            p = self.path("pax.tar")
            subprocess.run(["tar", "--format=pax", "--pax-option=comment=global-header", "-cf", p,
                            "-C", self.tree, "."], check=True)
            with open(p, "rb") as f:
                raw = f.read()
            self.assertEqual(raw[156:157], b"g")
            with tarfile.open(p) as t:
                flags = [raw[m.offset + 156:m.offset + 157] for m in t.getmembers()]
            self.assertIn(b"x", flags)
            self.check_tar(p)
        finally:
            shutil.rmtree(long_dir)

    def test_pax_header_of_300_bytes(self):
        # A pax record "NNN comment=...\n" sized so the extended data is 300 bytes.
        body = "x" * (300 - len("300 comment=\n"))
        record = "300 comment=%s\n" % body
        self.assertEqual(len(record), 300)
        header = self.ustar_header("PaxHeaders/f", 300, b"x")
        data = header + record.encode() + b"\0" * 212
        data += self.ustar_header("f", 3, b"0") + b"abc" + b"\0" * 509 + b"\0" * 1024
        p = self.write("pax300.tar", data)
        s = scan(p)
        self.assertEqual(s.boundaries[0], 812)
        self.assertEqual(s.metadata[0], (0, 812))

    @staticmethod
    def ustar_header(name, size, flag, seven_digit_checksum=False):
        h = bytearray(512)
        h[0:len(name)] = name.encode()
        h[100:108] = b"0000644\0"
        h[124:136] = b"%011o\0" % size
        h[136:148] = b"%011o\0" % 0
        h[156:157] = flag
        h[257:263] = b"ustar\0"
        h[263:265] = b"00"
        h[148:156] = b" " * 8
        total = sum(h)
        if seven_digit_checksum:
            h[148:156] = b"%07o " % total
        else:
            h[148:156] = b"%06o\0 " % total
        return bytes(h)

    def test_checksum_over_seven_or_six_digits(self):
        for seven in (False, True):
            data = self.ustar_header("a", 5, b"0", seven) + b"hello" + b"\0" * 507 + b"\0" * 1024
            s = scan(self.write("sum.tar", data))
            self.assertEqual(s.metadata[:2], [(0, 512), (517, 507)], seven)
            self.assertEqual(s.boundaries, [517])
        # A wrong checksum is no header.
        bad = bytearray(self.ustar_header("a", 5, b"0"))
        bad[0] ^= 1
        self.assertEqual(scan(self.write("bad.tar", bytes(bad) + b"\0" * 1024)).metadata, [])

    def test_lengths_beyond_u32_are_no_header(self):
        # An extended header whose data and header pass 0xFFFFFFFF bytes.
        data = self.ustar_header("PaxHeaders/f", 0xFFFFFE00, b"x") + b"\0" * 2048
        self.assertEqual(scan(self.write("bigx.tar", data)).metadata, [])
        # The same size on a plain file is a header of 512 bytes.
        data = self.ustar_header("f", 0xFFFFFE00, b"0") + b"\0" * 2048
        self.assertEqual(scan(self.write("bigf.tar", data)).metadata, [(0, 512)])
        # An MTF walk of metadata structures only, longer than 0xFFFFFFFF.
        data = sw.mtf_stream_header("STAN", 0, fs_attr=8) + sw.mtf_stream_header("NACL", 5 << 30)
        self.assertEqual(scan(self.write("bigmtf.bin", data + b"\0" * 64)).metadata, [])
        data = sw.mtf_stream_header("STAN", 0, fs_attr=8) + sw.mtf_stream_header("NACL", 100)
        self.assertEqual(scan(self.write("mtf_meta.bin", data + b"\1" * 164)).metadata[0], (0, 144))

    # ---- cpio ----

    @staticmethod
    def newc_walk(raw):
        regions = []
        off = 0
        while True:
            assert raw[off:off + 6] == b"070701"
            size = int(raw[off + 54:off + 62], 16)
            namesize = int(raw[off + 94:off + 102], 16)
            name = raw[off + 110:off + 110 + namesize - 1]
            header = (110 + namesize + 3) // 4 * 4
            regions.append(("M", off, header))
            end = off + header + size
            pad = (4 - size % 4) % 4
            if size:
                regions.append(("B", end, 0))
            if pad:
                regions.append(("M", end, pad))
            off = end + pad
            if name == b"TRAILER!!!":
                return regions

    def test_gnu_cpio_newc(self):
        names = subprocess.run(["find", "."], cwd=self.tree, check=True, capture_output=True).stdout
        raw = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=self.tree, input=names,
                             check=True, capture_output=True).stdout
        p = self.write("newc.cpio", raw)
        whole = scan(p)
        regions, boundaries = expected(self.newc_walk(raw))
        self.assertEqual(whole.regions(), regions)
        self.assertEqual(sorted(whole.boundaries), boundaries)
        self.assertEqual(whole.types, {CPIO})
        self.assert_same_splits(p, whole, split=300)

    def test_cpio_name_a_with_five_bytes(self):
        def entry(name, data):
            fields = [1, 0o100644, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
            h = b"070701" + b"".join(b"%08X" % v for v in fields) + name + b"\0"
            h += b"\0" * ((4 - len(h) % 4) % 4)
            return h + data + b"\0" * ((4 - len(data) % 4) % 4)
        raw = entry(b"a", b"12345") + entry(b"TRAILER!!!", b"")
        s = scan(self.write("a.cpio", raw))
        self.assertEqual(s.metadata[0], (0, 112))
        self.assertEqual(s.boundaries, [117])
        self.assertEqual(s.regions()[:2], [(0, 112), (117, 120 + 124)])

    # ---- dump ----

    def test_synthetic_dump_records(self):
        data, regions = sw.dump_stream(self.rng)
        s = scan(self.write("dump.bin", data))
        self.assertEqual((s.regions(), sorted(s.boundaries)), expected(regions))
        self.assertEqual(s.types, {DUMP})
        # A record whose words do not add up is plain data.
        bad = bytearray(data)
        bad[1024 + 500] ^= 1
        s = scan(self.write("dump_bad.bin", bytes(bad)))
        self.assertNotIn((1024, 1024), s.metadata)

    def test_little_endian_dump_records_are_plain_data(self):
        # What dump writes on a little-endian host: the same records in host order.
        data, _ = sw.dump_stream(self.rng, little_endian=True)
        self.assertIn(struct.pack("<I", 60012), data)
        self.assertEqual(scan(self.write("dump_le.bin", data)).metadata, [])

    @unittest.skipUnless(shutil.which("dump") and shutil.which("mke2fs"), "needs dump, mke2fs")
    def test_host_order_dump_is_plain_data(self):
        image = self.path("fs.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-d", self.tree, image, "4096"],
                       check=True, capture_output=True)
        out = self.path("fs.dump")
        # dump reads a file system only from a device: a plain image file is
        # taken for a path inside the mounted root. Attach the image to a
        # read-only loop device where that is allowed (root, loop devices
        # present), else skip.
        r = subprocess.run(["dump", "-0", "-q", "-f", out, image], capture_output=True)
        if r.returncode != 0 or not os.path.exists(out):
            if not shutil.which("losetup"):
                self.skipTest("dump refuses a plain image and losetup is missing")
            loop = subprocess.run(["losetup", "-r", "-f", "--show", image], capture_output=True,
                                  text=True)
            if loop.returncode != 0:
                self.skipTest("dump refuses a plain image and no loop device can be attached: %s"
                              % loop.stderr[-200:])
            device = loop.stdout.strip()
            try:
                r = subprocess.run(["dump", "-0", "-q", "-f", out, device], capture_output=True)
            finally:
                subprocess.run(["losetup", "-d", device], capture_output=True)
            if r.returncode != 0 or not os.path.exists(out):
                self.skipTest("dump could not read the image: %s" % r.stderr[-200:])
        with open(out, "rb") as f:
            raw = f.read()
        self.assertIn(struct.pack("<I", 60012), raw)  # host order here
        s = scan(out)
        self.assertNotIn(DUMP, s.types)
        self.assertEqual(s.metadata, [])

    # ---- RMAN ----

    def test_rman_all_block_sizes(self):
        for size in sorted(sw.RMAN_CODES):
            rng = random.Random(size)
            data, regions = sw.rman_stream(size, 6, rng)
            p = self.write("rman%d.bin" % size, data)
            s = scan(p)
            self.assertEqual(s.regions(), expected(regions)[0], size)
            self.assertEqual(s.types, {15 + list(sorted(sw.RMAN_CODES)).index(size)})
            # Blocks that carry a checksum confirm one by one, so any split
            # gives the same regions.
            data, regions = sw.rman_stream(size, 5, rng, checksum=True)
            p = self.write("rman_ck%d.bin" % size, data)
            s = scan(p)
            self.assertEqual(s.regions(), expected(regions)[0], size)
            self.assert_same_splits(p, s, seeds=(5, 6), split=size)
            # Three consistent blocks and then the end do not confirm.
            three, _ = sw.rman_stream(size, 3, rng)
            self.assertEqual(scan(self.write("rman3.bin", three)).metadata, [], size)

    def test_rman_checksum_block_confirms_alone(self):
        rng = random.Random(7)
        block = sw.rman_block(8192, rng, checksum=True)
        s = scan(self.write("rman_ck.bin", block))
        self.assertEqual(s.regions(), expected(sw.rman_regions(0, 8192))[0])
        # Version 0x00011800 in the slot at 104, no padding: 198 bytes.
        s = scan(self.write("rman_198.bin", sw.rman_block(8192, rng, checksum=True, pad=0)))
        self.assertEqual(s.metadata, [(0, 198), (8188, 4)])
        bad = bytearray(block)
        bad[5000] ^= 0x40
        self.assertEqual(scan(self.write("rman_bad.bin", bytes(bad))).metadata, [])

    def test_rman_other_block_type_passes_whole(self):
        rng = random.Random(8)
        data, regions = sw.rman_stream(8192, 4, rng)
        data += sw.rman_block(8192, rng, block_type=0x02)
        more, more_regions = sw.rman_stream(8192, 2, rng)
        data += more
        regions += [(k, o + 5 * 8192, l) for k, o, l in more_regions]
        s = scan(self.write("rman_mixed.bin", data))
        self.assertEqual(s.regions(), expected(regions)[0])

    def test_rman_unknown_version_gives_224(self):
        rng = random.Random(9)
        block = sw.rman_block(8192, rng, checksum=True, version=0x00099900)
        s = scan(self.write("rman_v.bin", block))
        self.assertEqual(s.regions(), [(0, 224), (8188, 8192)])

    # ---- products ----

    def test_mtf_stan_then_spad(self):
        data, regions = sw.mtf_stream(self.rng)
        s = scan(self.write("mtf.bin", data))
        self.assertEqual((s.regions(), sorted(s.boundaries)), expected(regions))
        data, _ = sw.mtf_stream(self.rng, bad_checksum=True)
        self.assertEqual(scan(self.write("mtf_bad.bin", data)).metadata, [])

    def test_commvault(self):
        data, regions = sw.commvault_stream(self.rng)
        s = scan(self.write("cv.bin", data))
        self.assertEqual((s.regions(), sorted(s.boundaries)), expected(regions))

    def test_luminex(self):
        data, regions = sw.luminex_stream(self.rng)
        s = scan(self.write("lum.bin", data))
        self.assertEqual(s.regions(), expected(regions)[0])
        data, regions = sw.luminex_stream(self.rng, third_previous=999)
        s = scan(self.write("lum_bad.bin", data))
        self.assertEqual(s.regions(), expected(regions)[0])
        self.assertIn("Filter encountered unexpected Luminex header format. No data loss "
                      "occurred. Dedupe performance may be impacted.", s.logs)

    def test_hpdp_segment(self):
        data, regions = sw.hpdp_stream(self.rng)
        s = scan(self.write("hpdp.bin", data))
        self.assertEqual(s.regions(), expected(regions)[0])

    def test_networker_records(self):
        data, regions = sw.networker_stream(self.rng)
        p = self.write("nw.bin", data)
        s = scan(p)
        self.assertEqual((s.regions(), sorted(s.boundaries)), expected(regions))
        self.assert_same_splits(p, s, split=600)
        # Sub-record headers inside the file-data chunk are metadata too.
        data, regions = sw.networker_stream(self.rng, subrecords=True)
        p = self.write("nw_sub.bin", data)
        s = scan(p)
        self.assertEqual((s.regions(), sorted(s.boundaries)), expected(regions))
        # Sub-records are looked for only in the chunk bytes a call holds, so
        # a split may miss some, but never reports anything else.
        whole = s.regions()
        for seed in (1, 2, 3):
            for a, b in scan(p, "--split", 3000, "--seed", seed).regions():
                self.assertTrue(any(x <= a and b <= y for x, y in whole), (seed, a, b))

    def test_tsm_frames_and_verbs(self):
        data, regions = sw.tsm_stream(self.rng)
        p = self.write("tsm.bin", data)
        s = scan(p)
        self.assertEqual(s.regions(), expected(regions)[0])
        self.assertEqual(s.types, {13})
        self.assert_same_splits(p, s, split=200)
        # A frame whose sequence jumps by more than 2 fails confirmation.
        bad = bytearray(data)
        struct.pack_into(">I", bad, 1048 + 12, 9)
        s = scan(self.write("tsm_bad.bin", bytes(bad)))
        self.assertIn("Suspected TSM header failed confirmation. No data was lost. Dedupe "
                      "performance may be impacted.", s.logs)
        self.assertEqual(s.regions()[0], (0, 80))

    TSM_RECORDS = [("tagged", 40), (14, 100), (2, 700), (32, 50), ("tagged", 20), (2, 3000),
                   (14, 5), (2, 0), (32, 200), (2, 9000)]
    # Record starts (logical): 10, 61, 170, 879, 938, 969, 3978, 3992, 4001,
    # 4210. A record with C5 A5 in bytes 2..3 is told from a length-tagged one
    # by the tag up to 64 KiB on (type 32: about 8 KiB), so the stream runs
    # on past the records whose kind is asked.
    # Verb header inside a whole-metadata record's header (65), frame and verb
    # headers inside a data record's header (885), a frame header inside a
    # tag (963), a verb starting with a record (969), a frame inside a data
    # record (2000), a verb header inside the last record's header (4003).
    TSM_VERBS = [0, 65, 885, 969, 2500, 4003]
    TSM_FRAMES = [0, 885, 963, 2000]

    def test_tsm_data_records(self):
        data, regions = sw.tsm_record_stream(random.Random(5), self.TSM_RECORDS, self.TSM_VERBS,
                                             self.TSM_FRAMES)
        p = self.write("tsm_records.bin", data)
        s = scan(p)
        want = expected(regions)[0]
        self.assertEqual(s.regions(), want)
        self.assertEqual(s.types, {13})
        self.assertEqual(s.logs, [])
        # Fixed pieces: record headers cut by a call are carried whole.
        for split in (997, 4096):
            self.assertEqual(scan(p, "--split", split).regions(), want, split)
        # Random small pieces may hide the first record from the search (it
        # looks only at the bytes a call holds), never report anything else.
        for seed in (1, 2, 3):
            got = scan(p, "--split", 200, "--seed", seed).regions()
            for a, b in got:
                self.assertTrue(any(x <= a and b <= y for x, y in want), (seed, a, b))

    def test_tsm_record_that_does_not_read_resets(self):
        rng = random.Random(7)
        data, regions = sw.tsm_record_stream(rng, self.TSM_RECORDS, self.TSM_VERBS,
                                             self.TSM_FRAMES)
        # The record at logical 3978 (type 14) sits after six frame and verb
        # headers: 4 * 48 + 5 * 32 bytes on.
        at = 3978 + 4 * 48 + 5 * 32
        self.assertEqual(data[at], 14)
        bad = bytearray(data)
        bad[at] = 7
        s = scan(self.write("tsm_bad_record.bin", bytes(bad)))
        self.assertIn("Suspected TSM header failed confirmation. No data was lost. Dedupe "
                      "performance may be impacted.", s.logs)
        # Everything before the record as before, nothing after it (no frame
        # follows to pick the stream up again).
        self.assertEqual(s.regions(),
                         union([(o, l) for k, o, l in regions if k == "M" and o < at]))

    # ---- scanning ----

    def test_header_split_at_every_offset(self):
        p = self.path("split.tar")
        subprocess.run(["tar", "--format=ustar", "-cf", p, "-C", self.tree, "."], check=True)
        whole = scan(p)
        with tarfile.open(p) as t:
            second = t.getmembers()[1].offset
        text = scan_text(p, "--cut-range", second, second + 512)
        runs = text.split("X ")[1:]
        self.assertEqual(len(runs), 513)
        for run in runs:
            cut, _, body = run.partition("\n")
            s = Scan(body)
            self.assertEqual(s.regions(), whole.regions(), "cut %s" % cut)
            self.assertEqual(sorted(s.boundaries), sorted(whole.boundaries), "cut %s" % cut)
            if int(cut) < second + 512 and int(cut) > second:
                self.assertEqual(s.partials, [(second, int(cut) - second)], "cut %s" % cut)

    def test_window_zero_runs_no_filter(self):
        p = self.path("w0.tar")
        subprocess.run(["tar", "--format=ustar", "-cf", p, "-C", self.tree, "."], check=True)
        s = scan(p, "--window", 0, "--split", 1000)
        self.assertEqual(s.metadata, [])
        self.assertEqual(set(s.results), {3})

    def test_window_and_skip(self):
        p = self.path("w.tar")
        subprocess.run(["tar", "--format=ustar", "-cf", p, "-C", self.tree, "."], check=True)
        with open(p, "rb") as f:
            archive = f.read()
        needles = [b"ustar", b"070701", b"STAN", b"NETWORKER", b"LUMINEX1", b"TAGHD01",
                   b"nNBSABCD", b"ZMNP", b"\x00\x00\xea\x6c"] + \
            [bytes([6, c, 0, 0]) for c in sw.RMAN_CODES.values()]
        noise = sw.random_bytes_without(random.Random(3), 5 << 20, needles)
        late = self.write("late.bin", noise + archive)
        s = scan(late, "--split", 256 << 10)
        self.assertEqual(s.metadata, [])
        self.assertIn(3, s.results)
        early = self.write("early.bin", noise[:512 << 10] + archive)
        self.assertEqual(scan(early, "--split", 256 << 10).types, {TAR})

    def test_enabled_mask(self):
        p = self.path("m.tar")
        subprocess.run(["tar", "--format=ustar", "-cf", p, "-C", self.tree, "."], check=True)
        self.assertEqual(scan(p, "--disable", "tar").metadata, [])
        self.assertEqual(scan(p, "--disable", "mtf, cpio_newc").types, {TAR})
        # A filter directed by type is not subject to the mask.
        self.assertEqual(scan(p, "--disable", "tar", "--type", TAR).types, {TAR})
        # Directed at another format, the tar headers are not followed.
        self.assertEqual(scan(p, "--type", CPIO).metadata, [])
        s = scan(p, "--type", 4)
        self.assertIn("Directed filter type is not registered. Filter type is set to "
                      "\"auto detect\".", s.logs)
        self.assertEqual(s.types, {TAR})


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
