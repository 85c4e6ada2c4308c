// Parser registry, handle and cut divisor; the length checks that guard the
// parsers against lengths from outside.
#include "common/transforms/blocklet_parser.h"

#include <string>

#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/crypt_cpu_features.h"
#include "common/transforms/pf_fixed.h"
#include "common/transforms/pf_flex5.h"
#include "common/transforms/pf_md5.h"
#include "common/transforms/pf_playback.h"

namespace {

using test_capture::messages;

// Checks the registry lookups, the handle's getters and misuse reports, the divisor and the length
// checks against fixed expected values. The fixture builds on a test base that captures assertion
// reports, so a test can compare the exact messages or require that there were none. One test
// masks a CPU feature; teardown removes the mask before the base class finishes, so a later test
// does not inherit it even when an expectation has failed.
class BlockletParser : public test_capture::BankTest {
protected:
    void TearDown() override {
        crypt_cpu_features_override_clear();
        BankTest::TearDown();
    }
};

// In the last two rows the fallback to the mean shows directly: 513 lies 4 above the prime 509 and
// 8 below 521, so 509 is expected, while 521 is prime itself.
TEST_F(BlockletParser, DivisorValues) {
    struct {
        uint64_t min, mean, max, d;
    } cases[] = {
        {512, 2048, 8192, 1549},   {128, 2048, 8192, 1951},    {2048, 4096, 16384, 2053},
        {4096, 8192, 16384, 4357}, {8192, 16384, 32768, 8713},
        // mean - min of 1..9: the iteration ends at 1 or in NaN, D is the
        // nearest prime of the mean (ties go up).
        {512, 513, 8192, 509},     {512, 521, 8192, 521},
    };
    for (const auto &c : cases)
        EXPECT_EQ(blocklet_parser_divisor(c.min, c.mean, c.max), c.d)
            << c.min << " / " << c.mean << " / " << c.max;
}

TEST_F(BlockletParser, RegistryLookups) {
    EXPECT_EQ(blocklet_parser_find(PF_ID_FLEX5), &pf_flex5_03);
    EXPECT_EQ(blocklet_parser_find(PF_ID_FIXED), &pf_fixed);
    EXPECT_EQ(blocklet_parser_find(PF_ID_MD5), &pf_md5);
    EXPECT_EQ(blocklet_parser_find(PF_ID_PLAYBACK), &pf_playback);
    // No row has id 1. PF_ID_NONE does stand in the table, but on the ending row, which the walk
    // does not examine.
    EXPECT_EQ(blocklet_parser_find(1), nullptr);
    EXPECT_EQ(blocklet_parser_find(PF_ID_NONE), nullptr);
    EXPECT_EQ(blocklet_parser_id_from_name("flex5"), PF_ID_FLEX5);
    EXPECT_EQ(blocklet_parser_id_from_name("playback_FLEX5"), PF_ID_PLAYBACK);
    // A version name is not a family name, so the id lookup refuses it; the lookup by name is the
    // one that goes on to versions.
    EXPECT_EQ(blocklet_parser_id_from_name("Flex5-01"), PF_ID_NONE);
    EXPECT_EQ(blocklet_parser_id_from_name("Rabin"), PF_ID_NONE);
    EXPECT_EQ(blocklet_parser_find_by_name("Flex5-CK"), &pf_flex5_ck);
    EXPECT_EQ(blocklet_parser_find_by_name("flex5-01"), &pf_flex5_01);
    EXPECT_EQ(blocklet_parser_find_by_name("MD5"), &pf_md5);
    EXPECT_EQ(blocklet_parser_find_by_name("nothing"), nullptr);
    // Without SSE2 the registry falls back to the four-byte version.
    crypt_cpu_features_override(~uint32_t{CPU_FEATURE_SSE2});
    // With SSE2 masked this entry calls itself unavailable and the lookup by id moves on to the
    // next Flex5 row. Asking for Flex5-03 by its version name still returns it, because that path
    // does not look at availability.
    EXPECT_FALSE(blocklet_parser_is_available(&pf_flex5_03));
    EXPECT_EQ(blocklet_parser_find(PF_ID_FLEX5), &pf_flex5_02);
    EXPECT_EQ(blocklet_parser_find_by_name("Flex5-03"), &pf_flex5_03);
    EXPECT_TRUE(messages().empty());
}

// No setter is called on these handles, so the values pin each parser's defaults. Fixed reports
// its one length for all three. The version is printed on a mismatch because two rows share the
// family name Flex5.
TEST_F(BlockletParser, HandlesReportNamesAndDefaults) {
    struct {
        pf_entry entry;
        const char *name, *version;
        uint64_t min, mean, max;
    } cases[] = {
        {pf_fixed, "Fixed", "Fixed-01", 2048, 2048, 2048},
        {pf_flex5_03, "Flex5", "Flex5-03", 512, 2048, 8192},
        {pf_flex5_ck, "Flex5", "Flex5-CK", 512, 2048, 8192},
        {pf_md5, "MD5", "MD5-02", 128, 2048, 8192},
        {pf_playback, "Playback_Flex5", "Playback_Flex5-01", 512, 2048, 8192},
    };
    for (const auto &c : cases) {
        blocklet_parser *p = blocklet_parser_create(c.entry);
        EXPECT_STREQ(blocklet_parser_name(p), c.name);
        EXPECT_STREQ(blocklet_parser_version_name(p), c.version);
        EXPECT_EQ(blocklet_parser_get_min(p), c.min) << c.version;
        EXPECT_EQ(blocklet_parser_get_mean(p), c.mean) << c.version;
        EXPECT_EQ(blocklet_parser_get_max(p), c.max) << c.version;
        blocklet_parser_destroy(p);
    }
    EXPECT_TRUE(messages().empty());
}

// Answers 0 to each operation, so it fails the identity test.
uint64_t not_a_parser(uint32_t, void *, uint64_t, uint64_t) { return 0; }

TEST_F(BlockletParser, MisuseIsReported) {
    EXPECT_EQ(blocklet_parser_create(not_a_parser), nullptr);
    blocklet_parser_check(nullptr);
    // A handle built by hand lets one field be wrong at a time. Its state may be null because the
    // check passes no state to the entry function.
    blocklet_parser forged{BLOCKLET_PARSER_MAGIC1, not_a_parser, nullptr, BLOCKLET_PARSER_MAGIC2};
    blocklet_parser_check(&forged);
    // From here the entry function is a real one, so the check gets as far as the second magic
    // number.
    forged.entry = pf_fixed;
    forged.magic2 = BLOCKLET_PARSER_DEAD2;
    blocklet_parser_check(&forged);
    // Both magic numbers are wrong now, yet a single further message is expected, since the check
    // returns at the first.
    forged.magic1 = BLOCKLET_PARSER_DEAD1;
    blocklet_parser_check(&forged);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Not a blocklet parser function.",
                                                    "Parser is NULL.", "Function.", "Mag2.",
                                                    "Mag1."}));
}

