// Tests of the filter registrar, its checks and scanners, the
// DisabledFilters option text, and the RMAN callbacks called directly.
#include "blockpool/filter/bp_filter.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "blockpool/filter/bp_filter_util.h"
#include "common/containers/ml_scanner.h"
#include "common/runtime/low_log.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

// These stubs give a registration non-null callbacks so that it can pass the registrar's null
// checks. The registrar tests exercise registration, lookup and scanners, not the work a filter
// does on a stream.
uint32_t cb_create(ml_log *, const char *, void *, void **) { return 0; }
uint32_t cb_process(void *, ml_log *, bp_filter_header_result *, void *, int64_t, const uint8_t *,
                    uint64_t) {
    return 0;
}
uint32_t cb_info(void *, ml_log *, void *, int64_t, uint64_t, bp_filter_location *) { return BP_FILTER_STOP; }
uint32_t cb_advance(void *, ml_log *, void *, uint64_t) { return 0; }
int64_t cb_magic(void *, ml_log *, void *, int64_t, const uint8_t *, uint64_t) { return 0; }
void cb_destroy(void *, ml_log *, void *) {}

// Builds a registration that the checks accept unless a test picks a clashing name, type or magic,
// or spoils a field afterwards. The name is copied unbounded, so it must fit the name array with
// its terminator. The magic is measured with strlen, so it cannot hold a zero byte, and an empty
// string gives a filter without a magic.
bp_filter_registration make(const char *name, uint8_t type, const char *magic) {
    bp_filter_registration r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, name);
    r.type = type;
    strcpy(r.version, "1.0");
    r.metadata_kind = 1;
    r.magic_length = uint8_t(strlen(magic));
    memcpy(r.magic, magic, r.magic_length);
    r.header_size = 512;
    r.create = cb_create;
    r.process_header = cb_process;
    r.additional_information = cb_info;
    r.advance_offsets = cb_advance;
    r.get_magic_offset = cb_magic;
    r.destroy = cb_destroy;
    return r;
}

// Shared by the whole file, so a test has to clear it before installing the observer.
std::vector<std::string> g_syslog;
// Joins level and text into one string, as in "3 Unrecognized filter myformat registered", so that
// one comparison covers both. The middle argument is dropped.
void observe(int level, const char *, const char *text) {
    g_syslog.push_back(std::to_string(level) + " " + text);
}

// Scanners take their memory from the banks, which the runtime starts
// before the engine.
class FilterRegistrar : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        bp_filter_initialise();
    }
    // Undoes SetUp in reverse: the registrar is shut down while the banks are still running.
    void TearDown() override {
        bp_filter_finalise();
        BankTest::TearDown();
    }
};
// Leaves the registrar alone in SetUp, because the test itself starts and stops the whole library.
class FilterLibrary : public test_capture::BankTest {};

TEST_F(FilterRegistrar, RegistersAndFinds) {
    bp_filter_registration tar = make("tar", BP_FILTER_TYPE_TAR, "ustar");
    bp_filter_register(&tar);
    bp_filter_registration mtf = make("mtf", BP_FILTER_TYPE_MTF, "TAPE");
    bp_filter_register(&mtf);
    EXPECT_TRUE(test_capture::reports().empty());
    ASSERT_EQ(bp_filter_count(), 2u);
    // Registration order gives the index, so tar is 0 and mtf is 1. The upper-case lookup also
    // shows that names match without regard to case.
    EXPECT_EQ(bp_filter_find_by_name("TAR"), bp_filter_get(0));
    EXPECT_EQ(bp_filter_find_by_type(BP_FILTER_TYPE_MTF), bp_filter_get(1));
    EXPECT_EQ(bp_filter_index_of_type(BP_FILTER_TYPE_LUMINEX), -1);
    EXPECT_STREQ(bp_filter_type_name(BP_FILTER_TYPE_TAR), "tar");
    EXPECT_STREQ(bp_filter_type_name(BP_FILTER_TYPE_NONE), "unfiltered");
    EXPECT_STREQ(bp_filter_type_name(BP_FILTER_TYPE_LUMINEX), "unknown");
    // A prefix of a registered magic counts as registered: "ust" begins "ustar", while "usx"
    // differs at its third byte.
    EXPECT_TRUE(bp_filter_magic_registered((const uint8_t *)"ust", 3));
    EXPECT_FALSE(bp_filter_magic_registered((const uint8_t *)"usx", 3));
}

