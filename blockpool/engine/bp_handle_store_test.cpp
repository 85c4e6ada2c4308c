// Store, retrieve and query dispatch end to end: a remote handle and
// session against the Blockpool server over the stand-in store on
// 127.0.0.1, storing through StreamBLOB and through the BNP4 client, and
// reading back through StreamBLOB.
#include "blockpool/engine/bp_handle_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/engine/bp_client.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/engine/bp_engine_service_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_retrieve.h"
#include "blockpool/engine/bp_query.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/containers/file.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

using bp_test::text_of;

namespace {

// The standard fixes the output of mt19937, so a seed names the same bytes on every run and
// platform. Each byte is the low eight bits of one draw, which leaves nothing to compress and no
// repeated runs to deduplicate. The traffic checks in the tests below rest on that.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// Every test gets its own service, handle and session, with a session transaction already open, so
// reference counts and traffic start from a store no other test has touched. The store and
// retrieve helpers carry most checks themselves and leave the tests to compare tags, bytes and
// link counters.
class Dispatch : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();  // the file store's termination check
        service_ = new bp_test::StandinService();
        handle_ = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
        info_ = bp_connect_info_create();
        info_->handle_type = BP_HANDLE_TYPE_REMOTE;
        // The connect info arrives with ropes of its own, so the old one is released before its
        // field is overwritten and would leak otherwise. The same goes for server_id.
        rope_destroy(info_->host_name);
        info_->host_name = rope_create_cstr("127.0.0.1");
        rope_destroy(info_->server_id);
        info_->server_id = rope_create_cstr("default");
        info_->port = service_->port();
        info_->difference_protocol = BP_BNP_4;
        // The order is fixed: connect, open, session, transaction, each needing the one before. A
        // failed ASSERT leaves SetUp at once and gtest then skips the test body but still runs
        // TearDown, which is why TearDown looks at what was reached.
        ASSERT_EQ(text_of(bp_handle_connect(handle_, info_)), "");
        ASSERT_EQ(text_of(bp_handle_open(handle_, BP_RECOVER_BACKGROUND, nullptr, nullptr)), "");
        ASSERT_EQ(text_of(bp_session_handle_create(handle_, nullptr, &session_)), "");
        ASSERT_EQ(text_of(bp_session_handle_transaction_start(session_)), "");
        width_ = bp_session_handle_get_tag_length(session_);
    }
    // Undoes SetUp in reverse. A null session_ means SetUp stopped early, and a client that never
    // connected is neither closed nor disconnected. The session has to go while the connection is
    // still up, because finishing its transaction talks to the server.
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(text_of(bp_session_handle_transaction_finish(session_)), "");
            EXPECT_EQ(text_of(bp_session_handle_destroy(session_, nullptr)), "");
        }
        if (bp_client_is_connected(bp_handle_get_client(handle_))) {
            EXPECT_EQ(text_of(bp_handle_close(handle_, true, nullptr, nullptr)), "");
            EXPECT_EQ(text_of(bp_handle_disconnect(handle_)), "");
        }
        bp_handle_destroy(handle_);
        bp_connect_info_destroy(info_);
        delete service_;
        ml_thread_package_fini();
        BankTest::TearDown();
    }

    // Stores data in pieces of random sizes; returns the tag.
    std::vector<uint8_t> store(const std::vector<uint8_t> &data, bool bnp, bp_link_statistics_t *link,
                               uint32_t seed = 1) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        // flags.bnp is 1 for both kinds of store. What picks the BNP4 client or StreamBLOB is the
        // separate bnp argument of create.
        flags.bnp = 1;
        bp_store_stream_handle_t *s = nullptr;
        EXPECT_EQ(text_of(bp_handle_store_stream_create(session_, nullptr, &params, &flags, false, false, bnp,
                                                        nullptr, &s)),
                  "");
        // The helper returns a value, and gtest's ASSERT macros compile only in functions
        // returning void. So a failed create is recorded by EXPECT and ends here with an empty
        // tag, which the callers' size or content checks then trip over.
        if (s == nullptr) return {};
        std::mt19937 rng(seed);
        size_t at = 0;
        while (at < data.size()) {
            // A piece is 1 to 300000 bytes and never more than what is left: with 1000 bytes
            // remaining and 250000 drawn, n is 1000. It is never 0, so the loop always moves on.
            size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 300000);
            // No piece is marked final, not even the last one. It is finish that ends the stream.
            EXPECT_EQ(text_of(bp_handle_store_stream_write(s, nullptr, data.data() + at, n, false)), "");
            at += n;
            // A BNP store refuses tell, so the running position is checked for StreamBLOB only,
            // where it must equal the bytes handed over so far.
            if (!bnp) {
                uint64_t position = 0;
                EXPECT_EQ(text_of(bp_handle_store_stream_tell(s, &position)), "");
                EXPECT_EQ(position, at);
            }
        }
        std::vector<uint8_t> tag(width_);
        EXPECT_EQ(text_of(bp_handle_store_stream_finish(s, nullptr, tag.data())), "");
        // Finishing ends the stream but not the handle: the done state, the length and the link
        // counters are all still read from it before destroy.
        EXPECT_TRUE(bp_handle_store_stream_is_done(s));
        uint64_t length = 0;
        EXPECT_EQ(text_of(bp_handle_store_stream_get_length(s, &length)), "");
        EXPECT_EQ(length, data.size());
        // Taken after finish so that the closing exchange with the server is counted, and before
        // destroy, which ends the handle holding the counters.
        if (link != nullptr) {
            EXPECT_EQ(text_of(bp_handle_store_stream_get_link_statistics(s, link)), "");
        }
        EXPECT_EQ(text_of(bp_handle_store_stream_destroy(s, nullptr)), "");
        return tag;
    }

    // Reads the whole BLOB back with random read sizes and a few seeks.
    std::vector<uint8_t> retrieve(const std::vector<uint8_t> &tag, uint32_t seed = 2) {
        bp_retrieve_stream_handle_t *r = nullptr;
        EXPECT_EQ(text_of(bp_handle_retrieve_stream_create(session_, nullptr, tag.data(), tag.size(), 0, false,
                                                           nullptr, &r)),
                  "");
        if (r == nullptr) return {};
        // The length is known as soon as the stream is created, so the buffer is sized once and
        // never grows.
        const uint64_t length = bp_handle_retrieve_stream_get_length(r);
        std::vector<uint8_t> out(length);
        std::mt19937 rng(seed);
        // A seek forward and back before the sequential read.
        if (length > 10) {
            // Nothing has been read yet, so tell has to follow the seek alone. After the seek back
            // to 0 the loop below must deliver the BLOB from its first byte, and a seek that only
            // moved the reported position would show up as wrong data.
            EXPECT_EQ(text_of(bp_handle_retrieve_stream_seek(r, nullptr, length / 2)), "");
            EXPECT_EQ(bp_handle_retrieve_stream_tell(r), length / 2);
            EXPECT_EQ(text_of(bp_handle_retrieve_stream_seek(r, nullptr, 0)), "");
        }
        while (!bp_handle_retrieve_stream_is_at_end(r)) {
            // The place in the buffer comes from the stream's own position and not from a local
            // sum of got. A read may return less than want, and the next round simply goes on from
            // where the stream says it is.
            uint64_t at = bp_handle_retrieve_stream_tell(r);
            uint64_t want = std::min<uint64_t>(length - at, 1 + rng() % 200000);
            uint64_t got = 0;
            ml_error_stack *e = bp_handle_retrieve_stream_read(r, nullptr, out.data() + at, want, &got);
            // A read of 0 bytes without an error would leave the position unchanged and the loop
            // would never end, so it counts as a failure just like an error does.
            if (e != nullptr || got == 0) {
                ADD_FAILURE() << text_of(e);
                break;
            }
        }
        EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, nullptr)), "");
        return out;
    }

    bp_test::StandinService *service_ = nullptr;
    bp_handle_t *handle_ = nullptr;
    bp_connect_info_t *info_ = nullptr;
    // Stays null until SetUp has created the session, and TearDown relies on that.
    bp_session_handle_t *session_ = nullptr;
    // Tag length in bytes as the session reports it. Tag buffers are sized by it, since finish
    // writes that many bytes without being told the size of the buffer.
    uint64_t width_ = 0;
};

