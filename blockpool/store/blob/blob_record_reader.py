#!/usr/bin/env python3
"""Independent reader of BLOB header records and blocklet-list chunks
(struct and hashlib only).

Decodes the golden files in fuzz/corpus/bp_blob_header_record/ and
fuzz/corpus/bp_blob_chunk/ from the stored format alone: big-endian headers
of versions 1 to 3 (magic EA EB E8 4E and version word, or eight zero bytes
for a legacy header), the tag and the MD5 of header and tag; chunks of a
little-endian row count, rows of offset, hash, cluster or pattern, length,
flags (and the unfiltered length in extended chunks) and the MD5 of the rows.
Checks every file against the recipe the C++ tests build it from; exits
non-zero on a mismatch.
"""
import hashlib
import os
import struct
import sys

MAGIC = b"\xea\xeb\xe8\x4e"
SIZES = {1: 41, 2: 81, 3: 104}


def read_record(data, tag_width):
    if data[:4] == MAGIC:
        version = struct.unpack(">I", data[4:8])[0]
    elif data[:8] == bytes(8):
        # Legacy: version 2 when its digest matches, else version 1.
        version = 2 if check_digest(data, 2, tag_width) else 1
    else:
        raise ValueError("not a header")
    size = SIZES[version]
    if not check_digest(data, version, tag_width):
        raise ValueError("digest")
    if len(data) != size + tag_width + 16:
        raise ValueError("length")
    h = {"version": version, "tag": data[size:size + tag_width]}
    h["length"], h["blocklets"], h["refs"] = struct.unpack(">QQI", data[8:28])
    if version < 3:
        h["flags"] = data[28]
        h["unique"], h["lowest"], h["highest"] = struct.unpack(">III", data[29:41])
        h["blocklet_refs"] = h["refs"]
        h["sequence"] = struct.unpack(">Q", data[41:49])[0] if version == 2 else 0
        if version == 2 and data[49:81] != bytes(32):
            raise ValueError("version 2 padding")
        return h
    (h["unique"], h["lowest"], h["highest"], h["sequence"], h["blocklet_refs"], h["metadata_blocklets"],
     h["metadata_length"], h["flags"], h["segments"]) = struct.unpack(">IIIQIQQIQ", data[28:80])
    if data[80:104] != bytes(24):
        raise ValueError("version 3 padding")
    return h


def check_digest(data, version, tag_width):
    body = SIZES[version] + tag_width
    return len(data) >= body + 16 and hashlib.md5(data[:body]).digest() == data[body:body + 16]


def read_chunk(data, width, extended):
    (count,) = struct.unpack("<I", data[:4])
    row = width + (21 if extended else 17)
    if len(data) != 4 + count * row + 16:
        raise ValueError("chunk size")
    rows_bytes = data[4:4 + count * row]
    if hashlib.md5(rows_bytes).digest() != data[4 + count * row:]:
        raise ValueError("chunk digest")
    rows = []
    for i in range(count):
        r = rows_bytes[i * row:(i + 1) * row]
        (offset,) = struct.unpack("<Q", r[:8])
        hash_bytes = r[8:8 + width]
        cluster, length = struct.unpack("<II", r[8 + width:16 + width])
        flags = r[16 + width]
        unfiltered = struct.unpack("<I", r[17 + width:21 + width])[0] if extended else 0
        rows.append((offset, hash_bytes, cluster, length, flags, unfiltered))
    return rows


def expect(name, got, want, failures):
    if got != want:
        failures.append("%s: got %r, want %r" % (name, got, want))


def main():
    root = os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    corpus = os.path.join(root, "fuzz", "corpus")
    failures = []

    def load(*parts):
        with open(os.path.join(corpus, *parts), "rb") as f:
            return f.read()

    h = read_record(load("bp_blob_header_record", "v3_tag16.rec"), 16)
    expect("v3", h, {
        "version": 3, "tag": bytes(range(0xA0, 0xB0)), "length": 0x0102030405060708, "blocklets": 3, "refs": 2,
        "unique": 4, "lowest": 10, "highest": 20, "sequence": 77, "blocklet_refs": 5, "metadata_blocklets": 1,
        "metadata_length": 300, "flags": 0x288, "segments": 2}, failures)
    for version in (1, 2):
        h = read_record(load("bp_blob_header_record", "legacy_v%d.rec" % version), 16)
        expect("legacy v%d" % version, h, {
            "version": version, "tag": bytes(range(0x50, 0x60)), "length": 1000, "blocklets": 2, "refs": 3,
            "blocklet_refs": 3, "flags": 0x0C, "unique": 1, "lowest": 5, "highest": 6,
            "sequence": 9 if version == 2 else 0}, failures)

    # A record of a sequence-tag sub-tree: zero, the sub-tree number, the
    # sequence number (big-endian).
    h = read_record(load("bp_blob_header_record", "v3_sequence_tag.rec"), 16)
    expect("sequence tag", struct.unpack(">IIQ", h["tag"]), (0, 0x1234, 1), failures)
    expect("sequence record flags", (h["version"], h["refs"], h["blocklet_refs"]), (3, 1, 1), failures)

    def hash_of(seed):
        return bytes((seed * 16 + i) & 0xFF for i in range(16))

    for extended in (False, True):
        name = "rows3_w16_extended.chunk" if extended else "rows3_w16.chunk"
        data = load("bp_blob_chunk", name)
        expect(name + " size", len(data), 131 if extended else 119, failures)
        rows = read_chunk(data, 16, extended)
        want = [(0, hash_of(1), 7, 4000, 0x02, 4096), (4096, hash_of(2), 0xDEADBEEF, 512, 0x18, 512),
                (4608, hash_of(3), 9, 100, 0x05, 0)]
        if not extended:
            want = [w[:5] + (0,) for w in want]
        expect(name, rows, want, failures)

    for f in failures:
        print(f)
    if failures:
        sys.exit(1)
    print("BLOB records and chunks: all golden files decode as expected")


if __name__ == "__main__":
    main()
