"""The count of manual error-stack destroys and drops and of unlocks against
its record:
a small tree at its recorded counts passes; a call planted in a production
file fails the check and names the folder and the file, while calls in
tests, comments and strings are not counted; a count below the record
passes with a note, and --record writes it."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check-ownership.py")

RECORD = """# counts
srv  ml_error_stack_destroy  2
srv  ml_mutex_unlock         1
lib  ml_error_stack_destroy  0
lib  ml_error_stack_drop     1
lib  ml_mutex_unlock         0
"""

BASE = {
    "srv/a.cpp": ("void f(ml_error_stack *e, ml_mutex *m) {\n"
                  "    ml_error_stack_destroy(e);  // not ml_error_stack_destroy(x) twice\n"
                  "    ml_mutex_unlock(m);\n"
                  "}\n"),
    "srv/deep/b.h": "inline void g(ml_error_stack *e) { ml_error_stack_destroy (e); }\n",
    "srv/a_test.cpp": "ml_error_stack_destroy(e); ml_mutex_unlock(m);\n",
    "lib/c.cpp": ('/* ml_mutex_unlock(m);\n   ml_error_stack_destroy(e); */\n'
                  'const char *t = "ml_error_stack_destroy(";\nml_error_stack_drop(e);\n'),
    "other/d.cpp": "ml_error_stack_destroy(e);\n",  # a folder not in the record
}

# (planted file, its text, what the report must say; None: passes).
CASES = [
    ("srv/e.cpp", "void h() { ml_error_stack_destroy(e); }\n",
     ["srv: 3 calls of ml_error_stack_destroy, 2 recorded", "srv/e.cpp: 1"]),
    ("lib/x.inc", "    ml_mutex_unlock(&q->mutex);\n",
     ["lib: 1 calls of ml_mutex_unlock, 0 recorded", "lib/x.inc: 1"]),
    ("lib/z.cpp", "    ml_error_stack_drop(session->end(log));\n",
     ["lib: 2 calls of ml_error_stack_drop, 1 recorded", "lib/z.cpp: 1"]),
    ("srv/deep/more_test.cpp", "ml_error_stack_destroy(e); ml_mutex_unlock(m);\n", None),
    ("lib/y.cpp", "// ml_error_stack_destroy(e);\nml_mutex_hold hold(m);\nml::ErrorStackPtr p(f());\n(void)session->end(log);\n", None),
]


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def tree(root):
    write(root, BASE)
    write(root, {"scripts/ownership-counts.txt": RECORD})


def run_check(root, *args):
    return subprocess.run([sys.executable, SCRIPT, *args, root], capture_output=True, text=True)


class OwnershipCounts(unittest.TestCase):
    def test_the_recorded_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            tree(root)
            r = run_check(root)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertNotIn("lower the record", r.stdout)

    def test_each_planted_call(self):
        for rel, text, report in CASES:
            with self.subTest(file=rel), tempfile.TemporaryDirectory() as root:
                tree(root)
                write(root, {rel: text})
                r = run_check(root)
                if report is None:
                    self.assertEqual(r.returncode, 0, r.stdout)
                    continue
                self.assertEqual(r.returncode, 1, r.stdout)
                for line in report:
                    self.assertIn(line, r.stdout)

    def test_a_count_below_the_record_passes_and_is_written_on_request(self):
        with tempfile.TemporaryDirectory() as root:
            tree(root)
            write(root, {"srv/deep/b.h": "inline void g(ml::ErrorStackPtr e) {}\n"})
            r = run_check(root)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("srv: 1 calls of ml_error_stack_destroy, 2 recorded: lower the record", r.stdout)
            self.assertEqual(run_check(root, "--record").returncode, 0)
            with open(os.path.join(root, "scripts/ownership-counts.txt")) as f:
                rows = [line.split() for line in f if not line.startswith("#")]
            self.assertEqual(rows, [["srv", "ml_error_stack_destroy", "1"], ["srv", "ml_mutex_unlock", "1"],
                                    ["lib", "ml_error_stack_destroy", "0"], ["lib", "ml_error_stack_drop", "1"],
                                    ["lib", "ml_mutex_unlock", "0"]])
            # The new record holds: one more call fails again.
            write(root, {"srv/e.cpp": "ml_error_stack_destroy(e);\n"})
            self.assertEqual(run_check(root).returncode, 1)


if __name__ == "__main__":
    unittest.main()