TEST_F(Dispatch, StreamBlobStoreRetrieveAndQuery) {
    const auto data = random_bytes(3 << 20, 7);
    bp_link_statistics_t link{};
    const auto tag = store(data, false, &link);
    ASSERT_EQ(tag.size(), width_);
    EXPECT_EQ(link.bytes_written, data.size());
    // Random data new to the server has to travel nearly whole. Half of the 3145728 bytes is a
    // loose lower bound that still fails if the counter misses the data.
    EXPECT_GT(link.bytes_sent, data.size() / 2);
    EXPECT_GT(link.bytes_received, 0u);
    EXPECT_EQ(retrieve(tag), data);

    bool found = false;
    uint64_t length = 0;
    EXPECT_EQ(text_of(bp_handle_query_blob_length(session_, nullptr, tag.data(), &found, &length)), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(length, data.size());
    bp_query_blob_result_t q;
    EXPECT_EQ(text_of(bp_handle_query_blob(session_, nullptr, tag.data(), tag.size(), &q)), "");
    // A single store of a new BLOB leaves exactly one reference. This is the base for the count
    // after the increment below.
    EXPECT_EQ(q.references, 1u);
    EXPECT_EQ(q.length, data.size());

    // Two more references through StoreParsedTag.
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    // The count is added and does not replace the old one: 1 from the store plus 2 here gives the
    // 3 expected below. The three false arguments are allow_corrupt, log_increment and
    // defer_flush.
    EXPECT_EQ(text_of(bp_handle_store_parsed_increment_references(session_, nullptr, tag.data(), tag.size(), 2,
                                                                  false, false, false, &statistics)),
              "");
    EXPECT_EQ(text_of(bp_handle_query_blob(session_, nullptr, tag.data(), tag.size(), &q)), "");
    EXPECT_EQ(q.references, 3u);

    // A tag nobody stored.
    std::vector<uint8_t> other(width_, 0xAB);
    // found and length still hold true and 3145728 from the query above, so the two checks also
    // show that a query for an unknown tag overwrites both outputs. An unknown tag is an answer
    // here, not an error.
    EXPECT_EQ(text_of(bp_handle_query_blob_length(session_, nullptr, other.data(), &found, &length)), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(length, 0u);
}

// The two stores cut the same data with seeds 3 and 4, so their write boundaries differ. Equal
// tags and the small second transfer therefore also show that neither depends on how the caller
// splits its writes.
TEST_F(Dispatch, BnpStoreTwiceSendsLittleTheSecondTime) {
    const auto data = random_bytes(8 << 20, 11);
    bp_link_statistics_t first{}, second{};
    const auto tag1 = store(data, true, &first, 3);
    const auto tag2 = store(data, true, &second, 4);
    ASSERT_EQ(tag1.size(), width_);
    EXPECT_EQ(tag1, tag2);
    EXPECT_EQ(first.bytes_written, data.size());
    // bytes_written counts what the caller handed over, so it is the full size again even though
    // little of it goes over the connection.
    EXPECT_EQ(second.bytes_written, data.size());
    EXPECT_GT(first.bytes_sent, data.size() / 2);
    // Less than 3 percent of the first transfer, written as a product to stay in integers: if the
    // first store sent 8400000 bytes, the second must stay below 252000. The check above keeps
    // this from passing merely because the first store sent little.
    EXPECT_LT(second.bytes_sent * 100, first.bytes_sent * 3) << second.bytes_sent << " of " << first.bytes_sent;
    EXPECT_EQ(retrieve(tag1), data);
}

TEST_F(Dispatch, BnpStoreRefusesSeekTellAndSharedMemory) {
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;
    bp_store_stream_handle_t *s = nullptr;
    ASSERT_EQ(text_of(bp_handle_store_stream_create(session_, nullptr, &params, &flags, false, false, true, nullptr,
                                                    &s)),
              "");
    // Starts at a value no fresh stream would report, so the 0 expected after the refusal proves
    // that tell cleared its output.
    uint64_t position = 99;
    EXPECT_EQ(text_of(bp_handle_store_stream_tell(s, &position)),
              "7: Internal reference #2A511D20.\n-\nThe tell operation is not supported in a BNP store.\n-\n"
              "This operation is not supported.");
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(text_of(bp_handle_store_stream_seek(s, nullptr, 0)),
              "7: Internal reference #46BB6CEF.\n-\nSeeking in a BNP store is not supported.\n-\n"
              "This operation is not supported.");
    rope *name = rope_create_cstr("segment");
    // The refused call does not take over the name, which the test destroys itself right after.
    EXPECT_EQ(text_of(bp_handle_store_stream_write_shared_memory(s, name, 1, 0, 10)),
              "7: Internal reference #0012AE66.\n-\nThe shared memory interface is not supported in a BNP "
              "store.\n-\nThis operation is not supported.");
    rope_destroy(name);
    // Cancel: nothing counted as written, the traffic so far kept.
    const auto data = random_bytes(100000, 5);
    // The three refusals before this must not have ended or damaged the stream: the write is still
    // accepted.
    EXPECT_EQ(text_of(bp_handle_store_stream_write(s, nullptr, data.data(), data.size(), false)), "");
    EXPECT_EQ(text_of(bp_handle_store_stream_cancel(s, nullptr)), "");
    EXPECT_TRUE(bp_handle_store_stream_is_done(s));
    bp_link_statistics_t link{};
    EXPECT_EQ(text_of(bp_handle_store_stream_get_link_statistics(s, &link)), "");
    EXPECT_EQ(link.bytes_written, 0u);
    EXPECT_GT(link.bytes_sent, 0u);
    EXPECT_EQ(text_of(bp_handle_store_stream_destroy(s, nullptr)), "");
}

// A tag taken before the end, then finish (the same tag) or cancel: a
// cancelled store keeps nothing on the server, whichever protocol carried
// it; the session goes on with the next store.
TEST_F(Dispatch, TagThenFinishOrCancel) {
    // Runs all four pairs of protocol and ending on the one session, so each round also depends on
    // the previous one having ended its stream properly.
    for (bool bnp : {false, true}) {
        for (bool cancel : {false, true}) {
            // The seeds come out as 21, 22, 23 and 24, one for each case. The data must differ: if
            // a cancelled case reused bytes that an earlier case had finished, its tag would be
            // found on the server and the check for a dropped store would fail wrongly.
            const auto data = random_bytes(400000, 21 + 2 * bnp + cancel);
            bp_blob_store_params_t params;
            bp_blob_store_flags_t flags;
            flags.bnp = 1;
            bp_store_stream_handle_t *s = nullptr;
            ASSERT_EQ(text_of(bp_handle_store_stream_create(session_, nullptr, &params, &flags, false, false, bnp,
                                                            nullptr, &s)),
                      "");
            EXPECT_TRUE(bp_handle_store_stream_has_feature(s));
            EXPECT_EQ(text_of(bp_handle_store_stream_write(s, nullptr, data.data(), data.size(), false)), "");
            std::vector<uint8_t> tag(width_), end(width_);
            // Asking for the tag does not end the stream. Both cancel and finish must still work
            // after it, and finish must arrive at the same value.
            EXPECT_EQ(text_of(bp_handle_store_stream_tag(s, nullptr, tag.data())), "");
            if (cancel) {
                EXPECT_EQ(text_of(bp_handle_store_stream_cancel(s, nullptr)), "") << bnp;
            } else {
                EXPECT_EQ(text_of(bp_handle_store_stream_finish(s, nullptr, end.data())), "");
                EXPECT_EQ(end, tag);
            }
            EXPECT_TRUE(bp_handle_store_stream_is_done(s));
            EXPECT_EQ(text_of(bp_handle_store_stream_destroy(s, nullptr)), "");
            if (!cancel) {
                EXPECT_EQ(retrieve(tag), data);
            } else {
                // The tag is the one the server side would have used had the store been finished,
                // so a create that succeeds here means the data was kept. In that case the handle
                // is still destroyed, or its open stream would disturb the later rounds.
                bp_retrieve_stream_handle_t *r = nullptr;
                EXPECT_NE(text_of(bp_handle_retrieve_stream_create(session_, nullptr, tag.data(), tag.size(), 0,
                                                                   false, nullptr, &r)),
                          "")
                    << "a cancelled store was kept; bnp " << bnp;
                if (r != nullptr) EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, nullptr)), "");
            }
        }
    }
    // The session still works.
    const auto more = random_bytes(1000, 22);
    // With seed 22 these are the first 1000 bytes of the data cancelled in the StreamBLOB case,
    // now stored and read back as a BLOB of their own.
    EXPECT_EQ(retrieve(store(more, true, nullptr)), more);
}

