// User-agent text from fixtures of operating-system identity files.
#include "plugin/common/pgn_server_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/runtime/test_tmp.h"

namespace {

namespace fs = std::filesystem;

// One fixture: the identity files to create, the program name to pass and the exact text expected.
// The what string also names the fixture's directory, so it must be unique, or files left by an
// earlier case would be found by a later one.
struct Case {
    const char *what;
    std::map<std::string, std::string> files;  // path under the root -> content
    // Null and "" both leave out the " (via ...)" part; the last two cases use one each.
    const char *program;
    const char *expected;
};

TEST(PgnUserAgent, TextFromOsIdentityFixtures) {
    const Case cases[] = {
        {"quoted sles", {{"/etc/os-release", "NAME=\"SLES\"\nID=\"sles\"\nVERSION_ID=\"12.3\"\n"}},
         "rman", "Corvane RMAN plugin 1.2.1.4146 (via rman), SUSE (sles 12.3)"},
        {"unquoted, order", {{"/etc/os-release", "VERSION_ID=12\nPRETTY=x\nID=debian\n"}},
         "rman", "Corvane RMAN plugin 1.2.1.4146 (via rman), SUSE (debian 12)"},
        {"escape in quotes", {{"/etc/os-release", "ID=\"a\\\"b\"\nVERSION_ID=1\n"}}, "rman",
         "Corvane RMAN plugin 1.2.1.4146 (via rman), SUSE (a\"b 1)"},
        {"no VERSION_ID: next source",
         {{"/etc/os-release", "ID=sles\n"},
          {"/usr/lib/os-release", "ID=rhel\nVERSION_ID=\"8.6\"\n"}},
         "rman", "Corvane RMAN plugin 1.2.1.4146 (via rman), SUSE (rhel 8.6)"},
        {"only redhat-release",
         {{"/etc/redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\nx\n"}},
         "rman",
         "Corvane RMAN plugin 1.2.1.4146 (via rman), SUSE (Red Hat Enterprise Linux Server "
         "release 7.9 (Maipo))"},
        {"empty redhat-release, SuSE-release",
         {{"/etc/redhat-release", ""}, {"/etc/SuSE-release", "SUSE Linux Enterprise 11\n"}},
         "", "Corvane RMAN plugin 1.2.1.4146, SUSE (SUSE Linux Enterprise 11)"},
        {"nothing", {}, nullptr, "Corvane RMAN plugin 1.2.1.4146, SUSE"},
    };
    test_tmp::Dir tmpl("ua");
    // With an empty path the fixture directories would be created relative to the working
    // directory.
    ASSERT_FALSE(tmpl.path().empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path root = fs::path(tmpl.path()) / c.what;
        // An ofstream does not create missing directories, so both parents must exist before the
        // files are written.
        fs::create_directories(root / "etc");
        fs::create_directories(root / "usr/lib");
        // The paths start with "/", so they are appended as strings; joining with the path
        // operator / would discard root. The temporary stream is closed at the end of the
        // statement, which puts the content in place before the call below reads it.
        for (const auto &[path, text] : c.files) std::ofstream(root.string() + path) << text;
        EXPECT_EQ(pgn_user_agent_text("Corvane RMAN plugin 1.2.1.4146", c.program, root.string()),
                  c.expected);
    }
}

}  // namespace
