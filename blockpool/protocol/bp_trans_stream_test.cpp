/*
 * Checks stream BLOB transactions (create, read, seek, stitch from a tag, asynchronous retrieve,
 * shared memory) by the results a client gets and by the bytes on the channels. Some tests run the
 * real server half on a second thread over an in-memory store. Others let a raw peer play a script
 * of waits, reads and writes, which can send short, wrong or no replies. Errors are compared as
 * text, where an empty string means success. A server thread has to be joined before its results
 * are read and before the connection it uses is destroyed.
 */
#include "blockpool/protocol/bp_trans_stream.h"

#include <sys/mman.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_raw_peer.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_stream_request.h"
#include "blockpool/protocol/bp_trans_stream_test_store.h"
#include "common/network/clientsv.h"
#include "common/runtime/ml_shared_memory.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

using bp_test::text_of;

namespace {

// Fixture of the whole suite. The test identity is applied once, before the first test, and not
// again between tests.
class StreamBlob : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
};

// One comma-separated string, as bp_server_features_create takes it. Without these names the
// client refuses calls such as reading the tag or the statistics of an open stream, which the test
// for missing features relies on.
const char kAllFeatures[] =
    "BP_SERVER_FEATURES_TAG_AND_FINISH,BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS,"
    "BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE,BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH";

// A client and a server transaction of 32 channels (each end waiting for
// the other up to the long peer limit), the client's connection record with
// the given features, and default settings.
struct Link : bp_test::TransactPair {
    // The connection record holds plain pointers to the settings, the features and the client
    // transaction, so a stream opened on it must be destroyed before the Link.
    bp_settings_t *settings = bp_settings_create();
    bp_server_features_t *features;
    bp_trans_stream_connection_t connection;
    // The scripts below use channels 16 and 20, which lie beyond a transaction of 16 channels;
    // both ends are therefore raised to 32 before a stream is opened.
    explicit Link(const char *names = kAllFeatures) {
        tr_set_channel_count(client, 32);
        tr_set_channel_count(server, 32);
        features = bp_server_features_create(nullptr, 0, names);
        connection.transaction = client;
        connection.features = features;
        connection.settings = settings;
    }
    ~Link() {
        bp_server_features_destroy(features);
        bp_settings_destroy(settings);
    }
};

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes in each run
// and a failure can be repeated. One draw is spent per byte and its low 8 bits are kept.
std::string bytes_of(uint64_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = char(random());
    return s;
}

// Writes a number as the script escapes of its 8 bytes, most significant first: 100 becomes seven
// times \x00 and then \x64.
std::string u64_text(uint64_t v) {
    std::string s;
    // An escape is four characters and the terminating zero, so 8 bytes are enough.
    char hex[8];
    for (int i = 7; i >= 0; --i) {
        // The conversion to unsigned drops the upper half of the shifted value and the mask leaves
        // the one byte wanted. For i = 7 that is the top byte of v.
        snprintf(hex, sizeof hex, "\\x%02x", unsigned(v >> (8 * i)) & 0xFF);
        s += hex;
    }
    return s;
}

// Turns raw bytes into script escapes, so zero bytes and line breaks can travel inside a script
// line.
std::string escaped(const std::string &bytes) {
    std::string s;
    char hex[8];
    // The bytes are taken as unsigned char: a negative char would be sign-extended and print as
    // ffffffxx, which would not fit the buffer either.
    for (unsigned char c : bytes) {
        snprintf(hex, sizeof hex, "\\x%02x", c);
        s += hex;
    }
    return s;
}

// Both halves over one connection, with the in-memory store behind the
// server.
struct Served {
    // The server thread uses the link, the store through its face, the access object and the
    // options, so they must outlive it; the destructor joins before any of them goes.
    Link link;
    bp_test::MemoryStore store;
    bp_test::MemoryStoreFace face{&store};
    bp_server_access_t *access;
    bp_trans_stream_server_options_t options;
    std::thread server;
    int rc = -1;
    // A null prefix gives a server that refuses shared memory transfers. With a prefix, segments
    // whose names begin with it may be used.
    explicit Served(const char *prefix = nullptr) {
        access = bp_server_access_create(nullptr, face);
        options.segment_prefix = prefix;
        // Started in the constructor body, when the members, rc among them, have been initialised
        // and the options are filled in; a start in the member initialiser would let the thread
        // run before rc is set.
        server = std::thread([this] { rc = bp_test::serve_stream_blob(link.server, access, &options); });
    }
    ~Served() {
        // Closing the client's end is what makes the serving call return; a join without it would
        // wait for a further transaction. The access object goes last because the thread works
        // with it until the join.
        cs_pipe_close(link.a);
        server.join();
        bp_server_access_destroy(access);
    }
    // A finished stream or a failure text.
    std::string create(const std::string &data, std::string *tag) {
        // Open, write and finish run in turn and the first error is the result; the steps after it
        // are skipped. When the open fails, tag is left as it was. After a failed write it holds
        // zero bytes, because the finish that fills it is not reached.
        bp_transaction_stream_t *s = nullptr;
        std::string e = text_of(bp_trans_stream_open(&link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                                     BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s));
        if (!e.empty()) return e;
        e = text_of(bp_trans_stream_write(s, data.data(), data.size()));
        uint8_t t[32] = {};
        if (e.empty()) e = text_of(bp_trans_stream_finish(s, t));
        tag->assign(reinterpret_cast<char *>(t), bp_test::kStreamTagWidth);
        // An error may leave the stream open. The abort ends its transaction so the connection can
        // take the next one, and the abort's own error is dropped because e already holds the
        // first.
        if (!bp_trans_stream_is_closed(s)) ml_error_stack_drop(bp_trans_stream_abort(s));
        bp_trans_stream_destroy(s);
        return e;
    }
    // Returns null and sets the error text when the open fails. Otherwise the caller ends the
    // stream with finish or abort and destroys it. The tag is passed without a length, so it must
    // have the full tag width.
    bp_transaction_stream_t *open(const std::string &tag, std::string *error) {
        bp_transaction_stream_t *s = nullptr;
        *error = text_of(bp_trans_stream_open(&link.connection, BP_TRANS_STREAM_MODE_OPEN,
                                              BP_TRANS_STREAM_ACCESS_READ, nullptr, nullptr, 1,
                                              reinterpret_cast<const uint8_t *>(tag.data()), &s));
        return s;
    }
};

// Reads from the current position until a read delivers 0 bytes, which is how the end shows. On an
// error the bytes read so far are returned with the error text. The piece must be above 0, since a
// read of 0 bytes also delivers 0 and would pass for the end.
std::string read_all(bp_transaction_stream_t *s, uint64_t piece, std::string *error) {
    std::string out;
    std::vector<char> buffer(piece);
    for (;;) {
        uint64_t n = 0;
        *error = text_of(bp_trans_stream_read(s, buffer.data(), piece, &n));
        if (!error->empty() || n == 0) return out;
        out.append(buffer.data(), n);
    }
}

