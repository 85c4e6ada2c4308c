// BLOB query iterators and QueryAllBLOBs: listings on a remote session
// through the engine's server on loopback and on a local session over a
// copy of the same pool agree record for record (a pool of exactly one
// batch, start tags in and not in the pool); the server half against a
// hostile client and the client half against a hostile or older server.
#include "blockpool/engine/bp_blob_query.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/engine/bp_local_store_test_util.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/maint/bp_blob_trans_test_util.h"
#include "blockpool/protocol/bp_raw_peer.h"
#include "common/containers/ml_queue.h"
#include "common/network/transact.h"
#include "common/runtime/rope.h"

namespace {

using blob_trans_test::data_of;
using blob_trans_test::Session;
using blob_trans_test::take;

std::string escaped(const std::string &bytes) {
    std::string out;
    char b[5];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
    }
    return out;
}

std::string be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

struct Record {
    std::string tag;
    uint32_t references;
    uint64_t length;
    uint32_t flags, unique, lowest, highest;
    uint64_t address;
    bool operator==(const Record &o) const {
        return tag == o.tag && references == o.references && length == o.length && flags == o.flags &&
               unique == o.unique && lowest == o.lowest && highest == o.highest && address == o.address;
    }
};

// Every record of a handle listing from start ("": the first tag); the
// error text of the create or of a next.
std::string list(bp_session_handle_t *session, ml_log *log, const std::string &start, std::vector<Record> *out) {
    out->clear();
    bp_handle_query_iterator_t *it = nullptr;
    std::string e = take(bp_handle_query_iterator_create_from_tag(
        session, log, rope_create_bytes(start.data(), start.size()), &it));
    if (!e.empty()) return e;
    rope *tag = rope_create_cstr("");
    for (;;) {
        bp_blob_query_record_t r{tag, 0, 0, 0, 0, 0, 0, 0};
        e = take(bp_handle_query_iterator_next(it, log, &r));
        if (!e.empty() || rope_length(tag) == 0) break;
        out->push_back(Record{std::string(rope_data(tag), rope_length(tag)), r.reference_count, r.length, r.flags,
                              r.unique_clusters, r.lowest_cluster, r.highest_cluster, r.disk_address});
    }
    rope_destroy(tag);
    bp_handle_query_iterator_destroy(it);
    return e;
}

class QueryTrans : public blob_trans_test::PoolServer {
protected:
    void SetUp() override {
        PoolServer::SetUp();
        halves_ = {{BP_TRANSACTION_QUERY_ALL_BLOBS, bp_trans_query_all_blobs_half}};
    }
    // n BLOBs: the first few stored through the store stream (the first of
    // them with a second reference), the rest put straight into the BLOB
    // tree with one to three rows over one stored blocklet; their tags in
    // order.
    void fill_pool(uint32_t n) {
        fill([&](bp_session_handle_t *s) {
            for (uint32_t i = 0; i < n && i < 4; ++i) tags_.push_back(store(s, data_of(3000 + 100 * i, 1000 + i)));
            bp_statistics_operation_t o;
            bp_statistics_operation_init(&o);
            EXPECT_EQ(take(bp_handle_store_parsed_increment_references(s, log, tags_[0].data(), tags_[0].size(), 1,
                                                                       false, false, false, &o)),
                      "");
            bp_blockpool_t *pool = bp_session_handle_get_blockpool(s);
            const std::string text = data_of(5000, 7);
            const std::vector<uint8_t> data(text.begin(), text.end());
            uint32_t cluster = 0;
            EXPECT_EQ(take(local_store_test::store_blocklet(
                          pool, bp_transaction_get_cluster_view(bp_session_handle_get_transaction(s)), log, data,
                          &cluster)),
                      "");
            for (uint32_t i = 4; i < n; ++i) {
                std::vector<uint8_t> tag(tags_[0].size());
                for (size_t k = 0; k < tag.size(); ++k) tag[k] = uint8_t((i * 2654435761u) >> (8 * (k % 4))) ^ uint8_t(k);
                std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rows(1 + i % 3, {cluster, data});
                EXPECT_EQ(take(local_store_test::store_blob_rows(pool, log, tag, rows)), "");
                tags_.emplace_back(tag.begin(), tag.end());
            }
        });
        std::sort(tags_.begin(), tags_.end());
    }
    std::vector<std::string> tags_;
};

