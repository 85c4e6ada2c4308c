#!/usr/bin/env python3
"""MI bodies checked against Python's xdrlib as an independent XDR encoder.

1. The plug-in's eighteen messages: the sample bodies that mi_comm_xdr_tool
   encodes from named fields must equal, byte for byte, the bodies packed
   here field by field in wire order.
2. All 58 rows of the message table: bodies of every request and reply
   shape, packed here with random values (both arms of every union), must
   decode with the table's routine, consume exactly their bytes, and encode
   back to the same bytes; a body missing its last word, one with a word too
   many, and unions with unlisted discriminants must be refused.
"""
import random
import subprocess
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import xdrlib

TOOL = sys.argv[1]
REQ, REP = 0, 1


def header(p, msg_id, typ):
    # The tool's sample header values.
    p.pack_uhyper(0x0102030405060708)
    p.pack_uhyper(0x1122334455667788)
    p.pack_enum(typ)
    p.pack_enum(msg_id)
    p.pack_uhyper(0x8899AABBCCDDEEFF)
    p.pack_int(-7)


def body(msg_id, typ, fill):
    p = xdrlib.Packer()
    header(p, msg_id, typ)
    fill(p)
    return p.get_buffer()


def byte_array(p, data):
    p.pack_uint(len(data))
    for b in data:
        p.pack_uint(b)


# ---------------------------------------------------------------------------
# 1. The plug-in's messages, field by field.

def extent_fields(p, extra):
    for v in (101, 102):
        p.pack_uhyper(v)
    p.pack_string(b"T3")
    for v in range(104, 111 + extra):
        p.pack_uhyper(v)


def addresses_reply(p):
    p.pack_int(0)
    p.pack_array([(b"127.0.0.2", 10, 3), (b"127.0.0.3", 2**64 - 1, 0)],
                 lambda e: (p.pack_string(e[0]), p.pack_uhyper(e[1]), p.pack_uhyper(e[2])))
    byte_array(p, [0xDE, 0xAD, 0xBE, 0xEF, 0x01])


PLUGIN = {
    (0x2000001B, REQ): lambda p: p.pack_enum(1),
    (0x2000001B, REP): lambda p: (p.pack_int(0), p.pack_enum(1),
                                  p.pack_fopaque(64, bytes((i * 3 + 1) & 0xFF for i in range(64)))),
    (0x20000006, REQ): lambda p: (p.pack_enum(1), p.pack_string(b"oracle"),
                                  p.pack_fopaque(16, bytes(range(0xF0, 0x100)))),
    (0x20000006, REP): lambda p: p.pack_int(0x21E0001D),
    (0x20000018, REQ): lambda p: (p.pack_string(b""), p.pack_int(9), p.pack_int(11),
                                  p.pack_int(0x000A000B)),
    (0x20000018, REP): lambda p: (p.pack_int(0), p.pack_int(0x000B0003)),
    (0x20000049, REQ): lambda p: p.pack_string(
        b"Corvane RMAN plugin 1.2.1.4146 (via rman), SUSE (debian 12)"),
    (0x2000004A, REP): addresses_reply,
    (0x2000004B, REP): lambda p: (p.pack_int(0), byte_array(p, [1, 2, 3])),
    (0x20000038, REQ): lambda p: p.pack_uint(0),
    (0x20000038, REP): lambda p: (p.pack_int(0), p.pack_int(3095)),
    (0x20000036, REQ): lambda p: (p.pack_uint(2 + 8), p.pack_string(b"generic:/share/piece-1")),
    (0x20000036, REP): lambda p: (p.pack_int(0), p.pack_uint(0x80000001),
                                  p.pack_uhyper(0x0123456789ABCDEF)),
    (0x20000037, REQ): lambda p: (p.pack_uint(0), p.pack_uhyper(0xFEDCBA9876543210)),
    (0x20000037, REP): lambda p: (p.pack_int(0), p.pack_uint(7)),
    (0x20000039, REQ): lambda p: (p.pack_uint(0), p.pack_uhyper(42)),
    (0x20000039, REP): lambda p: (p.pack_int(0x21E0001F), p.pack_uint(0)),
    (0x20000011, REQ): lambda p: (p.pack_uhyper(43), p.pack_uhyper(1 << 40)),
    (0x20000011, REP): lambda p: p.pack_int(0x21E00022),
    (0x2000001D, REQ): lambda p: (p.pack_uhyper(44), p.pack_uhyper(0x10000000)),
    (0x2000001D, REP): lambda p: (p.pack_int(0), p.pack_string(b"0123456789ABCDEF" * 2),
                                  p.pack_uhyper(5), p.pack_uhyper(268435456)),
    (0x2000001E, REQ): lambda p: (p.pack_uhyper(45), p.pack_string(b"ABCDEF")),
    (0x2000001E, REP): lambda p: p.pack_int(0),
    (0x2000001F, REQ): lambda p: (p.pack_uhyper(46), p.pack_string(b"A")),
    (0x2000001F, REP): lambda p: p.pack_int(0x21E00001),
    (0x2000001C, REQ): lambda p: extent_fields(p, 0),
    (0x2000001C, REP): lambda p: p.pack_int(0),
    (0x20000033, REQ): lambda p: extent_fields(p, 3),
    (0x20000033, REP): lambda p: p.pack_int(0),
    (0x20000035, REQ): lambda p: extent_fields(p, 9),
    (0x20000035, REP): lambda p: p.pack_int(0),
    (0x20000034, REQ): lambda p: (p.pack_uhyper(201), p.pack_uhyper(202), p.pack_uhyper(203),
                                  p.pack_string(b"Backup piece stalled"), p.pack_uhyper(205)),
    (0x20000034, REP): lambda p: p.pack_int(0x21E0003D),
}


