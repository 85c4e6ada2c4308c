"""Runs the stand-in appliance for end-to-end tests.

One corvane_appliance process listening on n loopback addresses
127.A.B.1..n (A and B picked at random so parallel test runs do not meet;
a taken address is retried), with a users file of mode 0600, a record of
the MI messages it handled and, optionally, its own store directory and
variables added to its environment.
"""

import os
import random
import select
import signal
import subprocess
import time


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
                                         text=True, env=dict(os.environ, **(env or {})))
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