// A handle destroyed in the middle of its stream ends that stream's
// transaction on its way out (a store neither finished nor cancelled, a
// retrieve not read to its end): the session goes on with the next store
// and retrieve.
TEST_F(Dispatch, DestroyMidStreamEndsItsTransaction) {
    const auto data = random_bytes(300000, 31);
    // Stored to the end before the loop, so that the retrieves below have a BLOB that none of the
    // abandoned stores can affect.
    const auto kept = store(data, false, nullptr);
    ASSERT_EQ(kept.size(), width_);
    for (bool bnp : {false, true}) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;
        bp_store_stream_handle_t *s = nullptr;
        ASSERT_EQ(text_of(bp_handle_store_stream_create(session_, nullptr, &params, &flags, false, false, bnp,
                                                        nullptr, &s)),
                  "");
        // Half of 300000 bytes, so the stream is plainly under way and not done when the handle is
        // destroyed.
        EXPECT_EQ(text_of(bp_handle_store_stream_write(s, nullptr, data.data(), data.size() / 2, false)), "");
        EXPECT_FALSE(bp_handle_store_stream_is_done(s));
        EXPECT_EQ(text_of(bp_handle_store_stream_destroy(s, nullptr)), "") << bnp;

        bp_retrieve_stream_handle_t *r = nullptr;
        // Follows the abandoned store directly on the same session. If destroy had left that
        // store's transaction open, this create would be the first to suffer.
        ASSERT_EQ(text_of(bp_handle_retrieve_stream_create(session_, nullptr, kept.data(), kept.size(), 0, false,
                                                           nullptr, &r)),
                  "");
        std::vector<uint8_t> head(1000);
        uint64_t got = 0;
        EXPECT_EQ(text_of(bp_handle_retrieve_stream_read(r, nullptr, head.data(), head.size(), &got)), "");
        EXPECT_EQ(got, head.size());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
        // 1000 of 300000 bytes are read, so destroy again meets an unfinished stream, this time a
        // retrieve.
        EXPECT_FALSE(bp_handle_retrieve_stream_is_at_end(r));
        EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, nullptr)), "") << bnp;

        const auto more = random_bytes(5000, 32 + bnp);
        EXPECT_EQ(retrieve(store(more, bnp, nullptr)), more) << bnp;
    }
    EXPECT_EQ(retrieve(kept), data);
}