TEST_F(StreamBlob, TagWidthOfTheDefaultSettingsIsTheStoresWidth) {
    // The client works out how many tag bytes to exchange from its settings while the store makes
    // tags of its own constant width. If the two differed, the tag comparisons in the other tests
    // would fail for that reason alone.
    Link l;
    EXPECT_EQ(bp_settings_get_tag_width(l.settings), bp_test::kStreamTagWidth);
}

// Create with writes, a seek back and an overwrite, the tag without closing
// and the statistics; then read back whole, by range and past the end.
TEST_F(StreamBlob, CreateThenReadBack) {
    Served sv;
    // 3158073 bytes, a length that is no multiple of 1 MiB, so the last piece is a partial one.
    std::string data = bytes_of(3 * 1048576 + 12345, 1);
    bp_transaction_stream_t *s = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&sv.link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                           BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
              "");
    // Odd pieces, one of them larger than the server's staging buffer.
    uint64_t at = 0;
    // The five pieces add up to 1118212 bytes; the write after the loop sends the remaining
    // 2039861.
    for (uint64_t piece : {1ul, 4095ul, 1048577ul, 3ul, 65536ul}) {
        ASSERT_EQ(text_of(bp_trans_stream_write(s, data.data() + at, piece)), "");
        at += piece;
    }
    ASSERT_EQ(text_of(bp_trans_stream_write(s, data.data() + at, data.size() - at)), "");
    // The length is known while the stream is still being written and follows the bytes written so
    // far.
    EXPECT_EQ(bp_trans_stream_get_length(s), data.size());
    // The two bytes replace those at positions 10 and 11, so the length stays 3158073. The local
    // copy gets the same change, as the expected tag is computed from it.
    ASSERT_EQ(text_of(bp_trans_stream_seek(s, 10)), "");
    ASSERT_EQ(text_of(bp_trans_stream_write(s, "XY", 2)), "");
    data.replace(10, 2, "XY");
    ASSERT_EQ(text_of(bp_trans_stream_seek(s, data.size())), "");
    // Larger than the 16 tag bytes that are compared; the rest of the buffer is not looked at.
    uint8_t early[32] = {};
    ASSERT_EQ(text_of(bp_trans_stream_get_tag(s, early)), "");
    std::string expected_tag = bp_test::MemoryStore::tag_of(data);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(early), 16), expected_tag);
    bp_statistics_operation_t st;
    bp_statistics_operation_init(&st);
    ASSERT_EQ(text_of(bp_trans_stream_get_operation_statistics(s, &st)), "");
    // The overwritten bytes do not count twice: 3158075 bytes were sent in writes, but 3158073 are
    // expected.
    EXPECT_EQ(st.input_bytes, data.size());
    uint8_t tag[32] = {};
    ASSERT_EQ(text_of(bp_trans_stream_finish(s, tag)), "");
    EXPECT_TRUE(bp_trans_stream_is_closed(s));
    // Asking for the tag early must not disturb the stream: the finish yields the same tag.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(tag), 16), expected_tag);
    // The statistics that came with the finish stay readable.
    bp_statistics_operation_init(&st);
    // The transaction has ended, so the numbers must come from the stream itself. The structure
    // was initialised again beforehand, which keeps the values of the earlier call from passing
    // the check.
    EXPECT_EQ(text_of(bp_trans_stream_get_operation_statistics(s, &st)), "");
    // The store behind this server reports half the size as unique, here 1579036, as the integer
    // division rounds down.
    EXPECT_EQ(st.unique_after, data.size() / 2);
    bp_trans_stream_destroy(s);

    std::string e;
    bp_transaction_stream_t *r = sv.open(expected_tag, &e);
    ASSERT_EQ(e, "");
    EXPECT_EQ(bp_trans_stream_get_length(r), data.size());
    // With pieces of 2097159 bytes the first read can be filled, the second has 1060914 bytes left
    // to deliver, and a last read of 0 ends the loop.
    EXPECT_EQ(read_all(r, 1048576 * 2 + 7, &e), data);
    EXPECT_EQ(e, "");
    EXPECT_TRUE(bp_trans_stream_is_at_end(r));
    // Ranges after seeks, and a read past the end.
    for (uint64_t from : {0ul, 5ul, 1048575ul, uint64_t(data.size() - 3)}) {
        // The starts cover the beginning, an odd offset, the byte just before the 1 MiB mark, so
        // the range crosses it, and a place 3 bytes before the end. Reading was at the end before,
        // so the first seek also goes backwards.
        ASSERT_EQ(text_of(bp_trans_stream_seek(r, from)), "");
        char buffer[100];
        uint64_t n = 0;
        ASSERT_EQ(text_of(bp_trans_stream_read(r, buffer, sizeof buffer, &n)), "");
        // Starting 3 bytes before the end, min(100, 3) gives 3: a short read is a success with a
        // smaller count and not an error.
        uint64_t want = std::min<uint64_t>(100, data.size() - from);
        ASSERT_EQ(n, want);
        EXPECT_EQ(std::string(buffer, n), data.substr(from, n));
        EXPECT_EQ(bp_trans_stream_tell(r), from + n);
    }
    // The last range left the position at the end. Starting n at 1 shows that the read sets it to
    // 0 and does not merely leave it alone.
    uint64_t n = 1;
    char c;
    EXPECT_EQ(text_of(bp_trans_stream_read(r, &c, 1, &n)), "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(text_of(bp_trans_stream_read(r, &c, 0, &n)), "");
    EXPECT_EQ(n, 0u);
    // Statistics are for stores only.
    EXPECT_EQ(text_of(bp_trans_stream_get_operation_statistics(r, &st)),
              "7: The server does not support access to the operation statistics.");
    // A read stream has no tag to deliver, so null is accepted here. The finish also shows that
    // the refused statistics call left the stream open.
    EXPECT_EQ(text_of(bp_trans_stream_finish(r, nullptr)), "");
    bp_trans_stream_destroy(r);

    // An empty BLOB, a missing one.
    std::string empty_tag;
    // A write of length 0 followed by the finish still has to make a BLOB with a tag of its own.
    EXPECT_EQ(sv.create("", &empty_tag), "");
    EXPECT_EQ(empty_tag, bp_test::MemoryStore::tag_of(""));
    r = sv.open(empty_tag, &e);
    ASSERT_EQ(e, "");
    // With a length of 0 the stream is at its end straight after the open, before any read.
    EXPECT_TRUE(bp_trans_stream_is_at_end(r));
    EXPECT_EQ(text_of(bp_trans_stream_abort(r)), "");
    bp_trans_stream_destroy(r);
    // No BLOB has this tag. The failed open returns null, so there is no stream to end or destroy.
    EXPECT_EQ(sv.open(std::string(16, 'z'), &e), nullptr);
    EXPECT_EQ(e, "5: Internal reference #0896D5CD.");
}

