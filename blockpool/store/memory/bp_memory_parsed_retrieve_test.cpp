// The in-memory store's parsed retrieve, as a replication source reads a
// BLOB: its rows come out as parsed blocklets in order, chosen ones read
// back with their bytes (patterns filled in) as far as the room goes; the
// retrieve holds the session's operation; a pattern row for a target
// without patterns and a blocklet the store lost are refused, the latter
// marking the BLOB possibly corrupt.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "blockpool/store/memory/bp_memory_store_test_util.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

namespace {

std::string text_of(ml_error_stack *e) { return bp_test::text_of(e, 1); }
// The text ahead of the first colon, which the tests compare with an error number. Text without a
// colon comes back whole, as substr then gets npos, so the empty text of a success stays "" and
// the same comparison serves for success and failure.
std::string code_of(ml_error_stack *e) {
    const std::string t = text_of(e);
    return t.substr(0, t.find(':'));
}

using bp_memory_test::hex;
using bp_memory_test::md5;

// 16 bytes, because finish refuses a tag that is not as wide as the pool's tags.
const std::string kTag(16, 'T');
// The BLOB's rows: three data blocklets and, second, 50 bytes of pattern 'z'.
const std::vector<std::string> kData = {"first blocklet", "second, longer blocklet of bytes", "third"};

// A store holding one finished BLOB of four rows and 101 bytes: 14 of data, 50 of pattern, then 32
// and 5 of data. The tests work through session_, so one test cannot have two retrieves open at
// once.
class StandinParsedRetrieve : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        compress_initialise();
        ASSERT_EQ(text_of(bp_memory_store_create(test_tmp::base().c_str(), &store_)), "");
        ASSERT_EQ(
            text_of(bp_memory_store_store(store_).open("/pool/", BP_RECOVER_BACKGROUND, nullptr, &handle_).release()),
            "");
        ASSERT_EQ(text_of(handle_->start_session(nullptr, &session_).release()), "");
        bp_store_parsed_options_t o;
        o.initial_references = 1;
        // The parsed store is local to SetUp, so it is gone before a test body opens a retrieve.
        std::unique_ptr<bp::ParsedStore> p;
        ASSERT_EQ(text_of(session_->create_parsed_store(nullptr, &o, &p).release()), "");
        for (size_t i = 0; i < kData.size(); ++i) {
            store(p.get(), kData[i], 0);
            if (i == 0) store(p.get(), "", 'z');
        }
        ASSERT_EQ(text_of(p->finish(nullptr, reinterpret_cast<const uint8_t *>(kTag.data()), kTag.size()).release()),
                  "");
    }
    void TearDown() override {
        (void)session_->end(nullptr);
        // The session and the pool handle keep plain pointers into the store, so both go before
        // bp_memory_store_destroy frees it.
        session_.reset();
        (void)handle_->close(nullptr);
        handle_.reset();
        bp_memory_store_destroy(store_);
        compress_finalise();
        BankTest::TearDown();
    }
    // A data blocklet, or with a pattern byte 50 bytes of it.
    void store(bp::ParsedStore *p, const std::string &bytes, uint8_t pattern) {
        // The hash of a pattern is 16 copies of the pattern byte, not a digest of the 50 bytes.
        // The store accepts that, since it returns before the hash comparison for a pattern
        // blocklet.
        const std::string h = pattern != 0 ? std::string(16, char(pattern)) : md5(bytes);
        const std::string data = pattern != 0 ? std::string(50, char(pattern)) : bytes;
        const uint64_t n = data.size();
        bp_parsed_blocklet b;
        ml_error_stack *e = bp_parsed_blocklet_try_initialise(
            &b, reinterpret_cast<const uint8_t *>(data.data()), n, 0, n, n,
            pattern != 0 ? uint32_t(BP_PARSED_BLOCKLET_PATTERN) : 0, 0, pattern,
            reinterpret_cast<const uint8_t *>(h.data()), 16);
        if (e == nullptr) e = p->store_blocklet(nullptr, &b).release();
        ASSERT_EQ(text_of(e), "");
    }
    std::string open(bool patterns, std::unique_ptr<bp::ParsedRetrieve> *r, const std::string &tag = kTag) {
        // Starts as true so that the check below proves the call wrote false. The store clears it
        // before the lookup, so the check also holds for refused opens.
        bool partial = true;
        std::string e = code_of(session_
                                    ->open_parsed_retrieve(nullptr, reinterpret_cast<const uint8_t *>(tag.data()),
                                                           tag.size(), patterns, r, &partial)
                                    .release());
        EXPECT_FALSE(partial);
        return e;
    }
    bp_memory_store_t *store_ = nullptr;
    std::unique_ptr<bp::PoolHandle> handle_;
    std::unique_ptr<bp::StoreSession> session_;
};

