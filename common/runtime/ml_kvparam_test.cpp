// Key/value parameters: INI syntax as loaded, replacing loads, integer
// parsing with its error entries, notification, documentation, and the
// Seer over a stand-in extension library; the loader's error texts.
#include "common/runtime/ml_kvparam.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/runtime/log_capture.h"
#include "common/runtime/ml_dll.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_exception.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

// The store is driven through both faces, with each case writing its own INI file into a fresh
// directory, loading it and reading the values back. Failures are checked by their exact text and
// code, which pins down how an outer message and its cause are joined. Refusals that go to the log
// are read from the captured messages instead. The later cases put an extension library behind the
// map and then exercise the loader beneath it alone. The store is process-wide, so the fixture
// initialises it before a test and finalises it after, and nothing a test registers may outlive
// that test.
[[maybe_unused]] const auto *const kIdentity =
    ::testing::AddGlobalTestEnvironment(new log_capture::Identity);

using test_capture::messages;

class KvParam : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_kvparam_init();
        dir_ = test_tmp::make_dir("kvparam");
        ASSERT_FALSE(dir_.empty());
    }
    // Undoes SetUp in reverse: the store goes first, then the files it was loaded from, then the
    // base fixture.
    void TearDown() override {
        ml_kvparam_fini();
        test_tmp::remove_tree(dir_);
        BankTest::TearDown();
    }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        test_capture::spit(path, text);
        return path;
    }
    static std::string value(const char *key) {
        rope *r = ml_kvparam_get_rope(key);
        if (r == nullptr) return "<none>";
        std::string s(rope_cstr(r), rope_length(r));
        rope_destroy(r);
        return s;
    }
    // Takes over the stack and destroys it, so the text is copied out first. A caller that also
    // wants the code must read it before this call.
    static std::string error_text(ml_error_stack *e) {
        std::string s = ml_error_stack_text(e, 3);
        ml_error_stack_destroy(e);
        return s;
    }
    std::string dir_;
};

TEST_F(KvParam, IniSyntaxAsLoaded) {
    // The file starts with a UTF-8 byte order mark, which must not become part of the first key.
    // The hex escape ends at "x" only because that is no hex digit; a key starting with a to f
    // would be swallowed by it.
    std::string path = write("a.ini",
                             "\xEF\xBB\xBFx = top\n"
                             "; comment\n"
                             "# another\n"
                             "[blocklet_index]\n"
                             "load_threads = 4\n"
                             "spaced   =  value with blanks   ; trailing comment\n"
                             "colon: yes\n"
                             "multi = first\n"
                             "   second\n"
                             "dup = 1\n"
                             "dup = 2\n"
                             "semi = a;b\n"
                             "[other]\n"
                             "k=v\n");
    ASSERT_EQ(ml_kvparam_load(path.c_str()), nullptr);
    // The values fix several rules. An indented line sets its key again, so "multi" ends as
    // "second", just as the later "dup" wins. A semicolon starts a comment after a blank but not
    // inside "a;b". A key ahead of any section has no prefix, and a sectioned key is not found by
    // its bare name.
    struct Case {
        const char *key;
        const char *value;
    } cases[] = {
        {"x", "top"},
        {"blocklet_index.load_threads", "4"},
        {"blocklet_index.spaced", "value with blanks"},
        {"blocklet_index.colon", "yes"},
        {"blocklet_index.multi", "second"},
        {"blocklet_index.dup", "2"},
        {"blocklet_index.semi", "a;b"},
        {"other.k", "v"},
        {"k", "<none>"},
        {"load_threads", "<none>"},
    };
    for (const auto &c : cases) EXPECT_EQ(value(c.key), c.value) << c.key;
    EXPECT_EQ(ml::kvparam::get_integer("blocklet_index.load_threads", 1, 64), 4);
}

TEST_F(KvParam, SecondLoadReplacesTheFirst) {
    ASSERT_EQ(ml_kvparam_load(write("1.ini", "[a]\nk1=1\nk2=2\n").c_str()), nullptr);
    ASSERT_EQ(ml_kvparam_load(write("2.ini", "[a]\nk2=3\n").c_str()), nullptr);
    // The second file does not mention k1, so its absence shows that a load replaces the whole map
    // and does not merge into it.
    EXPECT_EQ(value("a.k1"), "<none>");
    EXPECT_EQ(value("a.k2"), "3");
}

TEST_F(KvParam, LoadErrors) {
    std::string missing = dir_ + "/missing.ini";
    std::string text = error_text(ml_kvparam_load(missing.c_str()));
    // Only this part is matched, which leaves room for further text about the cause.
    EXPECT_NE(text.find("Unable to open \"" + missing + "\"."), std::string::npos) << text;

    // Line 2 is bad; line 3 is still applied; the first bad line is named.
    std::string bad = write("bad.ini", "[s]\nno equals sign\nk=v\n[broken\n");
    ml_error_stack *e = ml_kvparam_load(bad.c_str());
    ASSERT_NE(e, nullptr);
    // The code is read here because error_text destroys the stack on the next line.
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_INVALID);
    EXPECT_EQ(error_text(e), "Error parsing " + bad + ":2.");
    // A load that reports an error has still put its good lines into the map, so a caller must not
    // take an error to mean that nothing changed.
    EXPECT_EQ(value("s.k"), "v");
}