// Write from tag stitches a range of a stored BLOB; a held store error
// ends the transaction at the next sub-command.
TEST_F(StreamBlob, WriteFromTagAndHeldErrors) {
    Served sv;
    std::string source = bytes_of(5000, 2);
    // The source goes into the store directly, so the one client transaction in progress is the
    // one that stitches.
    std::string source_tag = sv.store.put(source);
    bp_transaction_stream_t *s = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&sv.link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                           BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
              "");
    ASSERT_EQ(text_of(bp_trans_stream_write(s, "head", 4)), "");
    uint64_t stored = 0;
    // Starts as true, so the check after the call proves that the call cleared it.
    bool corrupt = true;
    const auto *st = reinterpret_cast<const uint8_t *>(source_tag.data());
    // Offset 100 and length 1000 refer to the source BLOB; in the new BLOB the bytes land at the
    // current position, after the 4 bytes of "head".
    ASSERT_EQ(text_of(bp_trans_stream_write_from_tag(s, st, 16, false, 100, 1000, &stored, &corrupt)), "");
    EXPECT_EQ(stored, 1000u);
    EXPECT_FALSE(corrupt);
    // Past the source's end: the bytes there are stored.
    ASSERT_EQ(text_of(bp_trans_stream_write_from_tag(s, st, 16, true, 4900, 1000, &stored, &corrupt)), "");
    // The source has 5000 bytes, so from 4900 there are 100 left of the 1000 asked for. The call
    // succeeds, and the caller learns of the shortfall from this count alone.
    EXPECT_EQ(stored, 100u);
    // 4 written bytes, 1000 and 100 stitched ones. The position must advance by what was stored
    // and not by what was asked, which would give 2004.
    EXPECT_EQ(bp_trans_stream_tell(s), 1104u);
    uint8_t tag[32];
    ASSERT_EQ(text_of(bp_trans_stream_finish(s, tag)), "");
    bp_trans_stream_destroy(s);
    EXPECT_EQ(sv.store.blobs[std::string(reinterpret_cast<char *>(tag), 16)],
              "head" + source.substr(100, 1000) + source.substr(4900));

    // Non-blocking stitches: no reply unless the length is 0, so a stray
    // reply would show as the count of the next one.
    bp_blob_store_params_t stitching;
    stitching.non_blocking_stitch = 1;
    ASSERT_EQ(text_of(bp_trans_stream_open(&sv.link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                           BP_TRANS_STREAM_ACCESS_WRITE, &stitching, nullptr, 1, nullptr, &s)),
              "");
    // If the stream had not taken up the mode, the stitches below would wait for replies and the
    // test would show nothing about the non-blocking path.
    EXPECT_TRUE(s->non_blocking_stitch);
    ASSERT_EQ(text_of(bp_trans_stream_write_from_tag(s, st, 16, false, 0, 300, &stored, &corrupt)), "");
    // No reply is awaited for this stitch, so the count is the requested length and not a figure
    // from the server.
    EXPECT_EQ(stored, 300u);
    // A length of 0 does get a reply. A count of 300 here would mean that a reply to the stitch
    // before had been left on the channel.
    ASSERT_EQ(text_of(bp_trans_stream_write_from_tag(s, st, 16, false, 300, 0, &stored, &corrupt)), "");
    EXPECT_EQ(stored, 0u);
    ASSERT_EQ(text_of(bp_trans_stream_finish(s, tag)), "");
    bp_trans_stream_destroy(s);
    // The finished BLOB confirms that the unanswered stitch was really carried out.
    EXPECT_EQ(sv.store.blobs[std::string(reinterpret_cast<char *>(tag), 16)], source.substr(0, 300));

    // An unknown source: the store's error ends the transaction.
    ASSERT_EQ(text_of(bp_trans_stream_open(&sv.link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                           BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
              "");
    std::string unknown(16, 'u');
    std::string e = text_of(bp_trans_stream_write_from_tag(s, reinterpret_cast<const uint8_t *>(unknown.data()),
                                                           16, false, 0, 10, &stored, &corrupt));
    // The count is 0 whether the error has already arrived or is still on its way.
    EXPECT_EQ(stored, 0u);
    // The reply comes before the end of the transaction: the error is seen
    // now or at the next sub-command.
    if (e.empty()) e = text_of(bp_trans_stream_finish(s, tag));
    EXPECT_EQ(e, "5: BLOB is not in the blockpool.");
    EXPECT_TRUE(bp_trans_stream_is_closed(s));
    bp_trans_stream_destroy(s);

    // A store that holds an error after a write: the client sees it at the
    // next point where it looks.
    sv.store.fail_store_writes = true;
    ASSERT_EQ(text_of(bp_trans_stream_open(&sv.link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                           BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
              "");
    e = text_of(bp_trans_stream_write(s, "abc", 3));
    // The write may return before the store's failure has reached the client; in that case the
    // finish must report it. Both paths have to end with the same text and a closed stream.
    if (e.empty()) e = text_of(bp_trans_stream_finish(s, tag));
    EXPECT_EQ(e, "10014: The disk is full.");
    EXPECT_TRUE(bp_trans_stream_is_closed(s));
    bp_trans_stream_destroy(s);
    sv.store.fail_store_writes = false;
    // The connection serves the next transaction.
    std::string t2;
    // Needs a connection that stands between transactions, so it fails if one of the failed
    // streams above left its transaction half ended.
    EXPECT_EQ(sv.create("next", &t2), "");
}

// Asynchronous retrieve through both halves.
TEST_F(StreamBlob, AsynchronousRequests) {
    Served sv;
    std::string data = bytes_of(300000, 3);
    std::string tag = sv.store.put(data);
    std::string e;
    bp_transaction_stream_t *r = sv.open(tag, &e);
    ASSERT_EQ(e, "");
    // One request: the size of its memory buffer, where in the buffer the result starts, and the
    // range of the BLOB to fetch.
    struct Want {
        uint64_t buffer, offset_in_buffer, blob_offset, length;
    };
    // The second request fills its buffer exactly, as 100 + 69900 = 70000. The third ends at the
    // BLOB's last byte, as 299990 + 10 = 300000, and leaves 40 bytes of its buffer unused.
    const Want wants[] = {{1000, 0, 0, 1000}, {70000, 100, 200000, 69900}, {50, 0, 299990, 10}};  // the last 10 bytes of the BLOB
    std::vector<bp_retrieve_stream_request_t *> list;
    for (const auto &w : wants) {
        bp_stream_buffer_t *b = bp_stream_buffer_create_memory(w.buffer);
        ASSERT_EQ(text_of(bp_stream_buffer_set_offset(b, w.offset_in_buffer)), "");
        // The buffer goes into the request; from here on the test destroys requests and not
        // buffers.
        list.push_back(bp_retrieve_stream_request_create(b, w.blob_offset, w.length));
    }
    ASSERT_EQ(text_of(bp_trans_stream_request_issue_list(r, list.data(), list.size())), "");
    // The issue fills in the tokens. A token of 0 marks a request that is not outstanding, which
    // the tests of failed issues check for.
    for (auto *q : list) EXPECT_NE(bp_retrieve_stream_request_get_token(q), 0u);
    // Cancelling succeeds, yet the loop below still expects the third result in full: a cancelled
    // request has to be collected like the others.
    EXPECT_EQ(text_of(bp_trans_stream_request_cancel(r, bp_retrieve_stream_request_get_token(list[2]))), "");
    // An unknown token is an error of this call alone; the stream goes on and delivers the
    // results.
    EXPECT_EQ(text_of(bp_trans_stream_request_cancel(r, 0x7777)), "8: Request token 0x7777 is invalid.");
    for (size_t i = 0; i < list.size(); ++i) {
        bp_retrieve_stream_request_t *q = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_request_next(r, 0, &q)), "");
        // The results come in the order of issue, and the pointer handed back is the request
        // object that was issued.
        ASSERT_EQ(q, list[i]);
        bp_stream_buffer_t *b = bp_retrieve_stream_request_get_buffer(q);
        uint8_t *bytes = nullptr;
        ASSERT_EQ(text_of(bp_stream_buffer_map(b, &bytes)), "");
        uint64_t n = bp_retrieve_stream_request_get_result_length(q);
        EXPECT_EQ(n, wants[i].length);
        // The result begins at the offset set on the buffer, not at the address the mapping
        // returns.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes) + wants[i].offset_in_buffer, n),
                  data.substr(wants[i].blob_offset, n));
        // A request returned by the call belongs to the caller again and must be destroyed here.
        bp_retrieve_stream_request_destroy(q);
    }
    // Nothing outstanding: the server's error, the stream stays open.
    bp_retrieve_stream_request_t *q = nullptr;
    EXPECT_EQ(text_of(bp_trans_stream_request_next(r, 0, &q)), "8: No asynchronous retrieve request is outstanding.");
    EXPECT_FALSE(bp_trans_stream_is_closed(r));
    // Outstanding requests are freed with the stream.
    bp_retrieve_stream_request_t *kept = bp_retrieve_stream_request_create(bp_stream_buffer_create_memory(10), 0, 10);
    // This request is not collected, and the test does not destroy it. The finish must succeed
    // with it still outstanding.
    ASSERT_EQ(text_of(bp_trans_stream_request_issue_list(r, &kept, 1)), "");
    EXPECT_EQ(text_of(bp_trans_stream_finish(r, nullptr)), "");
    bp_trans_stream_destroy(r);
}

