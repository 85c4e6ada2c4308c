// Tests of the store contexts over a scripted engine: the state-by-call
// matrix, the buffer kinds and their bounds, the stale-tag guard, the
// options the flags set, file stores and the statistics.
#include "blockpool/api/bfst2_test_engine.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using fake::call;
using fake::engine;
using fake::Outcome;

// Each feature constant is a bit position, not a mask, so a test takes one feature away by
// clearing its bit, as TagBuffers does with BP_SERVER_FEATURES_STORE_FROM_TAG.
constexpr uint32_t kAllFeatures = (1u << BP_SERVER_FEATURES_BNP4) | (1u << BP_SERVER_FEATURES_TAG_AND_FINISH) |
                                  (1u << BP_SERVER_FEATURES_STORE_FROM_TAG) |
                                  (1u << BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS);

// Gives each test a fresh directory, one buffer and one 16-byte tag. The tests bring their own
// fake::Session and script the shared engine() through its switches (tag_feature, fail, tag_byte,
// corrupt_source, statistics_valid), which have to be set before the call that is to meet them.
class Store : public bfst2_testing::ApiSuite {
protected:
    static void SetUpTestSuite() { initialise("bfst2_store_test"); }
    void SetUp() override {
        dir_ = test_tmp::make_dir("bfst2_store_");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(bfst2_buffer_create(0, &buffer_, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_tag_create(&tag_, 16, nullptr), BFST2_SUCCESS);  // the default settings' width
    }
    void TearDown() override {
        bfst2_buffer_destroy(buffer_, 0, nullptr);
        bfst2_tag_destroy(tag_, nullptr);
        system(("rm -rf " + dir_).c_str());
    }
    // ASSERT_* cannot stand in a function that returns a value, so a failure is recorded with
    // EXPECT and the caller carries on with whatever store holds. The caller has to destroy the
    // context: a session refuses to finish while one exists, as OneContextPerSession shows.
    _bfst2_store_t *create(fake::Session &s) {
        _bfst2_store_t *store = nullptr;
        EXPECT_EQ(bfst2_store_create(s.session, 0, &store, nullptr), BFST2_SUCCESS);
        return store;
    }
    // Stores the memory bytes through the buffer.
    bfst2_error_t store_bytes(_bfst2_store_t *store, const std::string &bytes, uint64_t length = 0) {
        // The copy goes into a member because the buffer is given its address. A local string
        // would be gone when this helper returns, with the buffer still attached to it.
        memory_ = bytes;
        bfst2_buffer_detach(buffer_, 0, nullptr);
        bfst2_buffer_attach_memory(buffer_, memory_.data(), memory_.size(), 0, nullptr);
        return bfst2_store_buffer(store, buffer_, length, 0, nullptr);
    }
    std::string dir_;
    std::string memory_;
    _bfst2_buffer_t *buffer_ = nullptr;
    _bfst2_tag_t *tag_ = nullptr;
};

// Brings a new context into a state: 0 created, 1 started, 2 tagged, 3
// finished, 4 tagged and finished, 5 cancelled, 7 in error.
void drive(Store *t, _bfst2_store_t *store, uint32_t state, _bfst2_tag_t *tag) {
    if (state == 0) return;
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    // States 2 and 4 come from the same call, bfst2_store_tag: with tag_feature on, the tag
    // arrives while the stream stays open (2); with it off, the tag is had by finishing the stream
    // (4). State 7 needs a failing engine call, here a seek. State 1 needs nothing after the
    // start. The switches are not put back, so a caller that depends on one must set it again.
    switch (state) {
        case 2: engine().tag_feature = true; ASSERT_EQ(bfst2_store_tag(store, 0, tag, nullptr), BFST2_SUCCESS); break;
        case 3: ASSERT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS); break;
        case 4: engine().tag_feature = false; ASSERT_EQ(bfst2_store_tag(store, 0, tag, nullptr), BFST2_SUCCESS); break;
        case 5: ASSERT_EQ(bfst2_store_cancel(store, 0, nullptr), BFST2_SUCCESS); break;
        case 7: engine().fail["seek"] = BP_ERROR_IO; ASSERT_EQ(bfst2_store_seek(store, 1, 0, nullptr), BFST2_ERROR_IO); break;
        default: break;
    }
    // Ties the numbers used by the tests to the values the API keeps in store->state. A failed
    // ASSERT leaves just this function, so the caller still goes on with the context.
    ASSERT_EQ(store->state, state);
}

