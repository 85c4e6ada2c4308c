// Stream buffers over shared-memory segments a peer names: a segment that
// covers the buffer and belongs to this user is mapped; one shorter than the
// buffer or owned by another user is refused with code 8 and left unmapped,
// so a later map tries again; memory buffers and the offset rule.
#include "blockpool/store/base/bp_stream_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_shared_memory.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "gtest/gtest.h"

namespace {

using disk_test::take;

// "code: text" of an error (entries on lines of their own), then destroys it;
// "" for NULL.
std::string said(ml_error_stack *e) {
    int32_t code = 0;
    std::string t = take(e, &code);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.empty() ? t : std::to_string(code) + ": " + t;
}

// A POSIX segment of size bytes under a fresh name, owned by owner.
struct Segment {
    Segment(uint64_t size, uid_t owner) {
        name = rope_create_cstr("");
        std::string prefix = "sbtest" + std::to_string(getpid()) + "_";
        EXPECT_EQ(take(ml_shared_memory_create(prefix.c_str(), size, 0666, ML_SHM_POSIX, name)), "");
        if (owner != geteuid()) {
            int fd = shm_open(rope_cstr(name), O_RDWR, 0);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(fchown(fd, owner, getegid()), 0);
            close(fd);
        }
    }
    ~Segment() {
        shm_unlink(rope_cstr(name));
        rope_destroy(name);
    }
    rope *name;
};

class StreamBuffer : public test_capture::BankTest {};

TEST_F(StreamBuffer, SharedSegmentsThatDoNotFitOrBelongElsewhereAreRefused) {
    struct Case {
        const char *name;
        uint64_t segment;
        bool foreign;
        std::string error;
    };
    const Case cases[] = {
        {"covers the buffer", 8192, false, ""},
        {"exactly the buffer", 6000, false, ""},
        {"shorter than the buffer", 4096, false, "8: Buffer length exceeds shared memory segment size."},
        {"another user's", 8192, true, "8: Shared memory segment is owned by another user."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && geteuid() != 0) continue;  // only root can give a segment away
        Segment s(c.segment, c.foreign ? geteuid() + 1 : geteuid());
        bp_stream_buffer_t *b = bp_stream_buffer_create_shared_memory(ML_SHM_POSIX, s.name, 6000);
        ASSERT_EQ(take(bp_stream_buffer_set_offset(b, 100)), "");
        uint8_t *data = reinterpret_cast<uint8_t *>(1);
        EXPECT_EQ(said(bp_stream_buffer_map(b, &data)), c.error);
        if (c.error.empty()) {
            ASSERT_NE(data, nullptr);
            data[5999] = 0x5A;  // the whole buffer is mapped
            EXPECT_EQ(bp_stream_buffer_get_available(b), 5900u);
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(b->segment, nullptr);
        }
        bp_stream_buffer_destroy(b);
    }
}

TEST_F(StreamBuffer, MemoryBufferAndOffsets) {
    bp_stream_buffer_t *b = bp_stream_buffer_create_memory(64);
    uint8_t *data = nullptr;
    ASSERT_EQ(take(bp_stream_buffer_map(b, &data)), "");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(take(bp_stream_buffer_set_offset(b, 64)), "");
    EXPECT_EQ(bp_stream_buffer_get_available(b), 0u);
    EXPECT_EQ(said(bp_stream_buffer_set_offset(b, 65)), "8: Offset exceeds length.");
    EXPECT_EQ(bp_stream_buffer_get_offset(b), 64u);
    bp_stream_buffer_destroy(b);
}

}  // namespace
