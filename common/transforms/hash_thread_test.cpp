// The hashing thread: pieces in order, retrieval, destroy in any state.
#include <string.h>

#include <vector>

#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/transforms/hash_thread.h"
#include "common/transforms/transforms_test_util.h"

namespace {

// Runs the hashing worker against the plain digest of the same bytes joined together, then
// destroys workers that are unfed or still busy. The fixture starts the thread package before any
// worker is made and takes its memory baseline after that, so what the package allocates at start
// is already counted.
class HashThreadTest : public TransformsTest {
protected:
    void SetUp() override {
        TransformsTest::SetUp();
        ml_thread_package_init();
        baseline_ = mb_bytes_allocated(mb_default_bank());
    }
};

TEST_F(HashThreadTest, ThreePiecesThenTheDigest) {
    hash_thread_t *w = nullptr;
    ASSERT_EQ(hash_thread_create(&w, nullptr, SG_SHA256), nullptr);
    // Each piece has its own byte value, so a swap would change the digest. 100000 leaves 32 bytes
    // over a 64-byte block and 3 more make 35, so the pieces do not end on block boundaries.
    std::vector<uint8_t> a(100000, 1), b(3, 2), c(70001, 3);
    hash_thread_block(w, a.data(), a.size());
    hash_thread_block(w, b.data(), b.size());
    hash_thread_block(w, c.data(), c.size());
    uint8_t out[32];
    hash_thread_retrieve(w, out);
    std::vector<uint8_t> all(a);
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(to_hex(out, 32), digest_hex(SG_SHA256, all.data(), all.size()));
    // Feeding goes on after a retrieval.
    hash_thread_block(w, b.data(), b.size());
    // Waiting does not change the turn, so the retrieval below can wait again and return at once.
    hash_thread_wait(w);
    hash_thread_retrieve(w, out);
    all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(to_hex(out, 32), digest_hex(SG_SHA256, all.data(), all.size()));
    hash_thread_destroy(w);
    EXPECT_TRUE(test_capture::messages().empty());
}

TEST_F(HashThreadTest, DestroyUnfedAndDestroyBusy) {
    hash_thread_t *w = nullptr;
    ASSERT_EQ(hash_thread_create(&w, nullptr, SG_MD5), nullptr);
    // The worker has had no piece, so destroy must wake it from its first wait.
    hash_thread_destroy(w);
    ASSERT_EQ(hash_thread_create(&w, nullptr, SG_MD5), nullptr);
    std::vector<uint8_t> big(1 << 20, 7);
    hash_thread_block(w, big.data(), big.size());
    hash_thread_destroy(w);  // waits for the piece in flight
    EXPECT_TRUE(test_capture::messages().empty());
}

}  // namespace