TEST_F(FilterRegistrar, RegistrationChecksAreFatal) {
    bp_filter_registration tar = make("tar", BP_FILTER_TYPE_TAR, "ustar");
    bp_filter_register(&tar);
    // Each case runs against the single registered "tar". "TAR" shows that name uniqueness ignores
    // case. "us" and "ustar00" show that magics clash when either one is a prefix of the other,
    // not only when they are equal.
    struct {
        bp_filter_registration r;
        const char *message;
    } cases[] = {
        {make("TAR", BP_FILTER_TYPE_MTF, "xyz"),
         "Filter registration name already registered. Filter registration names must be unique."},
        {make("mtf", BP_FILTER_TYPE_MTF, "us"),
         "Filter registration magic already registered. Filter registration magics must be unique."},
        {make("mtf", BP_FILTER_TYPE_MTF, "ustar00"),
         "Filter registration magic already registered. Filter registration magics must be unique."},
        {make("other", BP_FILTER_TYPE_TAR, "abc"),
         "Filter registration magic already registered. Filter registration magics must be unique."},
        {make("cpio_newc", 21, "070701"),
         "Filter cpio_newc has registered with incorrect type 21. The known type for this filter is 20"},
        {make("myformat", 21, "QQQ"),
         "Filter myformat has registered with incorrect type 21. This type is reserved for the "
         "netappdump filter"},
        {make("", 40, "QQQ"), "Filter registration name must have at least 1 character."},
    };
    for (auto &c : cases) {
        // Reports accumulate across calls, so they are emptied to let the next assertion count
        // this case alone.
        test_capture::reports().clear();
        bp_filter_register(&c.r);
        ASSERT_EQ(test_capture::messages().size(), 1u) << c.message;
        EXPECT_EQ(test_capture::messages()[0], c.message);
    }
    // None of the rejected registrations may leave an entry behind; only the first tar remains.
    EXPECT_EQ(bp_filter_count(), 1u);

    // Callbacks, in the order they are checked.
    bp_filter_registration r = make("x", 40, "Q");
    r.create = nullptr;
    // Two callbacks are null at once, and the create message must come first. This pins the order
    // of the checks; the next registration has only this one null and gets its own message.
    r.get_magic_offset = nullptr;
    test_capture::reports().clear();
    bp_filter_register(&r);
    EXPECT_EQ(test_capture::messages().at(0), "Filter registration create function is NULL.");
    r = make("x", 40, "Q");
    r.get_magic_offset = nullptr;
    test_capture::reports().clear();
    bp_filter_register(&r);
    EXPECT_EQ(test_capture::messages().at(0), "Filter registration get magic offset function is NULL.");
    r = make("x", 40, "Q");
    // Fills the whole array and leaves no terminator, so the length check has to stop at the
    // array's size instead of searching for a zero byte.
    memset(r.name, 'a', sizeof r.name);
    test_capture::reports().clear();
    bp_filter_register(&r);
    EXPECT_EQ(test_capture::messages().at(0), "Filter registration name exceeds allocated size.");
    test_capture::reports().clear();
    bp_filter_register(nullptr);
    EXPECT_EQ(test_capture::messages().at(0), "Filter registration is NULL.");
}

TEST_F(FilterRegistrar, UnknownNameAcceptedWithSystemLogLine) {
    g_syslog.clear();
    low_log_set_observer(observe);
    bp_filter_registration r = make("myformat", 40, "QQQ");
    bp_filter_register(&r);
    // Removed before the assertions, so a failing ASSERT that returns early cannot leave the
    // observer installed for later tests.
    low_log_set_observer(nullptr);
    EXPECT_TRUE(test_capture::reports().empty());
    EXPECT_EQ(bp_filter_count(), 1u);
    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(g_syslog[0], "3 Unrecognized filter myformat registered");
}

