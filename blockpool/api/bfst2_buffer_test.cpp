// Tests of the BFST buffers: lifecycle, seek bounds, the kinds of
// attachment and the exclusive creation of files.
#define BFST2_INTERNAL 1
#include "blockpool/api/bfst2_buffer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "blockpool/api/bfst2_test_support.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using bfst2_testing::call;
using bfst2_testing::Outcome;

// Gives each test a temporary directory of its own and one freshly created, detached buffer. A
// test may return with the buffer still attached, because TearDown destroys it in whatever state
// it is and expects that to succeed.
class Buffer : public bfst2_testing::ApiSuite {
protected:
    static void SetUpTestSuite() { initialise("bfst2_buffer_test"); }
    void SetUp() override {
        dir_ = test_tmp::make_dir("bfst2_buffer_");
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs; b_ is
        // then still null, which is why TearDown checks it.
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(bfst2_buffer_create(0, &b_, nullptr), BFST2_SUCCESS);
    }
    void TearDown() override {
        if (b_ != nullptr) {
            EXPECT_EQ(bfst2_buffer_destroy(b_, 0, nullptr), BFST2_SUCCESS);
        }
        // Runs after the destroy, so a file buffer that is still attached is closed before its
        // directory goes.
        system(("rm -rf " + dir_).c_str());
    }
    // Reads the type through the public call rather than the struct. The check is EXPECT because a
    // fatal ASSERT cannot be used in a function that returns a value.
    uint32_t type() {
        uint32_t t = 0;
        EXPECT_EQ(bfst2_buffer_get_type(b_, 0, &t, nullptr), BFST2_SUCCESS);
        return t;
    }
    std::string dir_;
    _bfst2_buffer_t *b_ = nullptr;
};

TEST_F(Buffer, DetachedBufferRefusesPositionAndLength) {
    EXPECT_EQ(type(), BFST2_BUFFER_TYPE_DETACHED);
    uint64_t v = 0;
    struct Row {
        const char *what;
        std::string text;
    };
    const Row rows[] = {
        {"tell", "bfst2_buffer_tell() failed: Buffer is detached."},
        {"length", "bfst2_buffer_get_length() failed: Buffer is detached."},
        {"seek", "bfst2_buffer_seek() failed: Buffer is detached."},
        {"detach", "bfst2_buffer_detach() failed: Buffer is detached."},
    };
    // The row's name picks the call. Whatever matches none of the three comparisons falls through
    // to detach, so a row added for another call needs its own branch.
    for (const Row &r : rows) {
        std::string w = r.what;
        Outcome o = call([&](char **t) {
            if (w == "tell") return bfst2_buffer_tell(b_, 0, &v, t);
            if (w == "length") return bfst2_buffer_get_length(b_, 0, &v, t);
            if (w == "seek") return bfst2_buffer_seek(b_, 0, 0, t);
            return bfst2_buffer_detach(b_, 0, t);
        });
        EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT) << w;
        EXPECT_EQ(o.text, r.text);
    }
    // The address and length are valid here, so the null buffer is the only thing there is to
    // refuse.
    Outcome o = call([&](char **t) { return bfst2_buffer_attach_memory(nullptr, &v, 8, 0, t); });
    EXPECT_EQ(o.text, "bfst2_buffer_attach_memory() failed: NULL buffer passed.");
}

