#!/usr/bin/env python3
"""Reads a captured session (both directions) with a decoder of its own.

Usage: bp_session_wire_check.py UPSTREAM DOWNSTREAM

The capture is a password session with an encrypting method: text phase,
Hello, SelectServer, Authenticate, then one transaction under encryption.
Checks, independently of the C++ code:
- the text phase: the server's banner ends in the prompt and "OK\\r\\n"; the
  client sends exactly "BNTP-V1\\r\\n";
- the clear parcels (8-byte blocks, 4-byte prefix, big-endian fields, both
  CRCs as zlib.crc32 over prefix and header, then on over data and padding,
  parcel numbers from 1 without gaps);
- Hello's request channels 0 to 3 and its 32-byte EOT parcel;
- after the clear parcels, whole 16-byte cipher blocks and no transaction
  name in clear.
"""
import struct
import sys
import zlib


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def pad(n, bs):
    return (bs - n % bs) % bs


def parcels(stream, start):
    """Decodes clear parcels from start until one fails its header CRC
    (where encryption begins) or the stream ends. Returns (parcels, end)."""
    out = []
    at = start
    number = 0
    while at + 24 <= len(stream):
        prefix = 4
        header = stream[at:at + prefix + 16]
        (crc,) = struct.unpack(">I", stream[at + prefix + 16:at + prefix + 20])
        if zlib.crc32(header) != crc:
            break
        pnum, tnum, channel, flags, length = struct.unpack(">IIHHI", header[prefix:])
        number += 1
        if pnum != number:
            fail("parcel number %d where %d was due" % (pnum, number))
        q = pad(length + 4, 8)
        total = prefix + 24 + length + q
        if at + total > len(stream):
            fail("parcel runs past the end of the capture")
        body = stream[at + prefix + 20:at + total - 4]
        (trailer,) = struct.unpack(">I", stream[at + total - 4:at + total])
        if flags & 8:
            expected = zlib.crc32(stream[at + prefix + 16:at + prefix + 20], zlib.crc32(header))
        else:
            expected = zlib.crc32(stream[at + prefix + 16:at + total - 4], zlib.crc32(header))
        if expected != trailer:
            fail("trailer CRC of parcel %d" % pnum)
        if total % 8:
            fail("parcel length %d is not a multiple of 8" % total)
        out.append({"number": pnum, "transaction": tnum, "channel": channel, "flags": flags,
                    "data": body[:length], "size": total})
        at += total
    return out, at


def transactions(decoded):
    """Groups parcels into transactions: channel texts and the EOT parcel."""
    result = []
    current = None
    for p in decoded:
        if current is None:
            current = {"channels": {}, "eot": None, "number": p["transaction"]}
        if p["transaction"] != current["number"]:
            fail("transaction number changed inside a transaction")
        if p["flags"] & 4:
            current["eot"] = p
            result.append(current)
            current = None
            continue
        current["channels"].setdefault(p["channel"], b"")
        current["channels"][p["channel"]] += p["data"]
    return result


def main():
    up = open(sys.argv[1], "rb").read()
    down = open(sys.argv[2], "rb").read()

    # Text phase.
    if not up.startswith(b"BNTP-V1\r\n"):
        fail("client did not open with BNTP-V1: %r" % up[:16])
    ok = down.find(b"Command> OK\r\n")
    if not down.startswith(b"BNIP-V1 protocol on ") or ok < 0:
        fail("server banner or OK missing: %r" % down[:80])
    up_start = len(b"BNTP-V1\r\n")
    down_start = ok + len(b"Command> OK\r\n")

    sent, up_end = parcels(up, up_start)
    received, down_end = parcels(down, down_start)
    requests = transactions(sent)
    replies = transactions(received)
    if len(requests) < 3 or len(replies) < 3:
        fail("fewer than three clear transactions (%d, %d)" % (len(requests), len(replies)))

    hello = requests[0]
    ch = hello["channels"]
    if ch.get(0) != b"Hello" or ch.get(1) != b"BNSP-V27":
        fail("Hello channels 0 and 1: %r %r" % (ch.get(0), ch.get(1)))
    if ch.get(3) != b"CHANNELS=32,CONNECTION_ID=0":
        fail("Hello session parameters: %r" % ch.get(3))
    if b"V" not in ch.get(2, b""):
        fail("Hello version banner without V: %r" % ch.get(2))
    eot = hello["eot"]
    if eot["size"] != 32 or eot["channel"] != 0 or eot["flags"] != 4 or eot["data"]:
        fail("Hello EOT parcel: %r" % eot)
    reply = replies[0]["channels"]
    if reply.get(3) != b"BNSP-V27" or not reply.get(7, b"").upper().startswith(b"CHANNELS=32,"):
        fail("Hello reply channels 3 and 7: %r %r" % (reply.get(3), reply.get(7)))
    if requests[1]["channels"].get(0) != b"SelectServer":
        fail("second transaction is %r" % requests[1]["channels"].get(0))
    if requests[2]["channels"].get(0) != b"Authenticate":
        fail("third transaction is %r" % requests[2]["channels"].get(0))
    numbers = [t["number"] for t in requests]
    if numbers != sorted(numbers) or len(set(numbers)) != len(numbers):
        fail("transaction numbers do not rise: %r" % numbers)

    # After the proof: whole AES blocks, no name in clear, and something sent.
    rest_up = up[up_end:]
    rest_down = down[down_end:]
    if not rest_up or not rest_down:
        fail("no encrypted transaction after Authenticate")
    if len(rest_up) % 16 or len(rest_down) % 16:
        fail("encrypted remainder not whole 16-byte blocks (%d, %d)" % (len(rest_up), len(rest_down)))
    for name in (b"SelectCompression", b"Select"):
        if name in rest_up or name in rest_down:
            fail("%r in clear after Authenticate" % name)
    print("ok: %d clear parcels up, %d down; %d and %d encrypted bytes" %
          (len(sent), len(received), len(rest_up), len(rest_down)))


if __name__ == "__main__":
    main()