TEST_F(Dispatch, BnpOptionConflicts) {
    struct Case {
        uint8_t check_data, skip_deduplication;
        uint32_t bnp;
        const char *text;
    };
    // Each row sets one option that a BNP store cannot take, and leaves the others at values it
    // accepts, so the text tells which check refused it. The bnp argument of create is true
    // throughout.
    const Case cases[] = {
        {1, 0, 1, "Cannot specify both BNP and check data."},
        {0, 0, 2, "BNP currently does not support this feature."},
        {0, 1, 1, "Cannot specify both BNP and skip de-dupe."},
    };
    for (const Case &c : cases) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.check_data = c.check_data;
        flags.skip_deduplication = c.skip_deduplication;
        flags.bnp = c.bnp;
        bp_store_stream_handle_t *s = nullptr;
        std::string e = text_of(
            bp_handle_store_stream_create(session_, nullptr, &params, &flags, false, false, true, nullptr, &s));
        // rfind with position 0 matches only at the start of the text, which makes this a prefix
        // test. It pins error code 7 while leaving the reference number open.
        EXPECT_EQ(e.rfind("7: Internal reference #", 0), 0u) << e;
        EXPECT_NE(e.find(c.text), std::string::npos) << e;
        // A refused create hands out no handle, so there is nothing to destroy and the session can
        // go straight to the next row.
        EXPECT_EQ(s, nullptr);
    }
}

