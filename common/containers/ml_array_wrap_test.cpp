// Typed array views: elements read and written through the wrap, the
// element-size check, and who destroys the array (the bank fixture reports
// an array left behind or destroyed twice).
#include "common/containers/ml_array_wrap.h"

#include <gtest/gtest.h>

#include "common/runtime/test_capture.h"

namespace {

class ArrayWrap : public test_capture::BankTest {};

TEST_F(ArrayWrap, ElementsAndOwnership) {
    ::array *a = array_create_with_length(sizeof(uint32_t), 3);
    {
        ml::ArrayWrap<uint32_t> w(a, false);
        w[0] = 7;
        w[2] = 9;
        EXPECT_EQ(w.length(), 3u);
        EXPECT_EQ(*static_cast<uint32_t *>(array_get(a, 2)), 9u);
    }  // not owned: still alive
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(a, 0)), 7u);
    {
        ml::ArrayWrap<uint32_t> w(a, true);
        ::array *b = array_create_with_length(sizeof(uint32_t), 1);
        w.reset(b, true);  // destroys a
        EXPECT_EQ(w.length(), 1u);
        w.reset(b, true);  // the same array again: kept
        EXPECT_EQ(w.get(), b);
    }  // destroys b
}

TEST_F(ArrayWrap, ElementSizeMismatch) {
    ::array *a = array_create_with_length(sizeof(uint64_t), 1);
    {
        ml::ArrayWrap<uint32_t> w(a, true);
        EXPECT_EQ(w.get(), nullptr);
        EXPECT_EQ(w.length(), 0u);
    }
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Element size mismatch."});
    array_destroy(a);  // a refused array stays the caller's
}

}  // namespace
