"""Writers of synthetic backup streams for the stream filter tests.

Each writer builds the bytes of one format from its published layout
(RMAN backup blocks, BSD dump records in big-endian order, MTF stream
headers, CommVault, Luminex and HP Data Protector headers) and returns the
regions a filter should report, as (kind, offset, length) tuples with kind
"M" (metadata or padding) or "B" (boundary, length 0).
"""
import random
import struct

RMAN_CODES = {2048: 0x62, 4096: 0x82, 8192: 0xA2, 16384: 0xC2, 32768: 0xE2}
RMAN_LENGTHS = {0x00010100: 112, 0x00011800: 190, 0x00012C00: 198, 0x00020800: 130}


def rman_block(size, rng, block_type=0x06, number=0, flags=0, checksum=False,
               slot=104, version=0x00011800, pad=40, check_word=None):
    """One RMAN block: type byte, size code, two zero bytes; bytes 8..9
    repeated as the last two bytes; the type byte again three bytes before
    the end (the tail reads ?? <type> <b8> <b9>). A type 0x06 block carries
    FF FF at the slot, the version word before it and the padding length
    (big-endian u16) at slot + 5."""
    b = bytearray(rng.randbytes(size))
    b[0:4] = bytes([block_type, RMAN_CODES[size], 0, 0])
    b[4:8] = struct.pack(">I", number)
    check = check_word if check_word is not None else rng.randrange(1, 0xFFFF)
    b[8:10] = struct.pack(">H", check)
    b[15] = flags | (0x04 if checksum else 0)
    if block_type == 0x06:
        for s in (96, 104, 112, 120):
            if b[s] == 0xFF and b[s + 1] == 0xFF:
                b[s] = 0
        b[slot - 4:slot] = struct.pack(">I", version)
        b[slot:slot + 2] = b"\xff\xff"
        b[slot + 5:slot + 7] = struct.pack(">H", pad)
    b[size - 4] = 0
    b[size - 3] = block_type
    b[size - 2:size] = b[8:10]
    if checksum:
        # Make the XOR of all big-endian 16-bit words zero through bytes 16..17.
        b[16:18] = b"\0\0"
        x = 0
        for i in range(0, size, 2):
            x ^= (b[i] << 8) | b[i + 1]
        b[16:18] = struct.pack(">H", x)
    return bytes(b)


def rman_regions(offset, size, slot=104, version=0x00011800, pad=40):
    """Regions of one confirmed type 0x06 block at offset."""
    length = slot + RMAN_LENGTHS[version] - 96
    out = [("M", offset, length)]
    if pad:
        out.append(("M", offset + length, pad))
    out.append(("M", offset + size - 4, 4))
    return out


def rman_stream(size, blocks, rng, checksum=False):
    data = b"".join(rman_block(size, rng, number=i, checksum=checksum) for i in range(blocks))
    regions = []
    for i in range(blocks):
        regions += rman_regions(i * size, size)
    return data, regions


def dump_record(record_type, rng, count=0, file_size=0, little_endian=False):
    """A 1024-byte dump record (big-endian): type at 0, magic 60012 at 24, the
    checksum word at 28 making the 256 words add up to 84446, file size (u64)
    at 40, data record count at 160."""
    o = "<" if little_endian else ">"
    r = bytearray(rng.randbytes(1024))
    struct.pack_into(o + "I", r, 0, record_type)
    struct.pack_into(o + "I", r, 24, 60012)
    struct.pack_into(o + "Q", r, 40, file_size)
    struct.pack_into(o + "I", r, 160, count)
    struct.pack_into(o + "I", r, 28, 0)
    total = sum(struct.unpack(o + "256I", bytes(r))) & 0xFFFFFFFF
    struct.pack_into(o + "I", r, 28, (84446 - total) & 0xFFFFFFFF)
    return bytes(r)


