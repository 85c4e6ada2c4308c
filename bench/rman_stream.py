"""Writes the synthetic RMAN-like stream the end-to-end benchmarks back up:
runs of 8 KiB blocks, each random, zero or a repeated redo text, every block
opening with a header (type, block number, checksum-like word). The same
size and seed give the same bytes.

    python3 bench/rman_stream.py PATH MiB SEED
"""
import random
import struct
import sys


def main():
    path, mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rnd = random.Random(seed)
    block = 8192
    blocks = (mib << 20) // block
    with open(path, "wb") as f:
        n = 0
        while n < blocks:
            run = min(blocks - n, rnd.randint(1, 256))
            kind = rnd.randrange(10)
            if kind < 6:
                body = rnd.randbytes(run * block)
            elif kind < 8:
                body = bytes(run * block)
            else:
                body = (b"rman redo %08d " % rnd.randrange(10 ** 8)) * (run * block // 19 + 1)
            out = bytearray(body[:run * block])
            for i in range(run):
                out[i * block:i * block + 16] = struct.pack("<IIQ", 0x0602, n + i, rnd.getrandbits(64))
            f.write(out)
            n += run


if __name__ == "__main__":
    main()
