// What the in-memory store's tests compute beside the store: the MD5 of a
// blocklet's data and the hex text of a tag.
#pragma once

#include <stdint.h>

#include <string>

#include "common/transforms/signature.h"

namespace bp_memory_test {

inline std::string md5(const std::string &data) {
    signature_t *sg = sg_create(9);
    uint8_t out[64];
    sg_digest(sg, data.data(), data.size(), out);
    sg_destroy(sg);
    return std::string(reinterpret_cast<char *>(out), 16);
}

inline std::string hex(const std::string &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

}  // namespace bp_memory_test
