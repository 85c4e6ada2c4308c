"""Parcels checked by an independent decoder: CRCs by zlib.crc32, AES-CBC by
the openssl command-line tool. Usage: transact_test.py TRANSACT_TOOL."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = sys.argv.pop(1)
FILLER = b"\x5a"


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def pad(n, bs):
    return (bs - n % bs) % bs


def openssl(direction, key, data):
    return subprocess.run(
        ["openssl", "enc", direction, "-aes-256-cbc", "-nopad", "-K", key.hex(), "-iv", "00" * 16],
        input=data, stdout=subprocess.PIPE, check=True).stdout


def parse(stream, bs, first_number):
    """Yields (number, transaction, channel, flags, data) and checks every field."""
    p = pad(20, bs)
    at = 0
    number = first_number
    while at < len(stream):
        header = stream[at:at + p + 20]
        n, t, ch, flags, length = struct.unpack(">IIHHI", header[p:p + 16])
        (hcrc,) = struct.unpack(">I", header[p + 16:p + 20])
        assert hcrc == crc(header[:p + 16]), "header CRC"
        assert n == number, (n, number)
        q = pad(length + 4, bs)
        body = stream[at + p + 20:at + p + 20 + length + q]
        (tcrc,) = struct.unpack(">I", stream[at + p + 20 + length + q:at + p + 24 + length + q])
        if not flags & 8:
            assert tcrc == crc(header + body), "trailer CRC"
        total = p + 24 + length + q
        assert total % bs == 0
        yield n, t, ch, flags, body[:length]
        at += total
        number += 1


class Parcels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        subprocess.run([TOOL, cls.dir], check=True)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_eot_parcel(self):
        prefix = FILLER * 4
        header = prefix + struct.pack(">IIHHI", 1, 1, 0, 4, 0)
        hcrc = struct.pack(">I", crc(header))
        padding = FILLER * 4
        expected = header + hcrc + padding + struct.pack(">I", crc(header + hcrc + padding))
        self.assertEqual(len(expected), 32)
        self.assertEqual(self.read("eot.bin"), expected)

    def test_aes_parcel_of_five_bytes(self):
        key = bytes(range(32))
        header = FILLER * 12 + struct.pack(">IIHHI", 1, 1, 1, 0, 5)
        hcrc = struct.pack(">I", crc(header))
        rest = b"hello" + FILLER * 7
        plain = header + hcrc + rest + struct.pack(">I", crc(header + hcrc + rest))
        self.assertEqual(len(plain), 48)
        self.assertEqual(self.read("aes.bin"), openssl("-e", key, plain))

    def test_rlc_parcel_of_100_zero_bytes(self):
        parcels = list(parse(self.read("rlc.bin"), 8, 1))
        self.assertEqual(len(parcels), 1)
        _, _, ch, flags, data = parcels[0]
        self.assertEqual((ch, flags, len(data)), (1, 1, 35))
        self.assertEqual(data[0], 0xFE)

    def test_capture_plain_then_encrypted_whole(self):
        stream = self.read("capture.bin")
        plain_length, key = self.read("capture.txt").decode().split()
        plain_length = int(plain_length)
        key = bytes.fromhex(key)
        first = list(parse(stream[:plain_length], 8, 1))
        self.assertEqual([(c, f, d) for _, _, c, f, d in first],
                         [(1, 0, b"plain text"), (2, 0, b"\xde\xad\xbe\xef"), (0, 4, b"")])
        # The chain runs on over every parcel: one decryption of the rest.
        rest = openssl("-d", key, stream[plain_length:])
        later = list(parse(rest, 16, len(first) + 1))
        by_transaction = {}
        for _, t, c, f, d in later:
            by_transaction.setdefault(t, []).append((c, f, d))
        self.assertEqual(sorted(by_transaction), [2, 3])
        second = by_transaction[2]
        self.assertEqual(b"".join(d for c, _, d in second if c == 1), b"B" * 300000)
        self.assertIn((3, 2, b"secret"), second)
        self.assertEqual(second[-1], (0, 4, b""))
        self.assertEqual(by_transaction[3], [(1, 0, b"third"), (0, 4, b"")])


if __name__ == "__main__":
    unittest.main()
