// Log objects: what each facility writes, line fields in order, repeat
// folding and its limit, cutting of long text, child logs, counters, the
// callback, the log file with rotation, and the refusals.
#include "common/runtime/ml_log.h"

#include <string>
#include <vector>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/containers/file.h"
#include "common/runtime/dg.h"
#include "common/runtime/log_capture.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using L = ml_log_level;

// A root log whose stream writes into a rope.
class LogTest : public test_capture::BankTest {
protected:
    // The stream is attached to the rope here, so the rope has to outlive it. TearDown destroys
    // the stream first, then the rope, and closes the file package and the banks last.
    void SetUp() override {
        BankTest::SetUp();
        // With the null handler a stray report ends the test. Tests that expect reports put a
        // test_capture::Capture in place first.
        ml_assertion_set_handler(nullptr);  // an unexpected report is fatal
        file_package_initialise();
        stream_ = os_create();
        text_ = rope_create_cstr(nullptr);
        os_att_rope(stream_, text_);
    }
    void TearDown() override {
        os_destroy(stream_);
        rope_destroy(text_);
        file_package_finalise();
        BankTest::TearDown();
    }
    // Flushes before reading, because written text may still sit in the stream's buffer. The
    // result is everything since the last rope_clear, not just the newest line, so a test that
    // does not clear the rope must expect the earlier lines again.
    std::string out() {
        os_flush(stream_);
        return rope_cstr(text_);
    }
    o_stream *stream_ = nullptr;
    rope *text_ = nullptr;
};

// "yyyymmdd hh:mm:ss.mmm " at the start of text.
bool stamped(const std::string &text) {
    // In the shape a 'd' stands for a digit and every other character for itself. It is 22
    // characters long, 9 for the date and its blank and 13 for the time and its blank, which is
    // why the tests below cut the stamp off with substr(22).
    const std::string shape = "dddddddd dd:dd:dd.ddd ";
    if (text.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); i++) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    }
    return true;
}

struct Seen {
    uint32_t level;
    std::string identifier, context, message;
};

// The callback's context pointer is the test's vector, which must outlive the callback's
// registration. A null identifier or context is stored as "<null>", since a std::string cannot be
// built from a null pointer and the tests need to tell absent from empty. The message is copied,
// so entries stay valid after the call.
void record(void *c, uint32_t level, const char *identifier, const char *context, const char *,
            const char *, int, const char *message) {
    static_cast<std::vector<Seen> *>(c)->push_back(
        {level, identifier ? identifier : "<null>", context ? context : "<null>", message});
}

TEST_F(LogTest, NewLogIsSilentButCallbackSeesAll) {
    ml_log *log = ml_log_create(nullptr, "ident", stream_);
    std::vector<Seen> seen;
    ml_log_set_callback(log, record, &seen);
    ML_LOG(log, L::Fatal, "one");
    // Debug_3 is level 0, the lowest, and still reaches the callback. The stream stays empty
    // because no level was set for it, although one is attached.
    ML_LOG(log, L::Debug_3, "two");
    // A message logged at Silence does not get even as far as the callback, so two entries are
    // expected from three calls.
    ML_LOG(log, L::Silence, "never");
    EXPECT_EQ(out(), "");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].level, L::Fatal);
    EXPECT_EQ(seen[0].identifier, "ident");
    EXPECT_EQ(seen[0].context, "<null>");
    EXPECT_EQ(seen[1].message, "two");
    ml_log_clear_callback(log);
    // Nothing is appended once the callback is cleared, so the vector keeps its size of 2.
    ML_LOG(log, L::Fatal, "three");
    EXPECT_EQ(seen.size(), 2u);
    ml_log_destroy(log);
}

