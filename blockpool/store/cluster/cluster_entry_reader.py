#!/usr/bin/env python3
"""Independent reader of cluster header log entries (struct and hashlib only).

Decodes the golden entries in fuzz/corpus/cluster_header_entry/ from the
stored format alone: the 64-byte log entry header (zero here), the 104-byte
header summary with its MD5, and the blocklet table with its references
digest and rows digest, rows of little-endian columns whose widths follow
from the maximum blocklet length and the hash width. Checks every entry
against the recipe the C++ test builds it from; exits non-zero on a mismatch.
"""
import hashlib
import math
import os
import struct
import sys

CONFIGS = {
    "md5_plain.entry": dict(hash="md5", width=16, compression=0),
    "md5_compressed.entry": dict(hash="md5", width=16, compression=7),
    "sha256_plain.entry": dict(hash="sha256", width=32, compression=0),
    "sha256_compressed.entry": dict(hash="sha256", width=32, compression=7),
}
MAXIMUM = 32768
BODY = 8388608
MEAN = 16384
ROUND = 1024


def widths(maximum, hash_width):
    s = 1 if maximum + 4 <= 255 else 2 if maximum + 4 <= 65535 else 3 if maximum + 4 < 1 << 24 else 4
    d = 1 if maximum < 256 else 2 if maximum < 65536 else 3 if maximum < 1 << 24 else 4
    return s, d, s + 2 * d + 4 + hash_width


def capacity(compression):
    x = BODY // MEAN
    v = x + 2.33 * 10 ** (0.501 * math.log10(x) - 0.37)
    c = math.trunc(v) + 1
    return c * 2 if compression else c


def entry_size(cap, w):
    raw = cap * (w + 4) + 200
    return (raw + ROUND - 1) // ROUND * ROUND


def le(data):
    return int.from_bytes(data, "little")


def decode(blob, cfg):
    s, d, w = widths(MAXIMUM, cfg["width"])
    cap = capacity(cfg["compression"])
    size = entry_size(cap, w)
    assert len(blob) == size, (len(blob), size)
    assert blob[:64] == bytes(64), "log entry header is left zero"
    summary = blob[64:168]
    assert hashlib.md5(summary[:88]).digest() == summary[88:104], "summary MD5"
    number, n, tag, p, generation, used = struct.unpack_from("<IIIIQI", summary, 0)
    assert summary[28:88] == bytes(60)
    table = blob[168:]
    length = len(table)
    assert n + p <= cap
    refs = struct.unpack_from("<%dI" % n, table, 0)
    assert hashlib.md5(table[: 4 * n]).digest() == table[4 * n: 4 * n + 16], "references MD5"
    start = 4 * n + 16
    assert hashlib.md5(table[start: length - 16]).digest() == table[length - 16:], "rows MD5"
    rows = []
    for i in range(n + p):
        r = table[start + i * w: start + (i + 1) * w]
        rows.append(dict(serialised=le(r[:s]), data=le(r[s: s + d]), length=le(r[s + d: s + 2 * d]),
                         flags=le(r[s + 2 * d: s + 2 * d + 4]), hash=r[s + 2 * d + 4:]))
    assert all(b == 0 for b in table[start + (n + p) * w: length - 16]), "zero fill"
    # Offsets are the running sum of serialised lengths.
    offset = 0
    for i in range(n):
        rows[i]["offset"] = offset
        rows[i]["count"] = refs[i]
        offset += rows[i]["serialised"]
    return dict(number=number, n=n, p=p, tag=tag, generation=generation, used=used,
                slots=rows[:n], compacted=rows[n:])


def golden_hash(i, width):
    return bytes((i * 31 + j * 7 + 1) & 0xFF for j in range(width))


def check(entry, cfg):
    width = cfg["width"]
    slots = [(100, 100, 104, 0x0, 1), (201, 201, 60, 0x20, 0), (302, 5000, 306, 0x8080, 3),
             (403, 403, 407, 0x20000, 0), (504, 504, 508, 0x2010, 0xFFFFFFFF)]
    assert entry["number"] == 7
    assert entry["tag"] == 0x01020304
    assert entry["generation"] == 0x1122334455667788
    assert entry["n"] == 5 and entry["p"] == 2
    offset = 0
    for i, (data, length, serialised, flags, count) in enumerate(slots):
        got = entry["slots"][i]
        want = dict(serialised=serialised, data=data, length=length, flags=flags, hash=golden_hash(i, width),
                    offset=offset, count=count)
        assert got == want, (i, got, want)
        offset += serialised
    assert entry["used"] == offset
    # Compacted entries in slot order: the newest (entry 1, slot 11's hash)
    # first; compressed dropped, corrupt and compacted added, no length kept.
    for k, i in enumerate((11, 10)):
        got = entry["compacted"][k]
        assert got == dict(serialised=0, data=50 + i, length=60 + i, flags=0x1000 | 0x402,
                           hash=golden_hash(i, width)), (i, got)


def main():
    root = os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    folder = os.path.join(root, "fuzz", "corpus", "cluster_header_entry")
    for name, cfg in sorted(CONFIGS.items()):
        with open(os.path.join(folder, name), "rb") as f:
            blob = f.read()
        check(decode(blob, cfg), cfg)
        # One flipped byte in the summary or the rows fails its digest.
        for at, what in ((64 + 3, "summary MD5"), (168 + 4 * 5 + 16 + 7, "rows MD5")):
            bad = bytearray(blob)
            bad[at] ^= 1
            try:
                decode(bytes(bad), cfg)
            except AssertionError as e:
                assert what in str(e), (name, at, e)
            else:
                raise AssertionError("flipped byte %d of %s not detected" % (at, name))
        print("ok", name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
