// Tests of the engine library start-up, the object types and the registry
// of open Blockpools with its memory reclaim.
#include "blockpool/core/bp_library.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/core/bp_blockpool_registry.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ot.h"
#include "common/runtime/test_capture.h"

namespace {

// Checks that the engine library can be started, stopped and restarted, that its object types
// register once, and that memory reclaim asks open pools in the right order. Misuse is checked
// through the captured assertion messages, whose last entry is compared right after the offending
// call. The library registry, the object table and the pool interface are shared by the whole
// process, so a test puts back what it changed.
class Library : public test_capture::BankTest {};

TEST_F(Library, StartStopStart) {
    ASSERT_EQ(bp_library_initialise(), nullptr);
    EXPECT_TRUE(bp_library_is_initialised());
    EXPECT_TRUE(bp_filter_library_is_initialised());
    // The result is ignored: a repeated start returns null as well, and the message is what tells
    // it apart.
    bp_library_initialise();
    EXPECT_EQ(test_capture::messages().back(), "bp_library_initialise: Blockpool library is already initialised.");
    bp_library_finalise();
    EXPECT_FALSE(bp_library_is_initialised());
    EXPECT_FALSE(bp_filter_library_is_initialised());
    bp_library_finalise();
    EXPECT_EQ(test_capture::messages().back(), "bp_library_finalise: Blockpool library is not initialised.");
    // Shows that neither the shutdown nor the two misused calls left anything behind that blocks a
    // new start.
    ASSERT_EQ(bp_library_initialise(), nullptr);
    bp_library_finalise();
}

// Two rounds make 286 additions for 143 types: the table holds 143 and the other 143 count as
// repeats. That works out only if no magic number occurs twice in the table.
TEST(ObjectTypes, RegisteredTwice) {
    EXPECT_EQ(bp_object_type_count, 143u);
    EXPECT_EQ(bp_object_types[0].magic, 0xB537D0A7u);
    EXPECT_STREQ(bp_object_types[142].name, "write file");
    // Cleared before and after, because the object table outlives the test.
    ot_clr();
    uint32_t before = ot_repeats();
    bp_register_magic_numbers();
    bp_register_magic_numbers();
    EXPECT_EQ(ot_count(), 143u);
    // Compared as a difference, so repeats counted earlier in the process do not matter.
    EXPECT_EQ(ot_repeats() - before, 143u);
    EXPECT_TRUE(ot_has(0xD320F02A));
    ot_clr();
}

// Stand-in pools: cycle counts and a record of who was asked.
struct StandIn {
    uint64_t memory, hybrid;
    // What release answers: true ends the reclaim, false sends it on to the next pool.
    bool gives;
};
// Global because the interface consists of plain function pointers that receive the pool and
// nothing else.
std::vector<StandIn *> g_asked;
uint64_t memory_of(void *p) { return static_cast<StandIn *>(p)->memory; }
uint64_t hybrid_of(void *p) { return static_cast<StandIn *>(p)->hybrid; }
bool release(void *p) {
    g_asked.push_back(static_cast<StandIn *>(p));
    return static_cast<StandIn *>(p)->gives;
}
const bp_blockpool_interface kStandIns = {memory_of, hybrid_of, release};

// Pools are asked by falling memory count, then by falling hybrid count, until one gives.
TEST_F(Library, ReclaimOrder) {
    ASSERT_EQ(bp_library_initialise(), nullptr);
    bp_blockpool_registry_set_interface(&kStandIns);
    bp_blockpool_registry_t *r = bp_library_registry();
    g_asked.clear();
    EXPECT_FALSE(bp_blockpool_registry_callback());
    EXPECT_TRUE(g_asked.empty());

    StandIn three{3, 0, true}, five{5, 0, true}, five_hybrid{5, 9, false}, none{0, 0, false};
    bp_blockpool_registry_add(r, &three);
    bp_blockpool_registry_add(r, &five);
    EXPECT_TRUE(bp_blockpool_registry_callback());
    // The pool with 5 comes before the one with 3, and since it gives, the other is not asked.
    EXPECT_EQ(g_asked, std::vector<StandIn *>{&five});
    // Equal memory-mode counts: more hybrid cycles first; refusals go on.
    bp_blockpool_registry_add(r, &five_hybrid);
    g_asked.clear();
    EXPECT_TRUE(bp_blockpool_registry_callback());
    // At 5 each, hybrid 9 goes before hybrid 0. The first refuses, the second gives, and the pool
    // with 3 is again not reached.
    EXPECT_EQ(g_asked, (std::vector<StandIn *>{&five_hybrid, &five}));
    bp_blockpool_registry_remove(r, &three);
    bp_blockpool_registry_remove(r, &five);
    bp_blockpool_registry_remove(r, &five_hybrid);
    bp_blockpool_registry_add(r, &none);
    g_asked.clear();
    // With no cycles and a refusal there is nothing to gain, so the answer is false, yet the pool
    // stays registered.
    EXPECT_FALSE(bp_blockpool_registry_callback());
    EXPECT_TRUE(bp_blockpool_registry_contains(r, &none));
    bp_blockpool_registry_remove(r, &none);
    EXPECT_FALSE(bp_blockpool_registry_contains(r, &none));
    bp_blockpool_registry_remove(r, &none);
    EXPECT_EQ(test_capture::messages().back(), "Blockpool not found.");
    bp_blockpool_registry_add(r, nullptr);
    EXPECT_EQ(test_capture::messages().back(), "Blockpool pointer is NULL.");
    bp_blockpool_registry_set_interface(nullptr);
    bp_library_finalise();
    EXPECT_FALSE(bp_blockpool_registry_callback());
}

// Uses a registry of its own, so the library's registry is not disturbed.
TEST_F(Library, RegistryMisuse) {
    bp_blockpool_registry_t r;
    bp_blockpool_registry_init(&r);
    bp_blockpool_registry_stop(&r);
    EXPECT_EQ(test_capture::messages().back(), "Blockpool registry is not started.");
    ASSERT_EQ(bp_blockpool_registry_start(&r), nullptr);
    bp_blockpool_registry_start(&r);
    EXPECT_EQ(test_capture::messages().back(), "Blockpool registry is already started.");
    // Finalising without a stop first still leaves the registry reading as not started.
    bp_blockpool_registry_finalise(&r);
    EXPECT_FALSE(bp_blockpool_registry_is_started(&r));
    bp_blockpool_registry_init(nullptr);
    EXPECT_EQ(test_capture::messages().back(), "Blockpool registry pointer is NULL.");
}

}  // namespace