TEST_F(LogTest, DefaultStreamLineAndFieldOrder) {
    ml_log *log = ml_log_create(nullptr, nullptr, stream_);
    // A fresh log writes nothing to its stream, so the level has to be opened first. Debug_3 lets
    // all levels below Silence through. The fields are left at their default, which shows the
    // level letter alone.
    ml_log_set_level(log, ML_LOG_STREAM, L::Debug_3);
    ML_LOG(log, L::Warning, "word");
    EXPECT_EQ(out(), "W: word\n");

    // The child is created after the parent's level was set and gets no level of its own, so the
    // lines below also prove that a child starts with its parent's level.
    ml_log *child = ml_log_create_child(log, "ctx %d", 7);
    // 0x3F switches on six fields, and the expected line shows them in their fixed order: level,
    // thread id, context, function, file and line number. The time field is not among them.
    ml_log_set_fields(child, ML_LOG_STREAM, 0x3F);
    rope_clear(text_);
    ml_log_printf(child, L::Error, "f.c", "fn", 12, "msg");
    EXPECT_EQ(out(), "E: " + std::to_string(gettid()) + ": ctx 7 fn: f.c:12: msg\n");
    rope_clear(text_);
    // Absent values are skipped; the line without the file field.
    ml_log_set_fields(child, ML_LOG_STREAM, 0x0B);
    ml_log_printf(child, L::Error, nullptr, nullptr, 99, "a");
    ml_log_printf(child, L::Error, "f.c", "fn", 0, "b");
    EXPECT_EQ(out(), "ctx 7 99: a\nctx 7 fn: b\n");
    rope_clear(text_);
    // Time stamp prefix.
    ml_log_set_fields(child, ML_LOG_STREAM, ML_LOG_FIELD_TIME | ML_LOG_FIELD_LEVEL);
    ML_LOG(child, L::Notice, "t");
    std::string line = out();
    EXPECT_TRUE(stamped(line)) << line;
    EXPECT_EQ(line.substr(22), "N: t\n");
    ml_log_destroy_child(child);
    ml_log_destroy(log);
}

TEST_F(LogTest, RepeatFolding) {
    ml_log *log = ml_log_create(nullptr, nullptr, stream_);
    ml_log_set_level(log, ML_LOG_STREAM, L::Debug_3);
    // The first "same" is written at once and the next three are held. When "other" arrives, one
    // held repeat is written out in full and the remaining two are only counted, so 1 + 1 + 2
    // accounts for all four calls. The counting line carries the level letter of the repeated
    // message.
    for (int i = 0; i < 4; i++) ML_LOG(log, L::Warning, "same");
    ML_LOG(log, L::Warning, "other");
    EXPECT_EQ(out(), "W: same\nW: same\nW: The last message was repeated 2 times.\nW: other\n");

    // Up to two repeats are written again as they were; a different level is
    // not a repeat.
    rope_clear(text_);
    // "other" was already the last message written above, so both of these calls are repeats and
    // are held back.
    ML_LOG(log, L::Warning, "other");
    ML_LOG(log, L::Warning, "other");
    // The held lines still come out with their "W: " prefix although the fields are switched off
    // here, so a change of fields does not alter repeats logged before it.
    ml_log_set_fields(log, ML_LOG_STREAM, 0);
    // Without fields both lines read just "x", yet both are written at once: the comparison takes
    // in the level as well as the text.
    ML_LOG(log, L::Error, "x");
    ML_LOG(log, L::Warning, "x");
    ml_log_flush(log);
    EXPECT_EQ(out(), "W: other\nW: other\nx\nx\n");

    // The limit flushes at the limit-th repeat.
    rope_clear(text_);
    // With a limit of 5, the first "r" is written and the sixth call is the fifth repeat. That
    // forces the flush without ml_log_flush or a different message: one full line and a count of
    // 4, again six in all.
    ml_log_set_repeat_limit(log, 5);
    for (int i = 0; i < 6; i++) ML_LOG(log, L::Warning, "r");
    EXPECT_EQ(out(), "r\nr\nThe last message was repeated 4 times.\n");
    ml_log_destroy(log);
}

TEST_F(LogTest, LongTextIsCut) {
    ml_log *log = ml_log_create(nullptr, nullptr, stream_);
    ml_log_set_level(log, ML_LOG_STREAM, L::Debug_3);
    std::vector<Seen> seen;
    ml_log_set_callback(log, record, &seen);
    // 600 characters exceed both limits. The callback receives the first 511 characters of the
    // message.
    std::string long_text(600, 'q');
    ML_LOG(log, L::Error, "%s", long_text.c_str());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, std::string(511, 'q'));
    // The limit of 511 applies to the line with its prefix: "E: " takes 3 characters and leaves
    // 508 for the text. The newline is not counted.
    EXPECT_EQ(out(), "E: " + std::string(508, 'q') + "\n");
    ml_log_destroy(log);
}

