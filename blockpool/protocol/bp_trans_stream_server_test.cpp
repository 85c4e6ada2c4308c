/*
 * Drives the StreamBLOB server with scripted raw clients and compares its return code, its replies
 * and the resulting store. Small helpers turn numbers, tags and names into script text; a bench
 * joins client and server as a pair over an in-memory store, runs the server on a second thread
 * and plays the script on the caller's. A refusal sent to the client comes back as a code on
 * channel 0 and a message on channel 1 with result 0, while a broken or abandoned field gives
 * result 2. Seeded blobs are copied into a fresh bench for each table row, so rows cannot affect
 * one another.
 */
#include "blockpool/protocol/bp_trans_stream_server.h"

#include <unistd.h>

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

using bp_test::text_of;

namespace {

class StreamBlobServer : public test_capture::BankTest {
protected:
    // Runs once, before the first test of the suite.
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
};

// Big-endian text of the low `width` bytes of v, filled from the last byte backwards: be(5000, 4)
// is 00 00 13 88. Higher bits that do not fit are dropped.
std::string be(uint64_t v, int width) {
    std::string s(width, '\0');
    for (int i = width - 1; i >= 0; --i, v >>= 8) s[i] = char(v & 0xFF);
    return s;
}

// Writes every byte as \xNN, so zero bytes, spaces and newlines in a field cannot break the
// line-based script. The loop variable is unsigned because a negative char would be widened and
// print as more than two digits.
std::string escaped(const std::string &bytes) {
    std::string s;
    char hex[8];
    for (unsigned char c : bytes) {
        snprintf(hex, sizeof hex, "\\x%02x", c);
        s += hex;
    }
    return s;
}

// "write C bytes" with the bytes escaped.
std::string write(int channel, const std::string &bytes) {
    return "write " + std::to_string(channel) + " " + escaped(bytes) + "\n";
}

// The entry expected from "read 0": the channel, a colon, then the code in four bytes. Code 7
// gives "0:" followed by 00 00 00 07.
std::string code_read(uint32_t code) { return "0:" + be(code, 4); }

// The raw peer as client against the server over the in-memory store.
struct Case {
    const char *name;
    std::string script;
    int rc;                           // the server's result
    std::vector<std::string> reads;   // the peer's reads; empty: not compared
};

// Member order matters: face keeps a pointer to store, so store is declared first and destroyed
// after it.
struct Bench {
    bp_test::TransactPair pair;
    bp_test::MemoryStore store;
    bp_test::MemoryStoreFace face{&store};
    bp_server_access_t *access;
    Bench() {
        // Both ends get the same count, and it must exceed the highest channel the scripts use,
        // which is 20.
        tr_set_channel_count(pair.client, 32);
        tr_set_channel_count(pair.server, 32);
        access = bp_server_access_create(nullptr, face);
    }
    ~Bench() { bp_server_access_destroy(access); }

