"""The main job's usage errors: a bad size or data path prints the usage
line and exits 2 before anything is installed, built or made. The job runs
from a copy of the tree whose bootstrap only leaves a mark and fails, so a
job that gets past its checks stops there (and the mark shows it)."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


class MainJobUsage(unittest.TestCase):
    def setUp(self):
        self.copy = tempfile.mkdtemp(prefix="main_job_")
        self.addCleanup(shutil.rmtree, self.copy, True)
        os.mkdir(os.path.join(self.copy, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "main-job.sh"), os.path.join(self.copy, "scripts"))
        self.mark = os.path.join(self.copy, "bootstrap-ran")
        with open(os.path.join(self.copy, "scripts", "bootstrap.sh"), "w") as f:
            f.write("touch '%s'\nexit 1\n" % self.mark)

    def run_job(self, args, io_path=None):
        env = {k: v for k, v in os.environ.items() if k != "IO_PATH"}
        if io_path is not None:
            env["IO_PATH"] = io_path
        return subprocess.run(["bash", os.path.join(self.copy, "scripts", "main-job.sh"), *args], env=env,
                              capture_output=True, text=True, timeout=120)

    def test_bad_arguments_exit_2_with_the_usage_before_anything_runs(self):
        cases = [
            (["abc"], None, "bad size: abc"),
            (["0"], None, "bad size: 0"),
            (["-5"], None, "bad size: -5"),
            (["1.5"], None, "bad size: 1.5"),
            (["064"], None, "bad size: 064"),
            (["65537"], None, "bad size: 65537"),
            (["64", "extra"], None, ""),
            (["64"], "3", "IO_PATH must be 1 or 4"),
        ]
        for args, io_path, text in cases:
            with self.subTest(args=args, io_path=io_path):
                r = self.run_job(args, io_path)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)
                self.assertIn("usage: bash scripts/main-job.sh [SIZE_MIB]", r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(self.mark), "the job went on to its bootstrap")

    def test_good_arguments_go_on_to_the_bootstrap(self):
        for args, io_path in (([], None), (["1"], None), (["65536"], "1"), (["256"], "4")):
            with self.subTest(args=args, io_path=io_path):
                r = self.run_job(args, io_path)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertTrue(os.path.exists(self.mark), r.stderr)
                os.unlink(self.mark)


if __name__ == "__main__":
    unittest.main()
