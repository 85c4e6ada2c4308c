"""Holds and drops of Tessel pieces (IO_PATH=4) on the stand-in appliance: a
piece gives back exactly the Blockpool references its own stores took.

- The same data backed up twice, the second backup failing at its finish
  (no room at the pool's array-file writes) or killed at the file calls of
  its store, its hold and the next start's clean-up: after a restart the
  first piece restores byte-identical and each BLOB's reference count is
  the number of finished pieces that hold it.
- Backups of the same data with removals between, killed at their file
  calls in turn: after a restart each BLOB's count is the number of pieces
  that restore.
- A removal of a piece while its twin (the same data, the same BLOB) is
  being restored: once the read ends no drop is owed and the count equals
  the pieces (the refusal itself is shown by piece_removal_test).
- A second backup of the same data whose hold is refused or whose MI
  connection ends at the hold: its store is cancelled, not committed, and
  each BLOB keeps the first piece's one reference.
- Another user on the same appliance (a raw MI client) holds the victim's
  tag and drops it, asks for the victim's extents and drops on its file
  identifier, opens the victim's piece by name, holds the victim's tag in
  upper, lower and mixed case, and leaves an unfinished piece holding it
  (removed once its session ends, or at the next start): each is refused
  or harmless, and the victim's piece
  restores byte-identical with its one reference.
- A Blockpool client that is not a backup (it names another program in its
  Hello) stores the same data from the backups' address, through the
  virtual server the plug-in uses and with the link secret, while the
  backups hold its tag: none of its references is counted as a backup's.
  Once it gives back all but one of them and the pieces are removed one by
  one, every remaining piece restores, and its BLOB keeps the one left.

- A backup whose Blockpool connections leave from another address than
  its MI session (a preload library binds them to 127.0.0.2, as a NAT that
  maps each connection on its own would): alone, and beside a second
  backup of the same data that holds its tag from that other address and
  then gives it back. Each either fails or finishes owning its reference:
  it restores after the other's give-back, and its removal gives that
  reference back.

Reference counts come from corvane_bpadmin's query of the pool directory
while no appliance runs. CI kills at a sample of the points;
CORVANE_FULL_KILL_LOOP=1 kills at every file call."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

import sbthost_testlib
from sbthost_testlib import SHARE, HostCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "appliance"))
import appliance_testlib  # noqa: E402

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)
BPADMIN = sys.argv.pop(1)
PEER = sys.argv.pop(1)
BP_STORE = sys.argv.pop(1)
SHIM = sys.argv.pop(1)

KIB = 1024
MIB = 1024 * KIB
BSIZE = 256 * KIB
PASSWORD = "holdspwx"
CREDENTIAL = "00112233445566778899AABBCCDDEEFF"
FULL = os.environ.get("CORVANE_FULL_KILL_LOOP", "") not in ("", "0")
USERS = "alice:s3cret\nbob:b0bsecret\n"
WATCHDOG = 120  # seconds a gate waits for its event


def fields(line):
    return dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)


class ApplianceWithUsers(appliance_testlib.Appliance):
    def __init__(self, workdir, args, env):
        super().__init__(APPLIANCE, workdir, args=args, users=USERS, store=True, env=env)

    def path(self, name):
        return os.path.join(self.store, SHARE, name)


class TesselHoldsTest(HostCase):
    appliance_bin, host_bin, lib = APPLIANCE, HOST, LIB
    prefix = "tessel-holds-"
    conf_text = "IO_PATH=4\nDEBUG_LEVEL=WARNING\n"

    def setUp(self):
        super().setUp()
        self.link = self.write_link(PASSWORD, CREDENTIAL)
        self.src = os.path.join(self.work, "src")
        with open(self.src, "wb") as f:
            f.write(sbthost_testlib.mixed_data(2 * MIB + 77, 4242, max_run=128 * KIB))
        self.root = os.path.join(self.work, "root")

    # --- the appliance, the host and the pool ------------------------------

    def start(self, env=None, args=()):
        a = ApplianceWithUsers(self.work, ["--bp-port", "1062", "--bfst-link", self.link, "--open-flags",
                                           "0xC00", "--bp-root", self.root, *args], env)
        self.addCleanup(self.kill, a)
        return a

    @staticmethod
    def kill(a, sig=signal.SIGTERM):
        """Stops the appliance with sig unless it ended; its exit status."""
        if not getattr(a, "reaped", False):
            if a.proc.poll() is None:
                a.proc.send_signal(sig)
            _, a.err = a.proc.communicate(timeout=WATCHDOG)
            a.reaped = True
            if "Sanitizer" in a.err:
                raise AssertionError(a.err)
        return a.proc.returncode

    def host(self, a, *ops, env=None):
        return self.run_host(a.addr, ["init2", *ops, "end"], env).stdout

    def backup(self, a, name, env=None):
        return "OK backup %s " % name in self.host(a, "backup", name, self.src, str(BSIZE), env=env)

    def restores(self, a, name):
        back = os.path.join(self.work, "back")
        if os.path.exists(back):
            os.unlink(back)
        if "OK restore %s " % name not in self.host(a, "restore", name, back, str(BSIZE)):
            return False
        with open(self.src, "rb") as f:
            data = f.read()
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data + bytes(-len(data) % BSIZE), "piece %s restored other bytes" % name)
        return True

    @staticmethod
    def held_tags(a):
        """The tags the appliance was told to hold."""
        return {fields(l)["tag"].upper() for l in a.record() if l.startswith("MI_BFST_HOLD_TAG ")
                and " status=0 " in l}

    def references(self):
        """Tag -> reference count of every BLOB of the pool."""
        p = subprocess.run([BPADMIN, "--local", os.path.join(self.root, "blockpool"), "query"],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        out = {}
        for line in p.stdout.splitlines()[1:]:
            w = line.split()
            if len(w) >= 2 and w[1].isdigit():
                out[w[0].upper()] = int(w[1])
        return out

    def catalogue(self):
        return sbthost_testlib.appliance_testlib.catalogue_text(self.root)

    def peer(self, a, user, password, *ops):
        """The raw MI client's output lines, as user."""
        port = int(fields(a.ready)["mi_port"])
        p = subprocess.run([PEER, a.addr, str(port), user, password, *ops], capture_output=True, text=True,
                           timeout=WATCHDOG)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertNotIn("Sanitizer", p.stderr)
        return p.stdout.splitlines()

    def assertFirstPieceIntact(self, finished):
        """After a restart: p0 restores byte-identical, and each BLOB's count
        is the number of the finished pieces (those that restore) holding it."""
        b = self.start()
        self.assertTrue(self.restores(b, "p0"))
        pieces = [n for n in finished if n == "p0" or self.restores(b, n)]
        self.kill(b)
        refs = self.references()
        self.assertTrue(refs)
        self.assertEqual(set(refs.values()), {len(pieces)}, (pieces, refs))
        return refs

    # --- a failed or interrupted second backup of the same data -------------

    def first_piece(self):
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(os.path.join(self.work, "store"), ignore_errors=True)
        a = self.start()
        self.assertTrue(self.backup(a, "p0"))
        tags = self.held_tags(a)
        self.kill(a)
        self.assertEqual(self.references(), {t: 1 for t in tags})
        return tags

    def test_a_second_backup_without_room_costs_the_first_nothing(self):
        # The pool's array-file writes of the second backup fail for lack of
        # room, one case per write.
        for n in (1, 2, 3, 4, 6):
            with self.subTest(write=n):
                self.first_piece()
                a = self.start({"CORVANE_APPLIANCE_FAIL": "ARRAY_FILE_WRITE:%d:28" % n})
                ok = self.backup(a, "p1")
                self.kill(a)
                self.assertFirstPieceIntact(["p0", "p1"] if ok else ["p0"])

    def test_a_second_backup_whose_hold_fails_leaves_no_reference(self):
        # The appliance refuses the hold, or the MI connection ends at it:
        # the plug-in cancels its store instead of committing it, the backup
        # fails, and the pool keeps only the first piece's reference.
        for args in (["--fail", "MI_BFST_HOLD_TAG=%d" % 0x21E00016], ["--close-on", "MI_BFST_HOLD_TAG"]):
            with self.subTest(args=args):
                tags = self.first_piece()
                a = self.start(args=args)
                self.assertFalse(self.backup(a, "p1"))
                self.kill(a)
                self.assertEqual(self.references(), {t: 1 for t in tags})
                self.assertEqual(self.assertFirstPieceIntact(["p0"]), {t: 1 for t in tags})

    def second_backup_points(self):
        """The file calls of a second backup of the same data (its store,
        its hold and its extents), counted from the appliance's start."""
        self.first_piece()
        trace = os.path.join(self.work, "trace")
        if os.path.exists(trace):
            os.unlink(trace)
        a = self.start({"CORVANE_APPLIANCE_KILL_TRACE": trace})
        first = len(sbthost_testlib.appliance_testlib.traced_calls(trace))
        self.assertTrue(self.backup(a, "p1"))
        calls = sbthost_testlib.appliance_testlib.traced_calls(trace)
        self.kill(a)
        return [(n, c) for n, c in enumerate(calls, 1) if n > first and self.root in c]

    def test_a_kill_during_a_second_backup_costs_the_first_nothing(self):
        calls = self.second_backup_points()
        if FULL:
            points = [n for n, _ in calls]
        else:
            # The pool's first BLOB index journal write and third BLOB data
            # write, every catalogue change, the first and the last call.
            def nth(part, k):
                hits = [n for n, c in calls if part in c and c.startswith("write ")]
                return hits[min(k, len(hits)) - 1:min(k, len(hits))]
            points = sorted({calls[0][0], calls[-1][0], *nth("blob_index_journal", 1), *nth("blob_data.dat", 3)} |
                            {n for n, c in calls if sbthost_testlib.appliance_testlib.is_catalogue_change(c)})
        sys.stderr.write("%d file calls in the second backup; kills at %s\n" % (len(calls), points))
        died = 0
        for n in points:
            with self.subTest(point=n):
                self.first_piece()
                a = self.start({"CORVANE_APPLIANCE_KILL": "*:%s:%d" % (self.root, n)})
                self.backup(a, "p1")
                died += self.kill(a) == -signal.SIGKILL
                self.assertFirstPieceIntact(["p0", "p1"])
        self.assertGreater(died, 0)

    def assertCountsEqualPieces(self, names):
        """After a restart: each BLOB's count is the number of the pieces of
        names that restore (byte-identical); the number."""
        b = self.start()
        pieces = [n for n in names if self.restores(b, n)]
        self.kill(b)
        refs = self.references()
        self.assertEqual(set(refs.values()), {len(pieces)} if pieces else set(), (pieces, refs))
        return len(pieces)

    def test_a_kill_loop_over_backups_of_the_same_data_with_removals_between(self):
        names = ["p0", "p1", "p2"]

        def run(a):
            self.backup(a, "p1")
            self.host(a, "remove", "p0")
            self.backup(a, "p2")
            self.host(a, "remove", "p1")

        self.first_piece()
        trace = os.path.join(self.work, "trace")
        if os.path.exists(trace):
            os.unlink(trace)
        a = self.start({"CORVANE_APPLIANCE_KILL_TRACE": trace})
        first = len(sbthost_testlib.appliance_testlib.traced_calls(trace))
        run(a)
        calls = [n for n, c in enumerate(sbthost_testlib.appliance_testlib.traced_calls(trace), 1) if n > first and self.root in c]
        self.kill(a)
        self.assertEqual(self.assertCountsEqualPieces(names), 1)
        points = calls if FULL else calls[len(calls) // 8::max(1, len(calls) // 4)]
        sys.stderr.write("%d file calls in the loop; kills at %s\n" % (len(calls), points))
        for n in points:
            with self.subTest(point=n):
                self.first_piece()
                a = self.start({"CORVANE_APPLIANCE_KILL": "*:%s:%d" % (self.root, n)})
                run(a)
                self.kill(a)
                self.assertGreater(self.assertCountsEqualPieces(names), 0)

    def test_a_kill_during_the_clean_up_of_an_unfinished_second_backup(self):
        # The second backup dies once its BLOB is committed and held (the
        # catalogue's change that records the commit's outcome), so that the
        # next start removes the unfinished piece: that start is killed at
        # each of its file calls.
        calls = self.second_backup_points()
        renames = [n for n, c in calls if sbthost_testlib.appliance_testlib.is_catalogue_change(c)]
        self.assertGreaterEqual(len(renames), 3, calls)
        point = renames[2]
        orig = os.path.join(self.work, "orig")

        def interrupted():
            self.first_piece()
            a = self.start({"CORVANE_APPLIANCE_KILL": "*:%s:%d" % (self.root, point)})
            self.assertFalse(self.backup(a, "p1"))
            self.assertEqual(self.kill(a), -signal.SIGKILL)
            shutil.rmtree(orig, ignore_errors=True)
            shutil.copytree(self.work, orig, symlinks=True, ignore=shutil.ignore_patterns("orig"))

        def restore_copy():
            for d in ("root", "store"):
                shutil.rmtree(os.path.join(self.work, d), ignore_errors=True)
                shutil.copytree(os.path.join(orig, d), os.path.join(self.work, d), symlinks=True)

        interrupted()
        trace = os.path.join(self.work, "trace")
        if os.path.exists(trace):
            os.unlink(trace)
        a = self.start({"CORVANE_APPLIANCE_KILL_TRACE": trace})
        self.kill(a)
        start = [n for n, c in enumerate(sbthost_testlib.appliance_testlib.traced_calls(trace), 1) if self.root in c]
        self.assertFalse(os.path.exists(a.path("p1")))
        self.assertFirstPieceIntact(["p0"])
        points = start if FULL else start[::max(1, len(start) // 6)]
        sys.stderr.write("%d file calls at the start; kills at %s\n" % (len(start), points))
        for n in points:
            with self.subTest(point=n):
                restore_copy()
                self.killed_start(n)
                self.assertFirstPieceIntact(["p0"])

    def killed_start(self, n):
        """A start of the appliance killed at its nth file call in the root
        (one that gets ready first is killed then)."""
        env = dict(os.environ, CORVANE_APPLIANCE_KILL="*:%s:%d" % (self.root, n))
        users = os.path.join(self.work, "users")
        p = subprocess.Popen([APPLIANCE, "--users", users, "--store", os.path.join(self.work, "store"),
                              "--listen", "127.0.0.1", "--mi-port", "0", "--bp-port", "0", "--bfst-link", self.link,
                              "--bp-root", self.root], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
        p.stdout.readline()  # the ready line, or nothing once killed
        if p.poll() is None:
            p.kill()
        _, err = p.communicate(timeout=WATCHDOG)
        self.assertNotIn("Sanitizer", err)

    # --- a removal while a twin piece is read --------------------------------

    def test_a_removal_while_the_twin_is_restored_leaves_the_twins_reference(self):
        self.first_piece()
        # The restore stalls in its second page until its host is ended, so
        # that the BLOB is read while p1 is removed.
        a = self.start(args=["--dm-stall-after", str(BSIZE + 1)])
        self.assertTrue(self.backup(a, "p1"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": a.addr, "BACKUP_SHARE": SHARE,
                    "BACKUP_USERNAME": "alice", "BACKUP_PASSWORD": "s3cret"})
        if os.path.exists(os.path.join(self.work, "back")):
            os.unlink(os.path.join(self.work, "back"))
        reader = subprocess.Popen([HOST, "--lib", LIB, "--keep-going", "init2", "restore", "p0",
                                   os.path.join(self.work, "back"), str(BSIZE), "end"], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The restore's first page is written: the BLOB is being read.
            back = os.path.join(self.work, "back")
            self.assertTrue(sbthost_testlib.wait_until(
                lambda: os.path.exists(back) and os.path.getsize(back) > 0, WATCHDOG),
                "the restore wrote nothing")
            # The removal answers OK (its drop done, or owed while the BLOB
            # is read).
            self.assertIn("OK remove", self.host(a, "remove", "p1"))
        finally:
            reader.kill()
            reader.communicate(timeout=WATCHDOG)
        # Once the read is over no drop is owed.
        self.assertTrue(sbthost_testlib.wait_until(
            lambda: "\nowed " not in self.catalogue() and " removing" not in self.catalogue(), WATCHDOG),
            self.catalogue())
        self.kill(a)
        self.assertFirstPieceIntact(["p0"])

    # --- another user's holds and drops --------------------------------------

    def test_another_users_holds_and_drops_cost_the_victim_nothing(self):
        tags = self.first_piece()
        tag = sorted(tags)[0]
        a = self.start()
        # The victim's file identifier: alice opens p0 (the record is hers).
        out = self.peer(a, "alice", "s3cret", "open", "generic:/%s/p0" % SHARE, "0", "extent", "last", "0")
        self.assertEqual(out[0], "login 0")
        self.assertTrue(out[1].startswith("open 0 "), out)
        victim = out[1].split()[2]
        self.assertEqual(out[2].split()[:3], ["extent", "0", tag], out)
        mixed = "".join(c.lower() if i % 2 else c.upper() for i, c in enumerate(tag))
        attacks = [
            ("hold the victim's tag, then drop it",
             ["open", "generic:/%s/b1" % SHARE, "12", "hold", "last", tag, "drop", "last", tag]),
            ("extents and drops on the victim's file identifier",
             ["extent", victim, "0", "drop", victim, tag, "hold", victim, tag, "close", victim]),
            ("open the victim's piece by name",
             ["open", "generic:/%s/p0" % SHARE, "0", "drop", "last", tag]),
            ("one record holds the tag in three cases, then drops each",
             ["open", "generic:/%s/b2" % SHARE, "12", "hold", "last", tag.upper(), "hold", "last", tag.lower(),
              "hold", "last", mixed, "drop", "last", tag.upper(), "drop", "last", tag.lower(), "drop", "last",
              mixed]),
            ("an unfinished piece holds the victim's tag",
             ["open", "generic:/%s/b3" % SHARE, "12", "hold", "last", tag.lower()]),
        ]
        for what, ops in attacks:
            with self.subTest(attack=what):
                out = self.peer(a, "bob", "b0bsecret", *ops)
                self.assertEqual(out[0], "login 0")
                for line in out[1:]:
                    w = line.split()
                    # Nothing of the victim's record is handed out.
                    if w[0] == "extent":
                        self.assertNotEqual(w[1], "0", line)
                    if w[0] == "open" and "p0" in " ".join(ops):
                        self.assertNotEqual(w[1], "0", line)
        # Bob's own piece holding the victim's tag is removed through the
        # plug-in.
        out = self.peer(a, "bob", "b0bsecret", "open", "generic:/%s/b4" % SHARE, "12", "hold", "last", tag)
        self.assertEqual(out[1:], [out[1], "hold 0"])
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": a.addr, "BACKUP_SHARE": SHARE,
                    "BACKUP_USERNAME": "bob", "BACKUP_PASSWORD": "b0bsecret"})
        p = subprocess.run([HOST, "--lib", LIB, "--keep-going", "init2", "remove", "b4", "end"], env=env,
                           capture_output=True, text=True, timeout=WATCHDOG)
        self.assertIn("OK remove", p.stdout, p.stdout + p.stderr)
        # The unfinished piece b3 is gone (once its session ended, or at
        # the latest at the next start).
        self.kill(a)
        self.assertEqual(self.references(), {t: 1 for t in tags})
        b = self.start()
        self.assertFalse(os.path.exists(b.path("b3")))
        self.assertTrue(self.restores(b, "p0"))
        self.kill(b)
        self.assertEqual(self.references(), {t: 1 for t in tags})
    def test_a_client_that_is_no_backup_keeps_its_references_beside_backups(self):
        padded = os.path.join(self.work, "padded")
        with open(self.src, "rb") as f:
            data = f.read()
        with open(padded, "wb") as f:
            f.write(data + bytes(-len(data) % BSIZE))
        secret = os.path.join(self.work, "secret")
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(PASSWORD + "\n")
        # The extents wait: each backup's hold stays pending for a while, so
        # that the client's stores land inside them.
        a = self.start(args=["--delay", "MI_BFST_SET_EXTENT_ACCEL=1500"])
        stores = 8
        client = subprocess.Popen([BP_STORE, "--host", a.addr, "--port", "1062", "--vserver", "ost-no-encrypt",
                                   "--password-file", secret, "--program", "CLIENT_PROGRAM", *[padded] * stores],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        names = ["p%d" % i for i in range(3)]
        for n in names:
            self.assertTrue(self.backup(a, n), n)
        out, err = client.communicate(timeout=WATCHDOG)
        self.assertEqual(client.returncode, 0, out + err)
        self.assertNotIn("Sanitizer", err)
        tags = self.held_tags(a)
        self.assertEqual(len(tags), 1, tags)
        self.assertEqual(set(out.split()), tags, "the client stored the backups' BLOB")
        tag = tags.pop()
        # Every backup owns one reference, the client every one it took.
        self.assertTrue(sbthost_testlib.wait_until(lambda: "\nunclaimed " not in self.catalogue()),
                        "unclaimed references left")
        self.kill(a)
        self.assertEqual(self.references(), {tag: len(names) + stores})
        a = self.start()
        p = subprocess.run([BPADMIN, "--host", a.addr, "--port", "1062", "--vserver", "ost-no-encrypt",
                            "--security", "SHA-NONE", "--password-file", secret, "delete", tag, str(stores - 1)],
                           capture_output=True, text=True, timeout=WATCHDOG)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        left = list(names)
        while left:
            self.assertIn("OK remove", self.host(a, "remove", left.pop(0)))
            for n in left:
                self.assertTrue(self.restores(a, n), "%s after the removals before it" % n)
        self.kill(a)
        self.assertEqual(self.references(), {tag: 1})

    # --- Blockpool connections from another address than the MI session ---

    OTHER = "127.0.0.2"

    def owns(self, name, tag):
        """Whether the catalogue's record of the piece name holds tag backed
        (owning a reference: its "tag" line, not "hold")."""
        record = None
        for line in self.catalogue().splitlines():
            w = line.split()
            if w[0] == "file":
                record = bytes.fromhex(w[3]).decode() if len(w) >= 4 and w[2] == SHARE.encode().hex() else None
            elif record == name and w[0] == "tag" and bytes.fromhex(w[1]).decode().upper() == tag:
                return True
        return False

    def test_a_backup_whose_blockpool_connections_leave_from_another_address_fails_or_owns_its_reference(self):
        # The preload library works here: a connection to the port it is
        # given leaves from OTHER.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            probe.listen(1)
            port = probe.getsockname()[1]
            env = dict(os.environ, LD_PRELOAD=SHIM, CORVANE_BIND_PORT=str(port), CORVANE_BIND_SOURCE=self.OTHER)
            child = subprocess.Popen([sys.executable, "-c", "import socket, sys; "
                                      "socket.create_connection(('127.0.0.1', %d)).recv(1)" % port], env=env)
            probe.settimeout(WATCHDOG)
            conn, peer = probe.accept()
            conn.close()
            child.wait(timeout=WATCHDOG)
            self.assertEqual(peer[0], self.OTHER)
        # A small piece: its one BLOB is what counts here.
        self.src = os.path.join(self.work, "small")
        with open(self.src, "wb") as f:
            f.write(sbthost_testlib.mixed_data(BSIZE + 77, 4243, max_run=32 * KIB))
        # The data's tag, from a piece removed again: no reference is left,
        # so a piece that owns none does not restore once the references it
        # leans on are given back.
        a = self.start()
        self.assertTrue(self.backup(a, "p0"))
        tag = sorted(self.held_tags(a))[0]
        self.assertIn("OK remove", self.host(a, "remove", "p0"))
        # The backups' Blockpool connections (port 1062) leave from OTHER;
        # their MI sessions from the address the system picks (127.0.0.1).
        apart = {"LD_PRELOAD": SHIM, "CORVANE_BIND_PORT": "1062", "CORVANE_BIND_SOURCE": self.OTHER}
        # Beside a second backup of the same data, an MI client from OTHER
        # that holds the tag while p1 is stored and then gives it back (its
        # piece left unfinished).
        port = int(fields(a.ready)["mi_port"])
        env = dict(os.environ, LD_PRELOAD=SHIM, CORVANE_BIND_PORT=str(port), CORVANE_BIND_SOURCE=self.OTHER)
        q = subprocess.Popen([PEER, a.addr, str(port), "alice", "s3cret", "open", "generic:/%s/q1" % SHARE, "12",
                              "hold", "last", tag, "wait", "drop", "last", tag], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        seen = [q.stdout.readline().strip() for _ in range(4)]
        self.assertEqual(seen[0], "login 0", seen)
        self.assertEqual(seen[2:], ["hold 0", "wait"], seen)
        finished = {"p1": self.backup(a, "p1", env=apart)}
        out, err = q.communicate("\n", timeout=WATCHDOG)
        self.assertEqual(q.returncode, 0, out + err)
        self.assertNotIn("Sanitizer", err)
        self.assertEqual(out.split(), ["drop", "0"])
        # Whatever was left unclaimed is given back.
        self.assertTrue(sbthost_testlib.wait_until(lambda: "\nunclaimed " not in self.catalogue()),
                        self.catalogue())
        self.assertFinishedOrGone(a, "p1", finished["p1"], tag)
        # Alone.
        finished["p2"] = self.backup(a, "p2", env=apart)
        self.assertTrue(sbthost_testlib.wait_until(lambda: "\nunclaimed " not in self.catalogue()),
                        self.catalogue())
        self.assertFinishedOrGone(a, "p2", finished["p2"], tag)
        sys.stderr.write("from another address: %s\n" % finished)

    def assertFinishedOrGone(self, a, name, ok, tag):
        """A finished piece restores and owns its reference; a failed
        backup's piece is removed."""
        if ok:
            self.assertTrue(self.restores(a, name), "%s finished and does not restore" % name)
            self.assertTrue(self.owns(name, tag), "%s finished without its reference\n%s" % (name, self.catalogue()))
        else:
            self.assertTrue(sbthost_testlib.wait_until(lambda: not os.path.exists(a.path(name))),
                            "the failed backup's piece %s is left" % name)

    def test_backups_succeed_against_a_pool_without_the_stream_tag_feature(self):
        # Without the feature the plug-in's finish comes before its hold:
        # the appliance counts none of its commits, its pieces own no
        # reference and every one their stores took stays (a leak a verify
        # reports, never data lost).
        a = self.start(args=["--bp-omit-feature", "9"])
        names = ["p0", "p1"]
        for n in names:
            self.assertTrue(self.backup(a, n), n)
        tags = self.held_tags(a)
        self.assertTrue(tags)
        self.assertIn("OK remove", self.host(a, "remove", "p0"))
        self.assertTrue(self.restores(a, "p1"))
        self.kill(a)
        self.assertEqual(self.references(), {t: len(names) for t in tags})


if __name__ == "__main__":
    unittest.main()