// A pool of exactly one batch (1,024 tags): the remote listing needs a
// second batch that holds only the repeated start tag, and ends; both
// listings equal, in tag order, from the first tag, from a tag in the pool
// (inclusive) and from one that is not (the next tag on).
TEST_F(QueryTrans, OneFullBatchListsTheSameLocallyAndRemotely) {
    fill_pool(BP_QUERY_ALL_BLOBS_BATCH);
    copy_pool();
    start_server();
    Session remote, local;
    open_remote(&remote);
    open_local(&local, copy_);
    ASSERT_NE(remote.session, nullptr);
    ASSERT_NE(local.session, nullptr);
    std::string between = tags_[700];
    between.back() = char(uint8_t(between.back()) + 1);
    ASSERT_LT(between, tags_[701]);
    struct Case {
        const char *what;
        std::string start;
        size_t first;  // index in tags_ of the first record
    };
    const Case cases[] = {
        {"from the first tag", "", 0},
        {"from a tag in the pool", tags_[500], 500},
        {"from a tag not in the pool", between, 701},
        {"from the last tag", tags_.back(), tags_.size() - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Record> on_remote, on_local;
        ASSERT_EQ(list(remote.session, log, c.start, &on_remote), "");
        ASSERT_EQ(list(local.session, log, c.start, &on_local), "");
        ASSERT_EQ(on_remote.size(), tags_.size() - c.first);
        EXPECT_TRUE(on_remote == on_local);
        for (size_t i = 0; i < on_remote.size(); ++i) {
            ASSERT_EQ(on_remote[i].tag, tags_[c.first + i]) << i;
            EXPECT_NE(on_remote[i].address, BP_BLOB_DISK_ADDRESS_NONE);
        }
    }
    // One BLOB holds two references; lengths follow the rows.
    std::vector<Record> all;
    ASSERT_EQ(list(local.session, log, "", &all), "");
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Record &r) { return r.references == 2; }), 1);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Record &r) { return r.length == 3 * 5000; }),
              (BP_QUERY_ALL_BLOBS_BATCH - 4 + 1) / 3);
    // A start tag of another length than the tag width: 10018 on both.
    std::vector<Record> none;
    const std::string refused =
        "The specified tag was an incorrect length. Expected " + std::to_string(remote.tag_width()) + " characters.|";
    EXPECT_EQ(list(remote.session, log, "12345678", &none), refused);
    EXPECT_EQ(list(local.session, log, "12345678", &none), refused);
}

