#!/usr/bin/env python3
"""Cross-checks of compressed blocks, block encryption and digests against
independent implementations: headers written with struct (CRC-32 by zlib,
CRC-32C by a table, complemented), bodies decoded by zlib, the bzip2 command
and short decoders written here from the formats; AES against the openssl
command; digests against hashlib. Argument: the compress_tool binary."""
import hashlib
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = sys.argv[1] if len(sys.argv) > 1 else "compress_tool"

# ---- CRCs and the header -------------------------------------------------

def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table

CRC32C_TABLE = _crc32c_table()

def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = CRC32C_TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF

def version_crc(version, data):
    # Version 3 keeps the complement of the standard CRC-32C.
    return zlib.crc32(data) if version == 2 else crc32c(data) ^ 0xFFFFFFFF

def header(version, alg, clen, ulen, ccrc=None, ucrc=None):
    bits = (1 if ucrc is not None else 0) | (2 if ccrc is not None else 0)
    head = struct.pack(">BBBBBIIII7x", 0xFE, alg, 0, bits, version, clen, ccrc or 0,
                       ulen, ucrc or 0)
    return head + struct.pack(">I", version_crc(version, head))

def block(version, alg, body, data, with_ucrc=False):
    ucrc = version_crc(version, data) if with_ucrc else None
    return header(version, alg, len(body), len(data), version_crc(version, body), ucrc) + body

def stored_block(version, data):
    return header(version, 0, len(data), len(data)) + data

# ---- Methods written from the formats ------------------------------------

def rlc_encode(data):
    out, i = bytearray(), 0
    while i < len(data):
        v, n = data[i], 1
        while i + n < len(data) and n < 255 and data[i + n] == v:
            n += 1
        i += n
        out += bytes([v] * n) if v != 255 and n <= 2 else bytes([255, v, n])
    return bytes(out)

def rlc_decode(body):
    out, i = bytearray(), 0
    while i < len(body):
        if body[i] == 255:
            out += bytes([body[i + 1]]) * body[i + 2]
            i += 3
        else:
            out.append(body[i])
            i += 1
    return bytes(out)

def lzjb_encode(src, room):
    """Returns the body, or None when it gives up or does not fit room."""
    table = [0] * 1024
    dst = bytearray()
    s, n, mask, mapat = 0, len(src), 0x80, 0
    while s < n:
        mask <<= 1
        if mask == 0x100:
            if len(dst) >= room - 17:
                return None
            mask, mapat = 1, len(dst)
            dst.append(0)
        if s > n - 66:
            dst.append(src[s]); s += 1
            continue
        h = ((src[s] + 13) ^ (src[s + 1] - 13) ^ src[s + 2]) & 0x3FF
        off = (s - table[h]) & 0x3FF
        table[h] = s & 0xFFFF
        c = s - off
        if off and c >= 0 and src[c:c + 3] == src[s:s + 3]:
            m = 3
            while m < 66 and src[s + m] == src[c + m]:
                m += 1
            dst[mapat] |= mask
            dst += bytes([((m - 3) << 2) | (off >> 8), off & 0xFF])
            s += m
        else:
            dst.append(src[s]); s += 1
    return bytes(dst) if len(dst) < room else None

def lzjb_decode(body, n):
    if len(body) >= n:
        return body[:n]
    out, i = bytearray(), 0
    while len(out) < n:
        cmap = body[i]; i += 1
        for bit in range(8):
            if len(out) >= n:
                break
            if cmap >> bit & 1:
                m = (body[i] >> 2) + 3
                off = ((body[i] << 8) | body[i + 1]) & 0x3FF
                i += 2
                assert 0 < off <= len(out)
                for _ in range(min(m, n - len(out))):
                    out.append(out[-off])
            else:
                out.append(body[i]); i += 1
    return bytes(out)