def dump_stream(rng, little_endian=False):
    """A tape record, an inode of a 1500-byte file in two data records, and
    the end record (big-endian, or in little-endian host order)."""
    le = little_endian
    data = dump_record(1, rng, little_endian=le)
    data += dump_record(2, rng, count=2, file_size=1500, little_endian=le)
    data += rng.randbytes(2048) + dump_record(5, rng, little_endian=le)
    regions = [("M", 0, 1024), ("M", 1024, 1024), ("B", 2048 + 1500, 0),
               ("M", 2048 + 1500, 548), ("M", 4096, 1024)]
    return data, regions


def mtf_stream_header(ident, length, fs_attr=0, media_attr=0, bad_checksum=False):
    """A 22-byte MTF stream header (little-endian): id, file-system and media
    attributes, the stream length (u64), 4 reserved bytes and the XOR of the
    first ten 16-bit words."""
    h = bytearray(ident.encode() + struct.pack("<HHQ", fs_attr, media_attr, length) + b"\0" * 6)
    x = 0
    for i in range(10):
        x ^= struct.unpack_from("<H", h, 2 * i)[0]
    if bad_checksum:
        x ^= 1
    struct.pack_into("<H", h, 20, x)
    return bytes(h)


def mtf_stream(rng, bad_checksum=False):
    """STAN with 1000 data bytes, then SPAD with 24 padding bytes."""
    data = mtf_stream_header("STAN", 1000, bad_checksum=bad_checksum) + rng.randbytes(1000)
    data += mtf_stream_header("SPAD", 24) + b"\0" * 24
    data += rng.randbytes(300)
    if bad_checksum:
        return data, []
    return data, [("M", 0, 22), ("B", 1022, 0), ("M", 1022, 22), ("M", 1044, 24)]


def commvault_header(header_type, ext40=0, ext36=0, flags=0):
    h = bytearray(96)
    h[0:8] = b"TAGHD01\0"
    struct.pack_into(">IIII", h, 32, header_type, ext36, ext40, 0)
    struct.pack_into(">I", h, 56, flags)
    return bytes(h)


def commvault_stream(rng):
    """A type 128 header with a 200-byte extension, then a type 1 header with
    none."""
    data = commvault_header(128, ext40=200) + rng.randbytes(200) + commvault_header(1)
    return data, [("M", 0, 296), ("B", 296, 0), ("M", 296, 96)]


def luminex_header(previous, length):
    return b"1XENIMUL" + struct.pack(">I", previous) + b"LUMINEX1" + struct.pack(">I", length)


def luminex_stream(rng, third_previous=2000):
    data = luminex_header(0, 1000) + rng.randbytes(1000)
    data += luminex_header(1000, 2000) + rng.randbytes(2000)
    data += luminex_header(third_previous, 100) + rng.randbytes(100)
    regions = [("M", 0, 24), ("M", 1024, 24)]
    if third_previous == 2000:
        regions.append(("M", 3048, 24))
    return data, regions


def random_bytes_without(rng, length, needles):
    """Random bytes in which none of the needles occurs."""
    while True:
        data = rng.randbytes(length)
        if not any(n in data for n in needles):
            return data


def hpdp_stream(rng):
    """A segment of 8192 bytes: its header (inner segment words, A = B), a
    block of kind 5 (index 2) with 88 header bytes and 4096 data bytes, and
    the closing block of kind 8 (index 6)."""
    seg = bytearray(rng.randbytes(144))
    seg[0:8] = b"nNBSABCD"
    struct.pack_into(">I", seg, 32, 1000)
    struct.pack_into(">I", seg, 40, 8192)
    struct.pack_into(">I", seg, 80, 0xBBBBBBBB)
    seg[84:88] = b"ABCD"
    struct.pack_into(">II", seg, 108, 500, 500)

    def block(index, length, total):
        b = bytearray(rng.randbytes(total))
        struct.pack_into(">II", b, 0, 0xAAAAAAAA, index)
        struct.pack_into(">I", b, 12, 1002)
        struct.pack_into(">I", b, 20, length)
        return bytes(b)
    data = bytes(seg) + block(2, 88 + 4096, 88 + 4096)
    data += block(6, 0, 8192 - 224 - 4184)
    return data, [("M", 0, 144), ("M", 144, 88), ("M", 4328, 3784)]


