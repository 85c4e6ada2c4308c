#!/usr/bin/env python3
"""blocklet-cut against an independent Python version of the cut rules.

Flex5: the divisor by Newton's method in double precision with pow, the
nearest prime (ties upward), g, h and p in integer arithmetic, the rolling
value byte by byte, stage 2 by zlib.crc32; MD5 parser by hashlib; Fixed by
its length. Every blocklet's MD5 comes from hashlib. The tool reads regular
files in 1 MiB pieces; the same data fed through a pipe in uneven writes
gives it other read sizes, and the output must not change.
"""
import hashlib
import math
import os
import random
import subprocess
import sys
import tempfile
import threading
import zlib

TOOL = sys.argv[1]


def to_double(v):
    return 2.0 * float(v >> 1) if v >= 1 << 63 else float(v)


def safe_pow(x, y):
    try:
        return math.pow(x, y)
    except OverflowError:
        return math.inf


def is_odd_prime(v):
    d = 3
    while d * d <= v:
        if v % d == 0:
            return False
        d += 2
    return True


def nearest_prime(v):
    if v < 4 or (v % 2 == 1 and is_odd_prime(v)):
        return v
    i = 1
    while i < v:
        up, down = v + i, v - i
        if up % 2 == 1 and is_odd_prime(up):
            return up
        if down == 3 or (down % 2 == 1 and is_odd_prime(down)):
            return down
        i += 1
    raise AssertionError("no prime")


def divisor(mn, mean, mx):
    dmin, dmean, dmax = to_double(mn), to_double(mean), to_double(mx)
    M, P, c = dmean - dmin, dmax - dmin, dmin - dmean - 1.0
    x = 1.0 - 1.0 / M
    if x < 0.9:
        x += 1.0
    for _ in range(1000):
        den = (P + 1.0) * safe_pow(x, P) + c
        num = safe_pow(x, P + 1.0) + c * x + M
        try:
            nxt = x - num / den
        except ZeroDivisionError:
            nxt = math.nan
        if nxt == x:
            break
        x = nxt
    try:
        r = 1.0 / (1.0 - x)
    except ZeroDivisionError:
        r = math.inf
    value = mean
    if not math.isinf(r) and not math.isnan(r):
        rounded = r
        if abs(r) < 2.0 ** 52:
            f = math.floor(r)
            rounded = float(f) if r - f < 0.5 else float(math.ceil(r))
        if not rounded < 1.0 and not rounded > dmax:
            value = int(rounded)
    return nearest_prime(value)