// Shared memory is refused without a segment prefix; with one, a colocated
// client writes from and reads into a segment under the prefix.
TEST_F(StreamBlob, SharedMemory) {
    // Starts empty and receives the full segment name from the create call.
    rope *name = rope_create_cstr("");
    // The process id keeps runs side by side from sharing names: process 42 would use
    // "/sbtest42_".
    std::string prefix = "/sbtest" + std::to_string(getpid()) + "_";
    // The leading slash is skipped because the create call takes the name part without it, while
    // the server's prefix is compared with the finished name, which has it.
    ASSERT_EQ(text_of(ml_shared_memory_create(prefix.c_str() + 1, 65536, 0600, ML_SHM_POSIX, name)), "");
    ml_shared_memory *own = nullptr;
    ASSERT_EQ(text_of(ml_shared_memory_attach(name, ML_SHM_POSIX, ML_SHM_READ_WRITE, &own)), "");
    auto *region = static_cast<uint8_t *>(ml_shared_memory_address(own));
    std::string data = bytes_of(40000, 4);
    // The data takes up bytes 1000 to 40999 of the 65536. The later read goes to 50000 up to
    // 64999, so neither overwrites the other.
    memcpy(region + 1000, data.data(), data.size());
    {
        // No prefix is given here, so the first request that names a segment must be refused.
        Served refusing;
        bp_transaction_stream_t *s = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_open(&refusing.link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                               BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
                  "");
        std::string e = text_of(bp_trans_stream_write_shared_memory(s, name, ML_SHM_POSIX, 1000, 10));
        EXPECT_EQ(e, "7: Shared memory transfers are not enabled on this server.");
        // The refusal ends the transaction, so the stream is destroyed without a finish or an
        // abort.
        EXPECT_TRUE(bp_trans_stream_is_closed(s));
        bp_trans_stream_destroy(s);
    }
    {
        Served sv(prefix.c_str());
        bp_transaction_stream_t *s = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_open(&sv.link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                               BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
                  "");
        ASSERT_EQ(text_of(bp_trans_stream_write_shared_memory(s, name, ML_SHM_POSIX, 1000, data.size())), "");
        // The stream's own mapping is given up first: the segment goes.
        EXPECT_EQ(text_of(bp_trans_stream_release_shared_memory(s, name)), "");
        uint8_t tag[32];
        // The segment has been released already. The finish still has to yield the BLOB, so the
        // bytes must have been taken over from the region before the release.
        ASSERT_EQ(text_of(bp_trans_stream_finish(s, tag)), "");
        bp_trans_stream_destroy(s);
        std::string t(reinterpret_cast<char *>(tag), 16);
        EXPECT_EQ(sv.store.blobs[t], data);

        // A segment another stream maps is busy; the stream goes on.
        ml_shared_memory *held = nullptr;
        // Copied into a string because the access functions take a zero-terminated name.
        std::string key(rope_data(name), rope_length(name));
        // The mapping is made directly on the server's access object and stands in for a second
        // stream. It has to be undone before the later release of the same segment, which is
        // expected to succeed.
        ASSERT_EQ(text_of(bp_server_access_map_shared_memory(sv.access, key.c_str(), ML_SHM_POSIX, &held)), "");
        std::string e;
        bp_transaction_stream_t *r = sv.open(t, &e);
        ASSERT_EQ(e, "");
        EXPECT_EQ(text_of(bp_trans_stream_release_shared_memory(r, name)),
                  "10019: The shared memory segment \"" + key + "\" is currently in use.");
        bp_server_access_unmap_shared_memory(sv.access, key.c_str());
        // Unlike a name outside the prefix, a busy segment is an error that leaves the transaction
        // running, so the read below can use the same stream.
        EXPECT_FALSE(bp_trans_stream_is_closed(r));
        uint64_t placed = 0;
        // 50000 is the place in the segment and 15000 the most to deliver. The BLOB is read from
        // the stream's own position, which is still 0.
        ASSERT_EQ(text_of(bp_trans_stream_read_shared_memory(r, name, ML_SHM_POSIX, 50000, 15000, &placed)), "");
        EXPECT_EQ(placed, 15000u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(region) + 50000, 15000), data.substr(0, 15000));
        // Nobody else maps the segment now, so the same call that failed above succeeds.
        EXPECT_EQ(text_of(bp_trans_stream_release_shared_memory(r, name)), "");
        // The name passes the prefix check but there is no such segment, which gives a different
        // error from a name that is not allowed.
        rope *other = rope_create_cstr((prefix + "absent").c_str());
        EXPECT_EQ(text_of(bp_trans_stream_release_shared_memory(r, other)),
                  "50005: The shared memory segment \"" + prefix + "absent\" can not be found.");
        rope_destroy(other);
        // A name outside the prefix ends the transaction.
        rope *outside = rope_create_cstr("/elsewhere");
        EXPECT_EQ(text_of(bp_trans_stream_read_shared_memory(r, outside, ML_SHM_POSIX, 0, 1, &placed)),
                  "8: The shared memory segment \"/elsewhere\" is not one this server may use.");
        rope_destroy(outside);
        // The refused name has ended the transaction already, so no finish or abort comes before
        // this.
        bp_trans_stream_destroy(r);

        // With the modification check on, a region that changes while it is
        // stored ends the transaction with code 16.
        bp_settings_set_integer(sv.store.settings, BP_SETTINGS_SHARED_MEMORY_MODIFICATION_CHECK, 1);
        // Stays on until the end of this block. The region's bytes from 1000 on are not compared
        // with the data any more after this point.
        sv.store.scribble = true;
        ASSERT_EQ(text_of(bp_trans_stream_open(&sv.link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                               BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
                  "");
        e = text_of(bp_trans_stream_write_shared_memory(s, name, ML_SHM_POSIX, 1000, 100));
        // The change may be noticed after the write call has returned, so the finish is the second
        // place where the error can show.
        if (e.empty()) e = text_of(bp_trans_stream_finish(s, tag));
        EXPECT_EQ(e, "16: Data in shared memory buffer changed while being stored.");
        bp_trans_stream_destroy(s);
    }
    {
        // A client on another address is refused even with a prefix.
        Served sv(prefix.c_str());
        bp_transaction_stream_t *s = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_open(&sv.link.connection, BP_TRANS_STREAM_MODE_CREATE,
                                               BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
                  "");
        // The address is changed on the server's end of the connection and after the open, so the
        // refusal shows that the address is looked at when the transfer is requested.
        snprintf(sv.link.b->remote_address, sizeof sv.link.b->remote_address, "%s", "127.0.0.9");
        EXPECT_EQ(text_of(bp_trans_stream_write_shared_memory(s, name, ML_SHM_POSIX, 1000, 10)),
                  "7: Shared memory transfers are only served to clients on this machine.");
        bp_trans_stream_destroy(s);
    }
    // The removal uses the attached object, so it has to come before the object is destroyed. Its
    // outcome is not part of the test.
    ml_error_stack_drop(ml_shared_memory_remove(own));
    ml_shared_memory_destroy(own);
    rope_destroy(name);
}

// The client's open request as it travels, create mode.
TEST_F(StreamBlob, CreateRequestOnTheWire) {
    Link l;
    bp_raw_peer_result r;
    std::thread server([&] {
        // In a script, "wait 4 2" waits for 2 bytes on channel 4, "read 0" records what channel 0
        // holds as "0:" and the bytes, "eoc" ends a channel and "eot" the transaction. The 4 zero
        // bytes on channel 0 are the code for success.
        EXPECT_EQ(text_of(bp_raw_peer_run(l.server,
                                          "wait 4 2\nread 0\nread 1\nread 13\nread 2\nread 3\nread 9\nread 10\n"
                                          "read 11\nread 16\nread 4\nwait 6 1\nread 6\n"
                                          "write 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\neot\nwait-eot\nnext\n",
                                          &r)),
                  "");
    });
    bp_blob_store_params_t params;
    // Two values that are easy to find again: 5 must travel as 4 bytes on channel 9, and 0x0102 as
    // the bytes 01 02 on channel 4, most significant byte first.
    params.filter_type = 5;
    params.shift = 0x0102;
    bp_blob_store_flags_t flags;
    flags.skip_deduplication = 1;
    flags.check_data = 1;
    bp_transaction_stream_t *s = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&l.connection, BP_TRANS_STREAM_MODE_CREATE, BP_TRANS_STREAM_ACCESS_WRITE,
                                           &params, &flags, 1, nullptr, &s)),
              "");
    EXPECT_EQ(text_of(bp_trans_stream_abort(s)), "");
    // The server thread fills r, so it may be compared only after the join.
    server.join();
    bp_trans_stream_destroy(s);
    // The order is that of the script's reads, not of arrival. The string with zero bytes needs
    // its length spelled out: 2 characters for "9:" and 4 bytes make 6. The last entry, byte 4 on
    // channel 6, is the abort sent after the open.
    const std::vector<std::string> expected = {
        "0:StreamBLOB", "1:CreateBLOB", "13:Yes", "2:WriteOnly", "3:CheckData", std::string("9:\0\0\0\x05", 6),
        "10:No", "11:Yes", "16:No", "4:\x01\x02", "6:\x04"};
    EXPECT_EQ(r.reads, expected);
}

