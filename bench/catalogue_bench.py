#!/usr/bin/env python3
"""What the appliance's MI catalogue costs as it grows: the same small
backups and removals against catalogues of 1, 10,000 and 100,000 finished
pieces, each size against the one-piece run of the same run.

First a real run makes the piece the catalogues are grown from: an appliance
on a fresh Blockpool on disk, and one SBT host backup (IO_PATH=4) of a piece
of 256 KiB; the appliance stopped, its catalogue holds that one finished
piece and its store file carries what a finished backup leaves
("backup_info"). For each size N a copy of that Blockpool gets a catalogue
of N pieces of that form (the real one and N - 1 copies of its record, each
with an identifier, a name and a tag of its own), written as the catalogue's
text of today (the versions the appliance has always read, so that a newer
form converts it at its first start), and N store files, each with the
real file's contents and extended attributes. Then, for each size:

  start      the appliance started on it, until it prints its ready line
             (the first start on that catalogue: a conversion counts);
  backups    one SBT host session (init2) backs up PIECES pieces of 256 KiB
             of new data each, one after the other, IO_PATH=4: from the
             session's init2 answer to the last backup's answer;
  removals   the same session removes them (one sbtremove2 each): from the
             last backup's answer to the last removal's answer (what RMAN
             waits for: a removal is answered once it is recorded);
  settled    from the last backup's answer until, besides, the catalogue
             holds no removal, drop or unclaimed reference left (the
             Blockpool drops the appliance's worker does after the answers);
  CPU        the appliance's user + system time during the start, the
             backups and the removals until settled (/proc/PID/stat);
  peak RSS   the appliance's peak resident set (its rusage after SIGTERM);
  restart    the appliance started again on what the first one left.

The sizes are measured in rounds, each size once per round in turn, and the
best of the rounds counts for each figure (the machine may be shared).
Rows for bench/run.sh: each figure, each against the one-piece run's figure
of the same run; then the goal lines for each size of 100,000 pieces or
more: backups and removals each within 1.3x of one piece, the start within
5 s, peak RSS within 150 MB of one piece's.

    catalogue_bench.py APPLIANCE SBTHOST LIBRARY [DIRECTORY, default /var/tmp]

  CATALOGUE_BENCH_SIZES   sizes in pieces, comma-separated (default
                          1,10000,100000; 1 is always measured first, as the
                          baseline; 1000000 for the million)
  CATALOGUE_BENCH_PIECES  backups and removals per session (default 40)
  CATALOGUE_BENCH_ROUNDS  rounds (default 3)
  CATALOGUE_BENCH_CPUS    CPUs the benchmark, the appliance and the SBT host
                          run on, as taskset takes them ("4-5", "2,3");
                          default: all

The settle check reads the catalogue's files: the whole-file text of
versions 1 to 7, or a snapshot with a log of changes beside it ("PATH.log",
entries "change LENGTH CRC"); in a form it does not know it says so, and
the settled time and the removals' CPU are left out.
"""
import errno
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

SHARE = "bench"
USER, PASSWORD = "bench", "bench-only"
LINK = "BFST_LINK_PASSWORD=benchlnk\nBFST_LINK_CREDENTIAL=00112233445566778899AABBCCDDEEFF\n"
BLOCK = 262144          # RMAN's usual SBT block size; each piece is one block
PIECE_BYTES = 262144
OLD = "old_%07d"        # the grown catalogue's pieces (the real one is 0)
NEW = "new_%03d"        # the session's pieces
TICK = os.sysconf("SC_CLK_TCK")


def fail(what):
    sys.exit("catalogue_bench: " + what)