    // Returns the server's result and puts the peer's error text, empty on success, in *peer. The
    // thread captures rc and options by reference, so it must be joined before this returns; rc is
    // read after the join for the same reason. The initial -1 differs from both results the server
    // can give, 0 and 2.
    int run(const std::string &script, const char *prefix, bp_raw_peer_result *r, std::string *peer) {
        bp_trans_stream_server_options_t options;
        options.segment_prefix = prefix;
        int rc = -1;
        std::thread server([&] { rc = bp_test::serve_stream_blob(pair.server, access, &options); });
        *peer = text_of(bp_raw_peer_run(pair.client, script, r));
        // Closed before the join, so that a server still waiting for input is not left waiting on
        // an open pipe.
        cs_pipe_close(pair.a);
        server.join();
        return rc;
    }
};

// A complete open request for a write-only store stream. Sub-commands are appended to it.
const std::string kCreate = write(0, "StreamBLOB") + "eoc 0\n" + write(1, "CreateBLOB") + "eoc 1\n" +
                            write(13, "Yes") + "eoc 13\n" + write(2, "WriteOnly") + "eoc 2\n" +
                            write(3, "DontCheckData") + "eoc 3\n" + write(9, be(1, 4)) + "eoc 9\n" +
                            write(4, be(0, 2)) + "eoc 4\n";
// Waits for the server to end its side, then collects code and message, so these are the last two
// entries in a row's expected reads. A success has an empty message, "1:".
const std::string kEnd = "wait-eot\nread 0\nread 1\neot\nnext\n";

// Opens a stored blob for reading. The tag is sent as given, whatever its length, which lets tests
// pass 15 or 17 bytes.
std::string open_request(const std::string &tag) {
    return write(0, "StreamBLOB") + "eoc 0\n" + write(1, "OpenBLOB") + "eoc 1\n" + write(13, "Yes") + "eoc 13\n" +
           write(2, "ReadOnly") + "eoc 2\n" + write(5, tag) + "eoc 5\n";
}

// Flushes channel 6 instead of ending it, because further commands may follow on the same channel.
std::string command(uint8_t byte) { return write(6, std::string(1, char(byte))) + "flush 6\n"; }

// Length in four bytes, then the text: "abc" becomes 00 00 00 03 61 62 63.
std::string rope_of(const std::string &text) { return be(text.size(), 4) + text; }

// Runs each row on its own bench. A null seed leaves the store empty, and a null prefix leaves
// shared memory refused.
void check_cases(const Case *cases, size_t n, bp_test::MemoryStore *seed, const char *prefix = nullptr) {
    for (size_t i = 0; i < n; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        Bench b;
        if (seed != nullptr) b.store.blobs = seed->blobs;
        bp_raw_peer_result r;
        std::string peer;
        int rc = b.run(c.script, prefix, &r, &peer);
        EXPECT_EQ(peer, "");
        EXPECT_EQ(rc, c.rc);
        if (!c.reads.empty()) {
            EXPECT_EQ(r.reads, c.reads);
        }
    }
}

TEST_F(StreamBlobServer, RefusalsOfTheOpenRequest) {
    bp_test::MemoryStore seed;
    std::string tag = seed.put("stored bytes");
    // The short tag is the one row that yields 2, since the client ended the field early; the
    // others are answered and the connection is kept. The last two rows pass the open request and
    // fail at their first sub-command.
    const Case cases[] = {
        {"a tag longer than the tag width", open_request(tag + "x") + kEnd, 0,
         {code_read(10018), "1:The BLOB tag is 17 bytes long; this Blockpool's tags are 16 bytes."}},
        {"a tag cut short", open_request(tag.substr(0, 15)) + "eot\nwait-eot\n", 2, {}},
        {"an unknown mode",
         write(0, "StreamBLOB") + "eoc 0\n" + write(1, "AppendBLOB") + "eoc 1\n" + kEnd, 0,
         {code_read(7), "1:The server received an unknown mode. Try upgrading the server."}},
        {"open for writing",
         write(0, "StreamBLOB") + "eoc 0\n" + write(1, "OpenBLOB") + "eoc 1\n" + write(2, "WriteOnly") +
             "eoc 2\n" + kEnd,
         0, {code_read(7), "1:The server received an unsupported mode/access combination. Try upgrading the server."}},
        {"a filter record of three bytes",
         write(0, "StreamBLOB") + "eoc 0\n" + write(1, "CreateBLOB") + "eoc 1\n" + write(2, "ReadWrite") +
             "eoc 2\n" + write(3, "CheckData") + "eoc 3\n" + write(9, "abc") + "eoc 9\n" + write(4, be(0, 2)) +
             "eoc 4\n" + kEnd,
         0, {code_read(10021), "1:The server received an incorrect filter data type."}},
        {"an unknown command", kCreate + command(6) + kEnd, 0,
         {code_read(7), "1:The server received an unknown command. Try upgrading the server."}},
        {"a read of a write stream", kCreate + command(1) + write(7, be(5, 8)) + "flush 7\n" + kEnd, 0,
         {code_read(10021), "1:Attempt to read with write-only access."}},
    };
    check_cases(cases, sizeof cases / sizeof cases[0], &seed);
}

// A client that ends a field early ends the transaction; the store stream
// is cancelled and nothing is stored.
TEST_F(StreamBlobServer, FieldsEndedEarly) {
    // The first row announces 100 bytes and sends 10 before ending. The last row sends all its
    // fields and does not end the transaction, so it is the value "Maybe" that has to stop the
    // server.
    const Case cases[] = {
        {"a staged write cut short",
         kCreate + command(2) + write(7, be(100, 8)) + "flush 7\n" + write(8, "0123456789") + "flush 8\neot\nwait-eot\n",
         2, {}},
        {"a write without its length", kCreate + command(2) + "eot\nwait-eot\n", 2, {}},
        {"a write from tag without its length",
         kCreate + command(10) + write(14, "No") + "flush 14\n" + write(15, std::string(16, 't')) + "flush 15\n" +
             write(18, be(0, 8)) + "flush 18\neot\nwait-eot\n",
         2, {}},
        {"a store-corrupt flag that is neither",
         kCreate + command(10) + write(14, "Maybe") + "flush 14\n" + write(15, std::string(16, 't')) +
             "flush 15\n" + write(18, be(0, 8)) + "flush 18\n" + write(17, be(0, 8)) + "flush 17\nsleep 50\n",
         2, {}},
    };
    // Does not use check_cases because the store must be examined after the run.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        bp_raw_peer_result r;
        std::string peer;
        EXPECT_EQ(b.run(c.script, nullptr, &r, &peer), c.rc);
        EXPECT_EQ(peer, "");
        EXPECT_TRUE(b.store.blobs.empty());
    }
}

