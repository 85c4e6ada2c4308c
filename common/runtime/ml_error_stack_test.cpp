// Error stacks on their slab: text formats, parsing back, entry limits,
// merges, the owning pointer, the high-water warning and the leak dump.
#include "common/runtime/ml_error_stack.h"

#include <errno.h>

#include <string>
#include <utility>
#include <vector>

#include "common/runtime/log_capture.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Checks error stacks by building them, mostly through the three-entry helper, and comparing their
// texts, codes, unit counts and reported messages with fixed expectations. The fixture starts the
// package on a bank set up by its base class and, before stopping it, demands that no slab unit is
// in use, so a stack that is not destroyed fails its case. Reported failures are read back through
// messages() and log lines through the capture. Two cases stop and restart the package themselves.
[[maybe_unused]] const auto *const kIdentity = ::testing::AddGlobalTestEnvironment(new log_capture::Identity);

class ErrorStacks : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_error_stack_package_init();
    }
    void TearDown() override {
        // Has to run before the stop: a stopped package answers 0 units, and a leak would go
        // unseen.
        EXPECT_EQ(ml_error_stack_units_in_use(), 0u) << "stack units leaked";
        ml_error_stack_package_fini();
        BankTest::TearDown();
    }
    // Built before SetUp and destroyed after TearDown, so lines written by the package's start and
    // stop are captured too.
    log_capture::Capture log_;
};

// Entry 0 is x and the newest is z. The stack takes 4 units, one for the record and three for the
// entries; the caller owns it.
ml_error_stack *xyz() {
    ml_error_stack *s = ml_error_stack_create(ML_ERROR_NOT_FOUND, "x");
    ml_error_stack_push(s, "y");
    ml_error_stack_push(s, "z");
    return s;
}

TEST_F(ErrorStacks, TheFourFormatsOfThreeEntries) {
    ml_error_stack *s = xyz();
    struct Case {
        int format;
        const char *text;
    } cases[] = {
        {1, "z\n     y\n       x\n"},
        {2, "x\n-\ny\n-\nz"},
        {3, "z y x"},
        {4, "z\n     y\n       x"},
    };
    // Both ways to a text must agree. Format 1 gives 2 characters for z, 7 for y (5 spaces) and 9
    // for x (7 spaces), 18 in all; format 4 gives 17, format 2 gives 9 and format 3 gives 5.
    for (const auto &c : cases) {
        EXPECT_STREQ(ml_error_stack_text(s, c.format), c.text) << "format " << c.format;
        char buffer[64];
        size_t length = 0;
        ml_error_stack_format(s, buffer, sizeof(buffer), &length, c.format);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(length, strlen(c.text));
    }
    // Units: the record and three entries.
    EXPECT_EQ(ml_error_stack_units_in_use(), 4u);
    EXPECT_EQ(ml_error_stack_bytes_in_use(), 4u * 256);
    EXPECT_TRUE(messages().empty());
    ml_error_stack_destroy(s);
}

TEST_F(ErrorStacks, SmallBuffersCutTheTextWithoutOverrun) {
    ml_error_stack *s = xyz();
    // The size counts the NUL, so size 4 leaves room for 3 characters: x takes one and the
    // 3-character separator no longer fits. Size 5 takes it exactly and has no room left for y. In
    // format 1, size 8 leaves 7: z, the line feed and five spaces.
    struct Case {
        size_t size;
        int format;
        const char *text;
    } cases[] = {
        {1, 1, ""},
        {2, 1, "z"},
        {3, 1, "z\n"},      // separator fits
        {4, 2, "x"},        // "\n-\n" does not fit after x: cut before it
        {5, 2, "x\n-\n"},
        {8, 1, "z\n     "}, // indentation cut at the end of room
        {6, 3, "z y x"},
    };
    for (const auto &c : cases) {
        // One byte more than the formatter is told about; it must still be # afterwards.
        std::vector<char> buffer(c.size + 1, '#');
        size_t length = 99;
        ml_error_stack_format(s, buffer.data(), c.size, &length, c.format);
        EXPECT_STREQ(buffer.data(), c.text) << c.size << "/" << c.format;
        EXPECT_EQ(length, strlen(c.text));
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
    }
    ml_error_stack_destroy(s);
}