// Rows sit on both sides of the limits. For MD5 with 128 and 8192, a mean of 191 is one below 128
// + 64 and 8129 is one above 8192 - 64. The Fixed rows carry zero as minimum and maximum to show
// that these are ignored.
TEST_F(BlockletParser, CheckLengthsRefusesWhatTheParsersWouldAssertOn) {
    struct {
        pf_entry entry;
        uint64_t min, mean, max;
        bool ok;
    } cases[] = {
        {pf_flex5_03, 512, 2048, 8192, true},
        {pf_flex5_03, 64, 2048, 8192, true},
        {pf_flex5_03, 63, 2048, 8192, false},
        {pf_flex5_03, 8192, 16384, PF_MAXIMUM_LENGTH_LIMIT, true},
        {pf_flex5_03, 8192, 16384, PF_MAXIMUM_LENGTH_LIMIT + 1, false},
        {pf_flex5_03, 8192, 16384, 8192, false},
        {pf_flex5_03, 9000, 16384, 8192, false},
        {pf_flex5_03, 64, 3, 128, false},                 // D = 3
        {pf_flex5_03, 64, UINT64_MAX, 128, false},        // mean out of any range
        {pf_playback, 63, 2048, 8192, false},
        {pf_md5, 128, 2048, 8192, true},
        {pf_md5, 63, 2048, 8192, false},
        {pf_md5, 128, 2048, 102401, false},
        {pf_md5, 128, 191, 8192, false},
        {pf_md5, 128, 8129, 8192, false},
        {pf_fixed, 0, 64, 0, true},
        {pf_fixed, 0, 63, 0, false},
    };
    for (const auto &c : cases) {
        ml_error_stack *e = blocklet_parser_check_lengths(c.entry, c.min, c.mean, c.max);
        EXPECT_EQ(e == nullptr, c.ok) << c.min << " / " << c.mean << " / " << c.max;
        if (e != nullptr) ml_error_stack_destroy(e);
    }
    // Confirms that the row with 64 / 3 / 128 is refused for its divisor and not for one of the
    // plain limits.
    EXPECT_LT(blocklet_parser_divisor(64, 3, 128), 5u);
    ml_error_stack *e = blocklet_parser_check_lengths(not_a_parser, 512, 2048, 8192);
    ASSERT_NE(e, nullptr);
    ml_error_stack_destroy(e);
    // Refusals have to arrive as error stacks alone, without an assertion report.
    EXPECT_TRUE(messages().empty());
}

}  // namespace
