#!/usr/bin/env python3
"""Decodes a Blockpool's admin files with a reader of its own (struct and
hashlib only) and prints what they hold, one fact per line, for the C++
tests to compare with what they wrote.

Usage: bp_admin_files_check.py settings|states|journal PATH [TAG_WIDTH]

settings.dat (big-endian): header of 156 bytes (version, minor, creator
version/date/revision, repository id, upgrader version/date/revision,
creation and upgrade time, 108 zero bytes), serialised records (u32 type
tag 0x06201E89 integer or 0x07410E5C string, u32 id, then i64 or u32 length
and bytes), MD5 of everything before the last 16 bytes.
states.dat (little-endian): u32 n, n i64, MD5.
journal (little-endian, 512-byte blocks): header block (magic 0x4B3CEDAB,
u16 version 2, MD5 over the trailers of the entry blocks, 0xF1 filler,
MD5 of bytes 0..495), entry blocks (u8 count, entries of kind, type, u64
sequence, tag bytes or u32 cluster, 0xF1 filler, MD5 of bytes 0..495).
Exits 1 with a FAIL line when a file breaks its format.
"""
import hashlib
import struct
import sys


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def md5(data):
    return hashlib.md5(data).digest()


def settings(data):
    if len(data) < 36 or md5(data[:-16]) != data[-16:]:
        fail("settings digest")
    body = data[:-16]
    version, minor = struct.unpack(">II", body[0:8])
    print("version", version)
    print("minor", minor)
    if version < 128:
        fail("old layout not written by this program")
    (repository,) = struct.unpack(">Q", body[20:28])
    print("repository", repository)
    if body[48:156] != bytes(108):
        fail("reserved bytes are not zero")
    at = 156
    count = 0
    while at < len(body):
        tag, ident = struct.unpack(">II", body[at:at + 8])
        if tag == 0x06201E89:
            (value,) = struct.unpack(">q", body[at + 8:at + 16])
            print("setting", ident, value)
            at += 16
        elif tag == 0x07410E5C:
            (length,) = struct.unpack(">I", body[at + 8:at + 12])
            text = body[at + 12:at + 12 + length]
            print("setting", ident, "s:" + text.decode("latin-1"))
            at += 12 + length
        else:
            fail("unknown record tag %x" % tag)
        if ident != count:
            fail("record %d out of order" % ident)
        count += 1
    if at != len(body):
        fail("records overrun the trailer")
    print("records", count)


def states(data):
    (n,) = struct.unpack("<I", data[0:4])
    if len(data) != 8 * n + 20 or md5(data[:-16]) != data[-16:]:
        fail("states size or digest")
    print("count", n)
    for i in range(n):
        (value,) = struct.unpack("<q", data[4 + 8 * i:12 + 8 * i])
        print("state", i, value)


def journal(data, width):
    if len(data) % 512 != 0 or len(data) == 0:
        fail("journal is not whole blocks")
    blocks = [data[i:i + 512] for i in range(0, len(data), 512)]
    for b in blocks:
        if md5(b[:496]) != b[496:]:
            fail("block trailer")
    head = blocks[0]
    magic, version = struct.unpack("<IH", head[0:6])
    if magic != 0x4B3CEDAB or version != 2:
        fail("journal magic or version")
    if head[22:496] != b"\xF1" * 474:
        fail("header filler")
    if md5(b"".join(b[496:] for b in blocks[1:])) != head[6:22]:
        fail("header digest of the block trailers")
    print("blocks", len(blocks) - 1)
    for b in blocks[1:]:
        count = b[0]
        at = 1
        for _ in range(count):
            kind, kind_type = b[at], b[at + 1]
            (sequence,) = struct.unpack("<Q", b[at + 2:at + 10])
            if kind_type == 0:
                key = b[at + 10:at + 10 + width].hex()
                at += 10 + width
            elif kind_type == 1:
                (key,) = struct.unpack("<I", b[at + 10:at + 14])
                at += 14
            else:
                fail("entry type")
            if at > 496:
                fail("entry past byte 495")
            print("entry", kind, kind_type, sequence, key)
        if b[at:496] != b"\xF1" * (496 - at):
            fail("block filler")


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    if kind == "settings":
        settings(data)
    elif kind == "states":
        states(data)
    elif kind == "journal":
        journal(data, int(sys.argv[3]))
    else:
        fail("unknown kind " + kind)


if __name__ == "__main__":
    main()
