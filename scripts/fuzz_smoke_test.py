"""The timed fuzzing's count of findings: each harness's result is what the
harness itself answered. The script runs from a copy of the tree whose
bootstrap does nothing, over a build folder of stand-in harnesses (small
shell scripts) that answer as libFuzzer would: many that end well, one
that reports a crash and leaves its input, one killed by a signal, one
whose job is killed before it writes the harness's status. Only the three
that failed are counted, each with the end of its log and its input."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

GOOD = """#!/bin/sh
echo "INFO: Running with entropic power schedule"
echo "Done 1000 runs in 1 second(s)"
exit 0
"""
# A crash as libFuzzer reports one: its log, and the input under the
# artifact prefix.
CRASH = """#!/bin/sh
for a in "$@"; do
  case "$a" in -artifact_prefix=*) prefix="${a#-artifact_prefix=}" ;; esac
done
printf 'AB' > "${prefix}crash-0123"
echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow"
echo "SUMMARY: AddressSanitizer: heap-buffer-overflow in decode"
exit 1
"""
KILLED = """#!/bin/sh
echo "about to be killed"
kill -9 $$
"""
# The job that runs the harness killed under it (as an out-of-memory kill
# may take it): no exit status is ever written, which is no success.
JOB_KILLED = """#!/bin/sh
echo "its job killed"
kill -9 $PPID
exit 0
"""


class FuzzSmokeCount(unittest.TestCase):
    def setUp(self):
        self.copy = tempfile.mkdtemp(prefix="fuzz_smoke_")
        self.addCleanup(shutil.rmtree, self.copy, True)
        scripts = os.path.join(self.copy, "scripts")
        os.mkdir(scripts)
        shutil.copy(os.path.join(ROOT, "scripts", "fuzz-smoke.sh"), scripts)
        with open(os.path.join(scripts, "bootstrap.sh"), "w") as f:
            f.write("exit 0\n")
        with open(os.path.join(scripts, "build-env.sh"), "w") as f:
            f.write("configure_check_build() { echo 'not to be called'; exit 1; }\n")
        self.build = os.path.join(self.copy, "build")
        os.makedirs(os.path.join(self.build, "fuzz"))
        os.makedirs(os.path.join(self.copy, "fuzz", "corpus"))

    def harnesses(self, scripts):
        """Writes the stand-in harnesses and the build file naming them."""
        with open(os.path.join(self.build, "build.ninja"), "w") as f:
            for name in scripts:
                f.write("build fuzz_%s: phony\n" % name)
        for name, text in scripts.items():
            path = os.path.join(self.build, "fuzz", "fuzz_" + name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
            os.makedirs(os.path.join(self.copy, "fuzz", "corpus", name), exist_ok=True)

    def run_smoke(self):
        env = dict(os.environ, CORVANE_FUZZ_BUILT="1", CORVANE_FUZZ_BUILD_DIR=self.build)
        return subprocess.run(["bash", os.path.join(self.copy, "scripts", "fuzz-smoke.sh"), "4"], env=env,
                              cwd=self.copy, capture_output=True, text=True, timeout=600)

    def test_only_the_harnesses_that_failed_are_findings_each_with_its_log(self):
        scripts = {"good%02d" % i: GOOD for i in range(14)}
        scripts["crashy"] = CRASH
        scripts["killed"] = KILLED
        scripts["lost"] = JOB_KILLED
        self.harnesses(scripts)
        r = self.run_smoke()
        out = r.stdout
        self.assertNotEqual(r.returncode, 0, out + r.stderr)
        self.assertIn("fuzz-smoke: 17 harnesses run, 3 with findings", out)
        self.assertIn("fuzz-smoke: crashy FAILED with exit status 1; the end of its log:", out)
        self.assertIn("crashy: SUMMARY: AddressSanitizer: heap-buffer-overflow in decode", out)
        self.assertIn("crashy: input crash-0123:", out)
        self.assertIn("41 42", out)
        self.assertIn("fuzz-smoke: killed FAILED with exit status 137", out)
        self.assertIn("killed: about to be killed", out)
        self.assertIn("fuzz-smoke: lost FAILED: it left no exit status", out)
        self.assertIn("lost: its job killed", out)
        self.assertEqual(out.count("FAILED"), 3, out)
        self.assertEqual(out.count(" ok ("), 14, out)

    def test_all_harnesses_that_end_well_make_a_clean_run(self):
        self.harnesses({"good%02d" % i: GOOD for i in range(10)})
        r = self.run_smoke()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("fuzz-smoke: 10 harnesses run, 0 with findings", r.stdout)
        self.assertNotIn("FAILED", r.stdout)


if __name__ == "__main__":
    unittest.main()