TEST_F(Dispatch, FilesWholeAndRanges) {
    test_tmp::Dir tmp("bp_files_");
    ASSERT_FALSE(tmp.path().empty());
    const std::string dir = tmp.path();
    // The 333 bytes beyond 1 MiB make the last read of the file a partial one.
    const auto data = random_bytes((1 << 20) + 333, 9);
    bp_test::write_file(dir + "/in", std::string(data.begin(), data.end()));

    for (bool bnp : {false, true}) {
        // Zeroed, so no opened file is set and the input is taken from the path.
        bp_file_spec_t in{};
        std::string in_path = dir + "/in";
        in.path = in_path.c_str();
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;
        std::vector<uint8_t> tag(width_);
        uint64_t stored = 0;
        bp_link_statistics_t link{};
        ASSERT_EQ(text_of(bp_handle_store_file(session_, nullptr, nullptr, &in, &params, &flags, false, false, bnp,
                                               nullptr, tag.data(), &stored, &link, nullptr)),
                  "");
        EXPECT_EQ(stored, data.size());
        EXPECT_EQ(link.bytes_written, data.size());

        // The whole BLOB with the digest checked against the tag.
        std::string out_path = dir + "/out";
        bp_file_spec_t out{};
        out.path = out_path.c_str();
        ASSERT_EQ(text_of(bp_handle_retrieve_file(session_, nullptr, nullptr, tag.data(), tag.size(), &out, true,
                                                  nullptr)),
                  "");
        EXPECT_EQ(test_capture::slurp(out_path), std::string(data.begin(), data.end()));

        // A range running past the end is cut there; truncate cuts the old
        // longer file behind it.
        out.truncate = 1;
        // The range starts at 1047909 in a BLOB of 1048909 bytes, so of the 5000 bytes asked for
        // only 1000 exist. out still holds the whole BLOB from the step before, and without
        // truncate the old bytes would remain behind those 1000.
        ASSERT_EQ(text_of(bp_handle_retrieve_file_random_access(session_, nullptr, nullptr, tag.data(), tag.size(),
                                                                &out, data.size() - 1000, 5000, nullptr)),
                  "");
        EXPECT_EQ(test_capture::slurp(out_path), std::string(data.end() - 1000, data.end()));
        // Removed so that the second round creates its output afresh and cannot pass on what the
        // first one left.
        unlink(out_path.c_str());
    }
    unlink((dir + "/in").c_str());
    rmdir(dir.c_str());
}

