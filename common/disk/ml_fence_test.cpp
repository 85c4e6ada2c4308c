// Fences: which open domains a failure reaches, the refusal's text and
// code, nesting, a domain's reopen, and the notice.
#include "common/disk/ml_fence.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

namespace {

class FenceTest : public test_capture::BankTest {};

std::string text_of(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string s = ml_error_stack_text(e, 1);
    ml_error_stack_destroy(e);
    return s;
}

TEST_F(FenceTest, AFailureFencesEveryOpenDomainHoldingTheFileAndNoOther) {
    std::vector<std::string> notices;
    auto note = [](void *context, const char *cause) {
        static_cast<std::vector<std::string> *>(context)->push_back(cause);
    };
    ml_fence *pool = ml_fence_open("/fence-test/pool", note, &notices);
    ml_fence *inner = ml_fence_open("/fence-test/pool/blobs/", note, &notices);
    ml_fence *other = ml_fence_open("/fence-test/pool2", note, &notices);

    EXPECT_EQ(ml_fence_check("/fence-test/pool/blobs/heap.dat"), nullptr);
    EXPECT_TRUE(ml_fence_failed("/fence-test/pool/blobs/heap.dat", "fdatasync", EIO));
    EXPECT_TRUE(ml_fence_is_fenced(pool));
    EXPECT_TRUE(ml_fence_is_fenced(inner));
    EXPECT_FALSE(ml_fence_is_fenced(other)) << "a folder whose name only starts like the pool's";
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], "fdatasync of \"/fence-test/pool/blobs/heap.dat\" failed: Input/output error");

    // A second failure keeps the first cause and tells no one again.
    EXPECT_TRUE(ml_fence_failed("/fence-test/pool/index/a.dat", "pwrite", ENOSPC));
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(ml_fence_cause(pool), notices[0]);

    // Every file of the pool is refused, naming the first failure; the other pool's are not.
    ml_error_stack *e = ml_fence_check("/fence-test/pool/clusters/c1");
    ASSERT_NE(e, nullptr);
    ml_error_stack *eio = ml_error_stack_create_os_error(EIO, "x");
    EXPECT_EQ(ml_error_stack_code(e), ml_error_stack_code(eio)) << "the first failure's code";
    ml_error_stack_destroy(eio);
    std::string t = text_of(e);
    EXPECT_NE(t.find("heap.dat"), std::string::npos) << t;
    EXPECT_NE(t.find("fdatasync"), std::string::npos) << t;
    EXPECT_NE(t.find("opened again"), std::string::npos) << t;
    EXPECT_EQ(ml_fence_check("/fence-test/pool2/x"), nullptr);
    EXPECT_FALSE(ml_fence_failed("/elsewhere/file", "fsync", EIO)) << "no domain holds it";

    // The inner domain opened anew starts unfenced; the pool still refuses its files.
    ml_fence_close(inner);
    inner = ml_fence_open("/fence-test/pool/blobs", note, &notices);
    EXPECT_FALSE(ml_fence_is_fenced(inner));
    EXPECT_NE(text_of(ml_fence_check("/fence-test/pool/blobs/heap.dat")), "");

    // Once the pool closes and opens anew, nothing is refused.
    ml_fence_close(pool);
    EXPECT_EQ(ml_fence_check("/fence-test/pool/blobs/heap.dat"), nullptr);
    pool = ml_fence_open("/fence-test/pool/", note, &notices);
    EXPECT_EQ(ml_fence_check("/fence-test/pool/blobs/heap.dat"), nullptr);
    ml_fence_close(pool);
    ml_fence_close(inner);
    ml_fence_close(other);
}

TEST_F(FenceTest, ADomainOfFilesHoldsOnlyThoseWithItsPrefix) {
    ml_fence *strands = ml_fence_open_files("/fence-test/d/blobs_", {"index", "data.dat"}, nullptr, nullptr);
    EXPECT_FALSE(ml_fence_failed("/fence-test/d/other_data.dat", "pwrite", EIO));
    EXPECT_FALSE(ml_fence_is_fenced(strands));
    EXPECT_TRUE(ml_fence_failed("/fence-test/d/blobs_index", "fdatasync", EIO));
    EXPECT_TRUE(ml_fence_is_fenced(strands));
    EXPECT_NE(text_of(ml_fence_check("/fence-test/d/blobs_data.dat")), "");
    EXPECT_EQ(ml_fence_check("/fence-test/d/other_data.dat"), nullptr);
    ml_fence_close(strands);
}

// Only a write refused for space before any byte of it was written is known
// to have changed nothing; a part written, or any other error, is not.
TEST_F(FenceTest, OnlyAWriteRefusedForSpaceBeforeAnyByteChangedNothing) {
    struct Case {
        int number;
        uint64_t written;
        bool nothing;
    };
    const Case cases[] = {
        {ENOSPC, 0, true}, {EDQUOT, 0, true}, {ENOSPC, 1, false}, {EDQUOT, 4096, false},
        {EIO, 0, false},   {0, 0, false},     {EROFS, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ml_fence_changed_nothing(c.number, c.written), c.nothing) << c.number << " " << c.written;
}

}  // namespace
