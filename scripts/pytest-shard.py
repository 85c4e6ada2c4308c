"""Runs one shard of a Python unittest script, as CTest's entries of a
sharded corvane_pytest do:

    CORVANE_TEST_SHARDS=N CORVANE_TEST_SHARD_INDEX=I \\
        python3 scripts/pytest-shard.py SCRIPT [ARGS ...]

The script runs as it does on its own (its arguments, its folder first on the
module path, run as __main__), but of the cases its unittest.main() loads,
only those whose place in the load order is I modulo N run: the N shards
together run every case exactly once. The load order is unittest's own (the
classes, then their test methods, by name), the same in every shard. A
shard that would run no case fails, and so does a script that loads no
cases through unittest (it cannot be sharded this way). Each case's seconds
are printed at the end, longest first, for balancing the shards."""
import os
import runpy
import sys
import time
import unittest


def flatten(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from flatten(test)
        else:
            yield test


class TimedResult(unittest.TextTestResult):
    """The usual text result, noting how long each case took."""

    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        took.append((time.monotonic() - self._started, test.id()))


took = []
loaded = []


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    count = int(os.environ.get("CORVANE_TEST_SHARDS", "1"))
    index = int(os.environ.get("CORVANE_TEST_SHARD_INDEX", "0"))
    if count < 1 or not 0 <= index < count:
        sys.exit("pytest-shard: shard %d of %d is not valid" % (index, count))

    load = unittest.TestLoader.loadTestsFromModule

    def load_shard(self, module, *args, **kwargs):
        tests = list(flatten(load(self, module, *args, **kwargs)))
        mine = [t for i, t in enumerate(tests) if i % count == index]
        loaded.append((len(tests), len(mine)))
        if not mine:
            sys.exit("pytest-shard: shard %d of %d has none of the %d cases" % (index, count, len(tests)))
        print("pytest-shard: shard %d of %d runs %d of %d cases" % (index, count, len(mine), len(tests)),
              file=sys.stderr, flush=True)
        return unittest.TestSuite(mine)

    unittest.TestLoader.loadTestsFromModule = load_shard
    unittest.TextTestRunner.resultclass = TimedResult

    script = os.path.abspath(sys.argv[1])
    sys.argv = [script] + sys.argv[2:]
    sys.path.insert(0, os.path.dirname(script))
    status = 0
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as e:
        status = e.code
    if took:
        print("pytest-shard: seconds per case", file=sys.stderr)
        for seconds, name in sorted(took, reverse=True):
            print("  %7.2f  %s" % (seconds, name), file=sys.stderr)
    if not loaded:
        print("pytest-shard: %s loaded no unittest cases" % script, file=sys.stderr)
        status = status or 1
    sys.exit(status)


if __name__ == "__main__":
    main()
