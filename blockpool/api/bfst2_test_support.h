// Test support shared by the BFST API tests: the result and text of one
// call, and a fixture base whose suite runs with the API initialised.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "blockpool/api/bfst2.h"

namespace bfst2_testing {

// Result and text of one call; the text is freed.
struct Outcome {
    bfst2_error_t code;
    std::string text;
};

template <class F>
Outcome call(F &&f) {
    char *text = nullptr;
    bfst2_error_t code = f(&text);
    Outcome o{code, text != nullptr ? text : ""};
    if (text != nullptr) bfst2_free_error_string(text);
    return o;
}

// A suite that runs with the API initialised: the derived fixture's
// SetUpTestSuite calls initialise with its application name; the API is
// finalised when the suite ends.
class ApiSuite : public ::testing::Test {
protected:
    static void initialise(const char *application) {
        Outcome o = call([&](char **t) { return bfst2_initialize(application, t); });
        ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    }
    static void TearDownTestSuite() {
        Outcome o = call([](char **t) { return bfst2_finalize(t); });
        EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
    }
};

}  // namespace bfst2_testing
