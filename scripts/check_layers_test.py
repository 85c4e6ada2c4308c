"""The layer check against planted includes: a small tree that passes, then
one file planted in it per case; each include against a rule fails the
check with its file, line and reason, and the includes the rules allow keep
it passing. The tree of the project itself passes."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check-layers.py")

# A tree that passes: a header in each folder the cases name, and the
# includes the narrow rules allow.
BASE = {
    "common/runtime/ml_byte_order.h": "",
    "common/runtime/ml_log.h": '#include "common/runtime/ml_byte_order.h"\n',
    "transport/dm.h": "#include <common/runtime/ml_byte_order.h>\n#include <sys/socket.h>\n",
    "blockpool/core/bp_error.h": '#include "common/runtime/ml_log.h"\n',
    "blockpool/filter/bp_filter.h": '#include "common/runtime/ml_log.h"\n',
    "blockpool/engine/bp_handle.h": '#include "blockpool/core/bp_error.h"\n',
    "blockpool/api/bfst2.h": '#include "blockpool/engine/bp_handle.h"\n',
    "blockpool/api/bfst2_context.h": '#include "bfst2.h"\n',
    "blockpool/maint/bp_trans_test_util.h": '#include "blockpool/engine/bp_handle.h"\n',
    "blockpool/maint/bp_trans_verify_test.cpp": '#include "bp_trans_test_util.h"\n',
    "plugin/common/pgnbfst.h": ('#include "blockpool/api/bfst2.h"\n#include "transport/dm.h"\n'
                                '#include "gtest/gtest.h"\n'),
    "plugin/rman/sbt.h": "",
    "plugin/rman/rman_pgn_api.cpp": ('#include "common/runtime/ml_byte_order.h"\n'
                                     '#include "plugin/common/pgnbfst.h"\n#include "sbt.h"\n'),
    "sbthost/sbthost.cpp": '#include <dlfcn.h>\n#include "plugin/rman/sbt.h"\n',
    "appliance/main.cpp": ('#include "blockpool/engine/bp_handle.h"\n#include "plugin/common/pgnbfst.h"\n'
                           "#include <gtest/gtest.h>\n"),
    "blockpool/core/bp_error_test.cpp": '#include "blockpool/maint/bp_trans_test_util.h"\n',
    "common/transforms/answers_md5.inc": "",
}

# (planted file, its text, what the report must say of it; None: passes).
CASES = [
    # Text included into sources is read like them.
    ("blockpool/core/bp_table.inc", '\n#include "blockpool/engine/bp_handle.h"\n',
     "blockpool/core/bp_table.inc:2: blockpool/core includes blockpool/engine/bp_handle.h "
     "(blockpool/engine is not below it)"),
    # Angle brackets reach the tree through its include path.
    ("blockpool/core/bp_up.cpp", "#include <blockpool/engine/bp_handle.h>\n",
     "blockpool/core/bp_up.cpp:1: blockpool/core includes blockpool/engine/bp_handle.h"),
    ("blockpool/core/bp_up.h", "#  include<blockpool/engine/bp_handle.h>\n",
     "blockpool/core/bp_up.h:1: blockpool/core includes blockpool/engine/bp_handle.h"),
    # A path up from the file's own folder.
    ("blockpool/filter/bp_up.cpp", '#include "../core/bp_error.h"\n',
     "blockpool/filter/bp_up.cpp:1: blockpool/filter includes blockpool/core/bp_error.h"),
    # Only through: the plug-in side sees of blockpool/ only the BFST API.
    ("plugin/common/pgn_deep.cpp", '#include "blockpool/engine/bp_handle.h"\n',
     "plugin/common/pgn_deep.cpp:1: plugin/common includes blockpool/engine/bp_handle.h (of blockpool/ only"),
    ("plugin/rman/rman_deep.cpp", "#include <blockpool/core/bp_error.h>\n",
     "plugin/rman/rman_deep.cpp:1: plugin/rman includes blockpool/core/bp_error.h (of blockpool/ only"),
    ("plugin/common/pgn_internal.h", '#include "blockpool/api/bfst2_context.h"\n',
     "plugin/common includes blockpool/api/bfst2_context.h (of blockpool/ only"),
    # ... and of common/, like transport/, the byte order alone.
    ("plugin/rman/rman_log.cpp", '#include "common/runtime/ml_log.h"\n',
     "plugin/rman/rman_log.cpp:1: plugin/rman includes common/runtime/ml_log.h "
     "(of common/ only common/runtime/ml_byte_order.h)"),
    ("transport/xcomm.cpp", "#include <common/runtime/ml_log.h>\n",
     "transport/xcomm.cpp:1: transport includes common/runtime/ml_log.h (of common/ only"),
    ("sbthost/sbthost_more.cpp", '#include "plugin/common/pgnbfst.h"\n',
     "sbthost/sbthost_more.cpp:1: sbthost includes plugin/common/pgnbfst.h (of plugin/ only plugin/rman/sbt.h)"),
    # Tests only: no production file there, none includes it.
    ("blockpool/maint/bp_trans_helpers.cpp", "",
     "blockpool/maint/bp_trans_helpers.cpp: a production file in blockpool/maint"),
    ("appliance/bp_service.cpp", '#include "blockpool/maint/bp_trans_test_util.h"\n',
     "appliance/bp_service.cpp:1: appliance includes blockpool/maint/bp_trans_test_util.h "
     "(blockpool/maint holds tests only)"),
    # A folder the table does not know.
    ("blockpool/newpart/bp_new.cpp", '#include "blockpool/core/bp_error.h"\n',
     "blockpool/newpart: a folder of sources the layer table does not know"),
    # Allowed: down the table through the listed headers, beside the file,
    # outside the project, and anything from a test.
    ("plugin/rman/rman_ok.cpp", ('#include <blockpool/api/bfst2.h>\n#include "transport/dm.h"\n'
                                 '#include "../common/pgnbfst.h"\n#include <libxml/tree.h>\n'), None),
    ("blockpool/engine/bp_ok.inc", '#include "bp_handle.h"\n#include <blockpool/core/bp_error.h>\n', None),
    ("transport/xcomm_test.cpp", '#include "common/runtime/ml_log.h"\n', None),
    ("blockpool/maint/bp_trans_more_test.cpp", '#include "blockpool/api/bfst2.h"\n', None),
]


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class PlantedIncludes(unittest.TestCase):
    def test_the_base_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, BASE)
            r = run_check(root)
            self.assertEqual(r.returncode, 0, r.stdout)

    def test_each_planted_include(self):
        for rel, text, fault in CASES:
            with self.subTest(file=rel), tempfile.TemporaryDirectory() as root:
                write(root, BASE)
                write(root, {rel: text})
                r = run_check(root)
                if fault is None:
                    self.assertEqual(r.returncode, 0, r.stdout)
                    continue
                self.assertEqual(r.returncode, 1, r.stdout)
                faults = [line for line in r.stdout.splitlines() if not line.startswith("check-layers:")]
                self.assertEqual(len(faults), 1, r.stdout)
                self.assertIn(fault, faults[0])


if __name__ == "__main__":
    unittest.main()