TEST_F(FilterRegistrar, ScannersFindFirstMagicAtOrAfterPosition) {
    bp_filter_registration a = make("tar", BP_FILTER_TYPE_TAR, "ustar");
    // A filter without a magic still takes index 1 but gets no scanner of its own. It sits between
    // the other two so that a mix-up between needles and registration indexes would show.
    bp_filter_registration none = make("tsm", BP_FILTER_TYPE_TSM, "");
    bp_filter_registration b = make("mtf", BP_FILTER_TYPE_MTF, "TAPE");
    bp_filter_register(&a);
    bp_filter_register(&none);
    bp_filter_register(&b);
    // Runs after all three registrations, since the combined scanner is expected to find the
    // magics of both tar and mtf.
    bp_filter_build_scanners();
    ASSERT_TRUE(bp_filter_scanners_built());
    EXPECT_EQ(bp_filter_scanner(1), nullptr);
    ASSERT_NE(bp_filter_scanner(2), nullptr);
    const char text[] = "....TAPE....ustar..TAPE";
    ml_scanner_match m;
    // The search starts at 5, one byte into the TAPE at 4, so that match is passed over and ustar
    // at 12 is the first. The length is 23, without the string's terminator.
    ASSERT_TRUE(ml_scanner_find_one(bp_filter_combined_scanner(), text, sizeof text - 1, 5, &m));
    EXPECT_EQ(m.offset, 12u);
    EXPECT_EQ(bp_filter_magic_registration(m.needle), 0u);
    ASSERT_TRUE(ml_scanner_find_one(bp_filter_combined_scanner(), text, sizeof text - 1, 0, &m));
    EXPECT_EQ(m.offset, 4u);
    // The needle is translated to a registration index before comparing: TAPE must give 2,
    // although the registration before it has no magic.
    EXPECT_EQ(bp_filter_magic_registration(m.needle), 2u);
    // The scanner of mtf alone ignores ustar at 12 and goes on to the second TAPE at 19.
    ASSERT_TRUE(ml_scanner_find_one(bp_filter_scanner(2), text, sizeof text - 1, 5, &m));
    EXPECT_EQ(m.offset, 19u);
}

TEST_F(FilterLibrary, StartsOnceAndStops) {
    ASSERT_EQ(bp_master_filter_library_initialise(), nullptr);
    EXPECT_TRUE(bp_filter_library_is_initialised());
    EXPECT_TRUE(bp_filter_scanners_built());
    // A second start without a stop between is reported as an error; the next line expects exactly
    // that one message.
    bp_master_filter_library_initialise();
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Filter scanner non-NULL."});
    bp_master_filter_library_finalise();
    EXPECT_FALSE(bp_filter_library_is_initialised());
    // Starting again after a stop must succeed, which shows that finalise leaves no scanner behind
    // to trigger the report above.
    ASSERT_EQ(bp_master_filter_library_initialise(), nullptr);
    bp_master_filter_library_finalise();
    EXPECT_STREQ(bp_filter_library_version(), "1.2.0");
}

// The mask bit of a filter type. The remainder keeps the shift below 64, and the 64-bit one lets
// types above 31 have a bit. Types 64 apart would share a bit.
uint64_t bit(uint32_t type) { return uint64_t(1) << (type % 64); }

// Copies the text out before destroying the rope, which the caller of the formatter has to
// release.
std::string format(uint64_t mask) {
    rope *r = bp_filter_format_isv_options(mask);
    std::string s = rope_cstr(r);
    rope_destroy(r);
    return s;
}

// Collects the bits of the known filters that are not modes; this is the set that the option "All"
// stands for.
uint64_t all_real_bits() {
    uint64_t bits = 0;
    for (size_t i = 0; i < bp_filter_known_count; i++)
        if (!bp_filter_type_is_mode(bp_filter_known_table[i].type)) bits |= bit(bp_filter_known_table[i].type);
    return bits;
}

class FilterOptions : public test_capture::BankTest {};