def flex5_params(mn, mean, mx):
    d = divisor(mn, mean, mx)
    g = ((1000 * d // 4095) + 999) // 1000
    h = ((1000 * d // g) + 500) // 1000
    p = min(nearest_prime(h), 4095)
    return g, p


def flex5_cuts(data, mn, mean, mx):
    g, p = flex5_params(mn, mean, mx)
    # V(x) for every x >= 16, byte by byte (only the last 16 bytes count).
    hit = bytearray(len(data) + 1)
    v = 0
    for x in range(len(data)):
        v = ((v << 1) + data[x]) & 0xFFFF
        if x + 1 >= 16 and v % p == 1:
            hit[x + 1] = 1
    cuts, at = [], 0
    while at < len(data):
        n = len(data) - at
        if n <= mn:
            length = n
        else:
            L = min(mx, n)
            length = L
            for x in range(mn, L):
                if hit[at + x] and (g <= 1 or zlib.crc32(data[at + x - 16:at + x]) % g == 1):
                    length = x
                    break
        cuts.append(length)
        at += length
    return cuts


def md5_cuts(data, mn, mean, mx):
    d = divisor(mn, mean, mx)
    cuts, at = [], 0
    while at < len(data):
        n = len(data) - at
        length = min(n, mx)
        if n >= mn + 16:
            for x in range(mn, min(mx, n - 15)):
                w = hashlib.md5(data[at + x:at + x + 16]).digest()
                if int.from_bytes(w[:8], "big") % d == 1:
                    length = x
                    break
        cuts.append(length)
        at += length
    return cuts


def expected_lines(data, cuts):
    out, at = [], 0
    for length in cuts:
        out.append("%d %d %s" % (at, length, hashlib.md5(data[at:at + length]).hexdigest()))
        at += length
    return out


def run_file(path, args):
    r = subprocess.run([TOOL] + args + [path], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def run_pipe(data, args, piece):
    """Feeds data through a FIFO in writes of `piece` bytes."""
    with tempfile.TemporaryDirectory() as d:
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        proc = subprocess.Popen([TOOL] + args + [fifo], stdout=subprocess.PIPE, text=True)

        def feed():
            with open(fifo, "wb", buffering=0) as f:
                for i in range(0, len(data), piece):
                    f.write(data[i:i + piece])

        t = threading.Thread(target=feed)
        t.start()
        out, _ = proc.communicate()
        t.join()
    assert proc.returncode == 0
    return out.splitlines()


def structured(rng, size):
    """Text-like records with repeats, runs of zeros and a random stretch."""
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        k = rng.random()
        if k < 0.05:
            out += bytes(rng.randint(100, 40000))
        elif k < 0.08:
            out += rng.randbytes(rng.randint(1000, 20000))
        else:
            out += b" ".join(rng.choice(words) for _ in range(rng.randint(5, 40))) + b"\n"
    return bytes(out[:size])


def main():
    rng = random.Random(2026)
    sets = [None, (8192, 16384, 32768)]
    inputs = {
        "random": rng.randbytes(3 * 1024 * 1024 + 12345),
        "structured": structured(rng, 2 * 1024 * 1024 + 999),
    }
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in inputs.items():
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            for lengths in sets:
                if lengths is None:
                    args, (mn, mean, mx) = [], (512, 2048, 8192)
                else:
                    mn, mean, mx = lengths
                    args = ["--min", str(mn), "--mean", str(mean), "--max", str(mx)]
                want = expected_lines(data, flex5_cuts(data, mn, mean, mx))
                got = run_file(path, args)
                if got != want:
                    failures += 1
                    print("flex5 %s %s: %d lines, expected %d" % (name, lengths, len(got),
                                                                   len(want)))
                for piece in (4093, 65536 + 7, 700001):
                    if run_pipe(data, args, piece) != want:
                        failures += 1
                        print("flex5 %s %s through a pipe in %d-byte writes differs"
                              % (name, lengths, piece))
            small = data[:300000]
            small_path = path + ".small"
            with open(small_path, "wb") as f:
                f.write(small)
            if run_file(small_path, ["--parser", "md5"]) != expected_lines(
                    small, md5_cuts(small, 128, 2048, 8192)):
                failures += 1
                print("md5 %s differs" % name)
            fixed = [min(3000, len(small) - i) for i in range(0, len(small), 3000)]
            if run_file(small_path, ["--parser", "fixed", "--mean", "3000"]) != expected_lines(
                    small, fixed):
                failures += 1
                print("fixed %s differs" % name)
    # The divisor values, including the NaN branch.
    for (mn, mean, mx), d in [((512, 2048, 8192), 1549), ((128, 2048, 8192), 1951),
                              ((2048, 4096, 16384), 2053), ((4096, 8192, 16384), 4357),
                              ((8192, 16384, 32768), 8713), ((512, 513, 8192), 509),
                              ((512, 521, 8192), 521)]:
        if divisor(mn, mean, mx) != d:
            failures += 1
            print("python divisor %s gives %d" % ((mn, mean, mx), divisor(mn, mean, mx)))
    # Lengths the parsers refuse are refused before any parsing.
    with tempfile.NamedTemporaryFile() as f:
        f.write(b"x" * 1000)
        f.flush()
        for args in (["--min", "63"], ["--max", str(0x1400001)], ["--min", "9000"],
                     ["--parser", "fixed", "--mean", "63"], ["--parser", "fixed", "--min", "64"],
                     ["--parser", "rabin"], ["--min", "12x"]):
            r = subprocess.run([TOOL] + args + [f.name], capture_output=True, text=True)
            if r.returncode != 2 or r.stdout:
                failures += 1
                print("%s: status %d" % (args, r.returncode))
    if failures:
        sys.exit(1)
    print("blocklet-cut agrees")


main()