def networker_stream(rng, subrecords=False):
    """Two records of 4096 bytes: a 164-byte record header whose magic sits
    behind 20 blanks, a file-data chunk (type 6, 2000 payload bytes) and an
    end chunk (type 9, 500 bytes); the record's remaining bytes are padding.
    With subrecords the file-data chunk holds two sub-records (marker
    00 00 00 01, lengths 1000 and 992) and its payload is 2008 bytes."""
    payload = 2008 if subrecords else 2000

    def file_data():
        if not subrecords:
            return rng.randbytes(2000)
        return (b"\0\0\0\1" + struct.pack(">I", 1000) + rng.randbytes(1000) +
                b"\0\0\0\1" + struct.pack(">I", 992) + rng.randbytes(992))

    def record():
        h = bytearray(rng.randbytes(164))
        h[9] = ord("x")
        h[10:30] = b" " * 20
        h[30:39] = b"NETWORKER"
        struct.pack_into(">II", h, 120, 6, 4096)
        struct.pack_into(">II", h, 156, 3000, 2)

        def chunk(kind, length, body=None):
            c = bytearray(rng.randbytes(32 + length) if body is None else rng.randbytes(32) + body)
            struct.pack_into(">I", c, 0, kind)
            struct.pack_into(">I", c, 28, length)
            if body is None:
                c[32] = 0xFF
            return bytes(c)
        return (bytes(h) + chunk(6, payload, file_data()) + chunk(9, 500) +
                b"\0" * (4096 - 64 - payload - 500))
    data = record() + record()
    regions = []
    pad = 4096 - 64 - payload - 500
    for base in (0, 4260):
        end6 = base + 164 + 32 + payload
        regions += [("M", base, 164), ("M", base + 164, 32), ("M", end6, 532),
                    ("B", end6 + 532, 0), ("M", end6 + 532, pad)]
        if subrecords:
            regions += [("M", base + 196, 8), ("M", base + 196 + 1008, 8)]
    return data, regions


def tsm_stream(rng):
    """Frames (48-byte headers, big-endian sequence and payload length) with
    "RFES" verbs (32-byte headers, little-endian fields); the third verb runs
    across a frame header. The payloads hold no data-record mark (C5 A5)."""
    magic = bytes([0x5A, 0x4D, 0x4E, 0x50, 0, 0, 0, 5])

    def frame(seq, length):
        h = bytearray(rng.randbytes(48))
        h[0:8] = magic
        struct.pack_into(">II", h, 12, seq, length)
        return bytes(h)

    def verb(seq, length):
        h = bytearray(rng.randbytes(32))
        h[0:8] = b"RFES\x02\x00\x20\x00"
        struct.pack_into("<II", h, 8, seq, length)
        struct.pack_into("<I", h, 20, 77)
        return bytes(h)
    data = frame(1, 1000) + verb(1, 500) + no_mark(rng, 500) + verb(2, 436) + no_mark(rng, 436)
    data += frame(2, 600) + verb(3, 800) + no_mark(rng, 600 - 32)
    data += frame(3, 300) + no_mark(rng, 800 - 568) + verb(4, 36) + no_mark(rng, 36)
    regions = [("M", o, l) for o, l in ((0, 48), (48, 32), (580, 32), (1048, 48), (1096, 32),
                                         (1696, 48), (1976, 32))]
    return data, regions


TSM_RECORD_TAG = bytes([0, 0, 9, 0, 0, 0, 0, 0, 4])


