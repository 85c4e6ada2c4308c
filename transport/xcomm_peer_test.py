"""Independent peer for the framed transport, written from the wire layout
alone with struct: negotiates with a server of this library, sends pipelined
requests and a one-way message, checks every header field of what comes back
and acknowledges the replies."""
import os
import socket
import struct
import subprocess
import sys

HDR = struct.Struct(">BBHHHIIQ")  # type, sz_u, sz_l, rpc_id, msg_id, seq_no, gen_no, tag


def pack(mtype, data=b"", rpc_id=0, msg_id=0, seq_no=0, gen_no=0, tag=0, sz=None):
    n = len(data) if sz is None else sz
    return HDR.pack(mtype, n >> 16, n & 0xFFFF, rpc_id, msg_id, seq_no, gen_no, tag) + data


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        part = s.recv(n - len(buf))
        if not part:
            raise AssertionError("stream ended after %d of %d bytes" % (len(buf), n))
        buf += part
    return buf


def read_msg(s):
    t, su, sl, rpc, mid, seq, gen, tag = HDR.unpack(read_exact(s, 24))
    n = 0 if t == 6 else (su << 16) | sl
    return dict(type=t, sz_u=su, sz_l=sl, rpc_id=rpc, msg_id=mid, seq_no=seq, gen_no=gen, tag=tag,
                data=read_exact(s, n) if n else b"")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def main():
    prog = os.path.join(os.environ.get("CORVANE_BINARY_DIR", "."), "transport", "xcomm_peer_prog")
    p = subprocess.Popen([prog], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        port = int(p.stdout.readline())
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        # Negotiate: plain, no TLS flag, client msg_id 0xFFFF, version 1.
        s.sendall(pack(6, sz=0x10000, rpc_id=0x55AA, msg_id=0xFFFF, gen_no=1))
        neg = read_msg(s)
        check(neg["type"] == 6 and neg["sz_u"] == 1 and neg["sz_l"] == 0, "negotiate header %r" % neg)
        check(neg["rpc_id"] == 0x55AA and neg["gen_no"] == 1 and neg["seq_no"] == 0, "negotiate %r" % neg)
        check(neg["tag"] == 0, "negotiate tag")
        # Three pipelined requests in one write, sizes across the 16-bit boundary.
        sizes = [5, 65536, 70001]
        reqs = []
        out = b""
        for i, n in enumerate(sizes):
            data = bytes((j * 7 + i) & 0xFF for j in range(n))
            tag = 0x0102030405060708 + i
            reqs.append((i + 10, data, tag))
            out += pack(1, data, rpc_id=i + 10, msg_id=i + 10, seq_no=i + 1, tag=tag)
        s.sendall(out)
        seq = 1
        for slot, data, tag in reqs:
            r = read_msg(s)
            check(r["type"] == 2, "reply type %r" % r["type"])
            check(r["rpc_id"] == slot, "reply names request %d, got %d" % (slot, r["rpc_id"]))
            check(r["tag"] == tag, "reply tag %x" % r["tag"])
            check(r["seq_no"] == seq, "reply seq_no %d, want %d" % (r["seq_no"], seq))
            check(r["data"] == data[::-1], "reply data of request %d" % slot)
            seq += 1
            s.sendall(pack(4, msg_id=r["msg_id"], seq_no=3 + slot - 9, tag=r["tag"]))
        # A one-way message is acknowledged with its msg_id and tag.
        s.sendall(pack(3, b"one-way", msg_id=42, seq_no=7, tag=0xFEEDFACECAFEBEEF))
        a = read_msg(s)
        check(a["type"] == 4 and a["msg_id"] == 42 and a["tag"] == 0xFEEDFACECAFEBEEF, "ack %r" % a)
        check(a["sz_u"] == 0 and a["sz_l"] == 0 and a["rpc_id"] == 0 and a["seq_no"] == seq, "ack %r" % a)
        s.close()
        rc = p.wait(timeout=120)
        err = p.stderr.read().decode()
        check(rc == 0, "server exit %d: %s" % (rc, err))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAIL:", e)
        sys.exit(1)
