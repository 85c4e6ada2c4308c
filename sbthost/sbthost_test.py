"""End-to-end tests: the SBT host loads the built plug-in library and drives
it through the exported sbtinit and its entry table, in a temporary base
directory. Checks what RMAN sees (items, codes, texts) and what the library
leaves on disk (log, trace file, credentials file)."""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)


class HostTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="sbthost-")
        self.addCleanup(shutil.rmtree, self.base)

    def conf(self, text):
        with open(os.path.join(self.base, "CorvanePlugin.conf"), "w") as f:
            f.write(text)

    def run_host(self, *args, env_extra=None, expect_rc=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env["CORVANE_BASE_DIR"] = self.base
        env.update(env_extra or {})
        p = subprocess.run([HOST, "--lib", LIB, *args], env=env, capture_output=True,
                           text=True, timeout=60)
        if expect_rc is not None:
            self.assertEqual(p.returncode, expect_rc, p.stdout + p.stderr)
        return p.stdout

    def log_text(self):
        with open(os.path.join(self.base, "log", "rman.log")) as f:
            return f.read()

    def test_help_names_every_option_and_operation_and_usage_errors_exit_2(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sbthost.cpp")) as f:
            source = f.read()
        options = set(re.findall(r'opt == "(--[a-z-]+)"', source))
        operations = set(re.findall(r'\{"([a-z0-9]+)", \d+, \d+, op_', source))
        self.assertGreater(len(options), 10)
        self.assertGreater(len(operations), 15)
        p = subprocess.run([HOST, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        lines = p.stdout.splitlines()
        for name in sorted(options | operations):
            with self.subTest(name=name):
                self.assertTrue(any(l.split()[:1] == [name] for l in lines), name)
        # A usage error is found before the library is loaded: nothing runs,
        # the library's log is never made. A block size is a number the host
        # can hold (its buffer), at most 256 MiB.
        for bad, text in (
                (["--no-such-option"], "unknown option or missing value: --no-such-option"),
                (["--lib"], "unknown option or missing value: --lib"),
                (["no-such-operation"], "unknown operation no-such-operation"),
                (["backup", "p1"], "backup needs 3 argument(s)"),
                ([], "no operation given"),
                (["--keep-going"], "no operation given"),
                (["init2", "no-such-operation"], "unknown operation no-such-operation"),
                (["table", "backup", "p1", "f"], "backup needs 3 argument(s)"),
                (["init2", "backup", "p1", "data.bin", "99999999999"],
                 "backup: block size 99999999999 is not a number up to 268435456"),
                (["restore", "p1", "out.bin", str(256 * 1024 * 1024 + 1)],
                 "restore: block size 268435457 is not a number up to 268435456"),
                (["sbtbackup", "p1", "64k"], "sbtbackup: block size 64k is not a number up to 268435456"),
                (["sbtrestore", "p1", "-1"], "sbtrestore: block size -1 is not a number up to 268435456"),
                # A leading zero is decimal (as octal this one is 64 MiB); 0x is hex.
                (["sbtbackup", "p1", "0400000000"],
                 "sbtbackup: block size 0400000000 is not a number up to 268435456"),
                (["sbtbackup", "p1", "0x10000001"],
                 "sbtbackup: block size 0x10000001 is not a number up to 268435456"),
                (["sbtbackup", "p1", "0x"], "sbtbackup: block size 0x is not a number up to 268435456")):
            with self.subTest(bad=bad):
                p = subprocess.run([HOST, "--lib", LIB, *bad], capture_output=True, text=True, timeout=60,
                                   env={**os.environ, "CORVANE_BASE_DIR": self.base})
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn("sbthost: " + text + "\n", p.stderr)
                self.assertIn("sbthost --help", p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertFalse(os.path.exists(os.path.join(self.base, "log")))

    def test_init_items_in_order_and_entry_table(self):
        out = self.run_host("table", expect_rc=0)
        items = [l for l in out.splitlines() if l.startswith("init item")]
        self.assertEqual(items, [
            "init item 5 Corvane MMS for RMAN 1.2.1.4146",
            "init item 8 0x1020100",
            "init item 4 0x200",
            "init item 6 table",
            "init item 7 0xd28",
            "init item 1",
        ])
        self.assertIn("entry slots " + "1" * 11 + "0" * 9, out)

    def test_sbtinit_argument_failures(self):
        cases = [
            (["--init-null-items"], "FAILED sbtinit: rc -1 code 7110"),
            (["--init-null-out"], "FAILED sbtinit: rc -1 code 7110"),
            (["--init-trace", os.path.join(self.base, "no", "such", "dir", "t.trc")],
             "FAILED sbtinit: rc -1 code 7111"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                out = self.run_host(*args, "table", expect_rc=1)
                self.assertIn(expected, out)
        # 7110 happens before anything is touched: no log directory yet.
        shutil.rmtree(os.path.join(self.base, "log"), ignore_errors=True)
        self.run_host("--init-null-items", "table", expect_rc=1)
        self.assertFalse(os.path.exists(os.path.join(self.base, "log")))

    def test_reinit_returns_same_output_list(self):
        out = self.run_host("reinit", expect_rc=0)
        self.assertIn("reinit rc 0 same-list yes", out)

    def test_sbterror_with_and_without_recorded_error(self):
        out = self.run_host("--keep-going", "init2", "error", "command", "nosuch word",
                            "error", "command", "test a", "error", expect_rc=1)
        lines = [l for l in out.splitlines() if l.startswith("sbterror")]
        self.assertEqual(lines, [
            "sbterror rc -1 code 0",
            "sbterror rc 0 code 7501 text sbtcommand: Unknown command: nosuch",
            "sbterror rc -1 code 0",
        ])

    def test_command_before_init2_and_second_init2(self):
        out = self.run_host("--keep-going", "command", "test", "init2", "init2",
                            "command", "test still-works", expect_rc=1)
        self.assertIn("FAILED command: code 7501: sbtcommand: sbtinit2 never called", out)
        self.assertIn("FAILED init2: code 7501: sbtinit2: called more than once", out)
        # The refused repeat left the first session working.
        self.assertTrue(out.rstrip().endswith("OK command"), out)

    def test_error_text_cut_at_1020_characters(self):
        word = "x" * 2000
        out = self.run_host("--keep-going", "init2", "command", word, "error", expect_rc=1)
        m = re.search(r"^sbterror rc 0 code 7501 text (.*)$", out, re.M)
        self.assertIsNotNone(m)
        text = m.group(1)
        self.assertEqual(len(text), 1023)
        self.assertTrue(text.startswith("sbtcommand: Unknown command: xxx"))
        self.assertTrue(text.endswith("x..."))

    def test_session_item_failures(self):
        cases = [
            (["--shared-buffers"], "sbtinit2: shared buffers not supported"),
            (["--env", "BACKUP_HOST=h, NOVALUE"], "Malformed SBT parameter NOVALUE"),
            (["--env", "CORVANE_BASE_DIR=/"],
             "sbtinit2: CORVANE_BASE_DIR may not be set through SBT parameters"),
            (["--env", "BP_OOM_HOOK=touch /tmp/x"],
             "sbtinit2: BP_OOM_HOOK may not be set through SBT parameters"),
            (["--trace", os.path.join(self.base, "missing", "t.trc")],
             "sbtinit2: failed to setup tracing"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                out = self.run_host("--keep-going", *args, "init2", "command", "test",
                                    expect_rc=1)
                self.assertIn("FAILED init2: code 7501: " + text, out)
                # A failed sbtinit2 leaves no session behind.
                self.assertIn("sbtcommand: sbtinit2 never called", out)

    def test_env_item_sets_variables_and_session_without_server(self):
        # BACKUP_HOST and BACKUP_SHARE set through item 6 but no credentials:
        # the session comes up without a server.
        out = self.run_host("--keep-going", "--env", "BACKUP_HOST=h1, BACKUP_SHARE=s1",
                            "init2", "command", "test", expect_rc=0)
        self.assertIn("OK init2", out)

    def test_credentials_from_file_and_missing_credentials(self):
        out = self.run_host("--keep-going", "--env", "BACKUP_HOST=h1 BACKUP_SHARE=s1 "
                            "BACKUP_CREDID=nope", "init2", expect_rc=1)
        self.assertIn("FAILED init2: code 7501: Requested credentials are not found.", out)

    def test_trace_levels(self):
        cases = [(0, False), (1, True), (2, True)]
        for level, has_enter in cases:
            with self.subTest(level=level):
                trace = os.path.join(self.base, "t%d.trc" % level)
                self.run_host("--level", str(level), "--trace", trace, "init2",
                              "command", "test a", "command", "nosuch", expect_rc=1)
                with open(trace) as f:
                    text = f.read()
                self.assertEqual("ENTER rman_pgn_sbtcommand" in text, has_enter, text)
                # Errors always reach the trace file.
                self.assertRegex(text, r"SBT-\d+ \(\d+\) \d\d/\d\d/\d\d \d\d:\d\d:\d\d "
                                 r"EXIT rman_pgn_sbtcommand: rc -1 sbtcommand: Unknown")

    def test_creds_round_trip_logged_with_masked_password(self):
        self.conf("DEBUG_LEVEL=TRACE\n")
        out = self.run_host(
            "init2",
            "command", "creds --set -c c1 -H h1 -u admin -p s3cret!",
            "command", "creds --get --cred c1 --host h1",
            "command", "creds --set -c c2 -H h1 -u admin --password=0th3r",
            "command", "creds --delete -c c1 -H h1",
            "end", expect_rc=0)
        self.assertEqual(out.count("OK command"), 4)
        path = os.path.join(self.base, "creds", "creds.xml")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        subprocess.run(["xmllint", "--noout", path], check=True)
        with open(path) as f:
            xml = f.read()
        self.assertIn('<cred id="c2">', xml)
        self.assertNotIn('id="c1"', xml)
        log = self.log_text()
        self.assertIn("ENTER rman_pgn_sbtcommand: command creds --set -c c1 -H h1 -u admin "
                      "-p ********, flags 0", log)
        self.assertIn("--password=********", log)
        for secret in ("s3cret", "0th3r"):
            self.assertNotIn(secret, log)
        self.assertIn("TLS_CHECK_HOSTNAME=1", log)

    def test_password_in_env_setting_not_logged(self):
        self.conf("DEBUG_LEVEL=TRACE1\n")
        out = self.run_host("--env", "BACKUP_PASSWORD=topsecret BADWORD", "init2",
                            expect_rc=1)
        self.assertIn("Malformed SBT parameter BADWORD", out)
        self.assertNotIn("topsecret", self.log_text())

    def test_sbtend_closes_logs_and_a_new_init_works(self):
        self.conf("DEBUG_LEVEL=TRACE\n")
        self.run_host("init2", "end", "reinit", "init2", expect_rc=0)
        log = self.log_text()
        self.assertIn("ENTER rman_pgn_sbtend: flags 0", log)
        self.assertNotIn("EXIT rman_pgn_sbtend", log)
        self.assertEqual(log.count("sbtinit EXIT."), 2)


if __name__ == "__main__":
    unittest.main()