TEST_F(ErrorStacks, FormatTwoParsesBack) {
    ml_error_stack *s = xyz();
    ml_error_stack_push(s, "with - dashes\tand a tab");
    ml_error_stack *back = ml_error_stack_parse(2, ml_error_stack_text(s, 2));
    ASSERT_NE(back, nullptr);
    // Format 2 carries no code, so the copy differs from s until its code is set, even though the
    // 4 texts match.
    EXPECT_EQ(ml_error_stack_code(back), -1);
    EXPECT_FALSE(ml_error_stack_equal(s, back));
    ml_error_stack_set_code(back, ML_ERROR_NOT_FOUND);
    EXPECT_TRUE(ml_error_stack_equal(s, back));
    ml_error_stack_destroy(back);

    // Text without a separator is one piece, even when empty: one empty entry, not a stack of
    // none.
    ml_error_stack *empty = ml_error_stack_parse(2, "");
    EXPECT_EQ(empty->count, 1u);
    EXPECT_STREQ(empty->entries[0], "");
    ml_error_stack_destroy(empty);

    EXPECT_EQ(ml_error_stack_parse(1, "z\n"), nullptr);
    EXPECT_EQ(ml_error_stack_parse(7, "z"), nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Unimplemented deserialisation.",
                                                    "Unknown error stack text format."}));
    ml_error_stack_destroy(s);
}

// A format-2 text from a peer may hold any number of pieces of any length:
// a full stack parses whole, a longer one keeps its first pieces and counts
// the rest, a huge piece is cut like any entry.
TEST_F(ErrorStacks, ParsingLongTextsNeverOverfillsTheStack) {
    auto joined = [](size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += (i ? "\n-\n" : "") + std::to_string(i);
        return text;
    };
    // 20 pieces fit. From 21 on, the first 19 stay and the last entry counts the rest: 21 - 19 =
    // 2, 5000 - 19 = 4981.
    struct Case {
        size_t pieces;
        const char *last;
    } cases[] = {{20, "19"}, {21, "2 further error stack entries dropped."},
                 {5000, "4981 further error stack entries dropped."}};
    for (const Case &c : cases) {
        ml_error_stack *s = ml_error_stack_parse(2, joined(c.pieces).c_str());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->count, ML_ERROR_STACK_MAX_ENTRIES) << c.pieces;
        for (size_t i = 0; i + 1 < ML_ERROR_STACK_MAX_ENTRIES; ++i)
            EXPECT_EQ(s->entries[i], std::to_string(i));
        EXPECT_STREQ(s->entries[ML_ERROR_STACK_MAX_ENTRIES - 1], c.last);
        ml_error_stack_destroy(s);
    }
    // Four pieces: a, a megabyte of x, and two empty ones, as the text ends in two separators in a
    // row. The long one is cut to 252 characters and three dots, 255 in all.
    std::string huge = "a\n-\n" + std::string(1 << 20, 'x') + "\n-\n\n-\n";
    ml_error_stack *s = ml_error_stack_parse(2, huge.c_str());
    ASSERT_EQ(s->count, 4u);
    EXPECT_EQ(std::string(s->entries[1]), std::string(252, 'x') + "...");
    EXPECT_STREQ(s->entries[3], "");
    ml_error_stack_destroy(s);
    EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(ErrorStacks, EntryLengthAndLineBreaks) {
    std::string exact(255, 'a');
    // 256 characters, one over the limit: the cut keeps 252 and adds three dots. The 255 of exact
    // stay whole.
    std::string over = std::string(252, 'b') + "cccc";
    ml_error_stack *s = ml_error_stack_create(1, "%s", exact.c_str());
    ml_error_stack_push(s, "%s", over.c_str());
    // A run of line breaks becomes one space: the carriage return and two line feeds before two
    // give a single space.
    ml_error_stack_push(s, "one\r\n\ntwo\nthree");
    EXPECT_EQ(std::string(s->entries[0]), exact);
    EXPECT_EQ(std::string(s->entries[1]), std::string(252, 'b') + "...");
    EXPECT_STREQ(s->entries[2], "one two three");
    ml_error_stack_destroy(s);
}

TEST_F(ErrorStacks, TwentyEntriesAtMost) {
    ml_error_stack *s = ml_error_stack_create(1, "0");
    for (int i = 1; i < 20; ++i) ml_error_stack_push(s, "%d", i);
    ml_error_stack_push(s, "one too many");
    EXPECT_EQ(s->count, 20u);
    EXPECT_EQ(messages(), std::vector<std::string>{"Error stack full!"});
    // A full stack still formats within the fixed size.
    EXPECT_LT(strlen(ml_error_stack_text(s, 1)), ml_error_stack_format_size(1));
    ml_error_stack_destroy(s);
}