// A server half hands in the file it opened after confining a peer's
// path: that file is read or written as it is, from the file offset, and
// stays open; the path only names it, so a peer's "-" never reaches the
// console.
TEST_F(Dispatch, FilesThroughAFileTheCallerOpened) {
    const std::string dir = bp_test::make_temp_dir("bp_opened_file");
    const auto data = random_bytes((1 << 19) + 123, 41);
    const std::string in_path = dir + "/in";
    // The 100 bytes in front must be skipped by way of file_offset. Were they stored too, both the
    // stored length and the content read back would be off.
    bp_test::write_file(in_path, std::string(100, 'x') + std::string(data.begin(), data.end()));
    ml_file_handle *input = nullptr;
    ASSERT_EQ(text_of(file_open(&input, in_path.c_str(), FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED)), "");
    bp_file_spec_t in{};
    in.path = "-";
    in.opened = input;
    in.file_offset = 100;
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    std::vector<uint8_t> tag(width_);
    uint64_t stored = 0;
    ASSERT_EQ(text_of(bp_handle_store_file(session_, nullptr, nullptr, &in, &params, &flags, false, false, false,
                                           nullptr, tag.data(), &stored, nullptr, nullptr)),
              "");
    EXPECT_EQ(stored, data.size());
    EXPECT_NE(fcntl(file_get_descriptor(input), F_GETFD), -1);  // still open
    EXPECT_EQ(text_of(file_close(input)), "");

    const std::string out_path = dir + "/out";
    // The 50 bytes already there lie before file_offset and must survive, so the retrieve may
    // neither truncate the opened file nor start writing at 0.
    bp_test::write_file(out_path, std::string(50, 'y'));
    ml_file_handle *output = nullptr;
    ASSERT_EQ(text_of(file_open(&output, out_path.c_str(), FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED)), "");
    bp_file_spec_t out{};
    out.path = "-";
    out.opened = output;
    out.file_offset = 50;
    ASSERT_EQ(text_of(bp_handle_retrieve_file(session_, nullptr, nullptr, tag.data(), tag.size(), &out, true, nullptr)),
              "");
    // F_GETFD fails with -1 on a closed descriptor. The handle stays the caller's, and the
    // file_close below must still succeed.
    EXPECT_NE(fcntl(file_get_descriptor(output), F_GETFD), -1);
    EXPECT_EQ(text_of(file_close(output)), "");
    EXPECT_EQ(test_capture::slurp(out_path), std::string(50, 'y') + std::string(data.begin(), data.end()));
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    rmdir(dir.c_str());
}

