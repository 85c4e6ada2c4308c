"""The stored answer tables of the signature registry held against
independent peers: hashlib (MD5, SHA-1, SHA-256), zlib (CRC-32, Adler-32),
the rhash tool (MD4, CRC-32C, Snefru-128/256 = SL 8 with 4/8 output words),
the published vectors of RFC 1319 (MD2) and FIPS 180 (SHA-0), and the
definitions of the program's own sums. It also feeds random data through
signature_tool and compares with the same peers.

Snefru: the registry completes a final block that is already whole with a
whole block of zeros before the length block; rhash does not. The two agree
on every input that is not a whole number of blocks, and the test checks
exactly that."""
import hashlib
import random
import shutil
import subprocess
import sys
import unittest
import zlib

TOOL = sys.argv[1]
TESTS = list(range(17)) + [100, 101]
SHORT = ["", "1", "12", "123", "1234", "12345", "123456", "1234567", "12345678",
         "123456789", "a", "abc", "abcdefghijklmnopqrstuvwxyz", "message digest",
         "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "1234567890" * 8]
INPUTS = dict(zip(range(17), (s.encode() for s in SHORT)))
INPUTS[100] = bytes((59 * i) % 256 for i in range(256)) * 4096
INPUTS[101] = b"a" * 1000000

# RFC 1319 appendix A.5 and FIPS 180 appendix vectors.
MD2_PUBLISHED = {
    0: "8350e5a3e24c153df2275c9f80692773", 10: "32ec01ec4a6dac72c0ab96fb34c0b5d1",
    11: "da853b0d3f88d99b30283a69e6ded6bb", 13: "ab4f496bfb2a530b219ff33031fe06b0",
    12: "4e8ddff3650292ab5a4108c3aa47940b", 15: "da33def2a42df13975352846c30338cd",
    16: "d5976f79d83d3a0dc9806c3c66f3efd8",
}
SHA0_PUBLISHED = {
    11: "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880",
    14: "d2516ee1acfa5baf33dfc1c471e438449ef134c8",
    101: "3232affa48628a26653b5aaa44541fd90d690603",
}

failures = []


def check(what, got, want):
    if got.upper() != want.upper():
        failures.append(f"{what}: registry {got}, peer {want}")


def rhash(option, data):
    out = subprocess.run(["rhash", option, "-"], input=data, capture_output=True, check=True)
    return out.stdout.split()[0].decode()


def crc32c_std(data):
    return int(rhash("--crc32c", data), 16)


def ipc(data):
    s = 0
    for i, b in enumerate(data):
        s += b << 8 if i % 2 == 0 else b
        if s & 0x10000:
            s = (s + 1) & 0xFFFF
    return "%04X" % (~s & 0xFFFF)


def fle(data):
    s1 = s2 = 0
    for b in data:
        s1 = (s1 + b) % 255
        s2 = (s2 + s1) % 255
    x = 255 - ((s1 + s2) % 255)
    y = 255 - ((s1 + x) % 255)
    return "%02X%02X" % (y, x)


def chktq1(data):
    v = 0
    for b in data:
        v = (3 * v + b + 1) & 0xFFFF
    return "%04X" % v


def peers(data):
    """Digest text of every id a peer computes, by nickname."""
    md5 = hashlib.md5(data).hexdigest()
    out = {
        "adler": "%08X" % zlib.adler32(data),
        "crc32": "%08X" % zlib.crc32(data),
        "md5": md5,
        "collision": md5[:4] + "0" * 28,
        "partial_collision": md5[16:18] * 8 + md5[16:],
        "Playback_MD5": md5,
        "sha1": hashlib.sha1(data).hexdigest(),
        "sha256": hashlib.sha256(data).hexdigest(),
        "len": "%016X" % len(data),
        "sum1": "%02X" % (sum(data) & 0xFF),
        "sum2": "%04X" % (sum(data) & 0xFFFF),
        "sum4": "%08X" % (sum(data) & 0xFFFFFFFF),
    }
    if len(data) <= 100000:
        out.update({"ipc": ipc(data), "fle": fle(data), "chktq1": chktq1(data)})
    if shutil.which("rhash"):
        out["md4"] = rhash("--md4", data)
        out["crc32c"] = "%08X" % (~crc32c_std(data) & 0xFFFFFFFF)
        for nick, option, unit in (("snefru84", "--snefru128", 48), ("snefru88", "--snefru256", 32)):
            if len(data) % unit != 0:
                out[nick] = rhash(option, data)
    return out


def answers_and_ids():
    """The tool's stored answers, (nickname, test) -> digest text, and the
    id of each nickname."""
    answers, ids = {}, {}
    for line in subprocess.run([TOOL, "answers"], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        ident, nick, test, answer = line.split()
        answers[(nick, int(test))] = answer
        ids[nick] = int(ident)
    return answers, ids


def random_inputs():
    """The random data fed through the tool, by length."""
    rng = random.Random(2024)
    return [(length, bytes(rng.getrandbits(8) for _ in range(length)))
            for length in (0, 1, 63, 64, 65, 1000, 4096, 12345, 70000)]


class Signatures(unittest.TestCase):
    def setUp(self):
        if not shutil.which("rhash"):
            self.fail("rhash is missing (scripts/bootstrap.sh installs it)")
        failures.clear()

    def tearDown(self):
        self.assertEqual(failures, [], "\n".join(failures))

    def test_stored_answers_agree_with_peers(self):
        answers, _ = answers_and_ids()
        for test in TESTS:
            data = INPUTS[test]
            for nick, want in peers(data).items():
                if nick in ("ipc", "fle", "chktq1") and test >= 100:
                    continue
                check(f"{nick} test {test}", answers[(nick, test)], want)
        # The large tests of the program's own sums, computed here.
        for test in (100, 101):
            data = INPUTS[test]
            check(f"chktq1 test {test}", answers[("chktq1", test)], chktq1(data))
            check(f"ipc test {test}", answers[("ipc", test)], ipc(data))
            check(f"fle test {test}", answers[("fle", test)], fle(data))
        for test, want in MD2_PUBLISHED.items():
            check(f"md2 test {test}", answers[("md2", test)], want)
        for test, want in SHA0_PUBLISHED.items():
            check(f"sha0 test {test}", answers[("sha0", test)], want)
        # snefru with a whole number of blocks: rhash differs (recorded above).
        check("snefru88 test 100 differs from rhash", str(answers[("snefru88", 100)].upper() !=
              rhash("--snefru256", INPUTS[100]).upper()), "True")

    # Random data through the tool: the short and the long inputs in cases
    # of their own, so that they can run side by side.
    def test_short_random_data_through_the_tool(self):
        self.random_data_through_the_tool(lambda length: length < 1000)

    def test_long_random_data_through_the_tool(self):
        self.random_data_through_the_tool(lambda length: length >= 1000)

    def random_data_through_the_tool(self, wanted):
        _, ids = answers_and_ids()
        for length, data in random_inputs():
            if not wanted(length):
                continue
            for nick, want in peers(data).items():
                got = subprocess.run([TOOL, "digest", str(ids[nick])], input=data,
                                     capture_output=True, check=True).stdout.decode().strip()
                check(f"{nick} of {length} random bytes", got, want)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
