"""The README's table of configuration keys names exactly the keys the
library reads: the keys of CorvanePlugin.conf (the parser's key table), the
names it takes from the environment (RMAN's ENV=(...) settings and the
process environment: every getenv and ms_getenv of the code the library
links, plugin/, transport/, common/ and blockpool/) and the keys of
bfst_link.conf. A key read without a row, or a row for a key nothing reads,
fails the test; planted changes show both directions are caught."""
import functools
import os
import re
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SECTION = "## Configuration keys"

# The folders whose code libcorvanesbt.so links (plugin/CMakeLists.txt: the
# plug-in's objects, pgn_mi, transport and bfst2_remote, which brings in
# blockpool/ and common/).
LIBRARY_FOLDERS = ("plugin", "transport", "common", "blockpool")
SOURCE_ENDINGS = (".cpp", ".h", ".c", ".inc")
# The functions that read a name from the environment: its first argument.
READERS = ("getenv", "secure_getenv", "ms_getenv")

# Reads whose names are decided by whoever calls the function holding them,
# by (file, the name as the read writes it): that function, and which of its
# arguments (from 0) give the names. With none, the written name itself is
# read, but only when the function has a caller in the library.
THROUGH = {
    # ms_getenv's own body: its callers are reads themselves (READERS).
    ("common/runtime/miscsys.cpp", "name"): ("ms_getenv", (0,)),
    # The temporary folder and a command's credential: the library asks
    # for neither.
    ("common/runtime/miscsys.cpp", '"TEMP_DIR"'): ("ms_temp_dir", ()),
    ("common/containers/ml_arg.cpp", "environment_variable"): ("ml_arg_get_credential", (3,)),
    # The PID-file variables of a server's stop command, and HOME to look
    # for the file: the library stops no server.
    ("common/network/server.cpp", "variable"): ("server_stop", (3, 4)),
    ("common/network/server.cpp", '"HOME"'): ("server_stop", ()),
}

COMMENT_OR_LITERAL = re.compile(r"""//[^\n]*|/\*.*?\*/|("(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')""", re.S)
# What may stand before a function's name in its declaration or definition
# (a return type) but not before a call of it.
NOT_A_CALL = re.compile(r"\b(?!return\b|else\b|case\b|throw\b|co_return\b)[A-Za-z_]\w*[\s*&]*$")


def strip_comments(text):
    """text without its comments (string and character literals kept)."""
    return COMMENT_OR_LITERAL.sub(lambda m: m.group(1) or " ", text)


@functools.lru_cache(maxsize=None)
def source_text(path):
    """The text of the source file at path, read once."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def read(root, path, planted):
    """The text of path (from root), or the one planted for it."""
    return planted[path] if path in planted else source_text(os.path.join(root, path))


class Source(str):
    """A source's text, without its comments when it names a function of
    interest (a reader or a function of THROUGH, the only names searched
    for), with the names of those it holds."""
    names = frozenset()


@functools.lru_cache(maxsize=None)
def searchable(text):
    """The Source of text; None for a program's (a file defining main)."""
    names = frozenset(n for n in READERS + tuple(t[0] for t in THROUGH.values()) if n in text)
    source = Source(strip_comments(text) if names else text)
    source.names = names
    if "main" in source and re.search(r"\bint\s+main\s*\(", source):
        return None
    return source


def library_sources(root, planted):
    """{path from root: Source} of the library's C and C++ sources: those of
    LIBRARY_FOLDERS but tests, test utilities and doubles (a file name with
    "test" or "fake") and programs."""
    out = {}
    for folder in LIBRARY_FOLDERS:
        for dirpath, dirnames, names in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(names):
                if not name.endswith(SOURCE_ENDINGS) or "test" in name or "fake" in name:
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                source = searchable(read(root, path, planted))
                if source is not None:
                    out[path] = source
    return out


def arguments(text, start):
    """The top-level arguments of the call whose "(" is at text[start], stripped."""
    args, depth, i, begin = [], 0, start, start + 1
    while i < len(text):
        c = text[i]
        literal = COMMENT_OR_LITERAL.match(text, i) if c in "\"'" else None
        if literal:
            i = literal.end()
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[begin:i].strip())
                return [a for a in args if a]
        elif c == "," and depth == 1:
            args.append(text[begin:i].strip())
            begin = i + 1
        i += 1
    raise AssertionError("unbalanced call at %d" % start)


def calls(sources, function):
    """(file, arguments) of every call of function in sources; any other use
    of its name than a call, a declaration or its definition fails."""
    found = []
    for path, text in sources.items():
        if function not in text.names:
            continue
        for m in re.finditer(r"(?<![\w.>])%s\b" % re.escape(function), text):
            after = re.match(r"\s*\(", text[m.end():])
            if after is None:
                raise AssertionError("%s: %s is used other than by a call" % (path, function))
            before = re.sub(r"(?:\w+\s*::\s*)+$", "", text[max(0, m.start() - 200):m.start()].rstrip())
            if NOT_A_CALL.search(before):
                continue  # declared or defined here
            found.append((path, arguments(text, m.end() + after.end() - 1)))
    return found


