// BLOB queries against the engine's server on loopback over a Blockpool on
// disk: QueryBLOB of a stored BLOB gives its reference count and length,
// of a tag that is not stored success with a count and length of 0 (the
// answer the length query of a server without QueryBLOBLength relies on),
// and the session goes on.
#include "blockpool/engine/bp_query.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/engine/bp_replicate_test_util.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/network/transact.h"

namespace {

using bp_replicate_test::Client;
using bp_replicate_test::DiskService;
using bp_replicate_test::ServiceOptions;
using bp_replicate_test::TwoServiceTest;
using bp_replicate_test::store_blob;
using bp_test::text_of;

class Query : public TwoServiceTest {
protected:
    Query() : TwoServiceTest("bp_query") {}
    void SetUp() override {
        TwoServiceTest::SetUp();
        ServiceOptions o;
        o.vservers = {{"default", dir_ + "/a/"}};
        a_ = std::make_unique<DiskService>(dir_ + "/sa", o);
    }
};

TEST_F(Query, ATagNotStoredIsACountAndLengthOfZero) {
    Client c;
    ASSERT_EQ(c.start(a_->port()), "");
    const std::string data = bp_test::random_bytes(70000, 3);
    const std::vector<uint8_t> stored = store_blob(c, data);
    ASSERT_FALSE(stored.empty());
    std::vector<uint8_t> absent = stored;
    absent[0] ^= 0x5A;
    struct Case {
        const char *name;
        const std::vector<uint8_t> *tag;
        uint32_t references;
        uint64_t length;
    };
    const Case cases[] = {{"stored", &stored, 1, data.size()}, {"not stored", &absent, 0, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t refs = 9, values[4] = {9, 9, 9, 9};
        uint64_t length = 9, last = 9;
        EXPECT_EQ(text_of(bp_trans_query_blob_client(c.t(), k.tag->data(), k.tag->size(), &refs, &length, values,
                                                     &last)),
                  "");
        EXPECT_EQ(refs, k.references);
        EXPECT_EQ(length, k.length);
        bool exists = k.references == 0;
        EXPECT_EQ(text_of(bp_trans_query_blob_length_client(c.t(), k.tag->data(), k.tag->size(), &exists, &length)),
                  "");
        EXPECT_EQ(exists, k.references != 0) << "both queries agree";
        EXPECT_EQ(length, k.length);
    }
    EXPECT_EQ(text_of(bp_trans_ping_client(c.t())), "") << "the session goes on";
}

}  // namespace
