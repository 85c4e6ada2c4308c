// Tests of the engine error helpers, program parameters and small support
// routines.
#include "blockpool/core/bp_error.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_param.h"
#include "blockpool/core/bp_settings.h"
#include "common/containers/array.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

// Gives each case a stream that writes into a rope, so that what a helper prints can be compared
// as text. The base class is set up first and torn down last, around the life of both objects.
class Engine : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        // SetUp runs before each case, but the static flag lets the program parameters be applied
        // once per process, by whichever case runs first.
        static bool applied = false;
        if (!applied) {
            ml_param p;
            bp_param_init(&p);
            param_apply(&p);
            applied = true;
        }
        out = rope_create_cstr("");
        stream = os_create();
        os_att_rope(stream, out);
    }
    void TearDown() override {
        // The stream goes before the rope it is attached to.
        os_destroy(stream);
        rope_destroy(out);
        BankTest::TearDown();
    }
    std::string written() {
        // Text may still sit in the stream, so it is flushed before the rope is read. The rope is
        // not emptied: a later call in the same case returns the earlier text as well.
        os_flush(stream);
        return rope_cstr(out);
    }
    rope *out = nullptr;
    o_stream *stream = nullptr;
};

TEST(ErrorCodes, Classification) {
    // 10013 and 10017 are the two ends of the roll-back range; 10012 and 10018 in the next line
    // are the codes just outside it.
    for (int32_t code : {6, 11, 16, 10013, 10014, 10015, 10016, 10017}) EXPECT_TRUE(bp_error_requires_rollback(code)) << code;
    for (int32_t code : {1, 9, 10012, 10018, 10021}) EXPECT_FALSE(bp_error_requires_rollback(code)) << code;
    EXPECT_TRUE(bp_error_is_network_error(10021));
    EXPECT_FALSE(bp_error_is_network_error(10022));
    EXPECT_FALSE(bp_error_is_severe(9999));
    EXPECT_TRUE(bp_error_is_severe(10000));
}

TEST_F(Engine, WriteAndLogByCode) {
    bp_message_tally tally{};
    ml_error_stack *e = ml_error_stack_create(9999, "plain");
    // This call leaves the stack to the caller, so e is used again for the log below, while f is
    // destroyed and set to NULL by the other writer.
    bp_error_write_stack(stream, &tally, e);
    ml_error_stack *f = ml_error_stack_create(10000, "severe");
    bp_error_write_stack_destroy(stream, &tally, &f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(written(), "E: plain\n\nS: severe\n\n");
    EXPECT_EQ(tally.errors, 1u);
    EXPECT_EQ(tally.severe, 1u);

    std::vector<uint32_t> levels;
    ml_log *log = ml_log_create(nullptr, "t", nullptr);
    // A lambda that captures nothing can serve as a plain callback, so the vector reaches it
    // through the context pointer. It must outlive the log.
    ml_log_set_callback(
        log, [](void *c, uint32_t level, const char *, const char *, const char *, const char *, int, const char *) {
            static_cast<std::vector<uint32_t> *>(c)->push_back(level);
        },
        &levels);
    bp_error_log_stack(log, e);
    // The same stack is logged again with nothing but its code changed, which shows that the level
    // follows the code.
    ml_error_stack_set_code(e, 10000);
    bp_error_log_stack(log, e);
    ml_log_destroy(log);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0], uint32_t(ml_log_level::Error));
    EXPECT_EQ(levels[1], uint32_t(ml_log_level::Severe));
    ml_error_stack_destroy(e);

    // The NULL stack is caught before the missing tally matters. back() reads the latest captured
    // message, so it is checked right after the call.
    bp_error_write_stack(stream, nullptr, nullptr);
    EXPECT_EQ(test_capture::messages().back(), "bp_error_write_stack: NULL error stack passed.");
}

