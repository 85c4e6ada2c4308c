"""The appliance's stand-in Blockpool service as a process: --help tells it
is a stand-in, the ready line names the Blockpool port, every listening
address answers the session's greeting on that one port, a bad security
file is refused, and SIGTERM with a client connected ends the process within
the hard deadline."""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from appliance_testlib import random_prefix  # noqa: E402

APPLIANCE = sys.argv.pop(1)


class Process:
    def __init__(self, workdir, *args):
        self.prefix = random_prefix()
        self.addrs = [self.prefix + "1", self.prefix + "2"]
        cmd = [APPLIANCE, "--mi-port", "0", "--bp-port", "0", "--store", workdir, *args]
        for a in self.addrs:
            cmd += ["--listen", a]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        self.line = self.proc.stdout.readline() if ready else ""

    def port(self):
        for word in self.line.split():
            if word.startswith("bp_port="):
                return int(word[len("bp_port="):])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=60)
        return self.proc.returncode, err


class BlockpoolService(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bp_service_")

    def test_help_names_the_stand_in(self):
        out = subprocess.run([APPLIANCE, "--help"], capture_output=True, text=True).stdout
        self.assertIn("Blockpool service (a stand-in", out)
        for option in ("--bp-port", "--bp-config", "--bp-security-file", "--bp-setting"):
            self.assertIn(option, out)

    def test_greeting_on_every_address_and_soft_stop(self):
        p = Process(self.work)
        self.assertTrue(p.line.startswith("corvane_appliance: ready"), p.line)
        port = p.port()
        self.assertNotEqual(port, 0)
        for a in p.addrs:
            with socket.create_connection((a, port), timeout=10) as s:
                first = s.recv(64)
                self.assertTrue(first.startswith(b"BNIP-V1 protocol on %s:%d." % (a.encode(), port)), first)
        # A client that switched to transactions and stays silent.
        held = socket.create_connection((p.addrs[0], port), timeout=60)
        held.recv(4096)
        held.sendall(b"BNTP-V1\r\n")
        time.sleep(0.3)
        start = time.monotonic()
        p.proc.send_signal(signal.SIGTERM)
        data = b""
        while True:
            chunk = held.recv(4096)
            if not chunk:
                break
            data += chunk
        closed = time.monotonic() - start
        held.close()
        code, err = p.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)
        # Within the built-in hard deadline of 10 s and a wait slice of 1 s.
        self.assertLess(closed, 20)

    def test_security_file_must_be_private(self):
        path = os.path.join(self.work, "security")
        with open(path, "w") as f:
            f.write("SHA256-AES256:secret\n")
        os.chmod(path, 0o644)
        p = Process(self.work, "--bp-security-file", path)
        code, err = p.stop()
        self.assertEqual(code, 3)
        self.assertIn("must have mode 0600", err)
        os.chmod(path, 0o600)
        p = Process(self.work, "--bp-security-file", path)
        self.assertTrue(p.line.startswith("corvane_appliance: ready"), p.line)
        code, err = p.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