TEST_F(ErrorStacks, MergesKeepOneAndDestroyTheOther) {
    EXPECT_EQ(ml_error_stack_keep_first(nullptr, nullptr), nullptr);
    ml_error_stack *a = ml_error_stack_create(17, "a");
    ml_error_stack *b = ml_error_stack_create(5, "b");
    // The loser is destroyed inside the merge, so its variable must be given a new stack before it
    // is used again.
    EXPECT_EQ(ml_error_stack_keep_first(a, b), a);  // b destroyed (units checked at teardown)
    b = ml_error_stack_create(5, "b");
    EXPECT_EQ(ml_error_stack_avoid_code(a, b, 17), b);  // a had the code to avoid
    a = ml_error_stack_create(17, "a");
    EXPECT_EQ(ml_error_stack_prefer_code(b, a, 17), a);
    ml_error_stack *c = ml_error_stack_create(17, "c");
    EXPECT_EQ(ml_error_stack_prefer_code(a, c, 17), a);  // a already has it
    // A success in first place yields to a failure, even one with the code to avoid. The merges
    // above each left one survivor, so a is the last stack alive.
    EXPECT_EQ(ml_error_stack_avoid_code(nullptr, a, 17), a);
    ml_error_stack_destroy(a);
}

TEST_F(ErrorStacks, DropLetsGoOfAStackAndPassesOverNull) {
    // A NULL given to destroy is an assertion failure; drop takes it as
    // success and reports nothing.
    ml_error_stack_drop(nullptr);
    ml_error_stack_drop(xyz());
    EXPECT_EQ(ml_error_stack_units_in_use(), 0u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(ErrorStacks, AnOwningPointerDropsWhatItHoldsOnceAndHandsOnWhatItReleases) {
    {
        ml::ErrorStackPtr none;  // success: nothing to drop, nothing reported
        ml::ErrorStackPtr held(xyz());
        const uint64_t three_entries = ml_error_stack_units_in_use();
        ml::ErrorStackPtr moved(std::move(held));
        EXPECT_EQ(held, nullptr);
        // The new stack is made before the old one goes: 4 units, 6 for a moment, then 2.
        moved.reset(ml_error_stack_create(5, "b"));  // the stack of three goes now
        EXPECT_LT(ml_error_stack_units_in_use(), three_entries);
        EXPECT_EQ(ml_error_stack_code(moved.get()), 5);
    }
    EXPECT_EQ(ml_error_stack_units_in_use(), 0u);
    EXPECT_TRUE(messages().empty());
    ml::ErrorStackPtr kept(xyz());
    ml_error_stack *out = kept.release();
    EXPECT_TRUE(ml_error_stack_validate(out));
    EXPECT_STREQ(ml_error_stack_text(out, 3), "z y x");
    ml_error_stack_destroy(out);
}

// A result let go unread releases its stack, a success releases nothing
// and reports nothing, and a stack released corrupt is still reported.
TEST_F(ErrorStacks, AResultLetGoReleasesOnlyAFailureAndStillReportsACorruptStack) {
    auto failing = [](bool fail) -> ml::Error { return fail ? xyz() : nullptr; };
    (void)failing(false);
    (void)failing(true);
    {
        ml::Error none = failing(false);
        EXPECT_FALSE(none);
        EXPECT_EQ(none.code(), 0);
        ml::Error held = failing(true);
        ASSERT_TRUE(held);
        ml::Error moved(std::move(held));
        EXPECT_FALSE(held);
        EXPECT_EQ(moved.code(), ml_error_stack_code(moved.get()));
    }
    EXPECT_EQ(ml_error_stack_units_in_use(), 0u);
    EXPECT_TRUE(messages().empty());
    ml::Error kept = failing(true);
    ml_error_stack *out = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_STREQ(ml_error_stack_text(out, 3), "z y x");
    ml_error_stack_destroy(out);
    EXPECT_TRUE(messages().empty());
    // A stack whose words were overwritten is reported, not released.
    ml_error_stack *damaged = ml_error_stack_create(5, "d");
    const uint32_t magic = damaged->magic1;
    damaged->magic1 = 0;
    { ml::Error corrupt(damaged); }
    EXPECT_EQ(messages(), std::vector<std::string>{"Error stack magic1."});
    // The drop reported the stack and left its 2 units in use. With the word restored, destroy
    // accepts it; otherwise the count at teardown would not be 0.
    damaged->magic1 = magic;
    ml_error_stack_destroy(damaged);
}

TEST_F(ErrorStacks, FromOsErrorsAndInternalReferences) {
    errno = ENOENT;
    ml_error_stack *s = ml_error_stack_create_errno("Opening \"%s\".", "f");
    EXPECT_EQ(ml_error_stack_code(s), ML_ERROR_NOT_FOUND);
    // The OS text is entry 0, yet it reads last here because format 3 runs newest first. Format 2
    // below runs oldest first and so opens with the reference.
    EXPECT_STREQ(ml_error_stack_text(s, 3), "Opening \"f\". No such file or directory.");
    ml_error_stack *i = ml_error_stack_create_internal_os(ENOMEM, "#0123ABCD");
    EXPECT_EQ(ml_error_stack_code(i), ML_ERROR_NO_MEMORY);
    EXPECT_STREQ(ml_error_stack_text(i, 2),
                 "Internal reference #0123ABCD.\n-\nCannot allocate memory.");
    ml_error_stack *copy = ml_error_stack_copy(i);
    EXPECT_TRUE(ml_error_stack_equal(copy, i));
    // By now i holds a cached text from the format 2 call above; the copy must start without one,
    // or two stacks would own one rope.
    EXPECT_EQ(copy->text, nullptr);
    ml_error_stack_destroy(copy);
    ml_error_stack_destroy(i);
    ml_error_stack_destroy(s);
}

TEST_F(ErrorStacks, ExceptionClassOwnsItsStack) {
    try {
        ml::ErrorStack e(ML_ERROR_INVALID, "bad %d", 7);
        e.push("while parsing");
        // e is local to the try block, so the throw need not copy: the stack passes to the
        // exception object and one owner remains.
        throw e;
    } catch (ml::ErrorStack &caught) {
        EXPECT_STREQ(ml_error_stack_text(caught.get(), 3), "while parsing bad 7");
    }
    ml_error_stack *taken = nullptr;
    try {
        errno = EEXIST;
        throw ml::ErrorStack(ml::ErrorStack::FromErrno{}, "Creating %s.", "x");
    } catch (ml::ErrorStack &caught) {
        // take() leaves NULL in the exception, whose end then no longer destroys the stack; it
        // outlives the handler and is destroyed below.
        taken = caught.take();
        EXPECT_EQ(caught.get(), nullptr);
    }
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(ml_error_stack_code(taken), ML_ERROR_EXISTS);
    ml_error_stack_destroy(taken);
}

TEST_F(ErrorStacks, LeakDumpNamesLiveStacks) {
    EXPECT_FALSE(es_leak_dump());
    ml_error_stack *s = xyz();
    EXPECT_TRUE(es_leak_dump());
    auto dumps = log_capture::starting("AN ERROR STACK LEAK HAS OCCURRED");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].level, LOW_LOG_WARNING);
    EXPECT_EQ(dumps[0].identifier, log_capture::Identity::kLowLogId);
    EXPECT_EQ(dumps[0].text,
              "AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
              "es_leak_dump: Dumping errstack\nz\n     y\n       x\n");
    ml_error_stack_destroy(s);
}