TEST_F(FilterOptions, ParseAndFormat) {
    // A cleared bit marks a disabled filter. "None" therefore gives all ones, "tar, mtf" clears
    // bits 10 and 22, and "All" clears just the bits of real filters. Case and surrounding blanks
    // or tabs do not matter.
    struct {
        const char *text;
        uint64_t mask;
    } good[] = {
        {"None", ~uint64_t(0)},
        {"  none ", ~uint64_t(0)},
        {"tar, mtf", ~(bit(10) | bit(22))},
        {"TAR,mtf", ~(bit(10) | bit(22))},
        {"\trman8k ,\tLuminex", ~(bit(17) | bit(26))},
        {"All", ~all_real_bits()},
    };
    for (const auto &g : good) {
        uint64_t mask = 0;
        ml_error_stack *e = bp_filter_parse_isv_options(&mask, g.text);
        EXPECT_EQ(e, nullptr) << g.text;
        if (e) ml_error_stack_destroy(e);
        EXPECT_EQ(mask, g.mask) << g.text;
    }
    // Fails when a real filter is added or removed, or when two of them fall on the same bit.
    EXPECT_EQ(__builtin_popcountll(all_real_bits()), 14);

    struct {
        const char *text;
        const char *message;
    } bad[] = {
        {"tar,,mtf", "Missing ISV Filter option after ','."},
        {"tar,", "Missing ISV Filter option after ','."},
        {"tar mtf", "Missing ',' delimiter."},
        {"tar, zip", "Unknown ISV Filter option \"zip\"."},
        {"tar, None", "\"None\" can only be used as a single option."},
        {"All,tar", "\"All\" can only be used as a single option."},
        {"tar, mtf, TAR", "Filter \"tar\" exists more than once in the options list."},
        {"null", "Unknown ISV Filter option \"null\"."},
    };
    for (const auto &b : bad) {
        // An arbitrary starting value that must survive: a failed parse leaves the caller's mask
        // untouched, even when valid names came before the error.
        uint64_t mask = 12345;
        ml_error_stack *e = bp_filter_parse_isv_options(&mask, b.text);
        ASSERT_NE(e, nullptr) << b.text;
        EXPECT_EQ(ml_error_stack_code(e), -1);
        EXPECT_STREQ(e->entries[0], b.message);
        EXPECT_EQ(mask, 12345u);
        ml_error_stack_destroy(e);
    }

    EXPECT_EQ(format(~(bit(10) | bit(22))), "tar, mtf");
    EXPECT_EQ(format(~uint64_t(0)), "None");
    EXPECT_EQ(format(~all_real_bits()), "All");
    // Bits that belong to no real filter do not affect the text, so a zero mask reads the same as
    // the mask that parsing "All" produces.
    EXPECT_EQ(format(0), "All");
    // Round trip of every single filter.
    for (size_t i = 0; i < bp_filter_known_count; i++) {
        if (bp_filter_type_is_mode(bp_filter_known_table[i].type)) continue;
        uint64_t mask = 0;
        ml_error_stack *e = bp_filter_parse_isv_options(&mask, bp_filter_known_table[i].name);
        ASSERT_EQ(e, nullptr);
        EXPECT_EQ(format(mask), bp_filter_known_table[i].name);
    }
}

}  // namespace

