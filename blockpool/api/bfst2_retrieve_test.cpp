// Tests of the retrieve contexts over a scripted engine: the state-by-call
// matrix, buffer bounds, colocation, reads in random pieces and seeks, file
// buffers and file retrieves with exclusive creation, and the release of a
// stream left in error.
#include "blockpool/api/bfst2_test_engine.h"

#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using fake::call;
using fake::engine;
using fake::Outcome;

// Fixture that gives each test a directory of its own, one buffer and one tag of the default
// width. Sessions and contexts are made inside the tests, and the bytes that come back are
// compared with engine().blob, the data the scripted engine serves.
class Retrieve : public bfst2_testing::ApiSuite {
protected:
    static void SetUpTestSuite() { initialise("bfst2_retrieve_test"); }
    void SetUp() override {
        dir_ = test_tmp::make_dir("bfst2_retrieve_");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(bfst2_buffer_create(0, &buffer_, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_tag_create(&tag_, 16, nullptr), BFST2_SUCCESS);  // the default settings' width
        memset(tag_->bytes, 0x11, 16);
    }
    void TearDown() override {
        bfst2_buffer_destroy(buffer_, 0, nullptr);
        bfst2_tag_destroy(tag_, nullptr);
        system(("rm -rf " + dir_).c_str());
    }
    // Uses EXPECT because the gtest ASSERT macros return without a value and so cannot stand in a
    // function that returns a pointer. After a failed create the caller gets whatever r holds.
    _bfst2_retrieve_t *create(fake::Session &s) {
        _bfst2_retrieve_t *r = nullptr;
        EXPECT_EQ(bfst2_retrieve_create(s.session, 0, &r, nullptr), BFST2_SUCCESS);
        return r;
    }
    // The fixed seed makes the content repeatable: two calls with the same n give equal bytes, and
    // a shorter blob is a prefix of a longer one. A mismatch can therefore be reproduced by
    // running the test again.
    static std::vector<uint8_t> blob(size_t n) {
        std::vector<uint8_t> v(n);
        std::mt19937 g(7);
        for (auto &b : v) b = static_cast<uint8_t>(g());
        return v;
    }
    std::string dir_;
    // Takes the remaining count of the seek that is made to fail; its value is not examined.
    uint64_t value_ = 0;
    _bfst2_buffer_t *buffer_ = nullptr;
    _bfst2_tag_t *tag_ = nullptr;
};

// Runs eight calls against four states, 32 cells, each with a fresh session and context so that no
// cell inherits state from another. Both the result code and the state left behind are compared
// with the table.
TEST_F(Retrieve, StateByCallMatrix) {
    constexpr bfst2_error_t OK = BFST2_SUCCESS, NS = BFST2_ERROR_OPERATION_NOT_STARTED,
                            AS = BFST2_ERROR_OPERATION_ALREADY_STARTED, IU = BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                            IE = BFST2_ERROR_OPERATION_IN_ERROR;
    // The position in this array is the column index of expected and after. State 2 is left out
    // because a destroyed context is freed and cannot be called; in the after column 2 stands for
    // that outcome.
    const uint32_t states[] = {0, 1, 3, 4};
    struct Row {
        const char *call;
        bfst2_error_t expected[4];
        int32_t after[4];  // -1 unchanged, 2 freed
    };
    // Read a row by column. For finish, idle is refused, started and in error both succeed and
    // return to idle (0), and finishing is refused unchanged. A file retrieve succeeds on an idle
    // context only and leaves it idle, since it opens no stream for the caller.
    const Row rows[] = {
        {"start", {OK, AS, IE, IU}, {1, -1, -1, -1}},
        {"buffer", {NS, OK, IE, IU}, {-1, -1, -1, -1}},
        {"seek", {NS, OK, IE, IU}, {-1, -1, -1, -1}},
        {"length", {NS, OK, IE, IU}, {-1, -1, -1, -1}},
        {"tell", {NS, OK, IE, IU}, {-1, -1, -1, -1}},
        {"file", {OK, AS, IE, IU}, {-1, -1, -1, -1}},
        {"finish", {NS, OK, OK, IU}, {-1, 0, 0, -1}},
        {"destroy", {OK, IU, OK, OK}, {2, -1, 2, 2}},
    };
    std::string path = dir_ + "/out";
    for (const Row &r : rows) {
        for (int i = 0; i < 4; i++) {
            fake::Session s(0);
            engine().blob = blob(100);
            _bfst2_retrieve_t *c = create(s);
            uint32_t state = states[i];
            // State 3 is reached through state 1: a real start, then an engine failure on the open
            // stream. That way the context in error owns a stream, as it would in use.
            if (state == 1 || state == 3) {
                ASSERT_EQ(bfst2_retrieve_start(c, tag_, 0, nullptr), BFST2_SUCCESS);
            }
            if (state == 3) {
                // Scripts a network error for the engine's seek, the failure that moves the
                // context from started to error.
                engine().fail["seek"] = BP_ERROR_NETWORK;
                ASSERT_EQ(bfst2_retrieve_seek(c, 1, 0, &value_, nullptr), BFST2_ERROR_NETWORK);
            }
            // No start ran for this column, so the state is simply written into an idle context
            // and can be overwritten again in the cleanup below.
            if (state == 4) c->state = BFST_RETRIEVE_FINISHING;  // what another thread's finish shows
            ASSERT_EQ(c->state, state);
            std::string w = r.call;
            char memory[10];
            // The buffer belongs to the fixture and outlives the loop body, so it may still point
            // at the memory array of the previous cell. It is detached before the new array is
            // attached.
            bfst2_buffer_detach(buffer_, 0, nullptr);
            bfst2_buffer_attach_memory(buffer_, memory, sizeof memory, 0, nullptr);
            uint64_t got = 0, remaining = 0;
            bfst2_error_t result;
            if (w == "start") result = bfst2_retrieve_start(c, tag_, 0, nullptr);
            else if (w == "buffer") result = bfst2_retrieve_buffer(c, buffer_, 0, 0, &got, &remaining, nullptr);
            else if (w == "seek") result = bfst2_retrieve_seek(c, 5, 0, &remaining, nullptr);
            else if (w == "length") result = bfst2_retrieve_get_length(c, 0, &got, nullptr);
            else if (w == "tell") result = bfst2_retrieve_tell(c, 0, &got, nullptr);
            else if (w == "file") result = bfst2_retrieve_file(c, tag_, nullptr, path.c_str(), nullptr, 512, 0, nullptr);
            else if (w == "finish") result = bfst2_retrieve_finish(c, 0, nullptr);
            else result = bfst2_retrieve_destroy(c, 0, nullptr);
            EXPECT_EQ(result, r.expected[i]) << w << " in state " << state << ": " << bfst2_get_error_string(result);
            // Turns -1 into the state the cell began with. A refused tell in state 3, for example,
            // must still show 3 afterwards.
            int32_t after = r.after[i] == -1 ? static_cast<int32_t>(state) : r.after[i];
            // The context has been freed by a successful destroy; reading c->state or destroying
            // it again would touch released memory.
            if (after == 2) continue;
            EXPECT_EQ(static_cast<int32_t>(c->state), after) << w << " in state " << state;
            // Replaces the state that was written by hand with ERROR, from which destroy succeeds
            // according to the table.
            if (c->state == BFST_RETRIEVE_FINISHING) c->state = BFST_RETRIEVE_ERROR;
            // Destroy refuses a started context, so cells that end in state 1, such as start from
            // idle, need a finish first.
            if (c->state == BFST_RETRIEVE_STARTED) {
                EXPECT_EQ(bfst2_retrieve_finish(c, 0, nullptr), BFST2_SUCCESS);
            }
            EXPECT_EQ(bfst2_retrieve_destroy(c, 0, nullptr), BFST2_SUCCESS);
        }
    }
}

// Covers the tag width check, reads into memory at random offsets, the bound set by the buffer's
// own position, and the way out of the error state through finish and a new start.
TEST_F(Retrieve, MemoryBuffersSeeksAndRandomPieces) {
    fake::Session s(0);
    engine().blob = blob(50000);
    _bfst2_retrieve_t *c = create(s);
    // The fixture's tag has 16 bytes, so one of 20 must be refused. The result is kept in r
    // because the tag has to be destroyed before the lambda returns. The start below works without
    // a finish, so the refusal leaves the context idle.
    Outcome o = call([&](char **t) {
        _bfst2_tag_t *wide = nullptr;
        bfst2_tag_create(&wide, 20, nullptr);
        bfst2_error_t r = bfst2_retrieve_start(c, wide, 0, t);
        bfst2_tag_destroy(wide, nullptr);
        return r;
    });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_TAG_FORMAT);
    ASSERT_EQ(bfst2_retrieve_start(c, tag_, BFST2_FLAG_BUFFERING, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(c->buffering, 1);
    uint64_t length = 0;
    ASSERT_EQ(bfst2_retrieve_get_length(c, 0, &length, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(length, 50000u);
    std::mt19937 g(3);
    // The fixed seed repeats the same 20 offsets and sizes on each run. Sizes run from 1 to 3000
    // bytes, and the 1 added keeps the buffer from being empty.
    for (int round = 0; round < 20; round++) {
        uint64_t at = g() % 50000, remaining = 0, got = 0;
        ASSERT_EQ(bfst2_retrieve_seek(c, at, 0, &remaining, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(remaining, 50000 - at);
        std::vector<uint8_t> memory(1 + g() % 3000);
        bfst2_buffer_detach(buffer_, 0, nullptr);
        bfst2_buffer_attach_memory(buffer_, memory.data(), memory.size(), 0, nullptr);
        uint64_t filled = 0;
        // One call may deliver less than the buffer takes, so the loop goes on until the buffer is
        // full or the BLOB ends. Length 0 asks for the rest of the buffer, which relies on the
        // buffer advancing its own position after each piece.
        while (filled < memory.size() && remaining > 0) {
            ASSERT_EQ(bfst2_retrieve_buffer(c, buffer_, 0, 0, &got, &remaining, nullptr), BFST2_SUCCESS);
            filled += got;
        }
        // Near the end the BLOB is the limit: a seek to 49000 with a 3000-byte buffer can fill
        // only 1000 bytes.
        EXPECT_EQ(filled, std::min<uint64_t>(memory.size(), 50000 - at));
        EXPECT_EQ(0, memcmp(memory.data(), engine().blob.data() + at, filled)) << at;
    }
    // 100 bytes at offset 40: length 0 asks for 60; 70 is refused and puts
    // the context in error until finish.
    std::vector<uint8_t> memory(100);
    bfst2_buffer_detach(buffer_, 0, nullptr);
    bfst2_buffer_attach_memory(buffer_, memory.data(), 100, 0, nullptr);
    bfst2_buffer_seek(buffer_, 40, 0, nullptr);
    uint64_t got = 0, remaining = 0;
    // Rewinds the BLOB but not the buffer: the 60 bytes come from BLOB offset 0 and land at buffer
    // offset 40, which leaves 49940 remaining.
    ASSERT_EQ(bfst2_retrieve_seek(c, 0, 0, &remaining, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_retrieve_buffer(c, buffer_, 0, 0, &got, &remaining, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(got, 60u);
    EXPECT_EQ(remaining, 50000u - 60);
    // The previous read moved the buffer's position to its end, so it is set back to 40 to have 60
    // bytes free again for the oversized request.
    bfst2_buffer_seek(buffer_, 40, 0, nullptr);
    o = call([&](char **t) { return bfst2_retrieve_buffer(c, buffer_, 70, 0, &got, &remaining, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT);
    // got held 60 from the successful read, so this shows that a refused call clears the output
    // count.
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(c->state, BFST_RETRIEVE_ERROR);
    // Ten bytes would fit; the refusal comes from the state alone.
    o = call([&](char **t) { return bfst2_retrieve_buffer(c, buffer_, 10, 0, &got, &remaining, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_OPERATION_IN_ERROR);
    EXPECT_EQ(o.text, "bfst2_retrieve_buffer() failed: Retrieve context in error.");
    ASSERT_EQ(bfst2_retrieve_finish(c, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_retrieve_start(c, tag_, 0, nullptr), BFST2_SUCCESS);  // again after finish
    // The first start had set buffering, so this shows that a new start takes its options from its
    // own flags and keeps none from the one before.
    EXPECT_EQ(c->buffering, 0);
    ASSERT_EQ(bfst2_retrieve_finish(c, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_retrieve_destroy(c, 0, nullptr), BFST2_SUCCESS);
}

// Private memory is accepted only without colocation and shared memory only with it. The same
// context is started both ways to check each refusal.
TEST_F(Retrieve, ColocationDecidesTheBufferKinds) {
    fake::Session s(0);
    engine().blob = blob(10);
    _bfst2_retrieve_t *c = create(s);
    char memory[10];
    uint64_t got, remaining;
    ASSERT_EQ(bfst2_retrieve_start(c, tag_, BFST2_FLAG_COLOCATED, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_buffer_attach_memory(buffer_, memory, 10, 0, nullptr), BFST2_SUCCESS);
    Outcome o = call([&](char **t) { return bfst2_retrieve_buffer(c, buffer_, 0, 0, &got, &remaining, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(o.text, "bfst2_retrieve_buffer() failed: Buffer type is incompatible with colocation.");
    // A wrong buffer kind is refused without harming the context, unlike the oversized length in
    // the memory test, which puts it in error.
    EXPECT_EQ(c->state, BFST_RETRIEVE_STARTED);
    ASSERT_EQ(bfst2_retrieve_finish(c, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_retrieve_start(c, tag_, 0, nullptr), BFST2_SUCCESS);
    bfst2_buffer_detach(buffer_, 0, nullptr);
    ASSERT_EQ(bfst2_buffer_attach_shared_memory(buffer_, "seg", 10, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_retrieve_buffer(c, buffer_, 0, 0, &got, &remaining, nullptr), BFST2_ERROR_INVALID_ARGUMENT);
    // A detached buffer receives nothing.
    bfst2_buffer_detach(buffer_, 0, nullptr);
    EXPECT_EQ(bfst2_retrieve_buffer(c, buffer_, 0, 0, &got, &remaining, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(bfst2_retrieve_finish(c, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_retrieve_destroy(c, 0, nullptr), BFST2_SUCCESS);
}

// Fills a file in two pieces, then makes a third read fail, and checks that the file still holds
// the complete first copy and that destroy releases the stream.
TEST_F(Retrieve, FileBufferAndItsRestoredPositionOnError) {
    fake::Session s(0);
    engine().blob = blob(300000);
    _bfst2_retrieve_t *c = create(s);
    std::string path = dir_ + "/out";
    ASSERT_EQ(bfst2_buffer_attach_file(buffer_, path.c_str(), BFST2_BUFFER_MODE_WRITE, 4096, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_retrieve_start(c, tag_, 0, nullptr), BFST2_SUCCESS);
    uint64_t got = 0, remaining = 0;
    // 100000 is not a multiple of the 4096-byte block (24 blocks are 98304), so the second piece
    // starts in the middle of a block.
    ASSERT_EQ(bfst2_retrieve_buffer(c, buffer_, 100000, 0, &got, &remaining, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(got, 100000u);
    EXPECT_EQ(remaining, 200000u);
    ASSERT_EQ(bfst2_retrieve_buffer(c, buffer_, 0, 0, &got, &remaining, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(got, 200000u);
    EXPECT_EQ(remaining, 0u);
    // The BLOB and the file keep separate positions, so both are rewound before the read that is
    // made to fail.
    ASSERT_EQ(bfst2_retrieve_seek(c, 0, 0, &remaining, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_buffer_seek(buffer_, 0, 0, nullptr), BFST2_SUCCESS);
    engine().fail["read"] = BP_ERROR_NETWORK;
    EXPECT_EQ(bfst2_retrieve_buffer(c, buffer_, 0, 0, &got, &remaining, nullptr), BFST2_ERROR_NETWORK);
    EXPECT_EQ(c->state, BFST_RETRIEVE_ERROR);
    // The file is read back through its path below, so the buffer is synced and detached first.
    ASSERT_EQ(bfst2_buffer_sync(buffer_, 0, nullptr), BFST2_SUCCESS);
    bfst2_buffer_detach(buffer_, 0, nullptr);
    std::string written = test_capture::slurp(path);
    ASSERT_EQ(written.size(), 300000u);
    EXPECT_EQ(0, memcmp(written.data(), engine().blob.data(), written.size()));
    // Destroyed in error without a finish: the stream is released all the same.
    EXPECT_EQ(engine().streams_alive, 1);
    EXPECT_EQ(bfst2_retrieve_destroy(c, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(engine().streams_alive, 0);
}

// Runs file retrieves on one context that stays idle between calls, so they follow each other
// without a finish. In these calls flag 0x4 demands that the file not exist yet.
TEST_F(Retrieve, FileRetrieves) {
    fake::Session s(0);
    engine().blob = blob(1000);
    _bfst2_retrieve_t *c = create(s);
    std::string existing = dir_ + "/existing", fresh = dir_ + "/fresh";
    test_capture::spit(existing, "keep");
    Outcome o = call([&](char **t) {
        return bfst2_retrieve_file(c, tag_, nullptr, existing.c_str(), nullptr, 512, 0x4, t);
    });
    EXPECT_EQ(o.code, BFST2_ERROR_LOCATION_EXISTS);
    EXPECT_EQ(o.text, "bfst2_retrieve_file() failed: A file called \"" + existing +
                          "\" as specified in the 'file_path_name' argument already exists.");
    EXPECT_EQ(test_capture::slurp(existing), "keep");
    // An empty last_file shows that the refusal came before the engine was asked to retrieve
    // anything.
    EXPECT_TRUE(engine().last_file.empty());
    ASSERT_EQ(bfst2_retrieve_file(c, tag_, nullptr, fresh.c_str(), nullptr, 512, 0x4, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(engine().last_file, fresh);
    EXPECT_TRUE(engine().last_check);
    // The file exists by now; without 0x4 that is no obstacle and it is written again.
    ASSERT_EQ(bfst2_retrieve_file(c, tag_, nullptr, fresh.c_str(), nullptr, 512, BFST2_FLAG_SKIP_TAG_CHECK, nullptr),
              BFST2_SUCCESS);
    EXPECT_FALSE(engine().last_check);
    engine().fail["retrieve file"] = BP_ERROR_CORRUPT;
    EXPECT_EQ(bfst2_retrieve_file(c, tag_, nullptr, fresh.c_str(), nullptr, 512, 0, nullptr),
              BFST2_ERROR_DATA_CORRUPTION_DETECTED);
    // A failed file retrieve leaves the context idle, whereas a failed read or seek on a started
    // context leaves it in error and in need of finish.
    EXPECT_EQ(c->state, BFST_RETRIEVE_IDLE);
    // An exclusive retrieve that fails in the engine removes the file it
    // made, so that the retry can make it again.
    std::string again = dir_ + "/again";
    engine().fail["retrieve file"] = BP_ERROR_NETWORK;
    EXPECT_EQ(bfst2_retrieve_file(c, tag_, nullptr, again.c_str(), nullptr, 512, 0x4, nullptr),
              BFST2_ERROR_NETWORK);
    EXPECT_NE(access(again.c_str(), F_OK), 0);
    // Success here needs both that the first attempt removed its file and that the scripted
    // failure applied to one call only.
    EXPECT_EQ(bfst2_retrieve_file(c, tag_, nullptr, again.c_str(), nullptr, 512, 0x4, nullptr), BFST2_SUCCESS);
    // A range: the count is cut at the BLOB's end; an offset past it is refused.
    uint64_t range[2] = {900, 500}, file_range[2] = {0, 77};
    // The BLOB has 1000 bytes, so from offset 900 only 100 of the 500 requested exist. The count
    // comes back in file_range[1], whose initial 77 makes a missing write visible.
    ASSERT_EQ(bfst2_retrieve_file(c, tag_, range, fresh.c_str(), file_range, 512, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(file_range[1], 100u);
    range[0] = 1001;
    o = call([&](char **t) { return bfst2_retrieve_file(c, tag_, range, fresh.c_str(), file_range, 512, 0, t); });
    EXPECT_EQ(o.text, "bfst2_retrieve_file() failed: The offset specified is greater than the BLOB length.");
    // On a local session the colocated flag changes nothing: the file is
    // written here, by the engine's own retrieve.
    std::string local = dir_ + "/colocated";
    ASSERT_EQ(bfst2_retrieve_file(c, tag_, nullptr, local.c_str(), nullptr, 512, BFST2_FLAG_COLOCATED, nullptr),
              BFST2_SUCCESS);
    EXPECT_EQ(engine().last_file, local);
    // A refused call removes the file it made itself.
    std::string made = dir_ + "/made";
    // A started context refuses a file retrieve, which gives a refusal unrelated to the path,
    // after the exclusive file has been made.
    ASSERT_EQ(bfst2_retrieve_start(c, tag_, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_retrieve_file(c, tag_, nullptr, made.c_str(), nullptr, 512, 0x4, nullptr),
              BFST2_ERROR_OPERATION_ALREADY_STARTED);
    EXPECT_NE(access(made.c_str(), F_OK), 0);
    // This finish succeeds, so the refused file retrieve left the running stream alone.
    ASSERT_EQ(bfst2_retrieve_finish(c, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_retrieve_destroy(c, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Retrieve, AsynchronousRequestsAreRefused) {
    // Null is passed on purpose: the unsupported answer comes before the context is looked at.
    // Finish, below, does look and reports the null context instead.
    Outcome o = call([&](char **t) { return bfst2_retrieve_request_next(nullptr, 0, 0, nullptr, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_FEATURE_UNSUPPORTED);
    EXPECT_EQ(o.text, "bfst2_retrieve_request_next() failed: Asynchronous retrieve not supported.");
    EXPECT_EQ(bfst2_retrieve_request_issue_list(nullptr, nullptr, 0, 0, nullptr), BFST2_ERROR_FEATURE_UNSUPPORTED);
    EXPECT_EQ(bfst2_retrieve_request_cancel(nullptr, 0, 0, nullptr), BFST2_ERROR_FEATURE_UNSUPPORTED);
    o = call([&](char **t) { return bfst2_retrieve_finish(nullptr, 0, t); });
    EXPECT_EQ(o.text, "NULL retrieve context passed.");
}

}  // namespace
