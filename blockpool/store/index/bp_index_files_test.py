"""index_tree.dat, index_cache.dat and the index bitmap's probe, checked
against an independent reading: Python's struct and hashlib decode the files
the engine writes, and the probe is recomputed in 32-bit arithmetic.

Usage: bp_index_files_test.py TOOL (build/.../bp_index_file_tool)."""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]


def run(*args):
    subprocess.run([TOOL, *map(str, args)], check=True)


def check_tree():
    with tempfile.TemporaryDirectory() as d:
        run("tree", 2, d)
        data = open(os.path.join(d, "index_tree.dat"), "rb").read()
        body = (bytes([2, 0, 0, 0, 3, 0, 0, 0]) + bytes(9)
                + bytes([0xFF, 0, 0, 0, 0, 0, 0, 0, 0]) + bytes([0xFF, 1, 0, 0, 0, 0, 0, 0, 0]))
        assert len(data) == 51, len(data)
        assert data == body + hashlib.md5(body).digest(), data.hex()
        run("tree", 1, d)
        data = open(os.path.join(d, "index_tree.dat"), "rb").read()
        assert len(data) == 33, len(data)
        assert struct.unpack_from("<II", data) == (1, 1)
        assert data[8:17] == bytes([0xFF]) + bytes(8)
        assert data[17:] == hashlib.md5(data[:17]).digest()
        run("tree", 5, d)
        data = open(os.path.join(d, "index_tree.dat"), "rb").read()
        cycles, nodes = struct.unpack_from("<II", data)
        assert (cycles, nodes) == (5, 9) and len(data) == 9 * nodes + 24
        assert data[-16:] == hashlib.md5(data[:-16]).digest()
        leaves = sorted(struct.unpack_from("<I", data, 8 + 9 * i + 1)[0]
                        for i in range(nodes) if data[8 + 9 * i] == 0xFF)
        assert leaves == list(range(5)), leaves


def check_cache():
    with tempfile.TemporaryDirectory() as d:
        run("cache", d)
        data = open(os.path.join(d, "index_cache.dat"), "rb").read()
        fmt, one, r, e = struct.unpack_from("<IIII", data)
        assert (fmt, one, r, e) == (2, 1, 21884, 1820), (fmt, one, r, e)
        assert len(data) == 7 * r, len(data)
        assert data[16:144] == bytes(128)
        assert data[144:160] == hashlib.md5(data[:144]).digest()
        assert data[160:r] == bytes(r - 160)
        for c in range(6):
            rec = data[(c + 1) * r:(c + 2) * r]
            number, n, dcount = struct.unpack_from("<III", rec)
            assert number == c
            assert rec[12:28] == bytes(16)
            assert rec[28:44] == hashlib.md5(rec[:28]).digest()
            entries = [struct.unpack_from("<QI", rec, 44 + 12 * i) for i in range(n + dcount)]
            if c < 5:
                assert (n, dcount) == (0, 0)
            else:
                assert (n, dcount) == (3, 2)
                assert entries == [(5000, 1), (5001, 2), (5002, 3), (5501, 77), (5500, 77)], entries
            assert rec[44 + 12 * (n + dcount):] == bytes(r - 44 - 12 * (n + dcount))


def probe(key):
    m = 0xFFFFFFFF
    b = key & 0x0FFFFFFF
    t = (b * 32767 - 1) & m
    t ^= t >> 11
    t = (t * 9) & m
    t ^= t >> 5
    t = (t + (t << 10)) & m
    t ^= t >> 16
    return [(b + i * t) & m for i in range(9)]


def check_bits():
    keys = [0, 1, 0x0FFFFFFF, 0x10000000, 0x123456789ABCDEF0, 0xFFFFFFFFFFFFFFFF, 25779]
    out = subprocess.run([TOOL, "bits", *map(hex, keys)], check=True, capture_output=True, text=True).stdout
    got = [list(map(int, line.split())) for line in out.splitlines()]
    assert got == [probe(k) for k in keys], got


check_tree()
check_cache()
check_bits()
print("index files and probe agree")
