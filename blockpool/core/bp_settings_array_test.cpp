// Settings array: values by id, the full and SetSettings wire forms over an
// in-memory transaction pair, and the readers' refusals of bad counts,
// sizes and kinds.
#include "blockpool/core/bp_settings_array.h"

#include <string>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using bp_test::text_of;

// Each test builds its own pair, writes to the client half, calls deliver, and then reads from the
// server half. The arrays, settings objects and ropes are raw pointers, so a test destroys what it
// creates; the fixture holds none of them.
class SettingsArray : public test_capture::BankTest {
protected:
    // Ends the sender's half so that the receiver sees every channel's end.
    static void deliver(bp_test::TransactPair &pair) {
        // A failing ASSERT here returns from deliver alone; the calling test then carries on.
        ASSERT_EQ(tr_send_eot(pair.client), nullptr);
        // The tests count bytes with tr_available straight after deliver, so the wait for the end
        // has to come before those counts.
        ASSERT_EQ(tr_wait_eot(pair.server), nullptr);
    }
};

TEST_F(SettingsArray, FullFormRoundTrip) {
    bp_settings_t *s = bp_settings_create();
    // 12345 is the marker followed along the whole path: settings object s, array a, channel 5,
    // array b, and finally settings object t.
    bp_settings_set_integer(s, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 12345);
    bp_settings_array_t *a = bp_settings_array_create();
    bp_settings_array_from_settings(a, s);
    EXPECT_EQ(a->entries.size(), BP_SETTINGS_COUNT);
    bp_test::TransactPair pair;
    ASSERT_EQ(text_of(bp_settings_array_send(a, pair.client, 5)), "");
    deliver(pair);
    bp_settings_array_t *b = bp_settings_array_create();
    ASSERT_EQ(text_of(bp_settings_array_receive_old_style(b, pair.server, 5)), "");
    // An ASSERT, because the loop below calls at() on b for every id of a, and at() throws when an
    // id is absent.
    ASSERT_EQ(b->entries.size(), BP_SETTINGS_COUNT);
    for (const auto &[id, value] : a->entries) EXPECT_TRUE(bp_setting_equal(&value, &b->entries.at(id))) << id;
    // t is created apart from s, so the marker can reach it only through the received array b.
    bp_settings_t *t = bp_settings_create();
    EXPECT_EQ(text_of(bp_settings_array_apply(b, t)), "");
    EXPECT_EQ(bp_settings_get_integer(t, BP_SETTINGS_MEAN_BLOCKLET_LENGTH), 12345);
    bp_settings_destroy(t);
    bp_settings_array_destroy(b);
    bp_settings_array_destroy(a);
    bp_settings_destroy(s);
}

TEST_F(SettingsArray, EmptyArrayIsOneZero) {
    bp_settings_array_t *a = bp_settings_array_create();
    bp_test::TransactPair pair;
    ASSERT_EQ(text_of(bp_settings_array_send(a, pair.client, 5)), "");
    deliver(pair);
    // Four bytes are a single u32, the plain count of 0. No record count or end mark follows, so
    // the reader has to take the end of the channel right after the count as "no records".
    EXPECT_EQ(tr_available(pair.server, 5), 4u);
    bp_settings_array_t *b = bp_settings_array_create();
    EXPECT_EQ(text_of(bp_settings_array_receive_old_style(b, pair.server, 5)), "");
    EXPECT_TRUE(b->entries.empty());
    bp_settings_array_destroy(b);
    bp_settings_array_destroy(a);
}

