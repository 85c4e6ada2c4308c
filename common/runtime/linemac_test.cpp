// Line macros: the expansion table, in-place expansion and name checks.
#include "common/runtime/linemac.h"

#include <string>
#include <vector>

#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

class LineMacros : public test_capture::BankTest {};

TEST_F(LineMacros, Expansion) {
    linemac *set = lm_create();
    lm_set(set, '1', "xyz");
    lm_set(set, 'Z', "$1");  // inserted as it is, never expanded again
    struct {
        const char *text;
        bool bad;
        const char *out;
    } cases[] = {
        {"a$1b", false, "axyzb"}, {"p$$q", false, "p$q"},   {"$[x$]", false, "./x/"},
        {"$.$/", false, "//"},    {"$Z", false, "$1"},      {"$Q", false, ""},
        {"a$#", true, ""},        {"end$", true, ""},       {"a$b", true, ""},
        {"", false, ""},          {"plain", false, "plain"},
    };
    for (auto c : cases) {
        rope *out = rope_create_cstr(nullptr);
        EXPECT_EQ(lm_sub(set, c.text, out), c.bad) << c.text;
        EXPECT_STREQ(rope_cstr(out), c.out) << c.text;
        rope_destroy(out);

        rope *in_place = rope_create_cstr(c.text);
        EXPECT_EQ(lm_sub_rope(set, in_place), c.bad);
        EXPECT_STREQ(rope_cstr(in_place), c.bad ? c.text : c.out);
        rope_destroy(in_place);
    }
    linemac *copy = lm_copy(set);
    lm_clear(set);
    EXPECT_STREQ(lm_get(set, '1'), "");
    EXPECT_STREQ(lm_get(copy, '1'), "xyz");
    lm_destroy(copy);
    lm_destroy(set);
}

TEST_F(LineMacros, Names) {
    EXPECT_EQ(lm_chin('0'), 0);
    EXPECT_EQ(lm_chin('9'), 9);
    EXPECT_EQ(lm_chin('A'), 10);
    EXPECT_EQ(lm_chin('Z'), 35);
    EXPECT_TRUE(messages().empty());
    linemac *set = lm_create();
    lm_chin('a');
    lm_set(set, '@', "x");
    lm_get(set, '[');
    rope *dirty = rope_create_cstr("x");
    lm_sub(set, "", dirty);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "linemac.chin: Argument character is not a macro name.",
                              "Argument character is not a macro name.",
                              "Argument character is not a macro name.",
                              "lm_sub: Argument rope is not empty."}));
    rope_destroy(dirty);
    lm_destroy(set);
    lm_check(nullptr);
    EXPECT_EQ(messages().back(), "p_lm==NULL!");
}

}  // namespace