// A server whose transaction has 16 channels cannot skip compaction: the
// open fails with code 7 and sends nothing.
TEST_F(StreamBlob, SkipCompactionNeedsExtendedChannels) {
    Link l;
    // Lowering the client's count is enough, as the open decides on its own side. No server thread
    // runs, so an open that waited for a reply would find nobody to answer.
    tr_set_channel_count(l.client, 16);
    bp_blob_store_flags_t flags;
    flags.skip_compaction = 1;
    bp_transaction_stream_t *s = nullptr;
    EXPECT_EQ(text_of(bp_trans_stream_open(&l.connection, BP_TRANS_STREAM_MODE_CREATE, BP_TRANS_STREAM_ACCESS_WRITE,
                                           nullptr, &flags, 1, nullptr, &s)),
              "7: The server does not support the skip compaction request. Try upgrading the server.");
    EXPECT_EQ(s, nullptr);
    // Nothing may have arrived at the other end, neither as bytes that can be read now nor, by the
    // check below, as data still to be received.
    EXPECT_EQ(tr_available(l.server, 0), 0u);
    bool ready = true;
    ml_error_stack *e = tr_wait_receive(l.server, 0, &ready);
    EXPECT_EQ(e, nullptr);
    EXPECT_FALSE(ready);
}

// The raw peer as server of a read-only stream: the open answers the
// length, then the script plays one reply to a read of 16 bytes, which the
// client waits for up to read_limit_ms.
struct ReadCase {
    // An expected text of "10021: " alone is compared as a beginning, because the rest of a lost
    // connection's message varies. An empty text means that the read succeeds.
    const char *name;
    std::string reply;  // steps after the read request arrived
    const char *expected;
    uint64_t read_limit_ms = test_wait::kPeerLimitMs;
};