TEST_F(KvParam, OverlongLineIsAnErrorNotTwoLines) {
    // 199 characters and the line feed fit; one more does not, and the tail
    // "evil=1" must not become a key.
    std::string fits = "a=" + std::string(197, 'x');
    // The length is 2 + 192 + 6 = 200, one more than the longest accepted line, with "evil=1" as
    // its last six characters.
    std::string over = "b=" + std::string(192, 'y') + "evil=1";
    ASSERT_EQ(fits.size(), 199u);
    ASSERT_EQ(over.size(), 200u);
    std::string path = write("long.ini", fits + "\n" + over + "\nc=3\n");
    EXPECT_EQ(error_text(ml_kvparam_load(path.c_str())), "Error parsing " + path + ":2.");
    EXPECT_EQ(value("a"), std::string(197, 'x'));
    EXPECT_EQ(value("b"), "<none>");
    EXPECT_EQ(value("evil"), "<none>");
    // The line after the overlong one is read whole, so the reader has to skip to the line feed
    // before it goes on.
    EXPECT_EQ(value("c"), "3");
}

TEST_F(KvParam, IntegerErrors) {
    ASSERT_EQ(ml_kvparam_load(write("i.ini", "[s]\nbad=12abc\nbig=70\nneg=-5\n").c_str()),
              nullptr);
    struct Case {
        const char *key;
        const char *expected;
    } cases[] = {
        {"s.bad",
         "Error parsing an integer value for s.bad. String value is \"12abc\". Bad decimal "
         "constant."},
        {"s.big",
         "Error parsing an integer value for s.big. String value is \"70\". Value must be between "
         "1 and 64, not 70."},
        {"s.absent", "No value found for \"s.absent\"."},
    };
    for (const auto &c : cases) {
        try {
            ml::kvparam::get_integer(c.key, 1, 64);
            ADD_FAILURE() << c.key;
        } catch (ml::ErrorStack &e) {
            // A missing key has a code of its own; a value that is malformed or out of range
            // counts as invalid.
            int32_t expected_code = std::string(c.key) == "s.absent" ? ML_ERROR_NOT_FOUND
                                                                     : ML_ERROR_INVALID;
            EXPECT_EQ(ml_error_stack_code(e.get()), expected_code) << c.key;
            EXPECT_EQ(std::string(ml_error_stack_text(e.get(), 3)), c.expected);
        }
    }
    EXPECT_EQ(ml::kvparam::get_integer("s.neg", -10, 10), -5);
    // With min 5 above max 1 the caller is at fault. The test accepts a throw as well as a plain
    // return and relies only on the logged message.
    try {
        ml::kvparam::get_integer("s.neg", 5, 1);
    } catch (ml::ErrorStack &) {
    }
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back(), "min (5) must be <= max (1).");
}

// Reads a value from inside the notification, which the lock order permits. The flag is rewritten
// on every call, so it tells only what the latest notification saw.
struct Counter : ml::kvparam::INotify {
    void notify() override {
        ++count;
        rope *r = ml_kvparam_get_rope("a.k");
        seen = r != nullptr;
        if (r != nullptr) rope_destroy(r);
    }
    int count = 0;
    bool seen = false;
};

TEST_F(KvParam, SubscribersAreNotifiedOnSubscribeAndEachGoodLoad) {
    Counter c;
    ml::kvparam::subscribe(&c);
    EXPECT_EQ(c.count, 1);
    // Subscribing again notifies at once, taking the count from 1 to 2, but adds no second entry,
    // so the load below raises it by just one, to 3.
    ml::kvparam::subscribe(&c);
    EXPECT_EQ(c.count, 2);
    ASSERT_EQ(ml_kvparam_load(write("1.ini", "[a]\nk=1\n").c_str()), nullptr);
    EXPECT_EQ(c.count, 3);  // once: no duplicate in the set
    EXPECT_TRUE(c.seen);
    // This load fails, so no notification is due. The stack it returns belongs to the test and is
    // released unread.
    ml_error_stack_destroy(ml_kvparam_load(write("2.ini", "garbage\n").c_str()));
    EXPECT_EQ(c.count, 3);
    // The counter is a local, so it has to leave the store before it goes out of scope. The
    // repeated call shows that removing an absent subscriber does no harm.
    ml::kvparam::unsubscribe(&c);
    ml::kvparam::unsubscribe(&c);
    ASSERT_EQ(ml_kvparam_load(write("3.ini", "[a]\nk=1\n").c_str()), nullptr);
    EXPECT_EQ(c.count, 3);
}