// The server half against a raw client: the maximum 0, a few records, a
// listing past the end (one uncounted empty record after the last), a start
// tag of 8 bytes on a pool of another width, no maximum; the connection
// goes on after each.
TEST_F(QueryTrans, ServerAgainstARawClient) {
    fill_pool(5);
    start_server();
    bp_server_test::Conn conn(running_.master());
    ASSERT_EQ(conn.reach(BP_CONNECTION_STATE_IN_TRANSACTION), "");
    const uint32_t w = uint32_t(tags_[0].size());
    struct Case {
        const char *what;
        std::string request;  // channels 1 and 2
        std::vector<std::string> reads;  // channels 0, 2, 3, 4 and the length of 5
    };
    auto request = [](const std::string &start, const std::string &maximum) {
        return (start.empty() ? "" : "write 1 " + escaped(start) + "\n") +
               (maximum.empty() ? "" : "write 2 " + escaped(maximum) + "\n");
    };
    const Case cases[] = {
        {"maximum 0", request("", be32(0)), {"0:" + be32(0), "2:" + be32(w), "3:" + be32(0), "4:", "0"}},
        {"three records", request("", be32(3)),
         {"0:" + be32(0), "2:" + be32(w), "3:" + be32(3), "4:" + tags_[0] + tags_[1] + tags_[2], "12"}},
        {"from the fourth tag past the end", request(tags_[3], be32(100)),
         {"0:" + be32(0), "2:" + be32(w), "3:" + be32(2), "4:" + tags_[3] + tags_[4], "12"}},
        {"an 8-byte start tag", request("12345678", be32(3)), {"0:" + be32(10018), "2:" + be32(w), "3:", "4:", "0"}},
        {"no maximum", request("", ""), {"0:" + be32(10026), "2:" + be32(w), "3:", "4:", "0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bp_raw_peer_result r;
        ASSERT_EQ(take(bp_raw_peer_run(conn.t,
                                       "write 0 QueryAllBLOBs\n" + c.request +
                                           "eot\nwait-eot\nread 0\nread 1\nread 2\nread 3\nread 4\nread 5\nnext\n",
                                       &r)),
                  "");
        ASSERT_EQ(r.reads.size(), 6u);
        EXPECT_EQ(r.reads[0], c.reads[0]);
        EXPECT_EQ(r.reads[2], c.reads[1]);
        EXPECT_EQ(r.reads[3], c.reads[2]);
        EXPECT_EQ(r.reads[4], c.reads[3]);
        EXPECT_EQ(std::to_string(r.reads[5].size() - 2), c.reads[4]);
        if (c.reads[0] == "0:" + be32(10018)) {
            EXPECT_NE(r.reads[1].find("The specified tag was an incorrect length. Expected " + std::to_string(w) +
                                      " characters."),
                      std::string::npos);
        }
        EXPECT_EQ(conn.ping(), "");
    }
}

// The client half against a raw server: replies that do not hold what
// they announce are 10021 and leave the queue as it was; a server without
// channels 7 to 11 gives flags and clusters 0 and no disk address.
TEST_F(QueryTrans, ClientAgainstARawServer) {
    const uint32_t w = 20;
    const std::string t1(w, '\x01'), t2(w, '\x02');
    auto reply = [&](uint32_t width, uint32_t n, const std::string &tags, uint64_t refs_bytes, uint64_t len_bytes) {
        return "write 0 " + escaped(be32(0)) + "\neoc 0\neoc 1\nwrite 2 " + escaped(be32(width)) + "\nwrite 3 " +
               escaped(be32(n)) + "\n" + (tags.empty() ? "" : "write 4 " + escaped(tags) + "\n") +
               (refs_bytes ? "write 5 " + escaped(std::string(refs_bytes - 1, '\0') + "\x02") + "\n" : "") +
               (len_bytes ? "write 6 " + escaped(std::string(len_bytes - 1, '\0') + "\x09") + "\n" : "");
    };
    struct Case {
        const char *what;
        std::string script;
        std::string error;  // prefix
        size_t records;
    };
    const Case cases[] = {
        {"two records without channels 7 to 11", reply(w, 2, t1 + t2, 8, 16), "", 2},
        {"a tag width of 33", reply(33, 1, std::string(33, 'x'), 4, 8), "10021: Malformed BLOB list", 0},
        {"a tag width of 16 on a 20-byte session", reply(16, 1, std::string(16, 'x'), 4, 8),
         "10021: Malformed BLOB list", 0},
        {"more records than asked for", reply(w, 3, t1 + t2 + t1, 12, 24), "10021: Malformed BLOB list", 0},
        {"a short tag channel", reply(w, 2, t1 + t2.substr(1), 8, 16), "10021: Malformed BLOB list", 0},
        {"a short reference channel", reply(w, 2, t1 + t2, 7, 16), "10021: Malformed BLOB list", 0},
        {"a short length channel", reply(w, 2, t1 + t2, 8, 15), "10021: Malformed BLOB list", 0},
        {"no width", "write 0 " + escaped(be32(0)) + "\neoc 0\neoc 1\n", "10021: Error querying BLOB tag width.", 0},
        {"a count of 3 bytes",
         "write 0 " + escaped(be32(0)) + "\neoc 0\neoc 1\nwrite 2 " + escaped(be32(w)) + "\nwrite 3 \\x00\\x00\\x01\n",
         "10021: Error querying BLOB counts.", 0},
        {"a reply error", "write 0 " + escaped(be32(10018)) + "\neoc 0\nwrite 1 wrong length\neoc 1\n",
         "10018: wrong length", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bp_test::TransactPair p;
        bp_raw_peer_result r;
        std::thread server([&] { take(bp_raw_peer_run(p.server, "wait-eot\nread 0\nread 1\nread 2\n" + c.script + "eot\n", &r)); });
        ml_queue *queue = ml_queue_create(sizeof(bp_blob_attr_t *));
        rope *start = rope_create_bytes(t1.data(), t1.size());
        std::string e = bp_test::text_of(bp_trans_query_all_blobs_client(p.client, w, start, 2, queue));
        server.join();
        rope_destroy(start);
        EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
        if (c.error.empty()) {
            EXPECT_EQ(e, "");
        }
        ASSERT_EQ(ml_queue_get_count(queue), c.records);
        for (size_t i = 0; i < c.records; ++i) {
            bp_blob_attr_t *a = nullptr;
            ml_queue_pop(queue, &a);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(bp_blob_tag_get_bytes(bp_blob_attr_get_tag(a))), w),
                      i == 0 ? t1 : t2);
            EXPECT_EQ(bp_blob_attr_get_reference_count(a), i == 0 ? 0u : 2u);
            EXPECT_EQ(bp_blob_attr_get_length(a), i == 0 ? 0u : 9u);
            EXPECT_EQ(bp_blob_attr_get_flags(a), 0u);
            EXPECT_EQ(bp_blob_attr_get_highest_cluster(a), 0u);
            EXPECT_EQ(bp_blob_attr_get_disk_address(a), BP_BLOB_DISK_ADDRESS_NONE);
            bp_blob_attr_t *copy = bp_blob_attr_copy(a);
            EXPECT_EQ(bp_blob_attr_get_length(copy), bp_blob_attr_get_length(a));
            bp_blob_attr_destroy(copy);
            bp_blob_attr_destroy(a);
        }
        ml_queue_destroy(queue);
        ASSERT_EQ(r.reads.size(), 3u);
        EXPECT_EQ(r.reads[0], "0:QueryAllBLOBs");
        EXPECT_EQ(r.reads[1], "1:" + t1);
        EXPECT_EQ(r.reads[2], "2:" + be32(2));
    }
}

}  // namespace