def names_of(sources, defines, path, argument, seen=()):
    """The environment names a read of argument in file path may take."""
    if (path, argument) in THROUGH:
        function, positions = THROUGH[(path, argument)]
        if (function, positions) in seen:
            return set()
        callers = calls(sources, function)
        if not positions:
            return names_of(sources, defines, "", argument) if callers else set()
        names = set()
        for caller, args in callers:
            for i in positions:
                if i < len(args):
                    names |= names_of(sources, defines, caller, args[i], seen + ((function, positions),))
        return names
    literal = re.fullmatch(r'"([^"\\]+)"', argument)
    if literal:
        return {literal.group(1)}
    if argument in defines:
        return {defines[argument]}
    if argument in ("nullptr", "NULL"):
        return set()
    raise AssertionError("%s reads the environment name %s: neither a text, nor a macro for one, nor "
                         "a variable THROUGH says where its names come from" % (path or "a call", argument))


def code_keys(root, planted):
    """Every key the library reads, found in its code."""
    keys = set()
    text = read(root, "plugin/common/pgnconfig.cpp", planted)
    table = re.search(r"const KeyName kKeys\[\] = \{(.*?)\n\};", text, re.S)
    if table is None:
        raise AssertionError("the configuration file's key table (kKeys) is not in pgnconfig.cpp")
    keys |= set(re.findall(r'\{"([A-Z0-9_]+)", Key::', table.group(1)))
    sources = library_sources(root, planted)
    defines = {}
    for t in sources.values():
        defines.update(re.findall(r'#define\s+([A-Za-z0-9_]+)\s+"([^"]*)"', t))
    for reader in READERS:
        for path, args in calls(sources, reader):
            if not args:
                raise AssertionError("%s: %s without a name" % (path, reader))
            keys |= names_of(sources, defines, path, args[0])
    # The link secrets' keys, read from bfst_link.conf by name.
    text = read(root, "plugin/common/pgnbfst_link.h", planted)
    keys |= set(re.findall(r'#define\s+PGN_LINK_[A-Z_]+\s+"([A-Z0-9_]+)"', text))
    return keys


def readme_keys(root, planted=None):
    """The keys in the first column of the README's tables of keys."""
    text = read(root, "README.md", planted or {})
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


def difference(root, planted=None):
    """(keys read without a README row, README rows nothing reads, keys
    listed twice), with planted texts in place of their files."""
    planted = planted or {}
    code = code_keys(root, planted)
    listed = readme_keys(root, planted)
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
        """Each planted change (a file's text replaced) is named as the difference."""
        cases = [
            ("a file key", "plugin/common/pgnconfig.cpp",
             '    {"APPLIANCE_TIMEOUT", Key::ApplianceTimeout},\n',
             '    {"APPLIANCE_TIMEOUT", Key::ApplianceTimeout},\n    {"NEW_FILE_KEY", Key::Ignored},\n',
             (["NEW_FILE_KEY"], [], [])),
            ("an environment name", "transport/dm.cpp",
             'getenv("DMC_PAGE_CNT")', 'getenv("DMC_PAGE_CNT") ? getenv("NEW_ENV_KEY") : nullptr',
             (["NEW_ENV_KEY"], [], [])),
            ("an environment name read with secure_getenv", "transport/dm.cpp",
             'getenv("DMC_PAGE_CNT")', 'getenv("DMC_PAGE_CNT") ? secure_getenv("NEW_SECURE_KEY") : nullptr',
             (["NEW_SECURE_KEY"], [], [])),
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
            ("an environment name in common/", "common/runtime/usebanks.cpp",
             'getenv("BP_OOM_HOOK")', 'getenv("BP_OOM_HOOK") ? getenv("NEW_COMMON_KEY") : nullptr',
             (["NEW_COMMON_KEY"], [], [])),
            ("an environment name in blockpool/ through ms_getenv", "blockpool/api/bfst2.cpp",
             'const char *path = getenv("BFST2_API_DEBUG_FILE");',
             'const char *path = getenv("BFST2_API_DEBUG_FILE");\n    ms_getenv("NEW_BLOCKPOOL_KEY", r);',
             (["NEW_BLOCKPOOL_KEY"], [], [])),
            ("names reaching the reads of a function once the library calls it", "plugin/rman/rman_pgn_api.cpp",
             "pgnconfig_set_base_dir(getenv(PGN_BASE_DIR_ENV));",
             "pgnconfig_set_base_dir(getenv(PGN_BASE_DIR_ENV));\n"
             "    server_stop(s, &n, files, \"NEW_PID_FILE_KEY\", nullptr, \"x\", '8');",
             (["HOME", "NEW_PID_FILE_KEY"], [], [])),
            ("a name read through a variable nobody traced", "common/runtime/usebanks.cpp",
             'getenv("BP_OOM_HOOK")', "getenv(hook_variable)", AssertionError),
            ("a program's read, not the library's", "plugin/common/mi_comm_xdr_tool.cpp",
             "int main(int argc, char **argv) {",
             'int main(int argc, char **argv) {\n    if (getenv("TOOL_ONLY_KEY")) return 1;',
             ([], [], [])),
        ]
        self.assertEqual(difference(ROOT), ([], [], []))
        for what, path, old, new, expected in cases:
            with self.subTest(what=what):
                text = source_text(os.path.join(ROOT, path))
                self.assertEqual(text.count(old), 1, old)
                planted = {path: text.replace(old, new)}
                if expected is AssertionError:
                    self.assertRaises(AssertionError, difference, ROOT, planted)
                else:
                    self.assertEqual(difference(ROOT, planted), expected)


if __name__ == "__main__":
    unittest.main()
