"""The README's table of configuration keys names exactly the keys the
library reads: the keys of CorvanePlugin.conf (the parser's key table), the
names it takes from the environment (RMAN's ENV=(...) settings and the
process environment, every getenv of plugin/ and transport/) and the keys
of bfst_link.conf. A key read without a row, or a row for a key nothing
reads, fails the test; planted changes on a copy show both directions are
caught."""
import os
import re
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SECTION = "## Configuration keys"


def sources(root, folder):
    """Non-test C and C++ sources under root/folder."""
    for dirpath, _, names in os.walk(os.path.join(root, folder)):
        for name in sorted(names):
            if name.endswith((".cpp", ".h", ".c")) and "_test" not in name and "fake" not in name:
                with open(os.path.join(dirpath, name)) as f:
                    yield f.read()


def code_keys(root):
    """Every key the library reads, found in its code."""
    keys = set()
    with open(os.path.join(root, "plugin", "common", "pgnconfig.cpp")) as f:
        text = f.read()
    table = re.search(r"const KeyName kKeys\[\] = \{(.*?)\n\};", text, re.S)
    if table is None:
        raise AssertionError("the configuration file's key table (kKeys) is not in pgnconfig.cpp")
    keys |= set(re.findall(r'\{"([A-Z0-9_]+)", Key::', table.group(1)))
    texts = list(sources(root, "plugin")) + list(sources(root, "transport"))
    defines = {}
    for t in texts:
        defines.update(re.findall(r'#define\s+([A-Z0-9_]+)\s+"([^"]*)"', t))
    for t in texts:
        for literal, macro in re.findall(r'getenv\(\s*(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_]*))\s*\)', t):
            if literal:
                keys.add(literal)
            elif macro in defines:
                keys.add(defines[macro])
            else:
                raise AssertionError("getenv of %s, whose name is not a defined text" % macro)
    # The link secrets' keys, read from bfst_link.conf by name.
    with open(os.path.join(root, "plugin", "common", "pgnbfst_link.h")) as f:
        keys |= set(re.findall(r'#define\s+PGN_LINK_[A-Z_]+\s+"([A-Z0-9_]+)"', f.read()))
    return keys


def readme_keys(root):
    """The keys in the first column of the README's table of keys."""
    with open(os.path.join(root, "README.md")) as f:
        text = f.read()
    start = text.find("\n" + SECTION + "\n")
    if start < 0:
        raise AssertionError("README.md has no section " + SECTION)
    section = text[start + 1:]
    end = section.find("\n## ", 1)
    section = section[:end if end >= 0 else len(section)]
    keys = []
    for line in section.splitlines():
        if line.startswith("| `"):
            keys += re.findall(r"`([^`]+)`", line.split("|")[1])
    return keys


def difference(root):
    """(keys read without a README row, README rows nothing reads, keys listed twice)."""
    code = code_keys(root)
    listed = readme_keys(root)
    twice = sorted({k for k in listed if listed.count(k) > 1})
    return sorted(code - set(listed)), sorted(set(listed) - code), twice


class ReadmeKeys(unittest.TestCase):
    def test_the_table_names_every_key_the_code_reads_and_no_other(self):
        missing, extra, twice = difference(ROOT)
        self.assertEqual(missing, [], "keys the library reads without a row in README.md's table")
        self.assertEqual(extra, [], "rows of README.md's table for keys the library does not read")
        self.assertEqual(twice, [], "keys listed twice in README.md's table")
        # The keys the issue named are among them (the extraction finds
        # each kind: file, channel, environment and link keys).
        for key in ("DEBUG_LEVEL", "LOG_LIMIT", "ENCRYPTION_REQUIRED", "IO_PATH", "BACKUP_HOST",
                    "DMC_READ_AHEAD_SIZE_MB", "CORVANE_BASE_DIR", "BFST_LINK_PASSWORD"):
            with self.subTest(key=key):
                self.assertIn(key, readme_keys(ROOT))

    def test_a_key_gained_on_either_side_is_named(self):
        """On a copy: each planted change is named as the difference."""
        cases = [
            ("a file key", "plugin/common/pgnconfig.cpp",
             '    {"APPLIANCE_TIMEOUT", Key::ApplianceTimeout},\n',
             '    {"APPLIANCE_TIMEOUT", Key::ApplianceTimeout},\n    {"NEW_FILE_KEY", Key::Ignored},\n',
             (["NEW_FILE_KEY"], [], [])),
            ("an environment name", "transport/dm.cpp",
             'getenv("DMC_PAGE_CNT")', 'getenv("DMC_PAGE_CNT") ? getenv("NEW_ENV_KEY") : nullptr',
             (["NEW_ENV_KEY"], [], [])),
            ("an environment name through a macro", "plugin/common/pgnconfig.h",
             '#define PGN_DEFAULT_BASE_DIR "/usr/Corvane"',
             '#define PGN_DEFAULT_BASE_DIR "/usr/Corvane"\n#define PGN_NEW_ENV "NEW_MACRO_KEY"\n'
             'inline const char *pgn_new_env() { return getenv(PGN_NEW_ENV); }',
             (["NEW_MACRO_KEY"], [], [])),
            ("a README row", "README.md",
             "| `IO_PATH` | file |",
             "| `NO_SUCH_KEY` | file | 1 | nothing |\n| `IO_PATH` | file |",
             ([], ["NO_SUCH_KEY"], [])),
            ("a key in a shared row", "README.md",
             "| `TCP_RCVBUF`, `TCP_SNDBUF` |", "| `TCP_RCVBUF`, `TCP_SNDBUF`, `TCP_QUICKACK` |",
             ([], ["TCP_QUICKACK"], [])),
            ("a key renamed in a row", "README.md",
             "`RECONNECT_ALLOWED`, `USE_POLL`", "`RECONNECT_ALLOWED`, `NOT_USE_POLL`",
             (["USE_POLL"], ["NOT_USE_POLL"], [])),
            ("a key listed twice", "README.md",
             "| `IO_PATH` | file |", "| `IO_PATH` | file | 4 | again |\n| `IO_PATH` | file |",
             ([], [], ["IO_PATH"])),
        ]
        for what, path, old, new, expected in cases:
            with self.subTest(what=what):
                copy = tempfile.mkdtemp(prefix="readme_keys_")
                self.addCleanup(shutil.rmtree, copy, True)
                for folder in ("plugin", "transport"):
                    shutil.copytree(os.path.join(ROOT, folder), os.path.join(copy, folder))
                shutil.copy(os.path.join(ROOT, "README.md"), copy)
                target = os.path.join(copy, path)
                with open(target) as f:
                    text = f.read()
                self.assertEqual(text.count(old), 1, old)
                with open(target, "w") as f:
                    f.write(text.replace(old, new))
                self.assertEqual(difference(copy), expected)


if __name__ == "__main__":
    unittest.main()