// File stores take their input as asked: from a Unix socket when sockets
// are allowed (refused otherwise), with direct I/O where the file system
// has it; a store buffer setting too small for one read is refused.
TEST_F(Dispatch, FileStoresFromSocketsWithDirectIoAndTheBufferSetting) {
    const std::string dir = bp_test::make_temp_dir("bp_store_file", sizeof "/s");
    const auto data = random_bytes((1 << 20) + 77, 31);
    const std::string socket_path = dir + "/s";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array, 108 bytes on Linux, and snprintf would cut a longer path
    // silently. The bound name would then differ from the one given to the store, so the directory
    // path has to stay short.
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 2), 0);
    // Accepts a single connection. The store that is refused first must therefore not use it up,
    // or the second one would wait in the backlog for an accept that never comes.
    std::thread writer([&] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        size_t at = 0;
        while (at < data.size()) {
            ssize_t n = write(c, data.data() + at, std::min<size_t>(data.size() - at, 70000));
            // write may take fewer bytes than offered, so at advances by what was really taken,
            // and an error ends the loop.
            if (n <= 0) break;
            at += size_t(n);
        }
        // A socket has no length to ask for, so closing it is what tells the store that the input
        // has ended.
        close(c);
    });
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;
    std::vector<uint8_t> tag(width_);
    uint64_t stored = 0;
    bp_file_spec_t in{};
    in.path = socket_path.c_str();
    in.block_size = 512;
    std::string e = text_of(bp_handle_store_file(session_, nullptr, nullptr, &in, &params, &flags, false, false,
                                                 true, nullptr, tag.data(), &stored, nullptr, nullptr));
    // Only the outer message naming the path is checked, because the reason beneath it is left
    // open here.
    EXPECT_NE(e.find("Error storing file \"" + socket_path + "\"."), std::string::npos) << e;
    in.sockets_allowed = 1;
    EXPECT_EQ(text_of(bp_handle_store_file(session_, nullptr, nullptr, &in, &params, &flags, false, false, true,
                                           nullptr, tag.data(), &stored, nullptr, nullptr)),
              "");
    writer.join();
    close(listener);
    EXPECT_EQ(stored, data.size());
    EXPECT_EQ(retrieve(tag), data);

    // Direct I/O, where the file system under the scratch directory has it.
    const std::string file_path = dir + "/in";
    bp_test::write_file(file_path, std::string(data.begin(), data.end()));
    // Opening with O_DIRECT fails on a file system that does not support it, and the direct part
    // is then skipped instead of failing the test.
    int probe = open(file_path.c_str(), O_RDONLY | O_DIRECT);
    if (probe >= 0) {
        close(probe);
        bp_file_spec_t direct{};
        direct.path = file_path.c_str();
        direct.block_size = 4096;
        direct.direct_io = 1;
        EXPECT_EQ(text_of(bp_handle_store_file(session_, nullptr, nullptr, &direct, &params, &flags, false, false,
                                               true, nullptr, tag.data(), &stored, nullptr, nullptr)),
                  "");
        // 1048653 bytes are 256 blocks of 4096 and a tail of 77, so direct I/O must also deliver
        // the short block at the end without padding it.
        EXPECT_EQ(stored, data.size());
        EXPECT_EQ(retrieve(tag), data);
    }

    // A store buffer setting below one block of the file.
    bp_settings_t *settings = bp_client_get_settings(bp_handle_get_client(handle_));
    const int64_t saved = bp_settings_get_integer(settings, BP_SETTINGS_STORE_BUFFER_SIZE);
    // 100 bytes cannot hold even one 512-byte block. The settings belong to the connected client
    // and are shared by every later store on it, which is why the old value is saved and put back.
    bp_settings_set_integer(settings, BP_SETTINGS_STORE_BUFFER_SIZE, 100);
    bp_file_spec_t small{};
    small.path = file_path.c_str();
    small.block_size = 512;
    EXPECT_EQ(text_of(bp_handle_store_file(session_, nullptr, nullptr, &small, &params, &flags, false, false, true,
                                           nullptr, tag.data(), &stored, nullptr, nullptr)),
              "9: The store buffer size setting is too small.\n-\nError storing file \"" + file_path + "\".");
    bp_settings_set_integer(settings, BP_SETTINGS_STORE_BUFFER_SIZE, saved);
    // stored still held the size from an earlier store, so 0 shows that a refused call resets it.
    EXPECT_EQ(stored, 0u);
    // Assertions captured during the test do not fail it by themselves, so each message is turned
    // into a failure here.
    for (const auto &m : test_capture::messages()) ADD_FAILURE() << "assertion: " << m;
    system(("rm -rf " + dir).c_str());
}