TEST_F(LogTest, ChildrenShareOutputsAndKeepTheirSettings) {
    ml_log *log = ml_log_create(nullptr, nullptr, stream_);
    ml_log *a = ml_log_create_child(log, "A");
    ml_log *b = ml_log_create_child(a, "B%s", "b");
    // ml_log_root answers the direct parent, so for b it is a and not the topmost log. A log
    // without a parent answers itself.
    EXPECT_EQ(ml_log_root(b), a);
    EXPECT_EQ(ml_log_root(log), log);
    // A level set on a log is passed down to children that already exist, through more than one
    // generation. It does not travel upwards, as the next setting on b shows.
    ml_log_set_level(log, ML_LOG_STREAM, L::Notice);  // reaches a and b
    EXPECT_EQ(ml_log_get_level(b, ML_LOG_STREAM), L::Notice);
    ml_log_set_level(b, ML_LOG_STREAM, L::Error);     // b only
    EXPECT_EQ(ml_log_get_level(a, ML_LOG_STREAM), L::Notice);
    ML_LOG(log, L::Notice, "root");
    ML_LOG(a, L::Notice, "child");
    ML_LOG(b, L::Notice, "hidden");
    // The contexts are joined from the outer child inwards, so b's line carries "A Bb".
    ML_LOG(b, L::Error, "grandchild");
    // The root's repeat is held back until a flush.
    ML_LOG(log, L::Notice, "root");
    EXPECT_EQ(out(), "N: root\nN: A child\nE: A Bb grandchild\n");
    ml_log_flush(log);
    EXPECT_EQ(out(), "N: root\nN: A child\nE: A Bb grandchild\nN: root\n");

    test_capture::Capture capture;
    // Both calls are refused: a still has b as a child, and log still has a. A refused destroy
    // leaves the log intact, so the same calls succeed further down once they run from the
    // innermost child outwards.
    ml_log_destroy_child(a);
    ml_log_destroy(log);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Log still has children.", "Children of log exist."}));
    // A child has to go through ml_log_destroy_child; ml_log_destroy accepts only a log without a
    // parent.
    ml_log_destroy(b);
    EXPECT_EQ(test_capture::messages().back(), "Trying to destroy child log.");
    ml_log_destroy_child(b);
    ml_log_destroy_child(a);
    ml_log_destroy(log);
}

TEST_F(LogTest, ChildDoesNotWriteTheParentsPendingRepeats) {
    ml_log *log = ml_log_create(nullptr, nullptr, stream_);
    ml_log_set_level(log, ML_LOG_STREAM, L::Debug_3);
    ML_LOG(log, L::Notice, "twice");
    ML_LOG(log, L::Notice, "twice");  // held back as a repeat
    // The child is created while its parent holds a repeat. Had it taken that repeat along,
    // destroying it would write a second "twice" before the parent's own flush did.
    ml_log *child = ml_log_create_child(log, "c");
    ml_log_destroy_child(child);      // flushes the child only
    EXPECT_EQ(out(), "N: twice\n");
    ml_log_flush(log);
    EXPECT_EQ(out(), "N: twice\nN: twice\n");
    ml_log_destroy(log);
}

TEST_F(LogTest, BacktraceGoesThroughTheLog) {
    // The log has no stream at all; the callback alone is enough to receive the backtrace.
    ml_log *log = ml_log_create(nullptr, nullptr, nullptr);
    std::vector<Seen> seen;
    ml_log_set_callback(log, record, &seen);
    ml_log_backtrace(log, L::Error);
    ASSERT_FALSE(seen.empty());
    // The number of frames and their text depend on the build and the machine, so just the level
    // of each line is checked.
    for (const auto &s : seen) EXPECT_EQ(s.level, L::Error);
    ml_log_destroy(log);
}

