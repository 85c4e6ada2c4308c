"""Shared set-up of the SBT host end-to-end tests against the stand-in
appliance: the appliance with its own store, and a test case base that keeps
a temporary work directory holding the plug-in's base directory and runs the
SBT host on the plug-in library there."""
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "appliance"))
import appliance_testlib  # noqa: E402

SHARE = "s1"


def client_attrs(path):
    """The extended attributes of a store file that clients set (the
    appliance's own, "user.corvane.*", left out)."""
    return [a for a in os.listxattr(path) if not a.startswith("user.corvane.")]


def wait_until(ready, seconds=120.0, step=0.05):
    """Polls ready() every step seconds, for at most the given seconds (by
    default a watchdog far beyond what a loaded machine takes)."""
    for _ in range(int(seconds / step)):
        if ready():
            return True
        time.sleep(step)
    return ready()


def mixed_data(size, seed, max_run=64 * 1024, word=b"corvane"):
    """Random runs, zero runs and a repeated pattern, so pages differ."""
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rnd.randrange(3)
        n = rnd.randint(1, max_run)
        if kind == 0:
            out += rnd.randbytes(n)
        elif kind == 1:
            out += bytes(n)
        else:
            out += (word + b"-%d-" % n) * (n // 12 + 1)
    return bytes(out[:size])


class Appliance(appliance_testlib.Appliance):
    """One corvane_appliance on 127.A.B.1 with its own store directory."""

    def __init__(self, binary, workdir, args=(), env=None, prefix=None):
        super().__init__(binary, workdir, args=args, store=True, env=env, prefix=prefix)

    def path(self, name):
        return os.path.join(self.store, SHARE, name.lstrip("/"))


class ApplianceRun:
    """One appliance process: proc, addr and, once ended, its status and
    standard error."""

    def __init__(self, proc, addr, watchdog, err_file=None):
        self.proc, self.addr, self.watchdog = proc, addr, watchdog
        self.err_file = err_file  # its standard error, when not a pipe
        self.status = self.err = None
        self.ready = ""  # the ready line, with the ports

    def stop(self):
        """SIGTERM unless it ended; (exit status, standard error)."""
        if self.status is None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            _, self.err = self.proc.communicate(timeout=self.watchdog)
            self.status = self.proc.returncode
            if self.err_file is not None:
                self.err_file.seek(0)
                self.err = self.err_file.read()
                self.err_file.close()
        return self.status, self.err


def start_appliance(case, binary, args, env=None, watchdog=120, wrap=()):
    """The appliance with args on a fresh address 127.A.B.1 once it is ready
    (its stop a clean-up of case), run by the command wrap when given (which
    ends in the appliance's exec): (run, None, None); or (None, status,
    standard error) when its start failed. A start that found its address
    taken is tried again on another."""
    for _ in range(20):
        addr = appliance_testlib.random_prefix() + "1"
        # Its standard error goes to a file, read at its stop: a failing
        # disk's many warnings would fill a pipe that nobody reads meanwhile.
        err = tempfile.TemporaryFile(mode="w+")
        p = subprocess.Popen([*wrap, binary, "--listen", addr, *args], stdout=subprocess.PIPE,
                             stderr=err, text=True, env=env)
        run = ApplianceRun(p, addr, watchdog, err)
        case.addCleanup(run.stop)
        ready, _, _ = select.select([p.stdout], [], [], watchdog)
        run.ready = p.stdout.readline() if ready else ""
        if run.ready.startswith("corvane_appliance: ready"):
            return run, None, None
        status, err = run.stop()
        if status == 3 and ("Address already in use" in err or "cannot start the data-mover service" in err):
            continue
        return None, status, err
    raise AssertionError("no free loopback address found")


class HostCase(unittest.TestCase):
    """Set the binaries (appliance_bin, host_bin, lib) and the work
    directory's prefix on the subclass; setUp makes work/base and writes
    `conf_text` as the plug-in's configuration file."""

    appliance_bin = host_bin = lib = None
    prefix = "sbthost-"
    conf_text = ""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, self.work)
        self.base = os.path.join(self.work, "base")
        os.mkdir(self.base)
        self.conf(self.conf_text)

    def conf(self, text):
        with open(os.path.join(self.base, "CorvanePlugin.conf"), "w") as f:
            f.write(text)

    def write_link(self, password, credential):
        """Writes the plug-in's link file base/bfst_link.conf (mode 0600)
        with the link password and credential; returns its path."""
        path = os.path.join(self.base, "bfst_link.conf")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("BFST_LINK_PASSWORD=%s\nBFST_LINK_CREDENTIAL=%s\n" % (password, credential))
        os.chmod(path, 0o600)
        return path

    def write_users(self, text="alice:s3cret\n"):
        """Writes the appliance's users file work/users (mode 0600) with
        text; returns its path."""
        path = os.path.join(self.work, "users")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text)
        return path

    def appliance(self, args=(), env=None):
        a = Appliance(self.appliance_bin, self.work, args, env)
        self.addCleanup(a.stop)
        return a

    def run_host(self, addr, args, extra_env=None):
        """Runs the SBT host with `args` between init2 and end, logged in to
        the appliance at addr as alice (extra_env added to its
        environment); checks it raised no sanitizer report and returns the
        completed process."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("BACKUP_")}
        env.update({"CORVANE_BASE_DIR": self.base, "BACKUP_HOST": addr,
                    "BACKUP_SHARE": SHARE, "BACKUP_USERNAME": "alice",
                    "BACKUP_PASSWORD": "s3cret"})
        env.update(extra_env or {})
        p = subprocess.run([self.host_bin, "--lib", self.lib, "--keep-going", *args], env=env,
                           capture_output=True, text=True, timeout=120)
        self.assertNotIn("Sanitizer", p.stderr)
        return p

    def log(self):
        with open(os.path.join(self.base, "log", "rman.log")) as f:
            return f.read()