TEST_F(SettingsArray, SetSettingsFormRoundTrip) {
    bp_settings_array_t *a = bp_settings_array_create();
    // Two integers and one string: the integers go as id and value pairs on channels 2 and 3, the
    // string as a record on channel 4.
    bp_settings_array_set_integer(a, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 9000);
    bp_settings_array_set_integer(a, BP_SETTINGS_HASH_FUNCTION, 9);
    ASSERT_EQ(text_of(bp_settings_array_set_string(a, BP_SETTINGS_INI_FILE_PATH, "/etc/x.ini")), "");
    bp_test::TransactPair pair;
    ASSERT_EQ(text_of(bp_settings_array_send_pre_v128(a, pair.client)), "");
    deliver(pair);
    // Counts on channels 1 to 3, one id and one value per plain setting.
    EXPECT_EQ(tr_available(pair.server, 1), 4u);
    // A u32 count and two u64 ids make 20 bytes. Three settings were set, so the string is not
    // counted among the plain ones; channel 3 has the same shape, with values in place of ids.
    EXPECT_EQ(tr_available(pair.server, 2), 4u + 2 * 8);
    EXPECT_EQ(tr_available(pair.server, 3), 4u + 2 * 8);
    bp_settings_array_t *b = bp_settings_array_create();
    ASSERT_EQ(text_of(bp_settings_array_receive_pre_v128(b, pair.server)), "");
    EXPECT_EQ(bp_settings_array_get_integer(b, BP_SETTINGS_MEAN_BLOCKLET_LENGTH), 9000);
    EXPECT_EQ(bp_settings_array_get_integer(b, BP_SETTINGS_HASH_FUNCTION), 9);
    EXPECT_STREQ(bp_settings_array_get_string(b, BP_SETTINGS_INI_FILE_PATH), "/etc/x.ini");
    bp_settings_array_destroy(b);
    bp_settings_array_destroy(a);
}