// A staged write then a seek stores the bytes before seeking; "ReadWrite"
// is write access; the finish carries the tag and the statistics.
TEST_F(StreamBlobServer, StagedWriteThenSeekThenFinish) {
    // "ab" is written at 0, the position moves to 1, and "X" replaces the "b", leaving "aX". Were
    // the staged bytes not stored before the seek, the content and so its tag would differ.
    const std::string script =
        write(0, "StreamBLOB") + "eoc 0\n" + write(1, "CreateBLOB") + "eoc 1\n" + write(2, "ReadWrite") +
        "eoc 2\n" + write(3, "DontCheckData") + "eoc 3\n" + write(4, be(0, 2)) + "eoc 4\n" + command(2) +
        write(7, be(2, 8)) + "flush 7\n" + write(8, "ab") + "flush 8\n" + command(3) + write(7, be(1, 8)) +
        "flush 7\n" + command(2) + write(7, be(1, 8)) + "flush 7\n" + write(8, "X") + "flush 8\n" + command(5) +
        "wait-eot\nread 0\nread 4\nread 7\neot\nnext\n";
    Bench b;
    bp_raw_peer_result r;
    std::string peer;
    EXPECT_EQ(b.run(script, nullptr, &r, &peer), 0);
    EXPECT_EQ(peer, "");
    std::string tag = bp_test::MemoryStore::tag_of("aX");
    ASSERT_EQ(b.store.blobs.count(tag), 1u);
    // The statistics are read as one 25-byte entry: three eight-byte numbers and a final byte.
    const std::vector<std::string> expected = {code_read(0), "4:" + tag,
                                               "7:" + be(2, 8) + be(2, 8) + be(1, 8) + std::string(1, '\x01')};
    EXPECT_EQ(r.reads, expected);
}