TEST_F(ErrorStacks, PackageStopReleasesLeakedStacks) {
    ml_error_stack *leaked = xyz();
    ml_error_stack_text(leaked, 1);  // its cached text is bank memory
    // The stop dumps the stack and takes back its units, so leaked must not be used after it.
    ml_error_stack_package_fini();
    EXPECT_EQ(log_capture::starting("AN ERROR STACK LEAK").size(), 1u);
    ml_error_stack_package_init();
    EXPECT_EQ(ml_error_stack_units_in_use(), 0u);
}

TEST_F(ErrorStacks, StacksMadeBeforeTheStartOutliveIt) {
    ml_error_stack_package_fini();
    ml_error_stack *early = xyz();  // bank units
    ml_error_stack_package_init();
    EXPECT_EQ(ml_error_stack_units_in_use(), 0u);
    ml_error_stack_push(early, "late");  // a slab unit
    EXPECT_EQ(ml_error_stack_units_in_use(), 1u);
    // Returns units of two origins. If the slab one were not given back, the count at teardown
    // would be 1.
    ml_error_stack_destroy(early);
}

// The warning is written once in the process lifetime, so this is the only
// test that reaches the mark.
TEST_F(ErrorStacks, HighWaterWarningOnceAtTheMark) {
    std::vector<ml_error_stack *> stacks;
    // 73,728 / 2 = 36,864 stacks reach the mark. The loop makes one fewer, 73,726 units and no
    // warning; the next stack takes units 73,727 and 73,728.
    const uint64_t pairs = ML_ERROR_STACK_HIGH_WATER / 2;  // record + entry each
    for (uint64_t i = 0; i + 1 < pairs; ++i) stacks.push_back(ml_error_stack_create(1, "s"));
    EXPECT_TRUE(log_capture::starting("Error stack high water").empty());
    stacks.push_back(ml_error_stack_create(1, "s"));
    EXPECT_EQ(ml_error_stack_units_in_use(), ML_ERROR_STACK_HIGH_WATER);
    auto warnings = log_capture::starting("Error stack high water");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "Error stack high water mark hit: 73728.");
    EXPECT_EQ(warnings[0].level, LOW_LOG_WARNING);
    EXPECT_EQ(warnings[0].identifier, log_capture::Identity::kProgram);
    // Down and up again: no second warning.
    ml_error_stack_destroy(stacks.back());
    stacks.pop_back();
    stacks.push_back(ml_error_stack_create(1, "s"));
    EXPECT_EQ(log_capture::starting("Error stack high water").size(), 1u);
    for (auto *s : stacks) ml_error_stack_destroy(s);
}

}  // namespace