// Each case writes raw counts by hand, since the array's own sender would not produce such input.
// The expected text starts with the error code, so code and message are checked together.
TEST_F(SettingsArray, ReadersRefuseBadInput) {
    struct Case {
        const char *what;
        uint32_t c1, c2, c3;
        int extra;  // 0 none, 1 an oversized record size on channel 4, 2 an id of a string setting
        const char *expected;
    } cases[] = {
        {"counts differ", 2, 2, 3, 0,
         "8: SetSettings transaction pre-v128 setting count (2), field count (2) and value count (3) do not all match."},
        {"too many", 177, 177, 177, 0, "8: SetSettings pre-v128 setting count (177)must be no more than 176."},
        {"record too large", 0, 0, 0, 1,
         "10026: Received setting size 4108 is greater than the maximum serialized size of 4107."},
        {"integer under a string id", 1, 1, 1, 2, "8: Received a value of the wrong kind for setting INIFilePath."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair for each case, because deliver ends the sender's half and nothing more can be
        // sent on it.
        bp_test::TransactPair pair;
        ml_error_stack_drop(tr_write_u32(pair.client, 1, c.c1));
        ml_error_stack_drop(tr_write_u32(pair.client, 2, c.c2));
        ml_error_stack_drop(tr_write_u32(pair.client, 3, c.c3));
        // With all three counts 0 the reader goes straight on to channel 4 and takes 4108 as a
        // record size, one above the limit. No record bytes follow, so the refusal has to come
        // from the size itself.
        if (c.extra == 1) ml_error_stack_drop(tr_write_u32(pair.client, 4, 4108));
        if (c.extra == 2) {
            // One id and one value match the counts of 1, so the count checks pass and the kind
            // check is what refuses the integer 7.
            ml_error_stack_drop(tr_write_u64(pair.client, 2, BP_SETTINGS_INI_FILE_PATH));
            ml_error_stack_drop(tr_write_u64(pair.client, 3, 7));
        }
        deliver(pair);
        bp_settings_array_t *b = bp_settings_array_create();
        EXPECT_EQ(text_of(bp_settings_array_receive_pre_v128(b, pair.server)), c.expected);
        bp_settings_array_destroy(b);
    }
    // The full form's plain count is at most 176.
    bp_test::TransactPair pair;
    // 177 is one above the limit and no values are sent after it, so the count has to be refused
    // before any value is read.
    ml_error_stack_drop(tr_write_u32(pair.client, 5, 177));
    deliver(pair);
    bp_settings_array_t *b = bp_settings_array_create();
    EXPECT_EQ(text_of(bp_settings_array_receive_old_style(b, pair.server, 5)),
              "10026: Maximum number of old-style settings is 176 ,got 177.");
    bp_settings_array_destroy(b);
}

TEST_F(SettingsArray, UnknownAndFiltered) {
    bp_settings_array_t *a = bp_settings_array_create();
    bp_settings_array_set_integer(a, 5, 1);
    // With 176 known settings the peer understands ids 0 to 175: id 5 passes and id 180 is the one
    // named in the error.
    ASSERT_EQ(text_of(bp_settings_array_set_string(a, 180, "x")), "");
    std::string unknown = text_of(bp_settings_array_check_unknown(a, 176));
    EXPECT_EQ(unknown, std::string("10033: The following settings are not recognized by the server: ") +
                           bp_settings_name_of(180) + ".");
    EXPECT_EQ(text_of(bp_settings_array_check_unknown(a, -1)), "");
    bp_settings_array_destroy(a);
    // Create-time settings are dropped, run-time ones kept.
    a = bp_settings_array_create();
    bp_settings_array_set_integer(a, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 65536);
    int64_t max_disk = bp_settings_find_by_name("MaxDisk");
    // The lookup returns a signed number. Without this check a negative result would turn into a
    // huge id in the uint32_t casts below, -1 into 4294967295.
    ASSERT_GE(max_disk, 0);
    bp_settings_array_set_integer(a, uint32_t(max_disk), 1 << 20);
    bp_settings_array_filter(a, nullptr);
    EXPECT_FALSE(bp_settings_array_has(a, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
    EXPECT_TRUE(bp_settings_array_has(a, uint32_t(max_disk)));
    bp_settings_array_destroy(a);
}

}  // namespace

// The text form into an array: only what the text names is present; a bad
// line ends the read with code 9 and keeps what came before it.
TEST_F(SettingsArray, TextForm) {
    bp_settings_array_t *a = bp_settings_array_create();
    rope *r = rope_create_cstr(
        "# header\n=====(BeginBlockpoolSettingsV2)=====\nMinimumBlockletLength 4096\n"
        "INIFilePath /etc/pool.ini\n=====(EndBlockpoolSettingsV2)=====\n");
    ASSERT_EQ(bp_settings_array_parse_text(a, r), nullptr);
    // The rope is destroyed before the values are read back, so the array must not point into the
    // text.
    rope_destroy(r);
    EXPECT_EQ(bp_settings_array_get_integer(a, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH), 4096);
    EXPECT_STREQ(bp_settings_array_get_string(a, BP_SETTINGS_INI_FILE_PATH), "/etc/pool.ini");
    EXPECT_FALSE(bp_settings_array_has(a, BP_SETTINGS_MEAN_BLOCKLET_LENGTH));
    bp_settings_array_destroy(a);

    a = bp_settings_array_create();
    // Line numbers in errors count from 1 and include the begin marker: marker 1, BLOBTag 2, Bogus
    // 3.
    r = rope_create_cstr("=====(BeginBlockpoolSettingsV2)=====\nBLOBTag Hash\nBogus 1\n");
    ml_error_stack *e = bp_settings_array_parse_text(a, r);
    rope_destroy(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 9);
    EXPECT_STREQ(e->entries[e->count - 1], "Unknown setting \"Bogus\" on line 3.");
    ml_error_stack_destroy(e);
    // BLOBTag stood on the line before the bad one, so it is still in the array; its word Hash
    // reads back as the number 0.
    EXPECT_EQ(bp_settings_array_get_integer(a, BP_SETTINGS_BLOB_TAG), 0);
    bp_settings_array_destroy(a);
}