TEST_F(LogTest, CountersByLevel) {
    dg_tuple *t = dg_create();
    ml_log *log = ml_log_create(t, nullptr, nullptr);
    // Sends one message at each level from 0 to 11, and the extra Warning below makes W2. The log
    // has neither stream nor callback, so counting does not depend on a message being written
    // anywhere.
    for (uint32_t level = L::Debug_3; level <= L::Silence; level++) {
        ml_log_printf(log, level, nullptr, nullptr, 0, "m");
    }
    ML_LOG(log, L::Warning, "again");
    char text[DG_TUP_SIZE];
    EXPECT_STREQ(dg_tup(t, text), "(W2,E1,S1,F1,A1,X1,Y1)");
    // The log was given the tuple but does not own it, so the log goes first and the test destroys
    // the tuple after it.
    ml_log_destroy(log);
    dg_destroy(t);
}

TEST_F(LogTest, SyslogLineHasNoTimeOrLevel) {
    log_capture::Capture c;
    ml_log *log = ml_log_create(nullptr, nullptr, nullptr);
    ml_log_set_level(log, ML_LOG_SYSLOG, L::Warning);
    // The level would let this through, but without an identifier nothing goes to syslog. Of the
    // three calls before the check, only "to syslog" meets both conditions.
    ML_LOG(log, L::Error, "no identifier yet");
    ml_log_set_identifier(log, "logid");
    ML_LOG(log, L::Notice, "below level");
    ML_LOG(log, L::Error, "to syslog");
    auto lines = log_capture::starting("");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "to syslog");
    EXPECT_EQ(lines[0].identifier, "logid");
    EXPECT_EQ(lines[0].level, L::Error);
    // Clearing the identifier stops the syslog output again even though the level stays set, so
    // the count remains 1.
    ml_log_clear_identifier(log);
    ML_LOG(log, L::Error, "gone");
    EXPECT_EQ(log_capture::starting("").size(), 1u);
    ml_log_destroy(log);
}

TEST_F(LogTest, ErrorForms) {
    ml_log *log = ml_log_create(nullptr, nullptr, stream_);
    ml_log_set_level(log, ML_LOG_STREAM, L::Debug_3);
    ml_error_stack *e = ml_error_stack_create(5, "inner");
    // The text of a stack starts with the newest entry, hence "outer inner".
    ml_error_stack_push(e, "outer");
    // This form puts " Error: " and the stack's text behind the formatted message, while
    // ml_log_error_stack writes the stack's text alone. Neither call consumes the stack, which the
    // test destroys itself.
    ml_log_printf_error(log, L::Error, e, nullptr, nullptr, 0, "Doing %s.", "it");
    ml_log_error_stack(log, L::Warning, nullptr, nullptr, 0, e);
    EXPECT_EQ(out(), "E: Doing it. Error: outer inner\nW: outer inner\n");
    ml_error_stack_destroy(e);

    test_capture::Capture capture;
    ml_log_error_stack(nullptr, L::Error, nullptr, nullptr, 0, e);
    ml_log_error_stack(log, L::Error, nullptr, nullptr, 0, nullptr);
    // 12 is one past Silence, the highest level, and is also what ml_log_level_from_name answers
    // for an unknown name.
    ml_log_set_level(log, ML_LOG_STREAM, 12);
    ml_log_set_level(log, 3, L::Error);
    ml_log_set_fields(log, 16, 1);
    ml_log_set_fields(log, ML_LOG_FILE, 128);
    EXPECT_EQ(ml_log_get_level(log, 1), 12u);
    EXPECT_EQ(ml_log_get_fields(log, 1), 0u);
    // An unknown level gives an empty string and not a null pointer, so a caller can still print
    // the result.
    EXPECT_STREQ(ml_log_level_name(13), "");
    ml_log_set_identifier(log, nullptr);
    // The reports are compared as an ordered list, so a refusal added above needs its text at the
    // matching place here.
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"NULL log object passed.", "NULL error stack passed.",
                                        "Unknown log level specified.",
                                        "Unknown log facility specified.",
                                        "Must only pass valid log facilities.",
                                        "Must only pass valid log fields.",
                                        "Unknown log facility specified.", "Unknown log level.",
                                        "NULL identifier passed!"}));
    ml_log_destroy(log);
}

