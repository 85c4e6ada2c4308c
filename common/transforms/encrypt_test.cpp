// Block encryption contexts: the chain continues across calls and restarts
// on reset, keys are cut to the cipher's length, misuse is reported; the
// iterated digest's misuse. Agreement with the openssl command and hashlib
// is in compress_test.py.
#include "common/transforms/encrypt.h"

#include <gtest/gtest.h>

#include "common/runtime/test_capture.h"
#include "common/transforms/cryptmisc.h"
#include "common/transforms/test_samples.h"

using test_samples::Bytes;

// Checks the encryption contexts by comparing runs that should agree: one call against two, a
// fresh chain against a reset one, and decryption against the original input. Misuse is checked
// through the captured messages, whose text and order must both match, so the order of the bad
// calls in that test matters. The random fill is checked only for giving differing, non-zero
// output.
class EncryptTest : public test_capture::BankTest {};

TEST_F(EncryptTest, ChainContinuesAndRestarts) {
    // 48 bytes is longer than either cipher's key, so passing the full length exercises the cut to
    // 16 or 32 bytes.
    Bytes key = test_samples::random_bytes(48, 4);
    Bytes in = test_samples::random_bytes(32, 5);
    for (uint32_t cipher : {ENCRYPTION_AES128_CBC, ENCRYPTION_AES256_CBC}) {
        encryption_t *one = encryption_create(cipher, ENCRYPTION_ENCRYPT, key.data(), 48);
        encryption_t *two = encryption_create(cipher, ENCRYPTION_ENCRYPT, key.data(),
                                              encryption_key_length(cipher));
        EXPECT_TRUE(encryption_is_encrypting(one));
        EXPECT_EQ(encryption_block_length(one), 16u);
        Bytes whole(32), parts(32);
        uint64_t n = 0;
        encryption_crypt(one, in.data(), 32, whole.data(), 32, &n);
        EXPECT_EQ(n, 32u);
        encryption_crypt(two, in.data(), 16, parts.data(), 16, &n);
        // The second half matches the single call only if the context remembers the last cipher
        // block of the first half.
        encryption_crypt(two, in.data() + 16, 16, parts.data() + 16, 16, &n);
        EXPECT_EQ(whole, parts);  // and the long key used its first bytes
        EXPECT_NE(whole, in);
        encryption_reset(two);
        Bytes again(16);
        encryption_crypt(two, in.data(), 16, again.data(), 16, &n);
        // Only the first block is compared: it depends on the key, the zero IV and the first 16
        // input bytes, so it repeats only if the reset really went back to the start.
        EXPECT_EQ(again, Bytes(whole.begin(), whole.begin() + 16));

        encryption_t *back = encryption_create(cipher, ENCRYPTION_DECRYPT, key.data(), 48);
        EXPECT_FALSE(encryption_is_encrypting(back));
        Bytes plain(32);
        encryption_crypt(back, whole.data(), 32, plain.data(), 32, &n);
        EXPECT_EQ(plain, in);
        // The one-off call overwrites its buffer, so it works on a copy and leaves the shared
        // input intact for the next cipher.
        Bytes once = in;
        encryption_crypt_once(cipher, ENCRYPTION_ENCRYPT, key.data(), 48, once.data(), 32);
        EXPECT_EQ(once, whole);
        encryption_destroy(one);
        encryption_destroy(two);
        encryption_destroy(back);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(EncryptTest, MisuseIsReported) {
    Bytes key(32, 1), buf(32, 0);
    // 31 bytes is one short of what AES-256 needs.
    EXPECT_EQ(encryption_create(ENCRYPTION_AES256_CBC, 27, key.data(), 31), nullptr);
    EXPECT_EQ(encryption_create(0x12345678, 27, key.data(), 32), nullptr);
    encryption_t *e = encryption_create(ENCRYPTION_AES128_CBC, 27, key.data(), 16);
    // Starting at 9 shows that a refused call sets the count to 0 rather than leaving it alone.
    uint64_t n = 9;
    encryption_crypt(e, buf.data(), 15, buf.data(), 32, &n);
    EXPECT_EQ(n, 0u);
    // 32 is a whole number of blocks, so the length test passes and the capacity of 16 is what
    // gets reported.
    encryption_crypt(e, buf.data(), 32, buf.data(), 16, &n);
    encryption_destroy(e);
    uint8_t out[20];
    // With times 0 the digest returns before writing, so out stays unset and is not read.
    crypt_iterated_sha1(buf.data(), 1, 0, out);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Key is too short.", "Failed switch statement.",
                                        "Input length (15) is not a multiple of block length (16).",
                                        "Output buffer too small.",
                                        "\"times\" parameter must be greater than 0."}));
}

TEST_F(EncryptTest, RandomFill) {
    Bytes a(64, 0), b(64, 0);
    encryption_random_fill(a.data(), a.size());
    encryption_random_fill(b.data(), b.size());
    // Two independent 64-byte fills agree with a chance of 1 in 2 to the 512, so this does not
    // fail by bad luck.
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(64, 0));
}
