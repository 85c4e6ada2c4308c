// Test support for the transforms: the bank fixture with the random
// signature's generator made before the leak baseline, and hex helpers.
#pragma once

#include <stdint.h>

#include <string>

#include "common/runtime/test_capture.h"
#include "common/transforms/crypt_cpu_features.h"
#include "common/transforms/signature.h"

class TransformsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(usebanks_initialise(0, MB_NO_LIMIT));
        sf_random_initialise();  // lives for the process
        baseline_ = mb_bytes_allocated(mb_default_bank());
    }
    void TearDown() override {
        crypt_cpu_features_override_clear();
        EXPECT_EQ(mb_bytes_allocated(mb_default_bank()), baseline_) << "bytes leaked";
        usebanks_finalise();
    }
    uint64_t baseline_ = 0;
    test_capture::Capture capture_;
};

inline std::string to_hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string digest_hex(uint32_t id, const void *data, size_t n) {
    signature_t *sg = sg_create(id);
    sg_block(sg, data, n);
    std::string s = sg_retrieve_text(sg);
    sg_destroy(sg);
    return s;
}