// The RMAN callbacks called directly: a tail counts only right after the
// type-0x06 block header it closes.
class RmanCallbacks : public test_capture::BankTest {
protected:
    static constexpr uint32_t B = 8192;
    void SetUp() override {
        BankTest::SetUp();
        bp_filter_rman8k_register(&reg);
        ASSERT_EQ(reg.create(nullptr, nullptr, nullptr, &context), BP_FILTER_SUCCESS);
    }
    void TearDown() override {
        reg.destroy(context, nullptr, nullptr);
        BankTest::TearDown();
    }
    // Hands the filter n bytes at h as lying at position p. The context carries over from call to
    // call, so the order of calls matters within a test. Success is expected even when no header
    // is found, because the verdict is in the result's code.
    bp_filter_header_result call(const uint8_t *h, uint64_t n, int64_t p = 0) {
        bp_filter_header_result r;
        memset(&r, 0, sizeof r);
        EXPECT_EQ(reg.process_header(context, nullptr, &r, nullptr, p, h, n), BP_FILTER_SUCCESS);
        return r;
    }
    // A type-0x06 block that confirms alone: checksum flag, words XOR to 0,
    // version 0x00011800 at slot 104, no padding.
    static std::vector<uint8_t> block(uint8_t type = 0x06) {
        std::vector<uint8_t> b(B);
        // A repeatable filler; the header, slot, tail and checksum bytes are overwritten below.
        for (uint32_t i = 0; i < B; i++) b[i] = uint8_t(i * 7 + 3);
        const uint8_t head[4] = {type, 0xA2, 0, 0};
        memcpy(b.data(), head, 4);
        b[8] = 0x12;
        b[9] = 0x34;
        b[15] = 0x04;
        // Has to come before the slot bytes are copied: that copy covers 100 to 110 and sets byte
        // 104 to 0xFF again.
        for (uint32_t s : {96u, 104u, 112u, 120u}) b[s] = 0;
        const uint8_t slot[] = {0x00, 0x01, 0x18, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0};
        memcpy(b.data() + 100, slot, sizeof slot);
        b[B - 4] = 0;
        b[B - 3] = type;
        b[B - 2] = 0x12;
        b[B - 1] = 0x34;
        // The checksum field must be zero while the words are summed. Storing the sum there then
        // cancels it: if the other words XOR to 0x1234, bytes 16 and 17 become 0x12 and 0x34 and
        // the total is 0. Any byte changed after this step breaks the block.
        b[16] = b[17] = 0;
        uint16_t x = 0;
        for (uint32_t i = 0; i < B; i += 2) x ^= uint16_t(b[i] << 8 | b[i + 1]);
        b[16] = uint8_t(x >> 8);
        b[17] = uint8_t(x);
        return b;
    }
    bp_filter_registration reg;
    void *context = nullptr;
};

TEST_F(RmanCallbacks, TailClosesOnlyTheBlockHeaderBeforeIt) {
    std::vector<uint8_t> b = block();
    bp_filter_header_result r = call(b.data(), B);
    ASSERT_EQ(r.code, BP_FILTER_HEADER_METADATA);
    EXPECT_EQ(r.metadata_length, 198u);  // slot 104 + 190 - 96
    // The block header points to its own tail at 8188, not to the next block at 8192.
    EXPECT_EQ(r.next_header_position, int64_t(B - 4));
    // Four bytes are enough here because the call before announced a tail at this position.
    // Advance offsets is not called, so positions still count from the start of the block.
    r = call(b.data() + B - 4, 4, B - 4);
    EXPECT_EQ(r.code, BP_FILTER_HEADER_METADATA);
    EXPECT_EQ(r.metadata_length, 4u);
    EXPECT_EQ(r.next_header_position, int64_t(B));
    // The same tail again is stray: no header with a block's worth of bytes
    // at hand, partial with fewer.
    EXPECT_EQ(call(b.data() + B - 4, 100, B - 4).code, BP_FILTER_HEADER_PARTIAL);
    EXPECT_EQ(call(b.data() + B - 4, B, B - 4).code, BP_FILTER_HEADER_NONE);
}

TEST_F(RmanCallbacks, StrayTailIsNoHeader) {
    // Bytes reading as a tail (second byte 0x06) where no block header was
    // taken: from a fresh stream, and after a block of another type.
    std::vector<uint8_t> stray(B, 0);
    const uint8_t tail[4] = {0x00, 0x06, 0x12, 0x34};
    memcpy(stray.data(), tail, 4);
    EXPECT_EQ(call(stray.data(), B).code, BP_FILTER_HEADER_NONE);
    // The same bytes are only partial when four are at hand, too few to rule out a block header.
    EXPECT_EQ(call(stray.data(), 4).code, BP_FILTER_HEADER_PARTIAL);

    std::vector<uint8_t> other = block(0x02);
    bp_filter_header_result r = call(other.data(), B);
    ASSERT_EQ(r.code, BP_FILTER_HEADER_DATA);
    // A block of this type is data up to its end, so the next header is expected at 8192 and no
    // tail is awaited at 8188.
    EXPECT_EQ(r.next_header_position, int64_t(B));
    EXPECT_EQ(call(other.data() + B - 4, B, B - 4).code, BP_FILTER_HEADER_NONE);
    // The stray tail cleared the context: a block header is taken afresh.
    std::vector<uint8_t> b = block();
    EXPECT_EQ(call(b.data(), B).code, BP_FILTER_HEADER_METADATA);
}