def check_plugin():
    out = subprocess.run([TOOL, "plugin"], check=True, capture_output=True, text=True).stdout
    got = {}
    for line in out.splitlines():
        msg_id, direction, data = line.split()
        got[(int(msg_id, 16), REQ if direction == "req" else REP)] = bytes.fromhex(data)
    failures = []
    if set(got) != set(PLUGIN):
        failures.append("messages dumped differ: extra %s, missing %s" %
                        (sorted(set(got) - set(PLUGIN)), sorted(set(PLUGIN) - set(got))))
    for key, fill in PLUGIN.items():
        want = body(key[0], key[1], fill)
        if key in got and got[key] != want:
            failures.append("%08x %s:\n  ours   %s\n  xdrlib %s" %
                            (key[0], "req" if key[1] == REQ else "rep", got[key].hex(), want.hex()))
    return failures


# ---------------------------------------------------------------------------
# 2. Shapes of all rows, as the message list gives them.

R1 = ["string"] * 4 + ["u32", "u32", "string"]
R2 = R1 + ["string", "string", "u64", "u64", "u32", "u32"]
R3 = R1 + ["string"] * 3 + ["u32"] * 3 + ["enum", "u32", "u32", "string", "string"]
R4 = ["u64", "u64", "u32", "u32", "u32", "u32", "u64", "u64"] + ["s64"] * 6 + ["u32", "u64"]
ST = ["int"]
EXT = ["u64", "u64", "string"] + ["u64"] * 7

SHAPES = {
    0x20000001: (["int"], ["enum"]),
    0x20000002: (["string", "enum"], ["auth_union", "int"]),
    0x20000003: (None, ST),
    0x20000006: (["cred_union"], ST),
    0x2000000B: (["u64"] * 3 + ["string"] * 4 + ["u64", "int", "u32"], ST + ["u64"]),
    0x2000000D: (["string"] + R1 + ["int"], ST + ["u64"]),
    0x2000000E: (["string"] + R1 + ["int"], ST),
    0x2000000F: (["string"] + R1 + ["int"], ST + ["u64"]),
    0x20000010: (["u64", "int"], ST),
    0x20000011: (["u64", "u64"], ST),
    0x20000012: (["u64", "u64"], ST),
    0x20000013: (["u64"], ST + R2),
    0x20000014: (["string"] + R1, ST + R2),
    0x20000015: (["string", "int"], ST + ["u64"]),
    0x20000016: (["u64"], ST),
    0x20000017: (["u64"], ST + R1),
    0x20000018: (["string", "int", "int", "int"], ST + ["int"]),
    0x20000019: (["string"] + R1 + ["int"], ST + ["u64", "int"]),
    0x2000001A: (["string"] + R1 + ["int"], ST + ["u64", "int"]),
    0x2000001B: (["enum"], ST + ["auth_union"]),
    0x2000001C: (EXT, ST),
    0x2000001D: (["u64", "u64"], ST + ["string", "u64", "u64"]),
    0x2000001E: (["u64", "string"], ST),
    0x2000001F: (["u64", "string"], ST),
    0x20000020: (["string"] + R1 + ["int", "int"], ST + ["u64", "int", "int"]),
    0x20000021: (["string"] + R1 + ["int", "int"], ST + ["u64", "int", "int"]),
    0x20000022: (["string"], ST + ["u64", "u32"]),
    0x20000023: (["u64"] * 5, ST + ["u64"]),
    0x20000024: (["int"], ST + ["string"]),
    0x20000028: (["string", "int"] + R3 + ["string"] + R3 + ["string", "int"], ST + ["string"]),
    0x20000029: (["string"], ST),
    0x2000002A: (["string", "int"], ST + ["u64", "u32"]),
    0x20000032: (["string"], ST + ["string"]),
    0x20000033: (EXT + ["u64"] * 3, ST),
    0x20000034: (["u64"] * 3 + ["string", "u64"], ST),
    0x20000035: (EXT + ["u64"] * 9, ST),
    0x20000036: (["u32", "string"], ST + ["u32", "u64"]),
    0x20000037: (["u32", "u64"], ST + ["u32"]),
    0x20000038: (["u32"], ST + ["int"]),
    0x20000039: (["u32", "u64"], ST + ["u32"]),
    0x2000003A: (["string", "u32", "u32", "u32"], ST),
    0x2000003B: (["string"], ST),
    0x2000003C: (["string"], ST),
    0x2000003D: (["string", "string"], ST),
    0x2000003E: (["r5"], ST + R4),
    0x2000003F: (["r5"] + ["bool"] * 5 + ["u32"] * 3 + ["s64"] * 4, ST),
    0x20000040: (["string"], ST + ["u64"]),
    0x20000041: (["u64"], ST),
    0x20000042: (["u64", "u64", "u32"], ST + ["u64", ("array", ["string"] + R4)]),
    0x20000043: (["r5", "u64"], ST),
    0x20000044: (["u64", "bool"], ST),
    0x20000045: (["u32", "string", "u32", "u32", "u32"], ST + ["u32", "u64"]),
    0x20000046: (["string", "string", "u32", "u32"], ST),
    0x20000047: (["string"], ST + ["string"]),
    0x20000048: (["string"], ST + ["u64"] * 11),
    0x20000049: (["string"], None),
    0x2000004A: (None, ST + [("array", ["string", "u64", "u64"]), "bytes"]),
    0x2000004B: (None, ST + ["bytes"]),
}


