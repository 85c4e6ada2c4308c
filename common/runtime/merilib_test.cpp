// The library start and stop: the packages each rung brings up, the undo
// order after a failure at each rung that can fail and at a stop, a start
// after a stop, the fatal double start and stop, and the object kinds.
#include "common/runtime/merilib.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/containers/ml_scanner.h"
#include "common/network/ml_secure_socket.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ot.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/usebanks.h"

namespace {

// Drives real starts and stops and compares the names of the undo actions with one expected stop
// order. A Hooks object clears the shared list g_undone, installs observe as the listener and
// removes it when its scope ends. The expected list after a failed start is a tail of the full
// stop order, cut by undo_from. Since the library state is global to the process, a test that
// starts the library also stops it, except in the death tests, whose statements run in a child
// process.
std::vector<std::string> g_undone;
void observe(const char *name) { g_undone.push_back(name); }

// Scope guard for the test hooks. The destructor also runs when an ASSERT leaves the test early,
// so a forced failure cannot leak into the next test.
struct Hooks {
    explicit Hooks(uint32_t failing) {
        g_undone.clear();
        merilib_set_test_hooks(failing, observe);
    }
    ~Hooks() { merilib_set_test_hooks(0, nullptr); }
};

// Twelve names for fifteen rungs, since rungs 1, 10 and 12 have no undo action. The order is from
// rung 15 down to rung 2 and must change together with merilib_unwind.
const std::vector<std::string> kStopOrder = {
    "ml_secure_socket_finalise", "ml_huge_pool_fini",     "ml_failure_point_fini",
    "compress_finalise",         "ml_thread_package_fini", "ot_clr",
    "ml_kvparam_fini",           "ml_mutex_package_fini", "file_package_finalise",
    "ml_metrics_finalise",       "ml_error_stack_package_fini", "usebanks_finalise"};

// The stop order from the undo of rung `from` on.
std::vector<std::string> undo_from(const char *first) {
    // Copies the names from the first match to the end of the list. A name that is not in the list
    // gives an empty result, which is why the test also checks some of the sizes.
    std::vector<std::string> out;
    bool on = false;
    for (const auto &n : kStopOrder) {
        if (n == first) on = true;
        if (on) out.push_back(n);
    }
    return out;
}

TEST(Merilib, StartStopStart) {
    {
        Hooks hooks(0);
        // ASSERT rather than EXPECT, because the following calls need a running library.
        ASSERT_TRUE(merilib_initialise());
        merilib_assert_initialised();
        EXPECT_TRUE(usebanks_is_initialised());
        EXPECT_EQ(ot_count(), MERILIB_OBJECT_KINDS);
        EXPECT_NE(ml_secure_socket_version(), nullptr);
        // Packages of the lower rungs are usable.
        ml_metrics_record("merilib test", ml_metrics_now());
        ml_error_stack *e = ml_error_stack_create(1, "x");
        // The stack just created must be counted, which shows that the package of rung 3 is
        // working and not merely started.
        EXPECT_GT(ml_error_stack_units_in_use(), 0u);
        ml_error_stack_destroy(e);
        EXPECT_TRUE(merilib_finalise());
        EXPECT_EQ(g_undone, kStopOrder);
        EXPECT_TRUE(ot_empty());
        EXPECT_FALSE(usebanks_is_initialised());
        // The version is null once the library is stopped, so it serves as a probe for rung 15.
        EXPECT_EQ(ml_secure_socket_version(), nullptr);
    }
    // Started again, the registry is filled again without repeats.
    ASSERT_TRUE(merilib_initialise());
    EXPECT_EQ(ot_count(), MERILIB_OBJECT_KINDS);
    EXPECT_EQ(ot_repeats(), 0u);
    EXPECT_TRUE(merilib_finalise());
}

TEST(Merilib, FailedRungsUndoWhatWasDone) {
    struct Case {
        uint32_t rung;
        std::vector<std::string> undone;
    } cases[] = {
        {2, {}},
        {6, undo_from("file_package_finalise")},
        {11, undo_from("ml_thread_package_fini")},
        {14, undo_from("ml_failure_point_fini")},
    };
    // A failure at rung 6 undoes rungs 5, 4, 3 and 2, which makes four. The size check guards
    // against a misspelt name in undo_from, which would give an empty list.
    ASSERT_EQ(cases[1].undone.size(), 4u);
    // Rung 13, rung 11 and rungs 9 down to 2 make ten.
    ASSERT_EQ(cases[3].undone.size(), 10u);
    for (const auto &c : cases) {
        // A new guard for each case empties g_undone, so the names of one failure do not mix with
        // those of the next.
        Hooks hooks(c.rung);
        EXPECT_FALSE(merilib_initialise()) << c.rung;
        EXPECT_EQ(g_undone, c.undone) << c.rung;
        EXPECT_FALSE(usebanks_is_initialised());
        EXPECT_TRUE(ot_empty());
        EXPECT_EQ(ml_secure_socket_version(), nullptr);
    }
    // The library was never up: a start now works.
    ASSERT_TRUE(merilib_initialise());
    EXPECT_TRUE(merilib_finalise());
}

TEST(Merilib, UnwindBounds) {
    Hooks hooks(0);
    // The values 0 and 1 lie below the lowest rung with an undo and 16 lies above the ladder, so
    // none of them may run an action, even though the library is not up.
    merilib_unwind(0);
    merilib_unwind(1);
    merilib_unwind(16);
    EXPECT_TRUE(g_undone.empty());
}

TEST(MerilibDeathTest, DoubleStartAndStop) {
    // The death happens in a child process, so the library started there does not affect this one.
    EXPECT_DEATH(
        {
            merilib_initialise();
            merilib_initialise();
        },
        "libmerilundc is already initialised.");
    EXPECT_DEATH(merilib_finalise(), "libmerilundc has not been initialised.");
    EXPECT_DEATH(merilib_assert_initialised(), "libmerilundc has not been initialised.");
    EXPECT_DEATH(
        {
            merilib_initialise();
            merilib_finalise();
            merilib_finalise();
        },
        "libmerilundc has not been initialised.");
}

TEST(Merilib, ObjectKindsAndTheirDumps) {
    ASSERT_TRUE(merilib_initialise());
    // Samples from the start, the middle and the end of the table. Index 119 is the last of the
    // 120 rows, so a row added or dropped in between shifts a later sample and fails.
    struct Expect {
        uint32_t index;
        uint32_t key;
        const char *name;
    } expected[] = {{0, 0xB3B8435F, "array"},   {40, 0x7ED61D3B, "dirpath"},
                    {43, 0xBBF97D80, "error stack"}, {60, 0xFFD0C5F3, "log"},
                    {88, 0xA2B59D1F, "rope"},   {93, ML_SCANNER_MAGIC1, "scanner"},
                    {100, 0x00000B7F, "signature"},
                    {119, 0xDD4E72A6, "write thread"}};
    for (const auto &e : expected) {
        uint32_t key = 0;
        char name[64];
        ASSERT_TRUE(ot_get(e.index, &key, name, sizeof name));
        EXPECT_EQ(key, e.key) << e.name;
        EXPECT_STREQ(name, e.name);
    }
    EXPECT_FALSE(ot_has(0x12345678));
    // The thin bank keeps no list of its blocks, so its leak dump names none.
    rope *leaked = rope_create_cstr("leaked text");
    char report[16384] = "";
    ot_dmp(mb_default_bank(), report);
    // The rope is still allocated at this point, so the empty report comes from the bank and not
    // from a lack of leaks.
    EXPECT_STREQ(report, "");
    // The rope kind's dump routine prints the rope's text.
    rope_dump(leaked, report);
    EXPECT_NE(std::string(report).find("\"leaked text\"."), std::string::npos) << report;
    rope_destroy(leaked);
    EXPECT_STREQ(merilib_version(), "1.0");
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves out the date and builder, which vary.
    EXPECT_EQ(std::string(merilib_banner()).rfind("Merilib DLL V1.0 (), compiled rexported on ", 0),
              0u);
    EXPECT_TRUE(merilib_after_fork());
    {
        // Catches the message of the deliberate second start below, so that it can be compared
        // instead of ending the test.
        test_capture::Capture capture;
        // Copied into a string so that the comparison after the second call does not depend on the
        // old pointer.
        std::string version = ml_secure_socket_version();
        ml_secure_socket_initialise();
        EXPECT_EQ(test_capture::messages(),
                  std::vector<std::string>{
                      "ml_secure_socket_initialise() called twice without finalising."});
        EXPECT_EQ(version, ml_secure_socket_version());
        EXPECT_EQ(version.rfind("OpenSSL 3", 0), 0u) << version;
    }
    EXPECT_TRUE(merilib_finalise());
}

}  // namespace
