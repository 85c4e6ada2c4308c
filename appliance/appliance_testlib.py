"""Runs the stand-in appliance for end-to-end tests.

One corvane_appliance process listening on n loopback addresses
127.A.B.1..n (A and B picked at random so parallel test runs do not meet;
a taken address is retried), with a users file of mode 0600, a record of
the MI messages it handled and, optionally, its own store directory and
variables added to its environment (TMPDIR is the work folder, so that
what it makes for itself goes with the test's folder); and raw peers of its MI and
data-mover ports written from the wire layout alone.
"""

import hashlib
import os
import random
import select
import signal
import socket
import struct
import subprocess
import time
import zlib


# The order of a record's lines after its "file" line (each kind's lines by
# tag; extents by offset), as the catalogue writes them.
_RECORD_KINDS = ("owner", "mark", "tag", "hold", "backing", "owed", "dropping", "more", "again", "extent")
_TAG_STATES = ("tag", "hold", "backing", "owed", "dropping")


def _log_entries(path, generation):
    """The bodies of the whole entries of the log at path when it is of
    generation (a text line "generation G"), else None."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        log = f.read()
    lines = log.split(b"\n", 2)
    if len(lines) != 3 or lines[1].decode() != generation:
        return None
    out = []
    at = len(lines[0]) + len(lines[1]) + 2
    while at < len(log):
        end = log.find(b"\n", at)
        if end < 0:
            break
        w = log[at:end].split()
        if len(w) != 3 or w[0] != b"change":
            break
        body = log[end + 1:end + 1 + int(w[1])]
        if len(body) != int(w[1]) or "%08X" % zlib.crc32(body) != w[2].decode():
            break
        out.append(body.decode().splitlines())
        at = end + 1 + len(body)
    return out


def catalogue_lines(root):
    """The MI catalogue's lines under root (BPROOT/mi_catalogue) after the
    changes of its logs beside it (mi_catalogue.log, after
    mi_catalogue.log.prev when the log is of the snapshot's next generation),
    without its header: "next N", the "unclaimed" lines, then each record's
    "file" line and its lines, by identifier. A last change cut short is left
    out."""
    path = os.path.join(root, "mi_catalogue")
    with open(path, "rb") as f:
        snapshot = f.read().decode().splitlines()
    head = 2 if snapshot[0] == "corvane-mi-catalogue 8" else 1
    # A record: its "file" line and its other lines by kind.
    state = {"next": None, "unclaimed": {}, "records": {}}

    def apply(lines, log):
        current = None
        for line in lines:
            w = line.split()
            if w[0] == "next":
                state["next"] = line
            elif w[0] == "unclaimed":
                if log and len(w) == 4 and w[3] == "0":
                    state["unclaimed"].pop((w[1], w[2]), None)
                else:
                    state["unclaimed"][(w[1], w[2])] = line
            elif w[0] == "gone":
                state["records"].pop(int(w[1]), None)
                current = None
            elif w[0] == "file":
                current = {"file": line, **{k: [] for k in _RECORD_KINDS}}
                state["records"][int(w[1])] = current
            elif w[0] == "at":
                current = state["records"][int(w[1])]
            elif w[0] == "untag":
                for k in _TAG_STATES + ("more", "again"):
                    current[k] = [l for l in current[k] if l.split()[1] != w[1]]
            elif w[0] == "removing":
                current["file"] += " removing"
            else:
                current[w[0]].append(line)

    apply(snapshot[head:], False)
    if head == 2:
        generation = int(snapshot[1].split()[1])
        log = _log_entries(path + ".log", "generation %d" % generation)
        if log is None:
            log = _log_entries(path + ".log", "generation %d" % (generation + 1))
            prev = _log_entries(path + ".log.prev", "generation %d" % generation)
            log = (prev or []) + (log or []) if prev is not None else []
        for body in log:
            apply(body, True)
    out = [state["next"]] + [state["unclaimed"][k] for k in sorted(state["unclaimed"])]
    for k in sorted(state["records"]):
        r = state["records"][k]
        out.append(r["file"])
        for kind in _RECORD_KINDS:
            key = (lambda l: int(l.split()[1])) if kind == "extent" else (lambda l: l.split()[1])
            out += sorted(r[kind], key=key)
    return out


def catalogue_text(root):
    """catalogue_lines(root) as one text under the eighth version's header."""
    return "corvane-mi-catalogue 8\n" + "".join(line + "\n" for line in catalogue_lines(root))


def traced_calls(trace):
    """The file calls ("OP PATH") of an appliance's trace file, in order:
    the failure points' queries ("point NAME") left out, so that a call's
    place counts as CORVANE_APPLIANCE_KILL counts it."""
    with open(trace) as f:
        return [line for line in f.read().splitlines() if not line.startswith("point ")]


def is_catalogue_change(call):
    """Whether a traced file call ("OP PATH") is the write of a change to
    the MI catalogue's log (before it the change is not made, after it it
    is), or the rename of a new snapshot or log."""
    op, _, path = call.partition(" ")
    return (op == "write" and path.endswith("/mi_catalogue.log")) or (op == "rename" and "/mi_catalogue" in path)


def server_config(work, virtual_servers):
    """A Blockpool server configuration file's text: the master server and
    default settings (its server directory work), then the virtual servers'
    sections given as text."""
    return ("=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
            "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMaxClients 16\nHardTerminationTimeout 10\n"
            "MemoryLimit None\nServerDir %s/\nLogFile None\nPIDFile None\nUser *\nGroup *\n"
            "TimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail none@localhost\n-----(EndMasterServer)-----\n"
            "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP *\nDomain None\n"
            "DomainAlias None\nSecurity None\nCompression *\nUser *\nGroup *\nTimeoutMillisecs 30000\n"
            "AdminEmail none@localhost\nFileWriteRoot %s/files/\n-----(EndDefaultSettings)-----\n%s"
            "=====(EndBlockpoolServerConfigV1)=====\n" % (work, work, virtual_servers))


def random_prefix():
    return "127.%d.%d." % (random.randint(100, 250), random.randint(1, 250))


class Appliance:
    def __init__(self, binary, workdir, n=1, args=(), users="alice:s3cret\n", prefix=None,
                 store=False, extra=(), env=None):
        self.users = os.path.join(workdir, "users")
        with open(os.open(self.users, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(users)
        self.record_path = os.path.join(workdir, "record")
        if os.path.exists(self.record_path):
            os.unlink(self.record_path)
        self.store = None
        if store:
            self.store = os.path.join(workdir, "store")
            os.makedirs(self.store, exist_ok=True)
        # Its own temporary folders (a store, Blockpools) in workdir, which
        # the test removes, also when the appliance is killed before its end.
        child_env = dict(os.environ)
        child_env["TMPDIR"] = workdir
        child_env.update(env or {})
        fixed = prefix
        for _ in range(20):
            prefix = fixed or random_prefix()
            self.addrs = [prefix + str(i) for i in range(1, n + 1)]
            cmd = [binary, "--users", self.users, "--record", self.record_path, *extra]
            if self.store:
                cmd += ["--store", self.store]
            for a in self.addrs:
                cmd += ["--listen", a]
            # "@P" in an argument stands for the address prefix.
            cmd += [a.replace("@P", prefix) for a in args]
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, env=child_env)
            # Its ready line, however long a loaded machine takes to start
            # it (a watchdog of two minutes).
            ready, _, _ = select.select([self.proc.stdout], [], [], 120)
            line = self.proc.stdout.readline() if ready else ""
            if line.startswith("corvane_appliance: ready"):
                self.ready = line  # the ready line, with the ports
                self.prefix = prefix
                self.addr = self.addrs[0]
                return
            self.proc.wait(timeout=120)
            if self.proc.returncode != 3:
                raise AssertionError("appliance failed: " + self.proc.stderr.read())
            if fixed:
                time.sleep(0.2)
        raise AssertionError("no free loopback address found")

    def stop(self):
        """Stops the appliance (once; later calls do nothing) and returns
        what it wrote to standard error."""
        if getattr(self, "err", None) is None:
            self.proc.send_signal(signal.SIGTERM)
            _, self.err = self.proc.communicate(timeout=120)
            if self.proc.returncode != 0 or "Sanitizer" in self.err:
                raise AssertionError("appliance exit %d: %s" % (self.proc.returncode, self.err))
        return self.err

    def record(self):
        """The MI messages handled so far, one line each."""
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path) as f:
            return f.read().splitlines()


# ---- raw peers: the framed transport, MI and the data mover from the wire
# layout alone (struct; every field big-endian) ----

XHDR = struct.Struct(">BBHHHIIQ")  # type, sz_u, sz_l, rpc_id, msg_id, seq_no, gen_no, tag
MI_FRAME_BODY = 4096
MI_STS_BASE = 0x21E00000
MI_AUTHENTICATE_CLIENT = 0x20000006
MI_CONFIG_GET_AUTH_ATTR = 0x2000001B
MI_DM_PORT = 0x20000038
DM_HDR = struct.Struct(">BBHHHQ")  # cmd, len bits 16-23, len bits 0-15 / status, server, client, offset
DM_CONFIG, DM_OPEN, DM_READ, DM_DELETE, DM_GET_XATTR = 0, 1, 3, 7, 11
DM_OPEN_RDWR, DM_OPEN_CREATE = 0x1, 0x2


class Closed(Exception):
    """The server closed the connection."""


def mi_digest(password, challenge):
    block = password.encode()[:32].ljust(32, b"\0") + challenge + b"\0" * 32
    return hashlib.md5(block).digest()


class XcommPeer:
    """One connection of the framed transport, from source address src
    (a loopback address; "" lets the system choose). Requests wait for their
    reply under a long watchdog; a reply is acknowledged."""

    def __init__(self, addr, port, src="", negotiate=True, timeout=120):
        self.s = socket.socket()
        self.s.settimeout(timeout)
        if src:
            self.s.bind((src, 0))
        self.s.connect((addr, port))
        self.seq = 0
        self.slot = 0
        if negotiate:
            self.s.sendall(XHDR.pack(6, 1, 0, 0x55AA, 0xFFFF, 0, 1, 0))
            self._read(24)

    def close(self):
        self.s.close()

    def _read(self, n):
        buf = b""
        while len(buf) < n:
            part = self.s.recv(n - len(buf))
            if not part:
                raise Closed()
            buf += part
        return buf

    def request(self, data):
        self.seq += 1
        self.slot = (self.slot + 1) % 16
        n = len(data)
        self.s.sendall(XHDR.pack(1, n >> 16, n & 0xFFFF, self.slot, self.slot, self.seq, 0, 7) + data)
        while True:
            t, su, sl, _, mid, _, _, tag = XHDR.unpack(self._read(24))
            body = self._read((su << 16) | sl) if t in (1, 2, 3, 5) else b""
            if t == 2:
                self.seq += 1
                self.s.sendall(XHDR.pack(4, 0, 0, 0, mid, self.seq, 0, tag))
                return body

    def closed_within(self, seconds):
        """True when the server closes the connection within seconds."""
        self.s.settimeout(seconds)
        try:
            while self.s.recv(65536):
                pass
            return True
        except socket.timeout:
            return False
        except OSError:
            return True


class MiPeer(XcommPeer):
    def call(self, msg_id, body=b""):
        xdr = struct.pack(">QQiiQi", 0, int(time.time()), 0, msg_id, 0, 0) + body
        frame = struct.pack(">BBh8x", 1, 0, 0) + xdr.ljust(MI_FRAME_BODY, b"\0")
        reply = self.request(frame)
        return reply[12 + 36:]  # the body after the frame and MI headers

    def login(self, user, password):
        """The status of MI_AUTHENTICATE_CLIENT after the challenge."""
        r = self.call(MI_CONFIG_GET_AUTH_ATTR, struct.pack(">i", 1))
        challenge = r[8:72]
        name = user.encode()
        body = struct.pack(">iI", 1, len(name)) + name.ljust((len(name) + 3) // 4 * 4, b"\0")
        body += mi_digest(password, challenge)
        (status,) = struct.unpack_from(">i", self.call(MI_AUTHENTICATE_CLIENT, body))
        return status & 0xFFFFFFFF

    def dm_port(self):
        status, port = struct.unpack_from(">ii", self.call(MI_DM_PORT, struct.pack(">I", 0)))
        return port if status == 0 else None


class DmPeer(XcommPeer):
    """Data-mover requests; each returns the reply's status (and more)."""

    def config(self):
        r = self.request(DM_HDR.pack(DM_CONFIG, 0, 0, 0, 0, 0) + struct.pack(">IIIBBH", 262144, 1, 1, 0, 0, 0))
        return DM_HDR.unpack_from(r)[2]

    def open(self, name, mode=0):
        r = self.request(DM_HDR.pack(DM_OPEN, 0, 0, 0, 7, 0) + bytes(24) + struct.pack(">II", mode, 0)
                         + name.encode() + b"\0")
        _, _, status, server, _, _ = DM_HDR.unpack_from(r)
        return status, server

    def read(self, server, off, n):
        r = self.request(DM_HDR.pack(DM_READ, n >> 16, n & 0xFFFF, server, 7, off))
        return DM_HDR.unpack_from(r)[2], r[16:]

    def delete(self, name):
        return DM_HDR.unpack_from(self.request(DM_HDR.pack(DM_DELETE, 0, 0, 0, 0, 0) + name.encode() + b"\0"))[2]

    def get_xattr(self, name, attr):
        r = self.request(DM_HDR.pack(DM_GET_XATTR, 0, 0, 0xFFFF, 0, 0) + struct.pack(">I", 4096)
                         + name.encode() + b"\0" + attr.encode() + b"\0")
        return DM_HDR.unpack_from(r)[2]