def toofast_encode(data):
    table, ctx = bytearray(32768), 0
    flags, lits = bytearray((len(data) + 7) // 8), bytearray()
    for i, x in enumerate(data):
        if table[ctx] != x:
            flags[i // 8] |= 1 << (i % 8)
            lits.append(x)
        table[ctx] = x
        ctx = ((ctx & 0x7F) << 8) | x
    return bytes(flags + lits)

def toofast_decode(body, n):
    table, ctx, out = bytearray(32768), 0, bytearray()
    lit = (n + 7) // 8
    for i in range(n):
        if body[i // 8] >> (i % 8) & 1:
            x = body[lit]; lit += 1
        else:
            x = table[ctx]
        table[ctx] = x
        out.append(x)
        ctx = ((ctx & 0x7F) << 8) | x
    return bytes(out)

def bzip2(data, decompress=False):
    args = ["bzip2", "-d" if decompress else "-9", "-c"]
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout

# ---- Samples -------------------------------------------------------------

def samples():
    rnd = random.Random(5)
    text = (b"the quick brown fox jumps over the lazy dog; blocklets go compressed. " * 40)
    mixed = bytearray()
    while len(mixed) < 200000:
        kind = rnd.randrange(3)
        n = rnd.randrange(1, 3000)
        if kind == 0:
            o = rnd.randrange(len(text) - 1)
            mixed += text[o:o + n]
        elif kind == 1:
            mixed += bytes([rnd.randrange(256)]) * n
        else:
            mixed += bytes(rnd.randrange(256) for _ in range(n))
    return {
        "one": b"\x07",
        "zeros100": bytes(100),
        "text": text,
        "random": bytes(rnd.randrange(256) for _ in range(3000)),
        "mixed": bytes(mixed),
        "ff": b"\xff" * 700,
    }

def tool(*args, data=b"", ok=True):
    p = subprocess.run([TOOL, *map(str, args)], input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if ok and p.returncode != 0:
        raise AssertionError("%s failed: %s" % (args, p.stderr.decode()))
    return p

ALGS = [1, 2, 3, 4, 6, 7, 9, 10]

def independent_body(alg, data):
    """The body this side writes, for the methods fixed byte for byte."""
    if alg == 1:
        return rlc_encode(data)
    if alg == 6:
        return data
    if alg in (7, 10):
        return lzjb_encode(data, len(data) + 64)
    if alg == 9:
        return toofast_encode(data)
    return None

def independent_decode(alg, body, n):
    if alg in (2, 4):
        return zlib.decompress(body)
    if alg == 3:
        return bzip2(body, decompress=True)
    if alg == 1:
        return rlc_decode(body)
    if alg == 6:
        return body
    if alg in (7, 10):
        return lzjb_decode(body, n)
    if alg == 9:
        return toofast_decode(body, n)
    raise AssertionError(alg)


class Blocks(unittest.TestCase):
    # Each block format version in a case of its own, so that they can run
    # side by side.
    def test_our_blocks_read_independently_v2(self):
        self.our_blocks_read_independently(2)

    def test_our_blocks_read_independently_v3(self):
        self.our_blocks_read_independently(3)

    def test_independent_blocks_read_by_us_v2(self):
        self.independent_blocks_read_by_us(2)

    def test_independent_blocks_read_by_us_v3(self):
        self.independent_blocks_read_by_us(3)

    def our_blocks_read_independently(self, version):
        for alg in ALGS:
            for name, data in samples().items():
                with self.subTest(version=version, alg=alg, sample=name):
                    got = tool("compress", alg, version, data=data).stdout
                    if got[1] == 0:
                        # Stored: the method did not make it smaller.
                        self.assertNotEqual(alg, 6)
                        self.assertEqual(got, stored_block(version, data))
                        mine = independent_body(alg, data)
                        if mine is not None:
                            self.assertGreaterEqual(32 + len(mine), len(data))
                        continue
                    body = got[32:]
                    self.assertEqual(got, block(version, alg, body, data, alg == 1))
                    if alg in (2, 4):
                        self.assertEqual(body[0] & 0x0F, 8)  # zlib, not gzip magic
                    self.assertEqual(independent_decode(alg, body, len(data)), data)
                    mine = independent_body(alg, data)
                    if mine is not None:
                        self.assertEqual(body, mine)

    def independent_blocks_read_by_us(self, version):
        for name, data in samples().items():
            bodies = {
                1: rlc_encode(data), 2: zlib.compress(data, 6), 3: bzip2(data),
                4: zlib.compress(data, 1), 6: data, 9: toofast_encode(data),
                7: lzjb_encode(data, 1 << 30), 10: lzjb_encode(data, 1 << 30),
            }
            for alg, body in bodies.items():
                if body is None or (len(body) >= len(data) and alg not in (6,)):
                    continue
                with self.subTest(version=version, alg=alg, sample=name):
                    b = block(version, alg, body, data, alg == 1)
                    self.assertEqual(tool("decompress", data=b).stdout, data)
            with self.subTest(version=version, stored=name):
                self.assertEqual(tool("decompress", data=stored_block(version, data)).stdout,
                                 data)

    def test_edge_cases(self):
        got = tool("compress", 1, 2, data=bytes(100)).stdout
        self.assertEqual(len(got), 35)
        self.assertEqual((got[1], got[3]), (1, 3))
        got = tool("compress", 6, 3, data=b"0123456789").stdout
        self.assertEqual((len(got), got[1], got[3]), (42, 6, 2))
        got = tool("compress", 7, 2, data=b"").stdout
        self.assertEqual(got, header(2, 0, 0, 0))
        p = tool("decompress", data=got, ok=False)
        self.assertIn(b"code 4: Header is corrupt or of an unrecognized version.", p.stderr)

    def test_forged_blocks_fail(self):
        """Blocks with valid CRCs whose bodies give another length than the
        header states, or stop short, fail as damaged decoding (code 2)."""
        data = samples()["text"]
        n = len(data)
        lz = lzjb_encode(data, n)
        cases = {
            "lzjb short": (7, lz, n + 10),
            "lzjb before start": (7, b"\x01\x00\x05", 10),
            "lzjb cut short": (7, lz[:-1], n),
            "null short": (6, data[:-1], n),
            "rlc short": (1, rlc_encode(data), n + 1),
            "gzip long": (2, zlib.compress(data), n - 1),
            "fastgzip short": (4, zlib.compress(data, 1), n + 1),
            "bzip2 long": (3, bzip2(data), n + 5),
            "bzip2 cut": (3, bzip2(data)[:-4], n),
            "toofast flags cut": (9, b"\x00", 64),
            "toofast literal missing": (9, b"\xff\x01\x02", 8),
        }
        for version in (2, 3):
            for name, (alg, body, ulen) in cases.items():
                with self.subTest(version=version, case=name):
                    b = header(version, alg, len(body), ulen, version_crc(version, body)) + body
                    p = tool("decompress", data=b, ok=False)
                    self.assertEqual(p.returncode, 2)
                    self.assertIn(b"code 2: Decompression failed.", p.stderr)
                    # Without the compressed-body CRC the same failure is code 1.
                    b = header(version, alg, len(body), ulen) + body
                    p = tool("decompress", data=b, ok=False)
                    self.assertIn(b"code 1: Decompression failed.", p.stderr)


class Crypto(unittest.TestCase):
    def openssl(self, cipher, key, data, decrypt):
        args = ["openssl", "enc", "-" + cipher, "-nopad", "-K", key.hex(), "-iv", "0" * 32]
        if decrypt:
            args.append("-d")
        return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout

    def test_aes_against_openssl(self):
        rnd = random.Random(9)
        data = bytes(rnd.randrange(256) for _ in range(4096))
        for cipher_id, name, klen in ((0x093CC888, "aes-128-cbc", 16),
                                      (0x09E92FCC, "aes-256-cbc", 32)):
            key = bytes(rnd.randrange(256) for _ in range(48))
            expect = self.openssl(name, key[:klen], data, False)
            # A longer key is cut to the cipher's length.
            got = tool("crypt", hex(cipher_id), 27, key.hex(), data=data).stdout
            self.assertEqual(got, expect)
            back = tool("crypt", hex(cipher_id), 43, key.hex(), data=expect).stdout
            self.assertEqual(back, data)
            self.assertEqual(self.openssl(name, key[:klen], got, True), data)

    def test_iterated_digests(self):
        data = b"password and challenge"
        for sid, h in ((15, hashlib.sha1), (23, hashlib.sha256)):
            d = h(data).digest()
            self.assertEqual(tool("iterated", sid, 1, data=data).stdout.strip().decode(), d.hex())
            for _ in range(2):
                d = h(d).digest()
            self.assertEqual(tool("iterated", sid, 3, data=data).stdout.strip().decode(), d.hex())

    def test_file_digest(self):
        rnd = random.Random(2)
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "empty")
            big = os.path.join(tmp, "big")
            open(empty, "wb").close()
            content = bytes(rnd.randrange(256) for _ in range(5 * 1024 * 1024 + 3))
            with open(big, "wb") as f:
                f.write(content)
            for sid, h in ((15, hashlib.sha1), (23, hashlib.sha256), (9, hashlib.md5)):
                for path, body in ((empty, b""), (big, content)):
                    got = tool("filedigest", sid, path).stdout.strip().decode()
                    self.assertEqual(got, h(body).hexdigest())
            p = tool("filedigest", 15, os.path.join(tmp, "missing"), ok=False)
            self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