// Twelve calls are tried in seven states, 84 combinations, each on a session and context of its
// own. A new call needs both a row in the table and a branch in the chain below, because a name
// without a branch ends up as bfst2_store_destroy.
TEST_F(Store, StateByCallMatrix) {
    constexpr bfst2_error_t OK = BFST2_SUCCESS, NS = BFST2_ERROR_OPERATION_NOT_STARTED,
                            AS = BFST2_ERROR_OPERATION_ALREADY_STARTED, IU = BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                            CA = BFST2_ERROR_OPERATION_CANCELLED, IE = BFST2_ERROR_OPERATION_IN_ERROR;
    // The columns of expected and after follow this array by index, not by state number: index 6
    // is state 7. State 6 is left out, so the value 6 can mean a destroyed context in after.
    const uint32_t states[] = {0, 1, 2, 3, 4, 5, 7};
    struct Row {
        const char *call;
        bfst2_error_t expected[7];   // by the states above
        int32_t after[7];            // state afterwards; -1: unchanged; 6: freed
    };
    // Read a row by column. For "cancel", index 2 is state 2: OK is expected and after is 5, so a
    // tagged stream becomes cancelled. Index 4 is state 4: NS is expected and -1 keeps it at 4.
    // Every refused combination has -1, since a refusal leaves the state as it was.
    const Row rows[] = {
        {"start", {OK, AS, IU, OK, IU, IU, IU}, {1, -1, -1, 1, -1, -1, -1}},
        {"file", {OK, AS, AS, OK, AS, AS, AS}, {3, -1, -1, 3, -1, -1, -1}},
        {"buffer", {NS, OK, NS, NS, NS, NS, NS}, {-1, -1, -1, -1, -1, -1, -1}},
        {"seek", {NS, OK, NS, NS, NS, NS, NS}, {-1, -1, -1, -1, -1, -1, -1}},
        {"length", {NS, OK, NS, NS, NS, NS, NS}, {-1, -1, -1, -1, -1, -1, -1}},
        {"tell", {NS, OK, NS, NS, NS, NS, NS}, {-1, -1, -1, -1, -1, -1, -1}},
        {"tag", {NS, OK, OK, OK, OK, CA, IE}, {-1, 2, -1, -1, -1, -1, -1}},
        // A stream still running (tagged, or failed and not yet finished)
        // holds the connection: no reference exchange beside it.
        {"increment", {OK, AS, IU, OK, OK, OK, IU}, {-1, -1, -1, -1, -1, -1, -1}},
        // A tagged store can still be cancelled; one tagged by finishing cannot.
        {"cancel", {NS, OK, OK, NS, NS, NS, NS}, {-1, 5, 5, -1, -1, -1, -1}},
        {"finish", {NS, OK, OK, NS, OK, OK, OK}, {-1, 3, 3, -1, 3, 3, 3}},
        {"statistics", {NS, OK, OK, OK, OK, OK, IE}, {-1, -1, -1, -1, -1, -1, -1}},
        {"destroy", {OK, IU, IU, OK, OK, IU, OK}, {6, -1, -1, 6, 6, -1, 6}},
    };
    std::string path = dir_ + "/file";
    test_capture::spit(path, "0123456789");
    for (const Row &r : rows) {
        for (int i = 0; i < 7; i++) {
            fake::Session s(kAllFeatures);
            _bfst2_store_t *store = create(s);
            drive(this, store, states[i], tag_);
            // drive() turns tag_feature off for state 4. It has to be on here, or "tag" in state 1
            // would finish the stream and give 4 where the table expects 2.
            engine().tag_feature = true;
            std::string c = r.call;
            _bfst2_operation_statistics_t statistics;
            uint64_t value = 0;
            bfst2_error_t got;
            if (c == "start") got = bfst2_store_start(store, 0, nullptr);
            else if (c == "file") got = bfst2_store_file(store, path.c_str(), nullptr, 512, 0, nullptr);
            else if (c == "buffer") got = store_bytes(store, "abc");
            else if (c == "seek") got = bfst2_store_seek(store, 0, 0, nullptr);
            else if (c == "length") got = bfst2_store_get_length(store, 0, &value, nullptr);
            else if (c == "tell") got = bfst2_store_tell(store, 0, &value, nullptr);
            else if (c == "tag") got = bfst2_store_tag(store, 0, tag_, nullptr);
            else if (c == "increment") got = bfst2_store_increment_reference_count(store, tag_, 2, 0, nullptr);
            else if (c == "cancel") got = bfst2_store_cancel(store, 0, nullptr);
            else if (c == "finish") got = bfst2_store_finish(store, 0, nullptr);
            else if (c == "statistics") got = bfst2_store_get_operation_statistics(store, 0, &statistics, nullptr);
            else got = bfst2_store_destroy(store, 0, nullptr);
            EXPECT_EQ(got, r.expected[i]) << c << " in state " << states[i] << ": " << bfst2_get_error_string(got);
            // For "increment" in state 3, after[3] is -1, so the expected state is still 3. For
            // "finish" in state 7, after[6] is 3, so the context must have moved from 7 to 3.
            int32_t after = r.after[i] == -1 ? static_cast<int32_t>(states[i]) : r.after[i];
            if (after == 6) {
                // The context has been destroyed, so store->state must not be read. What can be
                // checked is the session, which must be back in its started state. The continue
                // also keeps the loop from destroying the context a second time.
                EXPECT_EQ(s.session->state, BFST2_SESSION_STATE_STARTED) << c;
                continue;
            }
            EXPECT_EQ(static_cast<int32_t>(store->state), after) << c << " in state " << states[i];
            // Clean up whatever state the call left.
            if (store->state == 1 || store->state == 2 || store->state == 5) bfst2_store_finish(store, 0, nullptr);
            // The states finished just before this call are exactly those for which the "destroy"
            // row expects a refusal. States 0, 3, 4 and 7 can be destroyed as they are.
            EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS) << c << " " << states[i];
        }
    }
}