// Names are matched without regard to case but only as a whole: "Warn" is not taken for "Warning"
// and gives 12, the value for no such level. The loop then checks that number and name map back to
// each other for all twelve levels.
TEST_F(LogTest, LevelNames) {
    EXPECT_EQ(ml_log_level_from_name("WARNING"), 6u);
    EXPECT_EQ(ml_log_level_from_name("debug_3"), 0u);
    EXPECT_EQ(ml_log_level_from_name("Silence"), 11u);
    EXPECT_EQ(ml_log_level_from_name("Warn"), 12u);
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(ml_log_level_from_name(ml_log_level_name(i)), i);
}

TEST_F(LogTest, FileFacilityRepeatsAndRotation) {
    test_tmp::Dir dir("ml_log_test");
    ASSERT_FALSE(dir.path().empty());
    std::string path = std::string(dir) + "/log.txt";
    ml_log *log = ml_log_create(nullptr, nullptr, nullptr);
    ASSERT_EQ(ml_log_attach_file(log, path.c_str()), nullptr);
    ml_log_set_level(log, ML_LOG_FILE, L::Information);
    ml_log_set_fields(log, ML_LOG_FILE, ML_LOG_FIELD_LEVEL);
    // The first line is written and two repeats are held. Two is still within the number written
    // out in full, so the flush yields three equal lines and no counting line.
    for (int i = 0; i < 3; i++) ML_LOG(log, L::Notice, "rotate me");
    ml_log_flush(log);
    EXPECT_EQ(test_capture::slurp(path), "N: rotate me\nN: rotate me\nN: rotate me\n");

    std::string old = path + ".1";
    // An open file follows its rename, so without the reopen the log would go on writing into
    // log.txt.1. Reopening by path creates a new log.txt, which therefore holds only "fresh".
    ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
    ASSERT_EQ(ml_log_reopen_file(log), nullptr);
    ML_LOG(log, L::Notice, "fresh");
    ml_log_flush(log);
    EXPECT_EQ(test_capture::slurp(path), "N: fresh\n");

    // With the time field the file lines carry the stamp.
    ml_log_set_fields(log, ML_LOG_FILE, 0x61);
    ML_LOG(log, L::Error, "stamped");
    // No flush comes before the detach, so the file must be complete once the detach returns.
    ml_log_detach_file(log);
    std::string content = test_capture::slurp(path);
    // Skips the "N: fresh" line, which was written before the time field was switched on.
    std::string last = content.substr(content.find('\n') + 1);
    EXPECT_TRUE(stamped(last)) << content;
    EXPECT_EQ(last.substr(22), "E: stamped\n");
    // The parent directories do not exist, so the file cannot be opened. Failure comes back as an
    // error stack that the caller has to destroy; null means success.
    ml_error_stack *e = ml_log_attach_file(log, (std::string(dir) + "/no/such/dir").c_str());
    ASSERT_NE(e, nullptr);
    // rfind with position 0 tests for a prefix. The text behind it is left open.
    EXPECT_EQ(std::string(ml_error_stack_text(e, 3)).rfind("Error attaching log file. ", 0), 0u)
        << ml_error_stack_text(e, 3);
    ml_error_stack_destroy(e);
    ml_log_destroy(log);
}

TEST_F(LogTest, ConsoleLogOwnsItsStream) {
    ml_log *log = ml_log_create_console("console");
    ASSERT_NE(log->stream, nullptr);
    EXPECT_EQ(log->stream_owned, 1);
    // Setting a stream hands back the previous one instead of destroying it, so s is now the
    // test's responsibility. The fixture's stream is passed as not owned, because TearDown
    // destroys it.
    o_stream *s = ml_log_set_stream(log, stream_, false);
    ml_log_set_level(log, ML_LOG_STREAM, L::Debug_3);
    ML_LOG(log, L::Information, "here");
    EXPECT_EQ(ml_log_detach_stream(log), stream_);
    EXPECT_EQ(out(), "I: here\n");
    // Gives the console stream back as owned, so that ml_log_destroy releases it along with the
    // log.
    ml_log_set_stream(log, s, true);
    ml_log_destroy(log);
}

}  // namespace