std::string print_doc() {
    o_stream *s = os_create();
    rope *r = rope_create_cstr(nullptr);
    os_att_rope(s, r);
    ml_kvparam_print_doc(s);
    // The output is fetched into a second rope and copied to a string by length before anything is
    // destroyed; the stream goes before the rope attached to it.
    rope *out = rope_create_cstr(nullptr);
    os_get_rope_data(s, r, out);
    std::string text(rope_cstr(out), rope_length(out));
    os_destroy(s);
    rope_destroy(r);
    rope_destroy(out);
    return text;
}

void print_first(o_stream *out) { os_write_str(out, "First"); }
void print_second(o_stream *out) { os_write_str(out, "Second"); }

TEST_F(KvParam, Documentation) {
    EXPECT_EQ(print_doc(), "This build of test-program does not have any kvparams documented.\n");
    ml::kvparam::Documentation a, b, c;
    ml::kvparam::register_documentation(&a, print_first);
    ml::kvparam::register_documentation(&b, print_second);
    // The newest record is printed first, with a blank line between entries.
    EXPECT_EQ(print_doc(), "Second\n\nFirst");
    ml::kvparam::unregister_documentation(&a);
    EXPECT_EQ(print_doc(), "Second");
    // This record was never registered, so the call changes nothing in the list and only logs a
    // message.
    ml::kvparam::unregister_documentation(&c);
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back(), "Couldn't find this doco struct in central list.");
    // These records are locals and not static objects, so the last one must be unlinked or the
    // list would keep a pointer into a dead stack frame.
    ml::kvparam::unregister_documentation(&b);
}

TEST_F(KvParam, DoubleInitialiseIsRefused) {
    // The fixture has already initialised the store, so this is the second call. It is refused
    // with a message, and the single finalise in TearDown is still enough.
    ml_kvparam_init();
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back(), "Must not already be initialised.");
}

// The Seer, over the stand-in libbpwExt.so.0 found through LD_LIBRARY_PATH.
TEST_F(KvParam, SeerAnswersForMissingKeys) {
    ml::kvparam::attach_seer(ml::Seer::create());
    // The Seer is attached before the load and still answers afterwards, so replacing the map
    // leaves it in place. The map is asked first, which is why "a.k" stays "local".
    ASSERT_EQ(ml_kvparam_load(write("s.ini", "[a]\nk=local\n").c_str()), nullptr);
    EXPECT_EQ(value("a.k"), "local");
    EXPECT_EQ(value("a.other"), "seer:a.other");
    // An empty answer is a value, unlike an unknown key, which yields no rope at all.
    EXPECT_EQ(value("seer.empty"), "");
    EXPECT_EQ(value("seer.unknown"), "<none>");
    // A result of 0 from the library is an error with its own code and text, distinct from a key
    // the library does not know.
    try {
        ml::kvparam::get_string("seer.zero");
        ADD_FAILURE();
    } catch (ml::ErrorStack &e) {
        EXPECT_EQ(ml_error_stack_code(e.get()), ML_ERROR_OS);
        EXPECT_STREQ(ml_error_stack_text(e.get(), 3),
                     "bw_ext_get_string() failed to get \"seer.zero\" with 0.");
    }
    try {
        ml::kvparam::get_string("seer.unknown");
        ADD_FAILURE();
    } catch (ml::ErrorStack &e) {
        EXPECT_STREQ(ml_error_stack_text(e.get(), 3), "Unable to find \"seer.unknown\" in the Seer.");
    }
}

TEST_F(KvParam, SeerStartFailure) {
    // The variable makes the start of the test library fail. It is unset at the end because the
    // environment is shared by later tests in this process.
    setenv("SEER_TEST_FAIL_INIT", "1", 1);
    try {
        ml::Seer::create();
        ADD_FAILURE();
    } catch (ml::ErrorStack &e) {
        // The outer message comes first and its cause follows after a space.
        EXPECT_STREQ(ml_error_stack_text(e.get(), 3),
                     "Unable to initialize Seer. Failed to initialise libbpwExt.so.0.");
    }
    unsetenv("SEER_TEST_FAIL_INIT");
}

class Dll : public test_capture::BankTest {};

TEST_F(Dll, LoaderFailuresCarryTheLoaderText) {
    // Starts from a non-null value so that the check below proves a failed open clears the
    // caller's pointer.
    ml_dll *dll = reinterpret_cast<ml_dll *>(1);
    ml_error_stack *e = ml_dll_open("/nonexistent/libnothing.so", &dll);
    EXPECT_EQ(dll, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_DLL);
    EXPECT_NE(std::string(ml_error_stack_text(e, 3)).find("libnothing.so"), std::string::npos);
    ml_error_stack_destroy(e);

    ASSERT_EQ(ml_dll_open("libbpwExt.so.0", &dll), nullptr);
    ml_dll_function f = nullptr;
    ASSERT_EQ(ml_dll_symbol(dll, "bw_ext_get_string", &f), nullptr);
    EXPECT_NE(f, nullptr);
    e = ml_dll_symbol(dll, "no_such_symbol", &f);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_DLL);
    ml_error_stack_destroy(e);
    EXPECT_EQ(ml_dll_close(dll), nullptr);
}

}  // namespace