TEST_F(Buffer, MemorySeekBoundsAndLifecycle) {
    char data[100];
    ASSERT_EQ(bfst2_buffer_attach_memory(b_, data, sizeof data, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(type(), BFST2_BUFFER_TYPE_MEMORY);
    // The second attach names a shorter length on purpose: the length of 100 read further down
    // shows that the refused call did not replace the first attachment.
    Outcome o = call([&](char **t) { return bfst2_buffer_attach_memory(b_, data, 10, 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE);
    EXPECT_EQ(o.text, "bfst2_buffer_attach_memory() failed: Buffer is still attached.");
    struct Row {
        uint64_t offset;
        bfst2_error_t code;
    };
    // An offset equal to the length is a valid position at the end, so 100 passes and 101 is the
    // first one refused. The accepted 40 has to stay last, since the position read back below
    // depends on it.
    for (Row r : {Row{0, BFST2_SUCCESS}, Row{100, BFST2_SUCCESS}, Row{101, BFST2_ERROR_INVALID_ARGUMENT},
                  Row{UINT64_MAX, BFST2_ERROR_INVALID_ARGUMENT}, Row{40, BFST2_SUCCESS}}) {
        o = call([&](char **t) { return bfst2_buffer_seek(b_, r.offset, 0, t); });
        EXPECT_EQ(o.code, r.code) << r.offset;
    }
    // Comes after the accepted seek to 40, so the tell below also proves that a refused seek does
    // not move the position.
    o = call([&](char **t) { return bfst2_buffer_seek(b_, 101, 0, t); });
    EXPECT_EQ(o.text, "bfst2_buffer_seek() failed: Seek (101) exceeds buffer length (100).");
    uint64_t offset = 0, length = 0;
    void *address = nullptr;
    EXPECT_EQ(bfst2_buffer_tell(b_, 0, &offset, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(offset, 40u);  // refusals left it where it was
    EXPECT_EQ(bfst2_buffer_get_length(b_, 0, &length, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(bfst2_buffer_get_memory_buffer(b_, 0, &address, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(address, data);
    EXPECT_EQ(bfst2_buffer_sync(b_, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_buffer_detach(b_, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(type(), BFST2_BUFFER_TYPE_DETACHED);
}

// A length of 0 asks for everything from the offset to the end: offset 40 of 100 gives 60. Any
// other length is returned as it is if it fits, and refused if offset plus length passes the end.
// In the row with offset 10 and UINT64_MAX - 4 the plain 64-bit sum wraps to 5, which would look
// as if it fitted.
TEST_F(Buffer, SpanRefusesOffsetsAndLengthsPastTheEnd) {
    char data[100];
    ASSERT_EQ(bfst2_buffer_attach_memory(b_, data, sizeof data, 0, nullptr), BFST2_SUCCESS);
    struct Row {
        uint64_t offset, length;
        bool ok;
        uint64_t span;
    };
    const Row rows[] = {
        {0, 0, true, 100},  {40, 0, true, 60},   {40, 60, true, 60},   {40, 70, false, 0},
        {100, 0, true, 0},  {10, UINT64_MAX - 4, false, 0},            {0, 100, true, 100},
    };
    for (const Row &r : rows) {
        // Sets the field directly instead of seeking, so that the span's own check is what is
        // tested; this is also how the offset 150 below gets past the bound that seek enforces.
        b_->offset = r.offset;
        // No row expects 99, so a span left unwritten fails the comparison. Refused rows expect 0,
        // which means the call must set the span on failure too.
        uint64_t span = 99;
        // A null result means success; a returned error stack belongs to the caller, who must
        // destroy it.
        ml_error_stack *e = bfst2_buffer_span(b_, r.length, &span);
        EXPECT_EQ(e == nullptr, r.ok) << r.offset << "+" << r.length;
        if (e != nullptr) {
            EXPECT_STREQ(ml_error_stack_text(e, 4), "Data length exceeds buffer length.");
            ml_error_stack_destroy(e);
        }
        EXPECT_EQ(span, r.span);
    }
    // An offset beyond the length (possible after a detach and attach of a
    // shorter buffer by a careless caller) is refused, not wrapped.
    b_->offset = 150;
    uint64_t span = 0;
    // With length 0 the span is what remains, and 100 - 150 in unsigned 64-bit arithmetic would be
    // 2^64 - 50 rather than an error.
    ml_error_stack *e = bfst2_buffer_span(b_, 0, &span);
    ASSERT_NE(e, nullptr);
    ml_error_stack_destroy(e);
}

TEST_F(Buffer, SharedMemoryAndTagBuffers) {
    // The refused type must leave the buffer detached, or the valid attach that follows would fail
    // as still attached.
    Outcome o = call([&](char **t) { return bfst2_buffer_attach_shared_memory_type(b_, "seg", 7, 10, 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(o.text, "bfst2_buffer_attach_shared_memory_type() failed: Invalid type specified.");
    EXPECT_EQ(type(), BFST2_BUFFER_TYPE_DETACHED);
    ASSERT_EQ(bfst2_buffer_attach_shared_memory(b_, "seg", 4096, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(type(), BFST2_BUFFER_TYPE_SHARED_MEMORY);
    // The call without a type argument records segment type 1.
    EXPECT_EQ(b_->segment_type, 1u);
    void *address = nullptr;
    // A shared memory attachment is known by its segment name, so there is no address to hand out,
    // although its length bounds seeks just as for plain memory.
    o = call([&](char **t) { return bfst2_buffer_get_memory_buffer(b_, 0, &address, t); });
    EXPECT_EQ(o.text, "bfst2_buffer_get_memory_buffer() failed: Buffer is not attached to memory.");
    EXPECT_EQ(bfst2_buffer_seek(b_, 4096, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_buffer_seek(b_, 4097, 0, nullptr), BFST2_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(bfst2_buffer_detach(b_, 0, nullptr), BFST2_SUCCESS);

    _bfst2_tag_t *tag = nullptr;
    ASSERT_EQ(bfst2_tag_create(&tag, 20, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_buffer_attach_tag(b_, tag, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(type(), BFST2_BUFFER_TYPE_TAG);
    // Far beyond any bound used above, yet accepted: a tag attachment has no length to check
    // against, and get_length refuses for the same reason.
    EXPECT_EQ(bfst2_buffer_seek(b_, 1ull << 40, 0, nullptr), BFST2_SUCCESS);  // a source offset
    uint64_t v = 0;
    o = call([&](char **t) { return bfst2_buffer_get_length(b_, 0, &v, t); });
    EXPECT_EQ(o.text, "bfst2_buffer_get_length() failed: Buffer is attached to a BLOB tag.");
    ASSERT_EQ(bfst2_buffer_detach(b_, 0, nullptr), BFST2_SUCCESS);
    // The test owns the tag and frees it only after the detach, so the buffer is never attached to
    // a destroyed tag.
    bfst2_tag_destroy(tag, nullptr);
}

TEST_F(Buffer, FileAttachments) {
    std::string existing = dir_ + "/existing", fresh = dir_ + "/fresh", later = dir_ + "/later";
    test_capture::spit(existing, "0123456789");
    struct Row {
        std::string name;
        uint32_t mode;
        uint32_t block;
        uint64_t flags;
        bfst2_error_t code;
        std::string text;
    };
    // An empty text means that only the code is compared. The other texts must match exactly,
    // including the newline that ends the first one.
    const Row rows[] = {
        {existing, 42, 0, 0, BFST2_ERROR_INVALID_ARGUMENT,
         "bfst2_buffer_attach_file() failed: Invalid buffer mode specified.\n"},
        {existing, BFST2_BUFFER_MODE_WRITE, 0, 0x4, BFST2_ERROR_LOCATION_EXISTS,
         "bfst2_buffer_attach_file() failed: A file called \"" + existing +
             "\" as specified in the 'file_name' argument already exists."},
        {existing, BFST2_BUFFER_MODE_READ, 1000, 0x8, BFST2_ERROR_INVALID_ARGUMENT, ""},
        {dir_ + "/missing", BFST2_BUFFER_MODE_READ, 0, 0, BFST2_ERROR_IO, ""},
        {existing, BFST2_BUFFER_MODE_READ, 0, 0x1, BFST2_ERROR_INVALID_ARGUMENT,
         "bfst2_buffer_attach_file() failed: Invalid flag encountered '0x00000001'."},
    };
    for (const Row &r : rows) {
        Outcome o = call([&](char **t) { return bfst2_buffer_attach_file(b_, r.name.c_str(), r.mode, r.block, r.flags, t); });
        EXPECT_EQ(o.code, r.code) << r.name << " " << o.text;
        if (!r.text.empty()) {
            EXPECT_EQ(o.text, r.text);
        }
        // Each refusal must leave the buffer detached; otherwise the next row would meet a buffer
        // in use instead of the error it expects.
        EXPECT_EQ(type(), BFST2_BUFFER_TYPE_DETACHED);
    }
    EXPECT_EQ(test_capture::slurp(existing), "0123456789");  // not touched

    // Exclusive creation makes the file; by name only opens nothing.
    ASSERT_EQ(bfst2_buffer_attach_file(b_, fresh.c_str(), BFST2_BUFFER_MODE_WRITE, 4096, 0x4, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(type(), BFST2_BUFFER_TYPE_FILE);
    EXPECT_EQ(b_->block_size, 4096u);
    // Checked while the buffer is still attached, so it is the attach that creates the file and
    // not the detach.
    EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
    ASSERT_EQ(bfst2_buffer_detach(b_, 0, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_buffer_attach_file(b_, later.c_str(), BFST2_BUFFER_MODE_READ, 0, 0x2000, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(type(), BFST2_BUFFER_TYPE_FILE);
    // The same read mode on a missing file gave an I/O error in the table above; with flag 0x2000
    // the attach succeeds and the file still does not exist.
    EXPECT_NE(access(later.c_str(), F_OK), 0);
    // No file is there to measure, so the offset is merely kept, and tell returns the same 7.
    EXPECT_EQ(bfst2_buffer_seek(b_, 7, 0, nullptr), BFST2_SUCCESS);
    uint64_t v = 0;
    EXPECT_EQ(bfst2_buffer_tell(b_, 0, &v, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(v, 7u);
    Outcome o = call([&](char **t) { return bfst2_buffer_get_length(b_, 0, &v, t); });
    EXPECT_EQ(o.text, "bfst2_buffer_get_length() failed: Buffer is attached to a file.");
    ASSERT_EQ(bfst2_buffer_detach(b_, 0, nullptr), BFST2_SUCCESS);

    // The expected time: the none value is refused before anything is done.
    o = call([&](char **t) {
        // Read as a signed 64-bit number, this value is the smallest one there is.
        return bfst2_buffer_attach_file_mtime(b_, existing.c_str(), 0x8000000000000000ull,
                                              BFST2_BUFFER_MODE_READ, 0, 0, t);
    });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(o.text, "Invalid file_mtime supplied.");
    uint64_t mtime = 0;
    ASSERT_EQ(bfst2_get_file_mtime(existing.c_str(), &mtime, nullptr), BFST2_SUCCESS);
    ASSERT_EQ(bfst2_buffer_attach_file_mtime(b_, existing.c_str(), mtime, BFST2_BUFFER_MODE_READ, 0, 0, nullptr),
              BFST2_SUCCESS);
    // The call takes the time unsigned while the buffer keeps it signed, hence the cast.
    EXPECT_EQ(b_->expected_mtime, static_cast<int64_t>(mtime));
    // A file buffer open at destroy is closed by it (the fixture destroys).
}

TEST_F(Buffer, FileModificationTimes) {
    uint64_t mtime = 0;
    Outcome o = call([&](char **t) { return bfst2_get_file_mtime(nullptr, &mtime, t); });
    EXPECT_EQ(o.text, "filename must not be NULL.");
    o = call([&](char **t) { return bfst2_get_file_mtime("/x", nullptr, t); });
    EXPECT_EQ(o.text, "p_mtime must not be NULL.");
    std::string missing = dir_ + "/missing";
    o = call([&](char **t) { return bfst2_get_file_mtime(missing.c_str(), &mtime, t); });
    // A missing file gives FILE_IO here, whereas attaching a missing file gives the separate code
    // IO.
    EXPECT_EQ(o.code, BFST2_ERROR_FILE_IO);
    EXPECT_EQ(o.text, "Cannot stat file \"" + missing + "\".");
    std::string f = dir_ + "/f";
    test_capture::spit(f, "x");
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
    // modification time in seconds and nanoseconds.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    ASSERT_EQ(bfst2_get_file_mtime(f.c_str(), &mtime, nullptr), BFST2_SUCCESS);
    // Seconds times 10^9 plus nanoseconds: 1234567890 * 10^9 + 123456789. An exact match needs a
    // file system that stores full nanoseconds.
    EXPECT_EQ(mtime, 1234567890123456789ull);
}

}  // namespace