def text(rnd):
    return bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz0123456789./:")
                 for _ in range(rnd.randint(0, 9)))


def pack_field(p, token, rnd, arm):
    if isinstance(token, tuple):  # counted array of records
        items = rnd.randint(0, 3)
        p.pack_uint(items)
        for _ in range(items):
            for t in token[1]:
                pack_field(p, t, rnd, arm)
    elif token == "int":
        p.pack_int(rnd.randint(-2**31, 2**31 - 1))
    elif token == "enum":
        p.pack_enum(rnd.randint(0, 1000))
    elif token == "u32":
        p.pack_uint(rnd.getrandbits(32))
    elif token == "u64":
        p.pack_uhyper(rnd.getrandbits(64))
    elif token == "s64":
        p.pack_hyper(rnd.randint(-2**63, 2**63 - 1))
    elif token == "bool":
        p.pack_bool(rnd.random() < 0.5)
    elif token == "string":
        p.pack_string(text(rnd))
    elif token == "bytes":
        byte_array(p, [rnd.getrandbits(8) for _ in range(rnd.randint(0, 6))])
    elif token == "auth_union":
        p.pack_enum(arm)
        if arm == 1:
            p.pack_fopaque(64, bytes(rnd.getrandbits(8) for _ in range(64)))
    elif token == "cred_union":
        p.pack_enum(arm)
        p.pack_string(text(rnd))
        if arm == 1:
            p.pack_fopaque(16, bytes(rnd.getrandbits(8) for _ in range(16)))
        else:
            p.pack_string(text(rnd))
    elif token == "r5":
        p.pack_bool(arm == 1)
        if arm == 1:
            p.pack_uhyper(rnd.getrandbits(64))
        else:
            p.pack_string(text(rnd))
    else:
        raise ValueError(token)


def shape_body(msg_id, typ, tokens, rnd, arm):
    return body(msg_id, typ, lambda p: [pack_field(p, t, rnd, arm) for t in tokens])


def check_shapes():
    rnd = random.Random(4506)
    cases = []  # (label, line, expected answer)
    for msg_id, shapes in SHAPES.items():
        for typ, tokens in ((REQ, shapes[0]), (REP, shapes[1])):
            if tokens is None:
                continue
            word = "req" if typ == REQ else "rep"
            for sample in range(4):
                data = shape_body(msg_id, typ, tokens, rnd, sample % 2)
                label = "%08x %s sample %d" % (msg_id, word, sample)
                cases.append((label, "%08x %s %s" % (msg_id, word, data.hex()), "OK " + data.hex()))
                if sample == 0:
                    cases.append((label + " cut short",
                                  "%08x %s %s" % (msg_id, word, data[:-4].hex()), "ERR decode"))
                    cases.append((label + " with a word too many",
                                  "%08x %s %s" % (msg_id, word, (data + bytes(4)).hex()),
                                  "ERR trailing 4"))
    # Unions with a discriminant they do not list.
    bad_auth = body(0x2000001B, REP, lambda p: (p.pack_int(0), p.pack_enum(2),
                                                p.pack_fopaque(64, bytes(64))))
    cases.append(("auth value arm 2", "2000001b rep " + bad_auth.hex(), "ERR decode"))
    bad_cred = body(0x20000006, REQ, lambda p: (p.pack_enum(2), p.pack_string(b"u"),
                                                p.pack_fopaque(16, bytes(16))))
    cases.append(("credential arm 2", "20000006 req " + bad_cred.hex(), "ERR decode"))

    stdin = "".join(line + "\n" for _, line, _ in cases)
    out = subprocess.run([TOOL, "recode"], input=stdin, check=True, capture_output=True,
                         text=True).stdout.splitlines()
    if len(out) != len(cases):
        return ["recode answered %d lines for %d cases" % (len(out), len(cases))]
    return ["%s: got %s, want %s" % (label, got[:80], want[:80])
            for (label, _, want), got in zip(cases, out) if got != want]


def main():
    assert len(SHAPES) == 58
    failures = check_plugin() + check_shapes()
    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    print("all MI bodies agree with xdrlib")
    return 0


if __name__ == "__main__":
    sys.exit(main())