TEST_F(Dispatch, RetrieveRefusalsAndTheFinalHashCheck) {
    const auto data = random_bytes(5000, 13);
    const auto tag = store(data, false, nullptr);
    // A tag of another width than the Blockpool's.
    bp_retrieve_stream_handle_t *r = nullptr;
    std::string e = text_of(
        bp_handle_retrieve_stream_create(session_, nullptr, tag.data(), tag.size() - 1, 0, false, nullptr, &r));
    EXPECT_EQ(e.rfind("10018: ", 0), 0u) << e;
    EXPECT_EQ(r, nullptr);

    ASSERT_EQ(text_of(bp_handle_retrieve_stream_create(session_, nullptr, tag.data(), tag.size(), 0, false,
                                                       nullptr, &r)),
              "");
    std::vector<uint8_t> digest = tag;
    // The check compares the caller's digest with the tag and needs nothing read from the stream.
    // The tag itself passes as a digest, and one flipped bit in byte 3 is enough to fail.
    EXPECT_EQ(text_of(bp_handle_retrieve_stream_check_final_hash(r, nullptr, digest.data(), tag.data(), tag.size())),
              "");
    digest[3] ^= 1;
    EXPECT_EQ(text_of(bp_handle_retrieve_stream_check_final_hash(r, nullptr, digest.data(), tag.data(), tag.size())),
              "6: Internal reference #F134D537.\n-\nFinal hash check failed.\n-\nBLOB or blocklet data is missing "
              "or corrupt.");
    rope *name = rope_create_cstr("segment");
    uint64_t got = 0;
    // Cleared so that the exact comparison below sees only what the shared memory call reports.
    test_capture::reports().clear();
    EXPECT_NE(text_of(bp_handle_retrieve_stream_read_shared_memory(r, name, 1, 0, 10, &got)), "");
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Calling colocated retrieve for non-colocated retrieve."}));
    rope_destroy(name);
    // Destroyed before the end: the stream is finished first.
    EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(r, nullptr)), "");
    EXPECT_EQ(retrieve(tag), data);
}

}  // namespace