def tsm_record(kind, length, rng):
    """One TSM data record and the length of its leading metadata bytes.
    kind "tagged": a big-endian u16 length N, C5 A5, and the 9-byte tag at
    N + 2 (N + 11 bytes, all metadata); kind 14: all metadata; kinds 2 and
    32: a 9-byte header before the data. The u32 length at 5 is big-endian
    and counts the bytes after the 9-byte header."""
    if kind == "tagged":
        r = bytearray(no_mark(rng, length + 11))
        struct.pack_into(">H", r, 0, length)
        r[2:4] = b"\xc5\xa5"
        r[length + 2:length + 11] = TSM_RECORD_TAG
        return bytes(r), len(r)
    r = bytearray(no_mark(rng, 9 + length))
    r[0] = kind
    r[2:4] = b"\xc5\xa5"
    struct.pack_into(">I", r, 5, length)
    return bytes(r), (len(r) if kind == 14 else 9)


def no_mark(rng, n):
    """Random bytes without the record mark C5 A5."""
    b = bytearray(rng.randbytes(n))
    for i in range(n - 1):
        if b[i] == 0xC5 and b[i + 1] == 0xA5:
            b[i + 1] = 0
    return bytes(b)


def tsm_record_stream(rng, records, verb_starts, frame_starts, lead=10):
    """TSM frames and verbs around a run of data records.

    The record bytes (after `lead` bytes without a record mark) form one
    logical stream; a verb header is placed before each logical offset in
    verb_starts and a frame header before each in frame_starts (before the
    verb header where both fall at one offset, so a frame that does not start
    a verb continues the verb in progress). Verbs are "RFES" with
    little-endian fields, one identifier and sequence numbers 1, 2, ...;
    frames have sequence numbers 1, 2, .... Returns the bytes and the regions
    a filter should report: every frame and verb header and every metadata
    byte of every record, at its place in the stream."""
    logical = bytearray(no_mark(rng, lead))
    meta = []  # logical metadata intervals
    for kind, length in records:
        body, m = tsm_record(kind, length, rng)
        meta.append((len(logical), m))
        logical += body
    assert 0 in verb_starts and 0 in frame_starts
    cuts = sorted(set(verb_starts) | set(frame_starts))
    # Physical layout: (kind, logical offset) for headers, ("D", start, end).
    pieces = []
    for i, at in enumerate(cuts):
        if at in frame_starts:
            pieces.append(("F", at))
        if at in verb_starts:
            pieces.append(("V", at))
        end = cuts[i + 1] if i + 1 < len(cuts) else len(logical)
        pieces.append(("D", at, end))
    size = {"F": 48, "V": 32}
    # Verb lengths: logical bytes to the next verb start; frame lengths:
    # physical bytes to the next frame header.
    vstarts = sorted(verb_starts) + [len(logical)]
    phys, where = [], 0
    for p in pieces:
        phys.append(where)
        where += size[p[0]] if p[0] in size else p[2] - p[1]
    total = where
    fpos = [phys[i] for i, p in enumerate(pieces) if p[0] == "F"] + [total]
    out = bytearray()
    regions = []
    fseq = vseq = 0
    logical_to_phys = {}
    for i, p in enumerate(pieces):
        if p[0] == "F":
            fseq += 1
            nxt = fpos[fpos.index(phys[i]) + 1]
            h = bytearray(rng.randbytes(48))
            h[0:8] = bytes([0x5A, 0x4D, 0x4E, 0x50, 0, 0, 0, 5])
            struct.pack_into(">II", h, 12, fseq, nxt - phys[i] - 48)
            out += h
            regions.append(("M", phys[i], 48))
        elif p[0] == "V":
            vseq += 1
            length = vstarts[vstarts.index(p[1]) + 1] - p[1]
            h = bytearray(rng.randbytes(32))
            h[0:8] = b"RFES\x02\x00\x20\x00"
            struct.pack_into("<II", h, 8, vseq, length)
            struct.pack_into("<I", h, 20, 77)
            out += h
            regions.append(("M", phys[i], 32))
        else:
            for k in range(p[1], p[2]):
                logical_to_phys[k] = phys[i] + k - p[1]
            out += logical[p[1]:p[2]]
    for start, m in meta:
        for k in range(start, start + m):
            regions.append(("M", logical_to_phys[k], 1))
    return bytes(out), regions
