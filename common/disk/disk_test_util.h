// Test support for the on-disk structures: a scratch directory on a
// disk-backed file system (direct I/O is refused by tmpfs) and helpers.
#pragma once

#include <string>

#include "common/runtime/ml_error_stack.h"

namespace disk_test {

// A fresh directory, removed with its content when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

// The error's text and code, then destroys it; "" for NULL.
std::string take(ml_error_stack *e, int32_t *code = nullptr);

}  // namespace disk_test

#define EXPECT_OK(expr)                                           \
    do {                                                          \
        std::string t_ = disk_test::take(expr);                   \
        EXPECT_EQ(t_, "") << #expr;                               \
    } while (0)
#define ASSERT_OK(expr)                                           \
    do {                                                          \
        std::string t_ = disk_test::take(expr);                   \
        ASSERT_EQ(t_, "") << #expr;                               \
    } while (0)
