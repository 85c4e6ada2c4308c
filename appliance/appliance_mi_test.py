"""End-to-end tests of the MI session: the SBT host loads the plug-in library
and runs sbtinit2 against the stand-in appliance on loopback addresses
(127.A.B.x, chosen at random so that parallel runs do not meet), plain and
TLS. The appliance records every MI message it handles; the challenge answer
is checked here with Python's hashlib, independently of both sides' MD5."""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import appliance_testlib  # noqa: E402
from appliance_testlib import random_prefix  # noqa: E402

APPLIANCE = sys.argv.pop(1)
HOST = sys.argv.pop(1)
LIB = sys.argv.pop(1)

MI_PORT = 10002
# The probes that should get through wait for their answer however slow a
# loaded machine is.
PROBE_WAIT = "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=120000\n"
CHALLENGE = bytes(range(7, 71))  # 64 bytes handed out by the appliance


def digest(password, challenge):
    block = password.encode()[:32].ljust(32, b"\0") + challenge + b"\0" * 32
    return hashlib.md5(block).hexdigest().upper()


class Appliance(appliance_testlib.Appliance):
    def __init__(self, workdir, n=1, args=(), users="alice:s3cret\n", prefix=None):
        super().__init__(APPLIANCE, workdir, n=n, args=args, users=users, prefix=prefix,
                         extra=("--challenge", CHALLENGE.hex()))


def make_certs(d, server_ips):
    def run(*cmd):
        subprocess.run(cmd, cwd=d, check=True, capture_output=True)

    def key(name):
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", name + ".key")

    key("ca")
    run("openssl", "req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=test-ca")

    def leaf(name, san):
        key(name)
        run("openssl", "req", "-new", "-key", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=" + name)
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % san)
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey",
            "ca.key", "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile",
            name + ".ext")

    leaf("server", ",".join("IP:" + ip for ip in server_ips))
    leaf("noname", "DNS:nothing.invalid")
    leaf("client", "DNS:client.invalid")

    def tls_dir(name, leaf_name):
        path = os.path.join(d, name)
        os.mkdir(path)
        shutil.copy(os.path.join(d, "ca.pem"), os.path.join(path, "cacert.pem"))
        shutil.copy(os.path.join(d, leaf_name + ".pem"), os.path.join(path, "cert.pem"))
        shutil.copy(os.path.join(d, leaf_name + ".key"), os.path.join(path, "key.pem"))
        return path

    return tls_dir("server_tls", "server"), tls_dir("noname_tls", "noname"), \
        tls_dir("client_tls", "client")


class MiSessionTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="appl-")
        self.addCleanup(shutil.rmtree, self.work)
        self.base = os.path.join(self.work, "base")
        os.mkdir(self.base)
        self.conf("DEBUG_LEVEL=DEBUG\n")

    def conf(self, text):
        with open(os.path.join(self.base, "CorvanePlugin.conf"), "w") as f:
            f.write(text)

    def appliance(self, n=1, args=(), users="alice:s3cret\n"):
        a = Appliance(self.work, n, args, users)
        self.addCleanup(a.stop)
        return a

    def run_host(self, env_extra, *ops):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env["CORVANE_BASE_DIR"] = self.base
        env.update(env_extra)
        p = subprocess.run([HOST, "--lib", LIB, "--keep-going", *ops], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertNotIn("Sanitizer", p.stderr)
        return p.stdout

    def init2(self, host, user="alice", password="s3cret", ops=("end",)):
        return self.run_host({"BACKUP_HOST": host, "BACKUP_SHARE": "s1",
                              "BACKUP_USERNAME": user, "BACKUP_PASSWORD": password},
                             "init2", *ops)

    def log(self):
        with open(os.path.join(self.base, "log", "rman.log")) as f:
            return f.read()

    def lines(self, a, name):
        return [l for l in a.record() if l.startswith(name + " ")]

    # ---- authentication ----

    def test_password_checked_against_independent_md5(self):
        long_pw = "p" * 32
        a = self.appliance(users="alice:s3cret\nbob:%s\n" % long_pw)
        host = a.addrs[0]
        cases = [
            # user, password sent, accepted
            ("alice", "s3cret", True),
            ("alice", "s3creT", False),
            ("nobody", "s3cret", False),
            # Only the first 32 characters count, on both sides.
            ("bob", long_pw + "tail-ignored", True),
            ("bob", "p" * 31, False),
        ]
        for user, password, ok in cases:
            with self.subTest(user=user, password=password):
                open(a.record_path, "w").close()
                out = self.init2(host, user, password)
                auth = self.lines(a, "MI_AUTHENTICATE_CLIENT")
                self.assertEqual(len(auth), 1, a.record())
                self.assertIn("digest=" + digest(password, CHALLENGE), auth[0])
                if ok:
                    self.assertIn("OK init2", out)
                    self.assertIn("result=ok", auth[0])
                else:
                    self.assertIn("FAILED init2: code 7501: sbtinit2: authentication to server "
                                  "%s username = %s failed: MI_STS_EAUTH" % (host, user), out)
        log = self.log()
        for secret in ("s3cret", "s3creT", long_pw):
            self.assertNotIn(secret, log)

    def test_plain_session_warns_once_about_missing_tls(self):
        a = self.appliance()
        self.assertIn("OK init2", self.init2(a.addrs[0]))
        self.assertEqual(self.log().count("Authenticating to the server over a connection "
                                          "without TLS"), 1)

    def test_credentials_from_credentials_file(self):
        a = self.appliance()
        host = a.addrs[0]
        out = self.run_host({}, "init2", "command",
                            "creds --set -c c1 -H %s -u alice -p s3cret" % host, "end")
        self.assertIn("OK command", out)
        out = self.run_host({"BACKUP_HOST": host, "BACKUP_SHARE": "s1", "BACKUP_CREDID": "c1"},
                            "init2", "end")
        self.assertIn("OK init2", out)
        self.assertIn("user=alice", self.lines(a, "MI_AUTHENTICATE_CLIENT")[0])

    # ---- version and identity ----

    def test_protocol_versions(self):
        for proto, ok, agent in [(6, False, False), (7, True, False), (9, True, True),
                                 (11, True, True)]:
            with self.subTest(proto=proto):
                a = Appliance(self.work, 1, ["--mi-protocol", str(proto)])
                try:
                    out = self.init2(a.addrs[0])
                    rec = a.record()
                finally:
                    a.stop()
                if ok:
                    self.assertIn("OK init2", out)
                else:
                    self.assertIn("FAILED init2: code 7501: sbtinit2: server %s (proto 6) "
                                  "doesn't support RMAN plugin" % a.addrs[0], out)
                ua = [l for l in rec if l.startswith("MI_SET_USER_AGENT")]
                self.assertEqual(len(ua), 1 if agent else 0, rec)
                if agent:
                    self.assertRegex(ua[0], r"text=Corvane RMAN plugin 1\.2\.1\.4146 "
                                     r"\(via sbthost\), SUSE")
                # Path optimisation only asks servers of protocol 10 and later.
                self.assertFalse(any(l.startswith("MI_GET_SERVER_ADDRESSES") for l in rec)
                                 and proto <= 9)

    def test_server_failures_become_sbt_errors(self):
        cases = [
            (["--fail", "MI_GET_VERSION=%d" % (0x21E00000 + 21)],
             "sbtinit2: failed to get the server's protocol version: MI_STS_EPROTO"),
            (["--frame-status", "MI_GET_VERSION=5"],
             "sbtinit2: failed to get the server's protocol version: Input/output error"),
            (["--close-on", "MI_CONFIG_GET_AUTH_ATTR"],
             "sbtinit2: authentication to server @P1 username = alice failed: "
             "Input/output error"),
            (["--fail", "MI_SET_USER_AGENT=1"], None),  # no reply body: status not read
        ]
        for args, text in cases:
            with self.subTest(args=args):
                a = Appliance(self.work, 1, args)
                try:
                    out = self.init2(a.addrs[0])
                finally:
                    a.stop()
                if text is None:
                    self.assertIn("OK init2", out)
                else:
                    self.assertIn("FAILED init2: code 7501: " + text.replace("@P", a.prefix), out)

    def test_no_appliance_listening(self):
        host = random_prefix() + "9"
        out = self.init2(host)
        self.assertIn("FAILED init2: code 7501: sbtinit2: mi_session failed: ", out)

    # ---- path optimisation ----

    def test_path_optimisation_cases(self):
        # (appliance arguments, config, address the session must end on, log text)
        cases = [
            (["--address", "@P1:1:5", "--address", "@P2:5:1"], "", 2,
             "APO: Connection to @P1 has been redirected to @P2."),
            # Same weight: smaller cost wins.
            (["--address", "@P2:3:9", "--address", "@P1:3:2"], "", 1,
             "APO: Primary IP @P1 is obviously best. Ignoring others."),
            (["--address", "@P1:1:5", "--address", "@P2:5:1", "--identity-at", "@P2=DEADBEEF"],
             "", 1, "APO: Expected server ID C0A7A9E5000000000000000000000001 at address @P2, "
             "got DEADBEEF."),
            (["--address", "@P1:1:5", "--address", "@P2:5:1"],
             "PATH_OPTIMIZATION_BLACKLIST=@P2\n", 1, "APO: blacklist excluded @P2."),
            (["--address", "@P1:1:5", "--address", "@P2:5:1"],
             "PATH_OPTIMIZATION_BLACKLIST=10.1.1.1, *\n", 1,
             "APO: Path optimization is disabled by our configuration."),
            (["--address", "@P1:1:5", "--address", "@P2:5:1"],
             "PATH_OPTIMIZATION_BLACKLIST=@P1\n", 1,
             "APO: Path optimization for @P1 is disabled by our configuration."),
            # An address listed but not served: refused, the next one is taken.
            (["--address", "@P1:1:5", "--address", "@P2:5:1", "--address", "@P7:9:1"], "", 2,
             "APO: poll reports connection to @P7 writeable"),
            ([], "", 1, "APO: Error %d attempting to get server IP addresses. No server support?"
             % (0x21E00000 + 34)),
        ]
        for args, conf, end_on, text in cases:
            with self.subTest(args=args, conf=conf):
                a = Appliance(self.work, 2, args)
                try:
                    self.conf("DEBUG_LEVEL=DEBUG\n" + PROBE_WAIT + conf.replace("@P", a.prefix))
                    out = self.init2(a.addrs[0])
                    rec = a.record()
                finally:
                    a.stop()
                self.assertIn("OK init2", out)
                auth = [l for l in rec if l.startswith("MI_AUTHENTICATE_CLIENT")]
                self.assertIn("at=" + a.addrs[end_on - 1] + " ", auth[0])
                self.assertIn(text.replace("@P", a.prefix), self.log())

    def test_probe_time_out_keeps_first_session(self):
        a = self.appliance(2, ["--address", "@P1:1:5", "--address", "@P3:9:1"])
        # @P3 answers no connection: a listener whose accept queue is full.
        blocker = socket.socket()
        blocker.bind((a.prefix + "3", MI_PORT))
        blocker.listen(0)
        fillers = []
        for _ in range(8):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((a.prefix + "3", MI_PORT))
            fillers.append(s)
        try:
            self.conf("DEBUG_LEVEL=DEBUG\nPATH_OPTIMIZATION_PROBE_TIMEOUT_MS=300\n")
            out = self.init2(a.addrs[0])
        finally:
            for s in fillers:
                s.close()
            blocker.close()
        self.assertIn("OK init2", out)
        log = self.log()
        self.assertIn("APO: poll timed out with 1 connections left in the poll set.", log)
        self.assertIn('APO: Primary address %s is the "best" interface.' % a.addrs[0], log)
        self.assertIn("at=" + a.addrs[0], self.lines(a, "MI_AUTHENTICATE_CLIENT")[0])

    # ---- TLS ----

    def test_tls_sessions(self):
        prefix = random_prefix()
        server_tls, noname_tls, client_tls = make_certs(self.work, [prefix + "1", prefix + "2"])
        for f in ("cacert.pem", "cert.pem", "key.pem"):
            shutil.copy(os.path.join(client_tls, f), os.path.join(self.base, f))
        cases = [
            # server certificate, TLS_CHECK_HOSTNAME, expected result
            (server_tls, 1, "OK init2"),
            (noname_tls, 1, "FAILED init2: code 7501: sbtinit2: mi_session failed"),
            (noname_tls, 0, "OK init2"),
        ]
        for tls_dir, check, expected in cases:
            with self.subTest(tls_dir=tls_dir, check=check):
                a = Appliance(self.work, 2, ["--tls-dir", tls_dir, "--tls-required",
                                             "--address", "@P1:1:5", "--address", "@P2:5:1"],
                              prefix=prefix)
                try:
                    self.conf("DEBUG_LEVEL=DEBUG\nENCRYPTION_REQUIRED=1\nTLS_CHECK_HOSTNAME=%d\n"
                              % check + PROBE_WAIT)
                    out = self.init2(a.addrs[0])
                    rec = a.record()
                finally:
                    a.stop()
                self.assertIn(expected, out)
                if expected == "OK init2":
                    # Redirected over TLS to the better address, no plain-text warning.
                    self.assertIn("at=" + a.addrs[1],
                                  [l for l in rec if l.startswith("MI_AUTHENTICATE")][0])
                    self.assertNotIn("without TLS", self.log())
                os.unlink(os.path.join(self.base, "log", "rman.log"))


if __name__ == "__main__":
    unittest.main()