TEST_F(Engine, CommonStacks) {
    ml_error_stack *e = bp_error_create_unsupported("12345678", "Feature X.");
    // The count is asserted, not merely expected, because the entries are indexed below.
    ASSERT_EQ(e->count, 3u);
    EXPECT_EQ(ml_error_stack_code(e), 7);
    EXPECT_STREQ(e->entries[0], "Internal reference #12345678.");
    EXPECT_STREQ(e->entries[2], "This operation is not supported.");
    const uint8_t tag[3] = {0xAB, 0x01, 0xFF};
    // Pushes onto the three entries already there, so the BLOB's text is entry 3.
    bp_error_add_blob_not_found(e, tag, 3);
    EXPECT_STREQ(e->entries[3], "BLOB AB01FF is not in the blockpool.");
    ml_error_stack_destroy(e);
    e = bp_error_create_out_of_memory(nullptr, true, 4096);
    EXPECT_EQ(ml_error_stack_code(e), 10008);
    EXPECT_STREQ(e->entries[0], "Internal reference #NULL.");
    // The allocated and available figures differ from run to run, so only the start is compared;
    // rfind with position 0 matches nowhere but at the beginning.
    EXPECT_EQ(std::string(e->entries[1]).rfind("Requested 4096 Allocated ", 0), 0u);
    EXPECT_STREQ(e->entries[2], "Failure point triggered.");
    EXPECT_STREQ(e->entries[3], "Out of memory.");
    ml_error_stack_destroy(e);

    // Only an analysis pool refuses, naming the reference and the operation.
    bp_settings_t *settings = bp_settings_create();
    // Settings as created do not describe an analysis pool, so the same call returns NULL here and
    // an error once the type is 1.
    EXPECT_EQ(bp_error_refuse_analysis_pool(settings, "#9A1BDFD1", "Retrieve"), nullptr);
    bp_settings_set_integer(settings, BP_SETTINGS_POOL_TYPE, 1);
    e = bp_error_refuse_analysis_pool(settings, "#9A1BDFD1", "Retrieve");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->count, 2u);
    EXPECT_EQ(ml_error_stack_code(e), 7);
    EXPECT_STREQ(e->entries[0], "Internal reference #9A1BDFD1.");
    EXPECT_STREQ(e->entries[1], "Retrieve is unsupported on an analysis Blockpool.");
    ml_error_stack_destroy(e);
    bp_settings_destroy(settings);
}

TEST_F(Engine, VersionTexts) {
    char text[BP_VERSION_TEXT_SIZE];
    // The running program's date is the one its build recorded.
    char date[DT_TEXT_SIZE];
    ASSERT_TRUE(dt_is_valid(bp_param_build_date()));
    EXPECT_EQ(param_build_date(), bp_param_build_date());
    const std::string built = dt_date_text(bp_param_build_date(), date);
    EXPECT_EQ(bp_version_string(text), "V10.2.0 (" + built + ") r58088");
    EXPECT_EQ(bp_revision_number(), 58088u);
    // A text without digits gives 0, and digits after the first run are ignored: "r12x34" is 12,
    // not 1234.
    EXPECT_EQ(bp_revision_number_of("abc"), 0u);
    EXPECT_EQ(bp_revision_number_of("r12x34"), 12u);
    EXPECT_STREQ(bp_version_text(0x000A0200, 0xC6B60000, 7, text), "V10.2.0 (27-Nov-2019) r7");
    // A revision of 0 leaves the " r" part out of the text.
    EXPECT_STREQ(bp_version_text(0x000A0200, 0xC6B60000, 0, text), "V10.2.0 (27-Nov-2019)");
    bp_write_version_banner(stream, true);
    std::string banner = written();
    EXPECT_EQ(banner.substr(0, banner.find('\n')), "Blockpool Developer V10.2.0 (" + built + ") r58088");
    // The comparison runs to the end of the output, so it also shows that nothing follows the line
    // of 48 dashes.
    EXPECT_EQ(banner.substr(banner.find('\n') + 1), std::string(48, '-') + "\n");
    bp_param_check();
    EXPECT_TRUE(test_capture::reports().empty());
    bp_param_init(nullptr);
    EXPECT_EQ(test_capture::messages().back(), "p_param is NULL.");
}