// The script waits for the 16 tag bytes, answers a length of 100, and waits for the 8 bytes of the
// read request before it plays the reply. The result is the read's error text, with the byte count
// and whether the stream was closed by the read itself.
std::string run_read_case(const ReadCase &c, uint64_t *read, bool *closed) {
    Link l;
    std::string script = "wait 5 16\nwrite 2 " + u64_text(100) + "\nflush 2\nwait 7 8\n" + c.reply;
    bp_raw_peer_result r;
    std::string peer;
    std::thread server([&] {
        peer = text_of(bp_raw_peer_run(l.server, script, &r));
        // When the script has closed the connection, the server's end of the pipe is closed as
        // well, so the client sees a lost connection and not silence.
        if (r.closed) cs_pipe_close(l.b);
    });
    std::string tag(16, 't');
    bp_transaction_stream_t *s = nullptr;
    std::string e = text_of(bp_trans_stream_open(&l.connection, BP_TRANS_STREAM_MODE_OPEN, BP_TRANS_STREAM_ACCESS_READ,
                                                 nullptr, nullptr, 1, reinterpret_cast<const uint8_t *>(tag.data()), &s));
    EXPECT_EQ(e, "");
    // Set after the open, so a short limit covers the read and not the time the server thread
    // needs to start.
    cs_set_read_timeout(l.a, c.read_limit_ms);
    char buffer[16];
    e = text_of(bp_trans_stream_read(s, buffer, sizeof buffer, read));
    *closed = bp_trans_stream_is_closed(s);
    // A read that succeeded leaves the stream open, and the script then waits for the abort.
    // Without it the peer would not come to its end.
    if (!*closed) ml_error_stack_drop(bp_trans_stream_abort(s));
    // The client's end is closed before the join, so a peer that is still waiting for input does
    // not hold up the test.
    cs_pipe_close(l.a);
    server.join();
    EXPECT_EQ(peer, "") << "the server's script ran to its end";
    bp_trans_stream_destroy(s);
    return e;
}

TEST_F(StreamBlob, ServerRepliesToARead) {
    const std::string end_no_code = "eot\nwait-eot\n";
    // The 2 bytes awaited on channel 6 are the command of the read and that of the abort, one byte
    // apiece.
    const std::string abort_answer = "wait 6 2\nwrite 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\neot\nwait-eot\n";
    // The client asks for at most 16 bytes, so a count of 17 must be refused before data is taken.
    // In the cut-short case 10 bytes are announced and 4 sent before the transaction ends. The
    // lines "-" separate the levels of a nested error.
    const ReadCase cases[] = {
        // The read done, the client aborts the stream: the server answers.
        {"data", "write 3 0123456789\nflush 3\nwrite 2 " + u64_text(10) + "\nflush 2\n" + abort_answer, ""},
        {"count missing, no code", end_no_code, "10021: The transaction was aborted by the server."},
        {"count missing, the server's error",
         "write 0 \\x00\\x00\\x00\\x05\nwrite 1 Internal reference #0896D5CD.\neoc 0\neoc 1\n" + end_no_code,
         "5: Internal reference #0896D5CD."},
        {"count above the maximum", "write 2 " + u64_text(17) + "\nflush 2\n" + abort_answer,
         "10021: Server sent too much data."},
        {"data cut short", "write 2 " + u64_text(10) + "\nwrite 3 0123\neot\nwait-eot\n",
         "10021: Internal reference #B2F51D03.\n-\nError detected in the BNP protocol."},
        {"silent server", "", "10021: ", 200},  // no reply, however long the client waits
        {"connection closed", "close\n", "10021: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no case expects, so a failed read has to set the count to 0 itself.
        uint64_t n = 99;
        bool closed = false;
        std::string e = run_read_case(c, &n, &closed);
        if (std::string(c.expected) == "10021: ") {
            EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
            EXPECT_NE(e.find("Network connection lost."), std::string::npos) << e;
        } else {
            EXPECT_EQ(e, c.expected);
        }
        // With the replies listed here the stream is closed exactly when the read fails; the
        // failures include one where the client gives up by itself because the count is too large.
        EXPECT_EQ(closed, *c.expected != '\0');
        EXPECT_EQ(n, *c.expected == '\0' ? 10u : 0u);
    }
}

// Finish of a create stream: the tag must have the tag width; statistics
// are read from the finish when the server has them.
TEST_F(StreamBlob, FinishReplies) {
    // A server reply to the finish and the error text that must come of it, empty for success.
    struct Case {
        const char *name;
        std::string reply;
        const char *expected;
    };
    std::string ok = "write 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\n";
    // The tag travels on channel 4 and the statistics on channel 7, as three 8-byte numbers and
    // one more byte. The third case sends the first number alone. The server error is 0x271e,
    // which is 10014.
    const Case cases[] = {
        {"tag and statistics", "write 4 " + escaped(std::string(16, 'T')) + "\n" + ok + "write 7 " +
                                   u64_text(9) + u64_text(8) + u64_text(7) + "\\x01\n", ""},
        {"short tag", "write 4 " + escaped(std::string(15, 'T')) + "\n" + ok, "10021: Internal reference #A3EB5747.\n-\nError retrieving BLOB tag."},
        {"statistics missing", "write 4 " + escaped(std::string(16, 'T')) + "\n" + ok + "write 7 " + u64_text(9) + "\n",
         "10026: Not all of the operation statistics have been supplied by the server."},
        {"server error", "write 0 \\x00\\x00\\x27\\x1e\nwrite 1 The disk is full.\neoc 0\neoc 1\n", "10014: The disk is full."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        bp_raw_peer_result r;
        std::thread server([&] {
            // The waits cover the 2 bytes the open sends on channel 4 and the finish command on
            // channel 6, so the reply is not written before the client has asked for it.
            EXPECT_EQ(text_of(bp_raw_peer_run(l.server, "wait 4 2\nwait 6 1\n" + c.reply + "eot\nwait-eot\nnext\n", &r)), "");
        });
        bp_transaction_stream_t *s = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_open(&l.connection, BP_TRANS_STREAM_MODE_CREATE,
                                               BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
                  "");
        uint8_t tag[32] = {};
        EXPECT_EQ(text_of(bp_trans_stream_finish(s, tag)), c.expected);
        // Holds for the failures too: a finish that cannot use the reply still ends the
        // transaction, or the script would hang at its wait for the client's end.
        EXPECT_TRUE(bp_trans_stream_is_closed(s));
        server.join();
        if (*c.expected == '\0') {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(tag), 16), std::string(16, 'T'));
            bp_statistics_operation_t st;
            bp_statistics_operation_init(&st);
            // The server thread is gone by now, so the numbers can only be those that arrived with
            // the finish: 9 first and 7 third.
            EXPECT_EQ(text_of(bp_trans_stream_get_operation_statistics(s, &st)), "");
            EXPECT_EQ(st.input_bytes, 9u);
            EXPECT_EQ(st.unique_after, 7u);
        }
        bp_trans_stream_destroy(s);
    }
}