// Shared memory: refused without a prefix; with one, a region that does
// not lie inside its segment stops the server (an offset of 2^64 - 8 and a
// length of 16 would wrap the sum) and nothing is written.
TEST_F(StreamBlobServer, SharedMemoryBounds) {
    rope *name = rope_create_cstr("");
    // The process id keeps concurrent runs from sharing a name. Creation gets the prefix without
    // its slash, while the server is given it with the slash, as the finished segment name carries
    // one.
    std::string prefix = "/sbsrv" + std::to_string(getpid()) + "_";
    ASSERT_EQ(text_of(ml_shared_memory_create(prefix.c_str() + 1, 4096, 0600, ML_SHM_POSIX, name)), "");
    std::string segment(rope_data(name), rope_length(name));
    bp_test::MemoryStore seed;
    std::string tag = seed.put(std::string(100, 'd'));
    // Reads the blob's size from channel 2 before issuing the command, so a later "wait 2 8" sees
    // the reply to the read and not the size.
    auto read_into = [&](uint64_t offset, uint64_t length) {
        return open_request(tag) + "wait 2 8\nread 2\n" + command(7) + write(19, be(1, 4)) + "flush 19\n" + write(12, be(offset, 8)) +
               "flush 12\n" + write(7, be(length, 8)) + "flush 7\n" + write(8, rope_of(segment)) + "flush 8\n";
    };
    // Offset 0 and length 16 would fit the segment, so the missing prefix alone causes the
    // refusal.
    const Case refused[] = {
        {"no prefix", read_into(0, 16) + kEnd, 0,
         {"2:" + be(100, 8), code_read(7), "1:Shared memory transfers are not enabled on this server."}},
        {"release without a prefix", open_request(tag) + command(9) + write(8, rope_of(segment)) + "flush 8\n" + kEnd,
         0, {code_read(7), "1:Shared memory transfers are not enabled on this server."}},
    };
    check_cases(refused, 2, &seed);
    // The segment has 4096 bytes: 4000 + 96 ends exactly there, 4000 + 97 is one too many. The
    // long name is refused on its announced length of 5000, as no name bytes follow.
    const Case bounded[] = {
        {"offset 2^64 - 8", read_into(0xFFFFFFFFFFFFFFF8ull, 16) + "sleep 50\n", 2, {}},
        {"past the end", read_into(4000, 97) + "sleep 50\n", 2, {}},
        {"a name too long", open_request(tag) + command(9) + write(8, be(5000, 4)) + "flush 8\n" + kEnd, 0,
         {code_read(8), "1:The shared memory segment name is too long."}},
        {"exactly the end", read_into(4000, 96) + "wait 2 8\nread 2\n" + command(4) + kEnd, 0,
         {"2:" + be(100, 8), "2:" + be(96, 8), code_read(0), "1:"}},
    };
    check_cases(bounded, 4, &seed, prefix.c_str());
    ml_shared_memory *own = nullptr;
    ASSERT_EQ(text_of(ml_shared_memory_attach(name, ML_SHM_POSIX, ML_SHM_READ_WRITE, &own)), "");
    auto *bytes = static_cast<const char *>(ml_shared_memory_address(own));
    EXPECT_EQ(std::string(bytes + 4000, 96), std::string(96, 'd'));
    // Covers the refused read at offset 0 as well as the wrapped one, whose last 8 bytes would
    // have landed at the segment's start.
    EXPECT_EQ(std::string(bytes, 16), std::string(16, '\0'));
    if (ml_error_stack *e = ml_shared_memory_remove(own)) ml_error_stack_destroy(e);
    ml_shared_memory_destroy(own);
    rope_destroy(name);
}

// Asynchronous issue lists: bounded in length; a request that carries a
// token is refused with a count of 0 and the error.
TEST_F(StreamBlobServer, AsynchronousIssueRefusals) {
    bp_test::MemoryStore seed;
    std::string tag = seed.put(std::string(100, 'd'));
    // The leading 60 counts the bytes after itself: 4 + 6 * 8 + 2 * 4. A record therefore takes 64
    // bytes, and the row that announces 59 is one byte short.
    auto record = [](uint64_t token) {
        std::string r = be(60, 4) + be(0x7356DDCD, 4) + be(10, 8) + be(0, 8) + be(0, 8) + be(10, 8) +
                        be(token, 8) + be(0, 8) + be(4, 4) + be(0, 4);
        return r;
    };
    const std::string refusal = "Received an invalid asynchronous retrieve request.";
    // The refusal text has 50 bytes, so the leading size is 58, again not counting itself, and the
    // whole record is 62 bytes.
    std::string error_record = be(8 + refusal.size(), 4) + be(8, 4) + be(refusal.size(), 4) + refusal;
    // The first row sends a count without any records, so the limit must be applied before records
    // are read. In the second, the request with token 0 is not accepted either: the count is 0 for
    // the whole list, the reply is 4 + 62 = 66 bytes, and the transaction goes on until command 4
    // ends it with code 0.
    const Case cases[] = {
        {"a list above the limit", open_request(tag) + command(13) + write(20, be(65537, 4)) + "flush 20\n" + kEnd, 0,
         {code_read(10031), "1:The list of 65537 asynchronous retrieve requests is longer than 65536."}},
        {"a request with a token",
         open_request(tag) + command(13) + write(20, be(2, 4) + record(0) + record(9)) + "flush 20\nwait 8 4\n" +
             "wait 8 " + std::to_string(4 + error_record.size()) + "\nread 8\n" + command(4) + kEnd,
         0, {"8:" + be(0, 4) + error_record, code_read(0), "1:"}},
        {"a record smaller than its fields",
         open_request(tag) + command(13) + write(20, be(1, 4) + be(59, 4) + std::string(59, '\0')) +
             "flush 20\nsleep 50\n",
         2, {}},
    };
    check_cases(cases, sizeof cases / sizeof cases[0], &seed);
}

}  // namespace
