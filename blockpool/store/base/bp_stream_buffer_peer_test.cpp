// Stream buffers over shared memory whose kind and name come from a peer:
// a segment that is missing, or of a kind this host does not have, is error
// 8 (never an assertion of the shared-memory layer) and nothing stays
// mapped. Lengths and owners: bp_stream_buffer_test.
#include "blockpool/store/base/bp_stream_buffer.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_shared_memory.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

std::string take(ml_error_stack *e, int32_t *code) {
    *code = e == nullptr ? 0 : ml_error_stack_code(e);
    std::string t = e == nullptr ? "" : ml_error_stack_text(e, 1);
    if (e != nullptr) ml_error_stack_destroy(e);
    return t;
}

class StreamBufferPeer : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        name = rope_create_cstr("");
        std::string prefix = "sbbuf" + std::to_string(getpid()) + "_";
        ml_error_stack *e = ml_shared_memory_create(prefix.c_str(), SIZE, 0600, ML_SHM_POSIX, name);
        ASSERT_EQ(e, nullptr) << ml_error_stack_text(e, 1);
        ASSERT_EQ(ml_shared_memory_attach(name, ML_SHM_POSIX, ML_SHM_READ_WRITE, &own), nullptr);
    }
    void TearDown() override {
        if (own != nullptr) {
            ml_error_stack *e = ml_shared_memory_remove(own);
            if (e != nullptr) ml_error_stack_destroy(e);
            ml_shared_memory_destroy(own);
        }
        rope_destroy(name);
        BankTest::TearDown();
    }
    // Maps a buffer of end bytes over segment `key` of `kind`.
    std::string map(uint32_t kind, const rope *key, uint64_t end, int32_t *code) {
        bp_stream_buffer_t *b = bp_stream_buffer_create_shared_memory(kind, key, end);
        uint8_t *at = nullptr;
        std::string t = take(bp_stream_buffer_map(b, &at), code);
        EXPECT_EQ(b->segment == nullptr, *code != 0);
        bp_stream_buffer_destroy(b);
        return t;
    }

    static constexpr uint64_t SIZE = 65536;
    rope *name = nullptr;
    ml_shared_memory *own = nullptr;
};

TEST_F(StreamBufferPeer, MissingSegmentsAndUnknownKindsAreInvalidArguments) {
    rope *missing = rope_create_cstr("/sbbuf-no-such-segment");
    struct Case {
        const char *what;
        uint32_t kind;
        const rope *key;
        uint64_t end;
        const char *text;
    } cases[] = {
        {"missing", ML_SHM_POSIX, missing, 16, ""},
        {"kind 0", 0, name, 16, "kind 0 is not supported"},
        {"Windows kind", ML_SHM_WINDOWS, name, 16, "kind 2 is not supported"},
        {"kind 4", 4, name, 16, "kind 4 is not supported"},
        {"XSI key that is no number", ML_SHM_XSI, name, 16, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t code = 0;
        std::string t = map(c.kind, c.key, c.end, &code);
        EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT) << t;
        EXPECT_NE(t.find(c.text), std::string::npos) << t;
    }
    rope_destroy(missing);
}

}  // namespace
