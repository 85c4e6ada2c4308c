#!/usr/bin/env python3
"""Checks data-mover messages against an independent decoder and encoder
written with Python's struct module (all fields big-endian)."""
import struct
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "dm_wire_tool"

HDR = struct.Struct(">BBHHHQ")  # cmd, len bits 16-23, len bits 0-15 / status, server, client, offset
SESS = struct.Struct(">IIIBBH")
FILE_ATTRS = struct.Struct(">IIIIQ")


def run(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True).stdout


class Encoded(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.msgs = {}
        for line in run("encode").splitlines():
            name, hexdata = line.split()
            cls.msgs[name] = bytes.fromhex(hexdata)

    def test_config(self):
        m = self.msgs["config"]
        self.assertEqual(len(m), 32)
        self.assertEqual(HDR.unpack_from(m), (0, 0, 0, 0, 0, 0))
        self.assertEqual(SESS.unpack_from(m, 16), (262144, 1, 1, 0, 0, 0))

    def test_open(self):
        m = self.msgs["open"]
        name = b"generic:42:/share/piece\0"
        self.assertEqual(len(m), 48 + len(name))
        self.assertEqual(HDR.unpack_from(m), (1, 0, 0, 0, 7, 0))
        self.assertEqual(FILE_ATTRS.unpack_from(m, 16), (1001, 2002, 0, 0, 0))
        mode, spare = struct.unpack_from(">II", m, 40)
        self.assertEqual((mode, spare), (0x1 | 0x2, 0))
        self.assertEqual(m[48:], name)

    def test_page_write(self):
        m = self.msgs["write"]
        cmd, hi, lo, server, client, off = HDR.unpack(m)
        self.assertEqual(cmd, 4)
        self.assertEqual((hi << 16) | lo, 0x12345)
        self.assertEqual((hi, lo), (0x01, 0x2345))
        self.assertEqual((server, client), (0x1234, 7))
        self.assertEqual(off, 0x123456789 << 18)

    def test_set_xattr_by_path(self):
        m = self.msgs["set_xattr"]
        cmd, hi, lo, server, client, off = HDR.unpack_from(m)
        self.assertEqual((cmd, hi, lo, server, client, off), (10, 0, 0, 0xFFFF, 0, 0))
        (value_len,) = struct.unpack_from(">I", m, 16)
        self.assertEqual(value_len, 5)
        rest = m[20:]
        fname, attr, value = rest.split(b"\0", 2)
        self.assertEqual(fname, b"generic:/share/piece")
        self.assertEqual(attr, b"backup_info")
        self.assertEqual(value, bytes([1, 2, 3, 4, 5]))

    def test_delete(self):
        m = self.msgs["delete"]
        self.assertEqual(HDR.unpack_from(m), (7, 0, 0, 0, 0, 0))
        self.assertEqual(m[16:], b"generic:/share/old\0")


class Decoded(unittest.TestCase):
    def decode(self, data):
        return [line.split() for line in run("decode", data.hex()).splitlines()]

    def test_open_reply_with_status(self):
        m = HDR.pack(1, 0, 17, 0x0042, 3, 0) + FILE_ATTRS.pack(5, 6, 0, 0, 1 << 40) + struct.pack(">II", 9, 9)
        out = self.decode(m)
        self.assertEqual(out[0], ["hdr", "1", "17", "17", str(0x42), "3", "0"])
        self.assertEqual(out[1], ["file", "5", "6", str(1 << 40)])

    def test_config_reply(self):
        m = HDR.pack(0, 0, 0, 0, 0, 0) + SESS.pack(524288, 0, 1, 0, 0, 64)
        out = self.decode(m)
        self.assertEqual(out[1], ["attrs", "524288", "0", "1", "64"])

    def test_page_read_request(self):
        m = HDR.pack(3, 0x04, 0x0000, 0x10, 2, 0xFFFFFFFF00000000)
        out = self.decode(m)
        self.assertEqual(out[0], ["hdr", "3", str(0x40000), "0", "16", "2", str(0xFFFFFFFF00000000)])

    def test_get_xattr_reply(self):
        m = HDR.pack(11, 0, 0, 1, 1, 0) + struct.pack(">I", 80) + b"v" * 80
        self.assertEqual(self.decode(m)[1], ["value_len", "80"])

    def test_truncated_header(self):
        r = subprocess.run([TOOL, "decode", HDR.pack(2, 0, 0, 0, 0, 0)[:15].hex()],
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout.strip(), "error")


if __name__ == "__main__":
    unittest.main()