TEST_F(Engine, ChecksAndSmallRoutines) {
    for (int64_t ok : {512, 262144, 4096}) EXPECT_EQ(bp_check_block_size(ok), nullptr);
    // Each value breaks one bound or the other: 513 is in range but no multiple of 512, while
    // 262656 is a multiple (262144 + 512) just past 256K. 0 and -512 are multiples below the
    // minimum.
    for (int64_t bad : {0, 511, 513, 262656, -512}) {
        ml_error_stack *e = bp_check_block_size(bad);
        ASSERT_NE(e, nullptr) << bad;
        EXPECT_EQ(ml_error_stack_code(e), 8);
        if (bad == 513) {
            EXPECT_STREQ(e->entries[0], "The value 513 is not a multiple of 512 between 512 and 256K.");
        }
        ml_error_stack_destroy(e);
    }
    bp_settings_t *s = bp_settings_create();
    EXPECT_EQ(bp_check_tag_argument_length(16, s), nullptr);
    // The argument is in bytes but the message counts hex characters, two to a byte: 15 bytes are
    // reported as 30, against 32 for the expected 16.
    ml_error_stack *e = bp_check_tag_argument_length(15, s);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 10000);
    EXPECT_STREQ(e->entries[0], "The tag argument is not the correct length. Expecting 32 characters, got 30.");
    ml_error_stack_destroy(e);
    bp_settings_destroy(s);

    uint8_t words[5] = {0xFF, 0xFF, 0x01, 0x00, 0x77};
    // Adds 2 to each 16-bit word, low byte first, without carrying into the next: 0xFFFF wraps to
    // 0x0001, and 0x0001 becomes 0x0003.
    bp_shift_buffer(words, 5, 2);
    EXPECT_EQ(words[0], 0x01);
    EXPECT_EQ(words[1], 0x00);
    EXPECT_EQ(words[2], 0x03);
    EXPECT_EQ(words[4], 0x77);  // the odd tail stays

    uint64_t o, l;
    // The ranges 0 to 10 and 15 to 20 lie 5 apart. An allowed gap of 5 joins them into offset 0,
    // length 20; a gap of 4 does not, and the outputs then hold the first range. Swapping the
    // ranges gives the same join.
    EXPECT_TRUE(bp_range_merge(0, 10, 15, 5, 5, &o, &l));
    EXPECT_EQ(o, 0u);
    EXPECT_EQ(l, 20u);
    EXPECT_FALSE(bp_range_merge(0, 10, 15, 5, 4, &o, &l));
    EXPECT_EQ(l, 10u);
    EXPECT_TRUE(bp_range_merge(15, 5, 0, 10, 5, &o, &l));
    EXPECT_EQ(l, 20u);
    // In 32 bits this sum would wrap to 0x10, so the limit has to be noticed without relying on
    // the wrapped result. Below, 5 + 6 is cut to 10 and 5 + 4 stays 9.
    EXPECT_EQ(bp_add_saturated(0xFFFFFFF0u, 0x20, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(bp_add_saturated(5, 6, 10), 10u);
    EXPECT_EQ(bp_add_saturated(5, 4, 10), 9u);

    char flags[BP_BLOCKLET_FLAGS_SIZE] = "";
    bp_blocklet_flag_counts c{};
    c.blocklets = 0;
    c.metadata = 4;
    c.possibly_corrupt = true;
    const uint64_t stitch[2] = {2, 3};
    // A blocklet count of 0 is still printed. The two stitch values come out in reverse: S shows
    // the second (3) and R the first (2).
    bp_format_blocklet_flags(flags, &c, stitch);
    EXPECT_STREQ(flags, " B0 MD4 C S3 R2");

    bp_print_index_cache_mode(stream, 2);
    EXPECT_EQ(written(), "Loading entire index into memory.");
}

TEST_F(Engine, ClusterListFile) {
    // The process id keeps test processes running at the same time from sharing the file.
    std::string path = testing::TempDir() + "clusters" + std::to_string(getpid());
    { std::ofstream(path) << "12\n\n  7  \n0\nx\n"; }
    bp_message_tally tally{};
    // Starts as a non-NULL junk value, so the check for NULL below proves that the function itself
    // cleared it.
    array *a = reinterpret_cast<array *>(1);
    ml_error_stack *e = bp_read_cluster_list_file(&tally, stream, path.c_str(), &a);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->entries[0], "Invalid entries in cluster list file.");
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(tally.severe, 2u);
    EXPECT_EQ(written(), "S: Error parsing cluster number (\"0\") at line 4: Out of range.\n"
                         "S: Error parsing cluster number (\"x\") at line 5: Parse error.\n");
    ml_error_stack_destroy(e);
    { std::ofstream(path) << "\n \n\t\n"; }
    a = reinterpret_cast<array *>(1);
    // A file of nothing but white space is no error, yet it yields NULL and not an empty array, so
    // callers must allow for that.
    EXPECT_EQ(bp_read_cluster_list_file(&tally, stream, path.c_str(), &a), nullptr);
    EXPECT_EQ(a, nullptr);
    { std::ofstream(path) << "12\n #4294967295 \n"; }
    // A leading '#' and spaces around a number are accepted, and the largest 32-bit value is still
    // in range.
    ASSERT_EQ(bp_read_cluster_list_file(&tally, stream, path.c_str(), &a), nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(array_get_length(a), 2u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(a, 1)), 4294967295u);
    array_destroy(a);
    unlink(path.c_str());
    // The file has just been removed, so this is the failure to open it.
    e = bp_read_cluster_list_file(&tally, stream, path.c_str(), &a);
    EXPECT_NE(e, nullptr);
    ml_error_stack_destroy(e);
}

// The named threads insert into the set at the same time, so each insertion holds this mutex.
std::mutex g_names_mutex;
std::set<std::string> g_names;
void record_name(void *) {
    // Linux limits a thread name to 16 bytes with its terminator, so this buffer has room to
    // spare.
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(g_names_mutex);
    g_names.insert(name);
}

TEST_F(Engine, NamedThreadGroups) {
    g_names.clear();
    ml_thread_package_init();
    ASSERT_EQ(bp_start_named_threads(record_name, nullptr, "verify", 3), nullptr);
    // The set is read without the mutex, which relies on the call above returning only after its
    // threads have recorded their names.
    EXPECT_EQ(g_names, (std::set<std::string>{"verify_0", "verify_1", "verify_2"}));
    bp_start_named_threads(record_name, nullptr, "verify", 0);
    EXPECT_EQ(test_capture::messages().back(), "Thread count boundary check.");
    // The count is valid here, so it is the name's 11 characters that are refused.
    bp_start_named_threads(record_name, nullptr, "elevenchars", 1);
    EXPECT_EQ(test_capture::messages().back(), "Thread name length check.");
    ml_thread_package_fini();
}

}  // namespace