TEST_F(StandinParsedRetrieve, RowsComeOutInOrderAndReadBackWithTheirBytes) {
    std::unique_ptr<bp::ParsedRetrieve> r;
    ASSERT_EQ(open(true, &r), "");
    EXPECT_EQ(r->blocklet_count(), 4u);
    EXPECT_EQ(r->length(), kData[0].size() + 50 + kData[1].size() + kData[2].size());
    std::vector<bp_parsed_blocklet> first, rest;
    ASSERT_EQ(text_of(r->collect(nullptr, 3, &first).release()), "");
    ASSERT_EQ(text_of(r->collect(nullptr, 10, &rest).release()), "");  // cut to the one left
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(rest.size(), 1u);
    // With the fourth row added, first holds the rows in BLOB order and can be passed to read as
    // one array.
    first.push_back(rest[0]);
    EXPECT_EQ(first[1].flags & BP_PARSED_BLOCKLET_PATTERN, uint32_t(BP_PARSED_BLOCKLET_PATTERN));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first[2].hash.hash), 16), md5(kData[1]));
    // collect describes rows without bytes; read is what sets the data pointers.
    for (const bp_parsed_blocklet &b : first) EXPECT_EQ(b.data, nullptr);
    // Room for the first two only.
    std::vector<uint8_t> buffer(kData[0].size() + 50 + kData[1].size() - 1);
    uint64_t read = 0;
    // The buffer has 14 + 50 + 32 - 1 = 95 bytes. Two rows use 64 of them, and the 32 bytes of the
    // third do not fit in the 31 left, so read stops at 2 without an error.
    ASSERT_EQ(text_of(r->read(nullptr, buffer.data(), buffer.size(), first.data(), 4, &read).release()), "");
    ASSERT_EQ(read, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first[0].data), first[0].length), kData[0]);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first[1].data), first[1].length), std::string(50, 'z'));
    // A read starts at the blocklets it is given and fills the buffer from its beginning again: 32
    // + 5 = 37 bytes fit. The data pointers of the first two rows now see overwritten bytes, which
    // is why those were compared before.
    ASSERT_EQ(text_of(r->read(nullptr, buffer.data(), buffer.size(), first.data() + 2, 2, &read).release()), "");
    ASSERT_EQ(read, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first[3].data), first[3].length), kData[2]);
    // No room for the first blocklet: nothing read.
    ASSERT_EQ(text_of(r->read(nullptr, buffer.data(), 10, first.data() + 2, 1, &read).release()), "");
    EXPECT_EQ(read, 0u);
}

TEST_F(StandinParsedRetrieve, ARetrieveHoldsTheSessionsOperation) {
    std::unique_ptr<bp::ParsedRetrieve> r, second;
    ASSERT_EQ(open(true, &r), "");
    EXPECT_EQ(open(true, &second), std::to_string(BP_ERROR_SESSION));
    EXPECT_EQ(code_of(session_->start_operation(nullptr).release()), std::to_string(BP_ERROR_SESSION));
    // Destroying the retrieve frees the session's operation; no call on the session is needed.
    r.reset();
    EXPECT_EQ(open(true, &second), "");
}

TEST_F(StandinParsedRetrieve, RefusedOpensAndRows) {
    std::unique_ptr<bp::ParsedRetrieve> r;
    EXPECT_EQ(open(true, &r, std::string(16, 'U')), std::to_string(BP_ERROR_BLOB_NOT_FOUND));
    EXPECT_EQ(r, nullptr);
    // A target without patterns cannot take the pattern row.
    ASSERT_EQ(open(false, &r), "");
    std::vector<bp_parsed_blocklet> out;
    // The open itself succeeds without patterns. The refusal comes from collect when it reaches
    // the second row.
    EXPECT_EQ(code_of(r->collect(nullptr, 4, &out).release()), std::to_string(BP_ERROR_UNSUPPORTED));
    r.reset();
    // A lost blocklet marks the BLOB possibly corrupt.
    ASSERT_TRUE(bp_memory_store_lose_blocklet(store_, hex(md5(kData[1])).c_str()));
    ASSERT_EQ(open(true, &r), "");
    // Losing a blocklet changes the blocklet's record only. The BLOB is flagged once a retrieve
    // meets the loss.
    EXPECT_FALSE(r->has_flag(BP_BLOB_FLAG_POSSIBLY_CORRUPT));
    EXPECT_EQ(code_of(r->collect(nullptr, 4, &out).release()), std::to_string(BP_ERROR_CORRUPT));
    EXPECT_EQ(code_of(r->collect(nullptr, 4, &out).release()), std::to_string(BP_ERROR_CORRUPT)) << "and stays refused";
    r.reset();
    ASSERT_EQ(open(true, &r), "");
    // Flags are copied when a retrieve is opened, so the mark shows in a new retrieve and not in
    // the one that found the damage.
    EXPECT_TRUE(r->has_flag(BP_BLOB_FLAG_POSSIBLY_CORRUPT));
}

}  // namespace