// Seeking to the current position sends nothing; a seek elsewhere sends
// byte 3 and the position.
TEST_F(StreamBlob, SeekSendsOnlyAChange) {
    Link l;
    bp_raw_peer_result r;
    std::thread server([&] {
        EXPECT_EQ(text_of(bp_raw_peer_run(l.server,
                                          "wait 4 2\nwait 7 8\nread 6\nread 7\nwait 6 1\n"
                                          "write 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\neot\nwait-eot\nnext\n",
                                          &r)),
                  "");
    });
    bp_transaction_stream_t *s = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&l.connection, BP_TRANS_STREAM_MODE_CREATE, BP_TRANS_STREAM_ACCESS_WRITE,
                                           nullptr, nullptr, 1, nullptr, &s)),
              "");
    // A new stream stands at 0. Had this seek been sent, the first 8 bytes recorded from channel 7
    // would be zeros and not end in 12 34.
    EXPECT_EQ(text_of(bp_trans_stream_seek(s, 0)), "");
    EXPECT_EQ(text_of(bp_trans_stream_seek(s, 0x1234)), "");
    EXPECT_EQ(bp_trans_stream_tell(s), 0x1234u);
    EXPECT_EQ(text_of(bp_trans_stream_abort(s)), "");
    server.join();
    bp_trans_stream_destroy(s);
    // A single command byte 3 and a single position are expected. The position is 8 bytes, most
    // significant first, so the string is 10 long with "7:".
    const std::vector<std::string> expected = {"6:\x03", std::string("7:\0\0\0\0\0\0\x12\x34", 10)};
    EXPECT_EQ(r.reads, expected);
}

// Features the server lacks are refused without traffic; the stream stays
// open.
TEST_F(StreamBlob, MissingFeaturesAreRefused) {
    // The features are checked against the client's own record, so the refusals need no answer
    // from the peer.
    Link l("");
    std::thread server([&] {
        bp_raw_peer_result r;
        EXPECT_EQ(text_of(bp_raw_peer_run(l.server,
                                          "wait 4 2\nwait 6 1\nwrite 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\neot\nwait-eot\nnext\n",
                                          &r)),
                  "");
    });
    bp_transaction_stream_t *s = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&l.connection, BP_TRANS_STREAM_MODE_CREATE, BP_TRANS_STREAM_ACCESS_WRITE,
                                           nullptr, nullptr, 1, nullptr, &s)),
              "");
    uint8_t tag[32];
    // The script waits for one command byte on channel 6, that of the finish. A command sent by
    // this call or the next would be answered in its place and upset the order.
    EXPECT_EQ(text_of(bp_trans_stream_get_tag(s, tag)),
              "7: The server does not support access to the tag without closing the stream.");
    bp_statistics_operation_t st;
    bp_statistics_operation_init(&st);
    EXPECT_EQ(text_of(bp_trans_stream_get_operation_statistics(s, &st)),
              "7: The server does not support access to the operation statistics.");
    EXPECT_FALSE(bp_trans_stream_is_closed(s));
    // With a null pointer no tag is expected, and the peer indeed sends none. The same stream that
    // refused two calls can still be finished.
    EXPECT_EQ(text_of(bp_trans_stream_finish(s, nullptr)), "");
    server.join();
    bp_trans_stream_destroy(s);
}

}  // namespace