def write(path, text, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def cpus_of(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def cpu_seconds(pid):
    """User + system time of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Appliance:
    """corvane_appliance on a free 127.A.B.1 address over DIR/store and
    DIR/bproot; start() returns once it printed its ready line."""

    def __init__(self, binary, run):
        self.binary, self.run = binary, run
        self.proc = None
        self.address = None

    def start(self):
        rnd = random.Random()
        for _ in range(20):
            self.address = "127.%d.%d.1" % (rnd.randrange(100, 250), rnd.randrange(1, 251))
            ready = threading.Event()
            begun = time.monotonic()
            with open(os.path.join(self.run, "appliance.err"), "ab") as err:
                self.proc = subprocess.Popen(
                    [self.binary, "--listen", self.address, "--users", os.path.join(self.run, "users"),
                     "--store", os.path.join(self.run, "store"), "--bp-root", os.path.join(self.run, "bproot"),
                     "--bp-port", "1062", "--bfst-link", os.path.join(self.run, "base", "bfst_link.conf"),
                     "--open-flags", "0xC00"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)

            seen = []

            def drain(proc=self.proc, ready=ready, seen=seen):
                # Read to the end, so that the appliance never blocks on its output.
                for line in proc.stdout:
                    if b"ready mi_port=" in line and not seen:
                        seen.append(time.monotonic())
                        ready.set()
                ready.set()
            threading.Thread(target=drain, daemon=True).start()
            # Ready within ten minutes (a million pieces, converted), or gone
            # (its address in use): the next address.
            ready.wait(600)
            if seen:
                return seen[0] - begun
            self.stop(check=False)
        fail("the appliance did not start: " + self.errors())

    def errors(self):
        with open(os.path.join(self.run, "appliance.err"), errors="replace") as f:
            return f.read()[-4000:]

    def stop(self, check=True):
        """SIGTERM, then its rusage; check: fails unless it ended with
        status 0 (a sanitizer's report ends it with another)."""
        if self.proc is None:
            return None
        # Not Popen's send_signal: its poll would reap a process that ended
        # already, and with it the status and rusage read here.
        os.kill(self.proc.pid, signal.SIGTERM)
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        code, self.proc = self.proc.returncode, None
        if check and code != 0:
            fail("the appliance ended with status %d:\n%s" % (code, self.errors()))
        return usage


def client_env(run, address):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
    env.update({"CORVANE_BASE_DIR": os.path.join(run, "base"), "BACKUP_HOST": address, "BACKUP_SHARE": SHARE,
                "BACKUP_USERNAME": USER, "BACKUP_PASSWORD": PASSWORD})
    return env


def session(sbthost, lib, run, address, ops, on_line):
    """Runs the SBT host with ops between init2 and end on a terminal, so
    that it writes each answer's line as it prints it; on_line(line, time)
    for each. Returns its output and exit status."""
    master, slave = os.openpty()
    tty.setraw(slave)
    proc = subprocess.Popen([sbthost, "--lib", lib, "init2", *ops, "end"], stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=slave, env=client_env(run, address))
    os.close(slave)
    out, pending = [], b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            chunk = b""
        if not chunk:
            break
        at = time.monotonic()
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            text = line.decode(errors="replace").rstrip("\r")
            out.append(text)
            on_line(text, at)
    os.close(master)
    return "\n".join(out), proc.wait()


# What leaves work for the appliance in a catalogue's text: a record being
# removed (its file line), a drop under way or owed, unclaimed references.
# Found with plain searches: a poll of a catalogue of 100,000 pieces reads
# 20 MB on the CPUs the appliance runs on.
MARKERS = (b" removing\n", b"\ndropping ", b"\nowed ", b"\nunclaimed ")


def pending_of(text, into_records, into_unclaimed):
    """Adds what a catalogue text (a snapshot, or the whole file) leaves to
    do: records by identifier, unclaimed references by tag and address."""
    for marker in MARKERS:
        at = text.find(marker)
        while at >= 0:
            start = text.rfind(b"\n", 0, at) + 1 if marker == MARKERS[0] else at + 1
            end = text.find(b"\n", start)
            end = len(text) if end < 0 else end
            line = text[start:end]
            if line.startswith(b"unclaimed "):
                into_unclaimed.add(tuple(line.split()[1:3]))
            elif line.startswith(b"file "):
                into_records.add(int(line.split()[1]))
            else:
                record = text.rfind(b"\nfile ", 0, start)
                if record >= 0:
                    into_records.add(int(text[record + 6:text.find(b" ", record + 6)]))
            at = text.find(marker, end)


def record_in(text, ident):
    """(removing, tags with a drop under way or owed) of the record ident in
    a snapshot's text; None when it has none."""
    at = text.find(b"\nfile %d " % ident)
    if at < 0:
        return None
    end = text.find(b"\nfile ", at + 1)
    lines = text[at + 1:end if end >= 0 else len(text)].split(b"\n")
    busy = {line.split()[1] for line in lines[1:] if line.split()[:1] in ([b"dropping"], [b"owed"])}
    return lines[0].endswith(b" removing"), busy


def apply_log_entry(body, records, unclaimed, text=b"", known=None):
    """One entry of a log of changes: "file" lines with their record's lines
    (replacing it), "at ID" with lines changing the record in place ("untag
    TAG", "removing", a record's lines; its state before from known, else
    from the snapshot's text), "gone ID", "unclaimed TAG ADDRESS N [commit
    C] [drop D]", "next N"."""
    known = {} if known is None else known
    record = None

    def close():
        if record is not None:
            removing, busy = known[record]
            (records.add if removing or busy else records.discard)(record)
    for line in body.split(b"\n"):
        words = line.split()
        if not words:
            continue
        if words[0] in (b"file", b"at", b"gone", b"unclaimed", b"next"):
            close()
            record = None
        if words[0] == b"file":
            record = int(words[1])
            known[record] = (words[-1] == b"removing", set())
        elif words[0] == b"at":
            record = int(words[1])
            if record not in known:
                known[record] = record_in(text, record) or (False, set())
        elif words[0] == b"gone":
            records.discard(int(words[1]))
            known.pop(int(words[1]), None)
        elif words[0] == b"unclaimed":
            key = tuple(words[1:3])
            (unclaimed.add if words[3] != b"0" or len(words) > 4 else unclaimed.discard)(key)
        elif record is not None and words[0] in (b"dropping", b"owed"):
            known[record][1].add(words[1])
        elif record is not None and words[0] == b"untag":
            known[record][1].discard(words[1])
        elif record is not None and words[0] == b"removing":
            known[record] = (True, known[record][1])
    close()


def log_entries(rest):
    """The bodies of the whole entries of a log's text after its header (a
    last entry being written is not there yet)."""
    entries, at = [], 0
    while at < len(rest):
        nl = rest.find(b"\n", at)
        words = rest[at:nl].split() if nl >= 0 else []
        if len(words) != 3 or words[0] != b"change" or nl + 1 + int(words[1]) > len(rest):
            break
        entries.append(rest[nl + 1:nl + 1 + int(words[1])])
        at = nl + 1 + int(words[1])
    return entries


def log_parts(path):
    """(generation, text after the header) of the log at path; None when
    there is none, False when it is not a log."""
    try:
        with open(path, "rb") as f:
            log = f.read()
    except FileNotFoundError:
        return None
    lines = log.split(b"\n", 2)
    lg = re.fullmatch(rb"generation (\d+)", lines[1]) if len(lines) == 3 else None
    if not lines[0].startswith(b"corvane-mi-catalogue-log ") or not lg:
        return False
    return int(lg.group(1)), lines[2]


def catalogue_parts(path):
    """The catalogue at path as (version, text, entries): its whole text, or
    in the form with a log its snapshot and the bodies of the entries that
    apply to it (the previous log's, PATH.log.prev, then the log's, when the
    log is of the next generation; a last entry being written is not there
    yet); None when its form is not one this reader knows."""
    for _ in range(100):
        with open(path, "rb") as f:
            text = f.read()
        head = text.split(b"\n", 2)
        m = re.fullmatch(rb"corvane-mi-catalogue (\d+)", head[0])
        if not m:
            return None
        version = int(m.group(1))
        if version <= 7:
            return version, text, []
        g = re.fullmatch(rb"generation (\d+)", head[1] if len(head) > 1 else b"")
        if not g:
            return None
        generation = int(g.group(1))
        log = log_parts(path + ".log")
        if log is None:
            return version, text, []
        if log is False:
            return None
        if log[0] < generation:
            return version, text, []    # folded into the snapshot already
        if log[0] == generation:
            return version, text, log_entries(log[1])
        prev = log_parts(path + ".log.prev")
        if log[0] == generation + 1 and prev and prev[0] == generation:
            return version, text, log_entries(prev[1]) + log_entries(log[1])
        # A rotation or a fold came between the reads.
    return None


def removals_left(path):
    """Whether the catalogue at path has a removal, a drop or an unclaimed
    reference left; None when its form is not one this reader knows."""
    parts = catalogue_parts(path)
    if parts is None:
        return None
    records, unclaimed, known = set(), set(), {}
    pending_of(parts[1], records, unclaimed)
    for body in parts[2]:
        apply_log_entry(body, records, unclaimed, parts[1], known)
    return bool(records or unclaimed)


def catalogue_records(path):
    """The whole catalogue at path: (next identifier, records by identifier
    as their lines, unclaimed lines by tag and address)."""
    parts = catalogue_parts(path)
    if parts is None:
        fail("the catalogue %s is in a form this benchmark does not know" % path)
    next_id, records, unclaimed, record = 0, {}, {}, None
    for body in [parts[1]] + parts[2]:
        for line in body.decode().split("\n"):
            words = line.split()
            if not words or words[0].startswith("corvane-mi-catalogue") or words[0] == "generation":
                continue
            if words[0] in ("file", "at", "gone", "unclaimed", "next"):
                record = None
            if words[0] == "at":
                record = int(words[1])
            elif words[0] == "untag":
                records[record] = [records[record][0]] + [
                    l for l in records[record][1:]
                    if l.split()[0] in ("owner", "mark", "extent") or l.split()[1] != words[1]]
            elif words[0] == "removing":
                records[record][0] += " removing"
            elif words[0] == "next":
                next_id = int(words[1])
            elif words[0] == "gone":
                records.pop(int(words[1]), None)
            elif words[0] == "unclaimed":
                if words[3] == "0" and len(words) == 4:
                    unclaimed.pop(tuple(words[1:3]), None)
                else:
                    unclaimed[tuple(words[1:3])] = line
            elif words[0] == "file":
                record = int(words[1])
                records[record] = [line]
            elif record is not None:
                records[record].append(line)
    return next_id, records, unclaimed


def text_version(record):
    """The lowest text version (1 to 7) that holds a record's lines and no
    unclaimed references."""
    kinds = {line.split()[0] for line in record[1:]}
    removing = record[0].endswith(" removing")
    if "again" in kinds:
        return 7
    if "more" in kinds:
        return 5
    if kinds & {"owner", "hold", "backing", "owed"}:
        return 4
    if "dropping" in kinds and not removing:
        return 3
    return 2 if removing else 1


class Seed:
    """The real run: one finished piece, its catalogue and store file."""

    def __init__(self, work, appliance, sbthost, lib, data):
        self.dir = os.path.join(work, "seed")
        make_run_dir(self.dir)
        a = Appliance(appliance, self.dir)
        a.start()
        try:
            out, rc = session(sbthost, lib, self.dir, a.address,
                              ["backup", OLD % 0, data, str(BLOCK)], lambda line, at: None)
        except BaseException:
            a.stop(check=False)
            raise
        a.stop(check=rc == 0)
        if rc != 0:
            fail("the first backup failed:\n%s\n%s" % (out, a.errors()))
        next_id, records, unclaimed = catalogue_records(os.path.join(self.dir, "bproot", "mi_catalogue"))
        self.file = os.path.join(self.dir, "store", SHARE, OLD % 0)
        with open(self.file, "rb") as f:
            self.contents = f.read()
        self.attrs = {a: os.getxattr(self.file, a) for a in os.listxattr(self.file)}
        if "user.backup_info" not in self.attrs:
            fail("the real piece's file has no backup_info")
        # One finished piece: one record, nothing unclaimed; its lines the
        # grammar of every version, under the header of the lowest that
        # holds them (as the appliances of today write it).
        if next_id != 2 or list(records) != [1] or unclaimed or records[1][0].endswith(" removing"):
            fail("the real run's catalogue is not one finished piece: next %d, %s, %s" %
                 (next_id, records, unclaimed))
        # The record and its file as an earlier appliance left them (the
        # text versions it converts hold no identifier, and its open left
        # the file's mark empty): the copies pair by their names.
        self.record = [l for l in records[1] if not l.startswith("mark ")]
        if "user.corvane.opened" in self.attrs:
            self.attrs["user.corvane.opened"] = b""
        self.header = "corvane-mi-catalogue %d" % text_version(self.record)
        tags = [l.split()[1] for l in self.record if l.startswith("tag ")]
        if len(tags) != 1:
            fail("the real piece holds %d tags, not one" % len(tags))
        self.tag = tags[0]

    def catalogue_text(self, pieces):
        """The catalogue of `pieces` pieces of the real one's form, in its
        text version: record 1 is the real piece; record i its copy with
        the name OLD % (i - 1) and a tag of its own."""
        out = [self.header, "next %d" % (pieces + 1)]
        out += self.record
        template = "\n".join(self.record[1:])
        for i in range(1, pieces):
            tag = hashlib.md5(b"catalogue_bench %d" % i).hexdigest().upper().encode().hex().upper()
            out.append("file %d %s %s" % (i + 1, SHARE.encode().hex().upper(), (OLD % i).encode().hex().upper()))
            out.append(template.replace(self.tag, tag))
        return "\n".join(out) + "\n"

    def store_files(self, store, pieces):
        share = os.path.join(store, SHARE)
        os.makedirs(share, mode=0o700, exist_ok=True)
        for i in range(pieces):
            path = os.path.join(share, OLD % i)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, self.contents)
            os.close(fd)
            for name, value in self.attrs.items():
                os.setxattr(path, name, value)


def make_run_dir(run):
    os.makedirs(os.path.join(run, "base"), mode=0o700)
    os.makedirs(os.path.join(run, "store"), mode=0o700)
    write(os.path.join(run, "base", "CorvanePlugin.conf"), "IO_PATH=4\nDEBUG_LEVEL=WARNING\n")
    write(os.path.join(run, "base", "bfst_link.conf"), LINK)
    write(os.path.join(run, "users"), "%s:%s\n" % (USER, PASSWORD))


def measure(seed, pieces, count, args, work, datas):
    appliance, sbthost, lib = args
    run = os.path.join(work, "n%d" % pieces)
    make_run_dir(run)
    shutil.copytree(os.path.join(seed.dir, "bproot"), os.path.join(run, "bproot"))
    catalogue = os.path.join(run, "bproot", "mi_catalogue")
    text = seed.catalogue_text(pieces)
    write(catalogue, text)
    seed.store_files(os.path.join(run, "store"), pieces)
    del text
    os.sync()

    r = {"catalogue": os.path.getsize(catalogue)}
    a = Appliance(appliance, run)
    r["start"] = a.start()
    pid = a.proc.pid
    cpu0 = cpu_seconds(pid)
    marks = {}

    def on_line(line, at):
        if line == "OK init2":
            marks["init2"] = at
        elif line.startswith("OK backup %s " % (NEW % (count - 1))):
            marks["backups"] = at
            marks["cpu backups"] = cpu_seconds(pid)
        elif line == "OK remove":
            marks["removes"] = marks.get("removes", 0) + 1
            if marks["removes"] == count:
                marks["answered"] = at
    ops = []
    for i in range(count):
        ops += ["backup", NEW % i, datas[i], str(BLOCK)]
    for i in range(count):
        ops += ["remove", NEW % i]
    try:
        out, rc = session(sbthost, lib, run, a.address, ops, on_line)
        if rc != 0 or "answered" not in marks:
            fail("the session at %d pieces failed:\n%s\n%s" % (pieces, out, a.errors()))
        # The drops after the answers: until the catalogue has none left
        # (ten minutes at most).
        settled = None
        while True:
            polled = time.monotonic()
            left = removals_left(catalogue)
            if not left:
                settled = None if left is None else time.monotonic()
                break
            if time.monotonic() - marks["answered"] > 600:
                fail("the removals at %d pieces did not settle within ten minutes" % pieces)
            # A poll of 100,000 pieces reads 20 MB on the appliance's CPUs:
            # at most a fifth of the time.
            time.sleep(max(0.05, 4 * (time.monotonic() - polled)))
        cpu_end = cpu_seconds(pid)
    except BaseException:
        a.stop(check=False)
        raise
    usage = a.stop()
    r["backups"] = marks["backups"] - marks["init2"]
    r["removals"] = marks["answered"] - marks["backups"]
    r["settled"] = settled - marks["backups"] if settled is not None else None
    r["cpu start"] = cpu0
    r["cpu backups"] = marks["cpu backups"] - cpu0
    r["cpu removals"] = cpu_end - marks["cpu backups"] if settled is not None else None
    r["rss"] = usage.ru_maxrss / 1024 if usage else 0.0
    r["restart"] = a.start()
    a.stop()
    r["notices"] = a.errors().count("Notice")
    shutil.rmtree(run)
    return r


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: catalogue_bench.py APPLIANCE SBTHOST LIBRARY [DIRECTORY]")
    args = [os.path.abspath(p) for p in sys.argv[1:4]]
    parent = sys.argv[4] if len(sys.argv) > 4 else "/var/tmp"
    sizes = [int(s) for s in os.environ.get("CATALOGUE_BENCH_SIZES", "1,10000,100000").split(",") if s]
    sizes = [1] + [s for s in sizes if s > 1]
    count = max(1, int(os.environ.get("CATALOGUE_BENCH_PIECES", "40")))
    rounds = max(1, int(os.environ.get("CATALOGUE_BENCH_ROUNDS", "3")))
    if os.environ.get("CATALOGUE_BENCH_CPUS"):
        os.sched_setaffinity(0, cpus_of(os.environ["CATALOGUE_BENCH_CPUS"]))
    work = tempfile.mkdtemp(prefix="catalogue_bench_", dir=parent)
    try:
        rnd = random.Random(4146)
        datas = []
        for i in range(count + 1):
            path = os.path.join(work, "data%d" % i)
            with open(path, "wb") as f:
                f.write(rnd.randbytes(PIECE_BYTES))
            datas.append(path)
        seed = Seed(work, args[0], args[1], args[2], datas[count])
        results = {}
        for n, round_ in [(n, k) for k in range(rounds) for n in sizes]:
            r = measure(seed, n, count, args, work, datas)
            best = results.setdefault(n, r)
            for key, value in r.items():
                if key != "notices" and None not in (value, best[key]):
                    best[key] = min(best[key], value)
                elif key != "notices":
                    best[key] = None
            print("round %d: %d pieces (catalogue %d bytes): start %.2f s, %d backups %.2f s, %d removals %.2f s "
                  "(settled %s), appliance CPU %.2f s start, %.2f s backups, %s removals, "
                  "peak RSS %.1f MB, restart %.2f s%s" %
                  (round_ + 1, n, r["catalogue"], r["start"], count, r["backups"], count, r["removals"],
                   "%.2f s" % r["settled"] if r["settled"] is not None else "not seen: the catalogue's form unknown",
                   r["cpu start"], r["cpu backups"],
                   "%.2f s" % r["cpu removals"] if r["cpu removals"] is not None else "-",
                   r["rss"], r["restart"], ", %d notices" % r["notices"] if r["notices"] else ""), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    base = results[1]
    figures = [("backups", "%d backups" % count, "s"), ("removals", "%d removals" % count, "s"),
               ("settled", "%d removals settled" % count, "s"),
               ("start", "start", "s"), ("restart", "restart", "s"), ("cpu start", "appliance CPU, start", "s"),
               ("cpu backups", "appliance CPU, backups", "s"), ("cpu removals", "appliance CPU, removals", "s"),
               ("rss", "appliance peak RSS", "MB")]
    for key, what, unit in figures:
        for n in sizes:
            if results[n][key] is None or base[key] is None:
                continue
            label = "%s, %s piece%s" % (what, format(n, ","), "" if n == 1 else "s")
            if n == 1:
                print("ROW\tcatalogue\t%s\t%.2f\t%s\t-\t" % (label, base[key], unit))
            else:
                ratio = results[n][key] / base[key] if base[key] > 0 else 0.0
                print("ROW\tcatalogue\t%s\t%.2f\t%s\t%.2f\t%s, 1 piece" % (label, results[n][key], unit, ratio, what))
    big = [n for n in sizes if n >= 100000]
    for n in big:
        r = results[n]
        goals = [("backups within 1.3x of one piece", r["backups"] / base["backups"], r["backups"] <= 1.3 * base["backups"], "x"),
                 ("removals within 1.3x of one piece", r["removals"] / base["removals"],
                  r["removals"] <= 1.3 * base["removals"], "x"),
                 ("start within 5 s", r["start"], r["start"] <= 5, " s"),
                 ("peak RSS within 150 MB of one piece", r["rss"] - base["rss"], r["rss"] - base["rss"] <= 150, " MB more")]
        for what, value, met, unit in goals:
            print("goal at %s pieces: %s: %.2f%s, %s" % (format(n, ","), what, value, unit, "met" if met else "missed"))
    if not big:
        print("goal lines: at 100,000 pieces or more (CATALOGUE_BENCH_SIZES)")


if __name__ == "__main__":
    main()