// One buffer of 100 bytes is stored three times on one stream, to separate length 0 from an
// explicit length, which moves the offset on, and from a length that no longer fits.
TEST_F(Store, MemoryBufferLengthsAndBounds) {
    fake::Session s(kAllFeatures);
    _bfst2_store_t *store = create(s);
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    std::string data(100, 'x');
    for (int i = 0; i < 100; i++) data[i] = static_cast<char>(i);
    ASSERT_EQ(bfst2_buffer_attach_memory(buffer_, data.data(), 100, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_store_buffer(store, buffer_, 0, 0, nullptr), BFST2_SUCCESS);
    uint64_t offset = 99;
    bfst2_buffer_tell(buffer_, 0, &offset, nullptr);
    EXPECT_EQ(offset, 0u);  // length 0 stores everything and leaves the offset
    ASSERT_EQ(bfst2_store_buffer(store, buffer_, 60, 0, nullptr), BFST2_SUCCESS);
    bfst2_buffer_tell(buffer_, 0, &offset, nullptr);
    EXPECT_EQ(offset, 60u);
    EXPECT_EQ(engine().stored.size(), 160u);
    EXPECT_EQ(std::string(engine().stored.begin() + 100, engine().stored.end()), data.substr(0, 60));
    // The offset is at 60, so 40 bytes are left and a request for 60 is refused. The recorded size
    // staying at 160 shows that the check comes before anything is written, and that the 40 bytes
    // that would fit are not sent either.
    Outcome o = call([&](char **t) { return bfst2_store_buffer(store, buffer_, 60, 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(o.text, "bfst2_store_buffer() failed: Data length exceeds buffer length.\n");
    EXPECT_EQ(store->state, BFST_STORE_ERROR);
    EXPECT_EQ(engine().stored.size(), 160u);
    EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Store, LengthThatWrapsPastTheEndIsRefused) {
    fake::Session s(kAllFeatures);
    _bfst2_store_t *store = create(s);
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    std::string data(100, 'x');
    ASSERT_EQ(bfst2_buffer_attach_memory(buffer_, data.data(), 100, 0, nullptr), BFST2_SUCCESS);
    // The offset must not be 0 for this case: from 0 the sum would stay at 2^64 - 5, and even a
    // summed test would refuse it. From offset 10, 90 bytes are left.
    ASSERT_EQ(bfst2_buffer_seek(buffer_, 10, 0, nullptr), BFST2_SUCCESS);
    // 10 + (2^64 - 5) wraps to 5, which a summed test would let through.
    EXPECT_EQ(bfst2_store_buffer(store, buffer_, UINT64_MAX - 4, 0, nullptr), BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(engine().stored.empty());
    EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
}

// The state alone does not tell whether a finished context has a tag: both the good and the failed
// store end in BFST_STORE_FINISHED. One context is used for both, so that the tag of the first
// store is there to be handed out by mistake.
TEST_F(Store, FailedFinishLeavesNoTagToHandOut) {
    fake::Session s(kAllFeatures);
    _bfst2_store_t *store = create(s);
    // A good store first: its tag is what the engine wrote.
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(store_bytes(store, "abc"), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_store_tag(store, 0, tag_, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(tag_->bytes[0], 0xAB);
    // The next store fails at finish: state 3, but the old tag is stale.
    engine().tag_byte = 0xCD;
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(store_bytes(store, "def"), BFST2_SUCCESS);
    engine().fail["finish"] = BP_ERROR_NETWORK;
    EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_ERROR_NETWORK);
    EXPECT_EQ(store->state, BFST_STORE_FINISHED);
    // Three outcomes can be told apart after the next call: 0xAB would be the tag of the first
    // store, 0xCD one from the failed store, and 0 means that the tag was not written.
    memset(tag_->bytes, 0, 16);
    Outcome o = call([&](char **t) { return bfst2_store_tag(store, 0, tag_, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_OPERATION_IN_ERROR);
    EXPECT_EQ(tag_->bytes[0], 0);
    // A context that never stored anything has no tag either.
    EXPECT_EQ(engine().cancels, 1);  // the failed stream was cancelled
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Store, TagWithoutTagAndFinishFinishesTheStream) {
    fake::Session s(kAllFeatures);
    _bfst2_store_t *store = create(s);
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    // The session still advertises the tag-and-finish feature through kAllFeatures; it is this
    // switch that makes the engine go the other way. The tag call then ends the stream itself, so
    // the context can be destroyed without a finish.
    engine().tag_feature = false;
    ASSERT_EQ(bfst2_store_tag(store, 0, tag_, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(store->state, BFST_STORE_TAGGED_AND_FINISHED);
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Store, CancelThenTagDestroyAndFinish) {
    fake::Session s(kAllFeatures);
    _bfst2_store_t *store = create(s);
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_store_cancel(store, 0, nullptr), BFST2_SUCCESS);
    Outcome o = call([&](char **t) { return bfst2_store_tag(store, 0, tag_, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_OPERATION_CANCELLED);
    EXPECT_EQ(o.text, "bfst2_store_tag() failed: Store was cancelled.");
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_ERROR_OPERATION_CURRENTLY_IN_USE);
    EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    // After the finish the state no longer says cancelled, so the refusal changes from "cancelled"
    // to "in error". Without a cancel it is different: in the matrix, a stream finished with no
    // bytes stored still gives its tag.
    EXPECT_EQ(bfst2_store_tag(store, 0, tag_, nullptr), BFST2_ERROR_OPERATION_IN_ERROR);  // nothing stored
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Store, FlagsAndTheirRefusals) {
    fake::Session s(kAllFeatures);
    _bfst2_store_t *store = create(s);
    struct Row {
        uint64_t flags;
        bfst2_error_t code;
        std::string text;
    };
    // The accepted row has to be last: a refused start leaves the context created and open to the
    // next try, while the accepted one starts it, and a further start would be answered with
    // "already started". An empty text means that the text is not compared.
    const Row rows[] = {
        {BFST2_FLAG_SKIP_SOURCE_COMPRESSION, BFST2_ERROR_INVALID_ARGUMENT,
         "bfst2_store_start_internal failed: Flag BFST2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in "
         "conjunction with BFST2_FLAG_BNP."},
        {BFST2_FLAG_BNP | BFST2_FLAG_IMMUNITY, BFST2_ERROR_INVALID_ARGUMENT, ""},
        {BFST2_FLAG_FILTER_RANDOM, BFST2_ERROR_INVALID_ARGUMENT,
         "bfst2_store_start() failed: BFST2_FLAG_FILTER_RANDOM must be specified with BFST2_FLAG_FILTER_METADATA."},
        {0x241 | BFST2_FLAG_FILTER_RANDOM | BFST2_FLAG_SKIP_COMPRESSION, BFST2_SUCCESS, ""},
    };
    // The engine carries the shift in 16 bits: a larger one is refused.
    Outcome shifted = call([&](char **t) { return bfst2_store_start_shift(store, 70000, 0, t); });
    // Cut to 16 bits, 70000 would become 4464 and pass unnoticed.
    EXPECT_EQ(shifted.code, BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(shifted.text, "bfst2_store_start_internal failed: The shift 70000 is larger than 65535.");
    EXPECT_EQ(store->state, BFST_STORE_CREATED);
    for (const Row &r : rows) {
        Outcome o = call([&](char **t) { return bfst2_store_start(store, r.flags, t); });
        EXPECT_EQ(o.code, r.code) << std::hex << r.flags << " " << o.text;
        if (!r.text.empty()) {
            EXPECT_EQ(o.text, r.text);
        }
    }
    EXPECT_EQ(store->params.filter_type, 4);
    EXPECT_EQ(store->options.skip_compaction, 1);
    EXPECT_EQ(store->options.skip_compression, 1);
    EXPECT_TRUE(engine().last_bnp);
    // A BNP4 store cannot tell its position: the context goes into error.
    Outcome o = call([&](char **t) {
        uint64_t v;
        return bfst2_store_tell(store, 0, &v, t);
    });
    EXPECT_EQ(o.code, BFST2_ERROR_FEATURE_UNSUPPORTED);
    EXPECT_EQ(store->state, BFST_STORE_ERROR);
    // Shared memory needs colocation; finish restores the default options.
    ASSERT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    // filter_type was 4 while the stream ran. Going back to 1 at finish keeps the flags of one
    // store from carrying over to the next start on the same context.
    EXPECT_EQ(store->params.filter_type, 1);
    EXPECT_EQ(store->options.server_default, 1);
    EXPECT_EQ(store->options.bnp, 1u);
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_buffer_attach_shared_memory(buffer_, "seg", 10, 0, nullptr), BFST2_SUCCESS);
    o = call([&](char **t) { return bfst2_store_buffer(store, buffer_, 0, 0, t); });
    EXPECT_EQ(o.text, "bfst2_store_buffer() failed: Shared memory buffer type requires colocation.");
    // Being refused for its kind leaves the stream started, whereas a length that does not fit
    // puts it into error. That lets the detached buffer be tried on the same stream.
    EXPECT_EQ(store->state, BFST_STORE_STARTED);
    ASSERT_EQ(bfst2_buffer_detach(buffer_, 0, nullptr), BFST2_SUCCESS);
    o = call([&](char **t) { return bfst2_store_buffer(store, buffer_, 0, 0, t); });
    EXPECT_EQ(o.text, "bfst2_store_buffer() failed: Buffer is detached.");
    EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Store, TagBuffers) {
    // Despite its name, short_tag is the longer one: 20 bytes against the 16 of the session's
    // tags. The difference in width is what gets it refused.
    _bfst2_tag_t *source = nullptr, *short_tag = nullptr;
    ASSERT_EQ(bfst2_tag_create(&source, 16, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_tag_create(&short_tag, 20, nullptr), BFST2_SUCCESS);
    {
        fake::Session s(kAllFeatures);
        _bfst2_store_t *store = create(s);
        ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_buffer_attach_tag(buffer_, short_tag, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_store_buffer(store, buffer_, 10, 0, nullptr), BFST2_ERROR_INVALID_TAG_FORMAT);
        bfst2_buffer_detach(buffer_, 0, nullptr);
        ASSERT_EQ(bfst2_buffer_attach_tag(buffer_, source, 0, nullptr), BFST2_SUCCESS);
        // With a tag attached, the offset is a position in the data the tag names, not in its 16
        // bytes. 1000 plus the 10 bytes requested gives 1010, so it moves on as it does with
        // memory.
        ASSERT_EQ(bfst2_buffer_seek(buffer_, 1000, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_store_buffer(store, buffer_, 10, BFST2_FLAG_ALLOW_CORRUPT, nullptr), BFST2_SUCCESS);
        uint64_t offset = 0;
        bfst2_buffer_tell(buffer_, 0, &offset, nullptr);
        EXPECT_EQ(offset, 1010u);
        engine().corrupt_source = true;
        // With BFST2_FLAG_ALLOW_CORRUPT, corrupt source data is reported but does not break the
        // stream: it stays started and can be finished normally.
        EXPECT_EQ(bfst2_store_buffer(store, buffer_, 10, BFST2_FLAG_ALLOW_CORRUPT, nullptr),
                  BFST2_ERROR_STORED_BLOB_DATA_CORRUPT);
        EXPECT_EQ(store->state, BFST_STORE_STARTED);
        EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
        // Immunity and a tag buffer do not go together.
        ASSERT_EQ(bfst2_store_start(store, BFST2_FLAG_IMMUNITY, nullptr), BFST2_SUCCESS);
        // The conflict cannot be seen at the start, when no buffer is known yet, so it is the
        // buffer call that refuses it.
        Outcome o = call([&](char **t) { return bfst2_store_buffer(store, buffer_, 10, 0, t); });
        EXPECT_EQ(o.text, "bfst2_store_buffer() failed: Invalid flag \"BFST2_FLAG_IMMUNITY\".");
        EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
        // The source tag is destroyed at the end of the test while buffer_ lives until TearDown,
        // so the buffer has to let go of it first.
        bfst2_buffer_detach(buffer_, 0, nullptr);
    }
    {
        fake::Session s(kAllFeatures & ~(1u << BP_SERVER_FEATURES_STORE_FROM_TAG));
        _bfst2_store_t *store = create(s);
        ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
        ASSERT_EQ(bfst2_buffer_attach_tag(buffer_, source, 0, nullptr), BFST2_SUCCESS);
        Outcome o = call([&](char **t) { return bfst2_store_buffer(store, buffer_, 10, 0, t); });
        EXPECT_EQ(o.code, BFST2_ERROR_FEATURE_UNSUPPORTED);
        EXPECT_EQ(o.text, "bfst2_store_buffer() failed: Buffer type is not supported.");
        EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
        EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
        bfst2_buffer_detach(buffer_, 0, nullptr);
    }
    bfst2_tag_destroy(source, nullptr);
    bfst2_tag_destroy(short_tag, nullptr);
}

TEST_F(Store, FileBuffersGoThroughTheScratchBuffer) {
    std::string path = dir_ + "/data", content;
    // The 26-letter cycle does not divide 4096 evenly (14 letters are left over), so a block that
    // is lost, repeated or swapped shifts the letters and shows in the comparison.
    for (int i = 0; i < 100000; i++) content += static_cast<char>('a' + i % 26);
    test_capture::spit(path, content);
    fake::Session s(kAllFeatures);
    _bfst2_store_t *store = create(s);
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_buffer_attach_file(buffer_, path.c_str(), BFST2_BUFFER_MODE_READ, 4096, 0, nullptr), BFST2_SUCCESS);
    // 30000 bytes are seven blocks of 4096 and 1328 more, so this store ends inside a block. The
    // next one, with length 0, must go on at offset 30000 and take the other 70000 bytes.
    ASSERT_EQ(bfst2_store_buffer(store, buffer_, 30000, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_store_buffer(store, buffer_, 0, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(std::string(engine().stored.begin(), engine().stored.end()), content);
    // A write error puts the file back where it was.
    ASSERT_EQ(bfst2_buffer_seek(buffer_, 500, 0, nullptr), BFST2_SUCCESS);
    // The test does not remove this entry, so the retry further down relies on the injected
    // failure being spent by then.
    engine().fail["write"] = BP_ERROR_NETWORK;
    EXPECT_EQ(bfst2_store_buffer(store, buffer_, 0, 0, nullptr), BFST2_ERROR_NETWORK);
    EXPECT_EQ(store->state, BFST_STORE_ERROR);
    EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    engine().stored.clear();
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    // No seek comes before this call, so length 0 starts wherever the failed store left the
    // offset. Receiving the 99500 bytes of content.substr(500) proves that it is 500 again.
    ASSERT_EQ(bfst2_store_buffer(store, buffer_, 0, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(std::string(engine().stored.begin(), engine().stored.end()), content.substr(500));
    EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    // A file that changed since its expected time.
    bfst2_buffer_detach(buffer_, 0, nullptr);
    // The expected modification time 12345 cannot match a file written a moment ago, so the change
    // is simulated without touching the file.
    ASSERT_EQ(bfst2_buffer_attach_file_mtime(buffer_, path.c_str(), 12345, BFST2_BUFFER_MODE_READ, 0, 0, nullptr),
              BFST2_SUCCESS);
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    Outcome o = call([&](char **t) { return bfst2_store_buffer(store, buffer_, 0, 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_FILE_CHANGED_WHILE_BEING_READ);
    EXPECT_EQ(o.text, "bfst2_store_buffer() failed: File \"" + path + "\" changed while reading.");
    EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Store, FileStoresAndStatistics) {
    std::string path = dir_ + "/f";
    test_capture::spit(path, "0123456789");
    fake::Session s(kAllFeatures);
    _bfst2_store_t *store = create(s);
    Outcome o = call([&](char **t) {
        return bfst2_store_file_mtime(store, path.c_str(), 1, nullptr, 512, BFST2_FLAG_BNP, t);
    });
    EXPECT_EQ(o.code, BFST2_ERROR_FILE_CHANGED_WHILE_BEING_READ);
    EXPECT_EQ(o.text, "File \"" + path + "\" changed while being stored.");
    // The call fails, and yet last_file below holds the path: the file did go to the engine. That
    // fits a context that is finished and not still merely created.
    EXPECT_EQ(store->state, BFST_STORE_FINISHED);
    EXPECT_EQ(engine().last_file, path);
    o = call([&](char **t) { return bfst2_store_file(store, path.c_str(), nullptr, 1000, BFST2_FLAG_DIRECT_IO, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(o.text.find("The block_size argument is not valid."), std::string::npos) << o.text;
    ASSERT_EQ(bfst2_store_file(store, path.c_str(), nullptr, 4096, 0, nullptr), BFST2_SUCCESS);
    _bfst2_link_stat_t link{};
    ASSERT_EQ(bfst2_store_get_link_statistics(store, 0, &link, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(link.virtual_tx, 10u);
    EXPECT_EQ(link.actual_tx, 4u);
    _bfst2_operation_statistics_t op{};
    ASSERT_EQ(bfst2_store_get_operation_statistics(store, 0, &op, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(op.input, 10u);
    EXPECT_EQ(op.unique_compressed, 3u);
    o = call([&](char **t) { return bfst2_store_get_link_statistics(store, 0, nullptr, t); });
    EXPECT_EQ(o.text, "bfst2_store_get_link_statistics() failed: NULL link statistics argument.");
    // A stream store: the link counts saved at finish, then statistics the
    // server called invalid.
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(store_bytes(store, std::string(64, 'z')), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_store_get_link_statistics(store, 0, &link, nullptr), BFST2_SUCCESS);
    // virtual_tx is 64, the bytes of this stream alone and not 10 + 64, so the counts start afresh
    // with each store.
    EXPECT_EQ(link.virtual_tx, 64u);
    EXPECT_EQ(link.actual_tx, 32u);
    EXPECT_EQ(link.actual_rx, 3u);
    engine().statistics_valid = false;
    ASSERT_EQ(bfst2_store_start(store, 0, nullptr), BFST2_SUCCESS);
    // The statistics are asked for on a running stream, which the matrix allows. The server's
    // verdict comes back as BUSY, not as a state error.
    o = call([&](char **t) { return bfst2_store_get_operation_statistics(store, 0, &op, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_BUSY);
    EXPECT_NE(o.text.find("Operation statistics have been reported as invalid by the server."), std::string::npos);
    EXPECT_EQ(bfst2_store_finish(store, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Store, OneContextPerSession) {
    fake::Session s(kAllFeatures);
    _bfst2_store_t *store = create(s);
    _bfst2_store_t *second = nullptr;
    // The first context blocks the second simply by existing; it has not been started. The same
    // holds for finishing and destroying the session below, so the context has to go first.
    Outcome o = call([&](char **t) { return bfst2_store_create(s.session, 0, &second, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_SESSION);
    EXPECT_EQ(o.text, "bfst2_store_create() failed: Session still in operation.");
    EXPECT_EQ(bfst2_session_finish(s.session, 0, nullptr), BFST2_ERROR_OPERATION_CURRENTLY_IN_USE);
    EXPECT_EQ(bfst2_session_destroy(s.session, 0, nullptr), BFST2_ERROR_OPERATION_CURRENTLY_IN_USE);
    EXPECT_EQ(bfst2_store_destroy(store, 0, nullptr), BFST2_SUCCESS);
    // The arguments are NULL or 0 here, and the answer is still "unsupported" rather than a
    // complaint about one of them.
    EXPECT_EQ(bfst2_store_read_buffer(nullptr, nullptr, 0, 0, nullptr, nullptr), BFST2_ERROR_FEATURE_UNSUPPORTED);
    o = call([&](char **t) { return bfst2_store_finish(nullptr, 0, t); });
    EXPECT_EQ(o.text, "NULL store context passed.");
}

}  // namespace

namespace {

// The session calls that need no server exchange, on an opened handle.
TEST_F(Store, SessionLifecycleWithoutExchanges) {
    fake::Session s(kAllFeatures);
    // The fixture's session is the handle's one session.
    _bfst2_session_t *second = reinterpret_cast<_bfst2_session_t *>(0x1);
    Outcome o = call([&](char **t) { return bfst2_session_create(s.handle, 0, &second, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_SESSION);
    EXPECT_EQ(o.text, "bfst2_session_create() failed: There is already a session created for this handle.");
    // second started as 0x1, so NULL here proves that the failed call itself clears its output.
    EXPECT_EQ(second, nullptr);
    o = call([&](char **t) { return bfst2_close(s.handle, 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_SESSION);
    EXPECT_EQ(o.text, "bfst2_close() failed: There is an open session.\n");
    o = call([&](char **t) { return bfst2_disconnect(s.handle, 0, t); });
    EXPECT_EQ(o.text, "bfst2_disconnect() failed: There is an unfinished session.");
    o = call([&](char **t) { return bfst2_session_start(s.session, 0, t); });
    EXPECT_EQ(o.text, "bfst2_session_start() failed: Session already started.");
    o = call([&](char **t) { return bfst2_session_destroy(s.session, 0, t); });
    EXPECT_EQ(o.text, "bfst2_session_destroy() failed: Session has been started.");
    int32_t state = -1, width = 0;
    EXPECT_EQ(bfst2_session_get_state(s.session, &state, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(state, BFST2_SESSION_STATE_STARTED);
    EXPECT_EQ(bfst2_session_get_tag_length(s.session, &width, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(bfst2_get_tag_length(s.handle, &width, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(width, 16);
    // A created session that never started: finish refuses, destroy works.
    s.session->state = BFST2_SESSION_STATE_IDLE;
    o = call([&](char **t) { return bfst2_session_finish(s.session, 0, t); });
    EXPECT_EQ(o.text, "bfst2_session_finish() failed: Session already finished.");
    _bfst2_store_t *store = nullptr;
    o = call([&](char **t) { return bfst2_store_create(s.session, 0, &store, t); });
    EXPECT_EQ(o.text, "bfst2_store_create() failed: Session not started.");
    // Puts back the state that was overwritten by hand above, so that s goes out of scope as it
    // was made.
    s.session->state = BFST2_SESSION_STATE_STARTED;
}

}  // namespace