namespace {

// The number as raw bytes, most significant first: be_bytes(12, 4) is 00 00 00 0c. Bytes of v
// beyond the width are lost, so the width must be large enough for the value.
std::string be_bytes(uint64_t v, int width) {
    std::string s(width, '\0');
    for (int i = width - 1; i >= 0; --i, v >>= 8) s[i] = char(v & 0xFF);
    return s;
}

// An error record is the count of the bytes that follow, then the code. Without an error that is 4
// bytes, the code 0; an error adds the length of its text and the text.
const std::string kEmptyError = be_bytes(4, 4) + be_bytes(0, 4);
// The answer to an abort: code 0, the end of channels 0 and 1 and of the transaction. The wait for
// the abort's command is left to the scripts, as the number of commands before it differs.
const std::string kAbortAnswer = "write 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\neot\nwait-eot\nnext\n";

// The raw peer as server of an asynchronous issue of two memory requests
// (two records of 60 bytes after the count), answering with reply.
std::string issue_against(const std::string &reply, bool *closed, uint64_t tokens[2]) {
    Link l;
    std::string script = "wait 5 16\nwrite 2 " + u64_text(100) + "\nflush 2\nwait 20 132\n" + reply;
    std::thread server([&] {
        bp_raw_peer_result r;
        EXPECT_EQ(text_of(bp_raw_peer_run(l.server, script, &r)), "");
    });
    std::string tag(16, 't');
    bp_transaction_stream_t *s = nullptr;
    EXPECT_EQ(text_of(bp_trans_stream_open(&l.connection, BP_TRANS_STREAM_MODE_OPEN, BP_TRANS_STREAM_ACCESS_READ,
                                           nullptr, nullptr, 1, reinterpret_cast<const uint8_t *>(tag.data()), &s)),
              "");
    bp_retrieve_stream_request_t *list[2] = {
        bp_retrieve_stream_request_create(bp_stream_buffer_create_memory(10), 0, 10),
        bp_retrieve_stream_request_create(bp_stream_buffer_create_memory(10), 10, 10)};
    std::string e = text_of(bp_trans_stream_request_issue_list(s, list, 2));
    *closed = bp_trans_stream_is_closed(s);
    // Looked at before the abort and the destroy, which could empty the table and hide a request
    // left behind.
    EXPECT_TRUE(s->requests->empty());
    for (int i = 0; i < 2; ++i) tokens[i] = bp_retrieve_stream_request_get_token(list[i]);
    // An error that leaves the stream open needs an abort to complete the script, which waits for
    // a second command on channel 6.
    if (!*closed) ml_error_stack_drop(bp_trans_stream_abort(s));
    server.join();
    bp_trans_stream_destroy(s);
    // Comes after the stream is destroyed. A failed issue must have let go of both requests, or
    // they would be freed twice.
    for (auto *q : list) bp_retrieve_stream_request_destroy(q);
    return e;
}

TEST_F(StreamBlob, AsynchronousIssueReplies) {
    struct Case {
        const char *name;
        std::string reply;
        const char *expected;
    };
    const std::string abort = "wait 6 2\n" + kAbortAnswer;
    // The reply on channel 8 is a 4-byte count, 8 bytes per token and an error record. The count
    // has to be 2, or 0 with an error. The reply with token 0 stops after that token, because the
    // client rejects it without reading on. In the last case the record's 12 bytes are code 17,
    // the text length 4 and "full".
    const Case cases[] = {
        {"count 0 without an error", "write 8 " + escaped(be_bytes(0, 4) + kEmptyError) + "\nflush 8\n" + abort,
         "1: Error expected, none received."},
        {"a token twice",
         "write 8 " + escaped(be_bytes(2, 4) + be_bytes(5, 8) + be_bytes(5, 8) + kEmptyError) + "\nflush 8\n" + abort,
         "1: Internal reference #1A02E4F0.\n-\nRequest token 0x5 is already in use."},
        {"token 0", "write 8 " + escaped(be_bytes(2, 4) + be_bytes(0, 8)) + "\nflush 8\n" + abort,
         "1: Internal reference #DE44EFE1.\n-\nRequest token 0x0 is invalid."},
        {"a count that is neither",
         "write 8 " + escaped(be_bytes(1, 4) + be_bytes(5, 8) + kEmptyError) + "\nflush 8\n" + abort,
         "8: The number of asynchronous results does not match the number of requests. Number issued 2, received 1."},
        {"tokens and an error",
         "write 8 " + escaped(be_bytes(2, 4) + be_bytes(5, 8) + be_bytes(6, 8) + be_bytes(12, 4) + be_bytes(17, 4) +
                              be_bytes(4, 4) + "full") +
             "\nflush 8\n" + "wait 6 2\n" + kAbortAnswer,
         "17: full"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        uint64_t tokens[2] = {9, 9};
        EXPECT_EQ(issue_against(c.reply, &closed, tokens), c.expected);
        // No token of a failed issue stays, in the table or the requests.
        EXPECT_EQ(tokens[0], 0u);
        EXPECT_EQ(tokens[1], 0u);
        // atoi stops at the colon and gives the leading code. Codes 1 and 8 come from replies the
        // client cannot accept, and they close the stream; the server's own error 17 leaves it
        // open.
        int32_t code = atoi(c.expected);
        EXPECT_EQ(closed, code == 1 || code == 8);
    }
}

// A result longer than its memory buffer: "Server sent too much data.",
// the bytes are discarded and the stream goes on.
TEST_F(StreamBlob, AsynchronousResultTooLong) {
    Link l;
    // 60 bytes follow the length: the buffer type, six 8-byte numbers and an empty error record, 4
    // + 48 + 8. The last two numbers are the token 5, as issued, and a result length of 20 for a
    // buffer of 10.
    std::string record = be_bytes(60, 4) + be_bytes(BP_STREAM_BUFFER_MEMORY, 4) + be_bytes(10, 8) + be_bytes(0, 8) +
                         be_bytes(0, 8) + be_bytes(10, 8) + be_bytes(5, 8) + be_bytes(20, 8) + kEmptyError;
    // One request makes 4 + 64 = 68 bytes on channel 20, and asking for the next result adds 4, so
    // the second wait is for 72. The result's bytes follow on channel 3. The 3 commands on channel
    // 6 are the issue, the next and the abort.
    std::string script = "wait 5 16\nwrite 2 " + u64_text(100) + "\nflush 2\nwait 20 68\n" + "write 8 " +
                         escaped(be_bytes(1, 4) + be_bytes(5, 8) + kEmptyError) + "\nflush 8\n" + "wait 20 72\n" +
                         "write 8 " + escaped(kEmptyError + record) + "\nflush 8\nwrite 3 " +
                         escaped(std::string(20, 'r')) + "\nflush 3\n" + "wait 6 3\n" + kAbortAnswer;
    std::thread server([&] {
        bp_raw_peer_result r;
        EXPECT_EQ(text_of(bp_raw_peer_run(l.server, script, &r)), "");
    });
    std::string tag(16, 't');
    bp_transaction_stream_t *s = nullptr;
    ASSERT_EQ(text_of(bp_trans_stream_open(&l.connection, BP_TRANS_STREAM_MODE_OPEN, BP_TRANS_STREAM_ACCESS_READ,
                                           nullptr, nullptr, 1, reinterpret_cast<const uint8_t *>(tag.data()), &s)),
              "");
    bp_retrieve_stream_request_t *q = bp_retrieve_stream_request_create(bp_stream_buffer_create_memory(10), 0, 10);
    ASSERT_EQ(text_of(bp_trans_stream_request_issue_list(s, &q, 1)), "");
    bp_retrieve_stream_request_t *done = nullptr;
    EXPECT_EQ(text_of(bp_trans_stream_request_next(s, 0, &done)), "10021: Server sent too much data.");
    EXPECT_EQ(done, nullptr);
    EXPECT_FALSE(bp_trans_stream_is_closed(s));
    // The 20 bytes must be gone from channel 3, or a later read on this stream would take them for
    // its own data.
    EXPECT_EQ(tr_available(l.client, 3), 0u);
    EXPECT_EQ(text_of(bp_trans_stream_abort(s)), "");
    server.join();
    bp_trans_stream_destroy(s);
}

}  // namespace

namespace {

// Operation statistics cut short by the server: the call fails and the
// transaction is ended either way, so the connection takes its next
// transaction (nothing of this one is left to write on).
TEST_F(StreamBlob, ShortOperationStatisticsEndTheTransaction) {
    const std::string abort_answer = "wait 6 1\nwrite 0 \\x00\\x00\\x00\\x00\neoc 0\neoc 1\neot\nwait-eot\nnext\n";
    // Both replies carry 8 bytes, the first number alone. In one the transaction ends there, so
    // the client has nothing left to abort; in the other just the channel ends and the client must
    // abort the transaction itself.
    const struct {
        const char *name;
        std::string reply;
    } cases[] = {
        {"the server ends the transaction", "write 7 " + u64_text(9) + "\neot\nwait-eot\nnext\n"},
        {"the server ends the channel", "write 7 " + u64_text(9) + "\neoc 7\nread 6\n" + abort_answer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        bp_raw_peer_result r;
        std::string peer;
        std::thread server([&] {
            peer = text_of(bp_raw_peer_run(l.server, "wait 4 2\nwait 6 1\nread 6\n" + c.reply, &r));
        });
        bp_transaction_stream_t *s = nullptr;
        ASSERT_EQ(text_of(bp_trans_stream_open(&l.connection, BP_TRANS_STREAM_MODE_CREATE,
                                               BP_TRANS_STREAM_ACCESS_WRITE, nullptr, nullptr, 1, nullptr, &s)),
                  "");
        bp_statistics_operation_t st;
        bp_statistics_operation_init(&st);
        std::string e = text_of(bp_trans_stream_get_operation_statistics(s, &st));
        // The rest of the text may differ between the two cases, so the code alone is compared.
        EXPECT_EQ(e.rfind("10021: ", 0), 0u) << e;
        EXPECT_TRUE(bp_trans_stream_is_closed(s));
        server.join();
        // The script ends with the step to the next transaction, so an empty text shows that the
        // peer saw this one end properly.
        EXPECT_EQ(peer, "");
        EXPECT_FALSE(tr_has_error(l.client));
        EXPECT_FALSE(tr_is_started(l.client));
        // The first transaction is over and the client stands before its second, with no error
        // held and nothing started. That is the state the next open needs.
        EXPECT_EQ(tr_get_number(l.client), 2u);
        bp_trans_stream_destroy(s);
    }
}

}  // namespace
