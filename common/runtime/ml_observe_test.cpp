// Observe objects, progress reporters and I/O statistics: value cutting and
// hints, registration refusals, refresh through an observed object, the
// observer pairing, progress percentages and messages, and the counters.
#include "common/runtime/ml_observe.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/containers/array.h"
#include "common/runtime/iostat.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/test_capture.h"

namespace {

// Exercises observe objects and the progress reporters and I/O counters alongside them. Each test
// gets a fresh object in o_, feeds it directly or through Counter contexts, and reads it back
// through get and dump. Expected errors are compared as text by error_text, which also frees them.
// Contexts attached to o_ have to be detached by the end of a test, because TearDown destroys the
// object and that waits for them.
class Observe : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_assertion_set_handler(nullptr);  // an unexpected report is fatal
        ASSERT_EQ(ml_observe_create(&o_), nullptr);
    }
    void TearDown() override {
        ml_observe_destroy(o_);
        BankTest::TearDown();
    }
    std::string get(const char *d, uint32_t hint = 0) {
        ml_observe_value v;
        ml_observe_get(o_, d, hint, &v);
        return v.value;
    }
    // The stream is flushed before the rope is read, and the text is copied into a string before
    // the rope is destroyed.
    std::string dump(ml_observe *o) {
        o_stream *s = os_create();
        rope *r = rope_create_cstr(nullptr);
        os_att_rope(s, r);
        ml_observe_dump(o, s);
        os_flush(s);
        std::string text = rope_cstr(r);
        os_destroy(s);
        rope_destroy(r);
        return text;
    }
    ml_observe *o_ = nullptr;
};

std::string error_text(ml_error_stack *e) {
    std::string t = e != nullptr ? ml_error_stack_text(e, 3) : "<none>";
    if (e != nullptr) ml_error_stack_destroy(e);
    return t;
}

// Each successful call writes the next number, so the stored text tells how often the function has
// run. A failing call leaves the number as it was.
struct Counter {
    int calls = 0;
    bool fail = false;
    static ml_error_stack *value(void *c, char *out) {
        auto *self = static_cast<Counter *>(c);
        if (self->fail) return ml_error_stack_create(7, "observation failed");
        snprintf(out, ML_OBSERVE_VALUE_SIZE, "%d", ++self->calls);
        return nullptr;
    }
};

TEST_F(Observe, ValuesAreCutAndFoundAwayFromTheHint) {
    array *copy = array_create(sizeof(ml_observe_value));
    ml_observe_copy_values(o_, copy);
    EXPECT_EQ(array_get_length(copy), 0u);
    std::string d100(100, 'd'), v200(200, 'v');
    // The description is cut from 100 to 80 characters and the value from 200 to 127, the limits
    // of the record.
    ml_observe_set(o_, d100.c_str(), v200.c_str(), 0);
    ml_observe_copy_values(o_, copy);
    ASSERT_EQ(array_get_length(copy), 1u);
    auto *rec = static_cast<ml_observe_value *>(array_get(copy, 0));
    EXPECT_EQ(std::string(rec->description), std::string(80, 'd'));
    EXPECT_EQ(std::string(rec->value), std::string(127, 'v'));

    // Hint 1 lies beyond the single value, so the search starts at 0, finds nothing and adds "b"
    // at index 1. In the same way "c" lands at index 2, not at its hint of 7.
    ml_observe_set(o_, "b", "2", 1);
    ml_observe_set(o_, "c", "3", 7);
    ml_observe_set(o_, "b", "22", 0);  // replaced, not added
    EXPECT_EQ(ml_observe_count(o_), 3u);
    EXPECT_EQ(get("c", 1), "3");
    // Starts at index 2, which holds "c", and wraps through 0 to find "b" at 1.
    EXPECT_EQ(get("b", 2), "22");
    EXPECT_EQ(get("absent"), "Unavailable");
    EXPECT_EQ(get("B"), "Unavailable");  // reading compares exactly

    // Removing looks without regard to case away from the hint.
    EXPECT_EQ(error_text(ml_observe_remove(o_, "C", 0)), "<none>");
    // The call before removed "c" when asked for "C", so nothing is left to match.
    EXPECT_EQ(error_text(ml_observe_remove(o_, "c", 0)),
              "ml_observe_remove: Description \"c\" could not be found");
    EXPECT_EQ(dump(o_), std::string(80, 'd') + " = " + std::string(127, 'v') + "\nb = 22\n");
    // Beyond the 16 records made at creation.
    for (int i = 0; i < 20; i++) {
        char key[16];
        snprintf(key, sizeof key, "k%d", i);
        ml_observe_set(o_, key, "x", 0);
    }
    // Two values were left after the removal and the twenty keys are all new, which makes 22.
    EXPECT_EQ(ml_observe_count(o_), 22u);
    ml_observe_clear(o_);
    EXPECT_EQ(ml_observe_count(o_), 0u);
    array_destroy(copy);
}

TEST_F(Observe, RegisterRefreshDeregister) {
    Counter a, b;
    // Refused before the function is called, so the counter is still 0 and the later registration
    // shows "1".
    EXPECT_EQ(error_text(ml_observe_register(o_, Counter::value, &a, "Count", 0)),
              "ml_observe: Cannot register observation, Attempted to register with a context "
              "that has not been attached.");
    ml_observe_attach(o_, &a);
    ml_observe_attach(o_, &a);  // no change
    ml_observe_attach(o_, &b);
    EXPECT_EQ(error_text(ml_observe_register(o_, Counter::value, &a, "Count", 0)), "<none>");
    EXPECT_EQ(get("Count"), "1");
    // The clash is with a function of another context and differs only in case; descriptions are
    // unique across the whole object.
    EXPECT_EQ(error_text(ml_observe_register(o_, Counter::value, &b, "COUNT", 0)),
              "ml_observe: Cannot register observation function, Description \"COUNT\" already "
              "exists in this observe object");
    b.fail = true;
    EXPECT_EQ(error_text(ml_observe_register(o_, Counter::value, &b, "Other", 0)),
              "observation failed");
    // The failed registration stored no value, so only "Count" is there.
    EXPECT_EQ(ml_observe_count(o_), 1u);
    // Succeeds although b is set to fail, because b has no function registered yet.
    EXPECT_EQ(error_text(ml_observe_refresh(o_)), "<none>");
    EXPECT_EQ(get("Count"), "2");

    b.fail = false;
    ASSERT_EQ(ml_observe_register(o_, Counter::value, &b, "Other", 0), nullptr);
    b.fail = true;
    // The functions run in the order their contexts were attached: a stores 3, then b fails and
    // "Other" keeps its 1.
    EXPECT_EQ(error_text(ml_observe_refresh(o_)), "observation failed");
    EXPECT_EQ(get("Count"), "3");  // a ran before b failed

    EXPECT_EQ(error_text(ml_observe_deregister(o_, &a, "nothing", false, 0)),
              "ml_observe_deregister: Description \"nothing\" could not be found");
    // Hint 3 is beyond both the function list and the two values, so both searches scan without
    // regard to case and "count" finds "Count".
    EXPECT_EQ(error_text(ml_observe_deregister(o_, &a, "count", true, 3)), "<none>");
    EXPECT_EQ(get("Count"), "Unavailable");
    ml_observe_detach(o_, &b);  // its value stays
    EXPECT_EQ(get("Other"), "1");
    // Only the address serves as a context; the variable is never read.
    int stranger;
    EXPECT_EQ(error_text(ml_observe_deregister(o_, &stranger, "Other", false, 0)),
              "ml_observe: Cannot deregister observation, Attempted to deregister with a context "
              "that has not been attached.");
    ml_observe_detach(o_, &stranger);  // ignored
    ml_observe_detach(o_, &a);
}

TEST_F(Observe, ObserverPullsValuesAndIsUnique) {
    ml_observe *observer, *other;
    ASSERT_EQ(ml_observe_create(&observer), nullptr);
    ASSERT_EQ(ml_observe_create(&other), nullptr);
    Counter a;
    ml_observe_attach(o_, &a);
    ASSERT_EQ(ml_observe_register(o_, Counter::value, &a, "Count", 0), nullptr);
    // Registering the marker stores it at once, which is why it comes first in the dump below.
    ASSERT_EQ(ml_observe_attach_observer(o_, observer), nullptr);
    // Registration ran the counter once. Refreshing the observer refreshes o_ as well, so the
    // pulled value is 2.
    ASSERT_EQ(ml_observe_refresh(observer), nullptr);
    EXPECT_EQ(dump(observer), "Observe Attached = Observe Attached\nCount = 2\n");
    // The observer already holds the marker from o_, so this is refused. The pushed message stands
    // before the original one, and the attachments between other and observer are undone, so other
    // can be destroyed below.
    EXPECT_EQ(error_text(ml_observe_attach_observer(other, observer)),
              "Observe objects may only be observed by one observer ml_observe: Cannot register "
              "observation function, Description \"Observe Attached\" already exists in this "
              "observe object");
    EXPECT_EQ(error_text(ml_observe_detach_observer(o_, observer)), "<none>");
    EXPECT_EQ(error_text(ml_observe_detach_observer(o_, observer)), "<none>");  // not attached
    // The pairing is gone, so a is the last context that would hold up TearDown.
    ml_observe_detach(o_, &a);
    ml_observe_destroy(observer);  // nothing attached any more: does not wait
    ml_observe_destroy(other);
}

TEST_F(Observe, DestroyWaitsForDetach) {
    ml_observe *o;
    ASSERT_EQ(ml_observe_create(&o), nullptr);
    int context;
    ml_observe_attach(o, &context);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ml_observe_detach(o, &context);
    });
    // Blocks until the thread has detached its context; a destroy that did not wait would leave
    // the thread working on a freed object.
    ml_observe_destroy(o);
    later.join();
}

struct LogLines {
    std::vector<std::string> lines;
    static void cb(void *c, uint32_t level, const char *, const char *, const char *, const char *,
                   int, const char *m) {
        EXPECT_EQ(level, ml_log_level::Notice);
        static_cast<LogLines *>(c)->lines.push_back(m);
    }
};

// Covers the percentage with and without a total, and when it is logged. The expected lines rely
// on the updates falling within one second.
TEST_F(Observe, ProgressPercentagesAndObserveValues) {
    ml_log *log = ml_log_create(nullptr, nullptr, nullptr);
    LogLines seen;
    ml_log_set_callback(log, LogLines::cb, &seen);
    ml_progress *p = ml_progress_create_printf(log, 200, o_, "Scanning %s", "disk");
    EXPECT_EQ(get("Progress Description"), "Scanning disk");
    EXPECT_EQ(get("Total Items"), "200");
    EXPECT_EQ(get("Percent Complete"), "0");
    // Not started: the first change is logged at once; the next, within the
    // second, is not, and the published percent stays at the logged one.
    ml_progress_update(p, 2);
    ml_progress_update(p, 100);
    ml_progress_update(p, 500);  // beyond the total: capped at 99
    ASSERT_EQ(ml_observe_refresh(o_), nullptr);
    EXPECT_EQ(get("Percent Complete"), "1");
    ml_progress_finish(p, nullptr);
    ASSERT_EQ(ml_observe_refresh(o_), nullptr);
    EXPECT_EQ(get("Percent Complete"), "100");
    // The reporter was never started explicitly, so there is no opening line: one update, the
    // final 100 percent and the completion message.
    ASSERT_EQ(seen.lines.size(), 3u);
    EXPECT_EQ(seen.lines[0], "Scanning disk (1% complete)");
    EXPECT_EQ(seen.lines[1], "Scanning disk (100% complete)");
    EXPECT_EQ(seen.lines[2], "Scanning disk completed after 0 seconds.");
    EXPECT_EQ(ml_progress_get_observe(p), o_);
    ml_progress_destroy(p);
    // Destroying the reporter took its values out of the object, which leaves it empty.
    EXPECT_EQ(ml_observe_count(o_), 0u);

    // Total 0 shows 0 until finish; a failure is logged with its error.
    seen.lines.clear();
    p = ml_progress_create(log, "Empty", 0, nullptr);
    ml_progress_start(p);
    ml_progress_update(p, 10);
    ml_error_stack *e = ml_error_stack_create(1, "it broke");
    ml_progress_finish(p, e);
    // Finishing with an error only reports it; the test still owns the error and destroys it.
    ml_error_stack_destroy(e);
    // The update to 10 items adds no line, as a total of 0 gives no percentage to advance.
    EXPECT_EQ(seen.lines, (std::vector<std::string>{
                              "Empty...", "Empty failed after 0 seconds. Error: it broke"}));
    ml_progress_destroy(p);
    ml_log_destroy(log);
}

TEST_F(Observe, ProgressChecksForTermination) {
    ml_progress *p = ml_progress_create(nullptr, "Checked", 10, nullptr);
    EXPECT_EQ(ml_progress_update_check(p, 3), nullptr);
    EXPECT_EQ(ml_progress_add_check(p, 4, 0), nullptr);
    // The first call sets the position to 3 and the second adds 4, giving 7.
    EXPECT_EQ(p->done, 7u);
    ml_progress_destroy(p);
    // A requested termination latches for the process: seen in a child.
    EXPECT_EXIT(
        {
            ml_progress *q = ml_progress_create(nullptr, "Stopping", 10, nullptr);
            ms_request_soft_termination(SIGINT);
            ml_error_stack *e = ml_progress_add_check(q, 1);
            _exit(e != nullptr && ml_error_stack_code(e) == 50013 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Observe, ProgressDescriptionCarriesARegistrationError) {
    Counter a;
    ml_observe_attach(o_, &a);
    // Takes the description "Total Items" first, so the reporter created next cannot register its
    // own.
    ASSERT_EQ(ml_observe_register(o_, Counter::value, &a, "Total Items", 0), nullptr);
    ml_progress *p = ml_progress_create(nullptr, "Busy", 5, o_);
    // Creation still succeeds, and the registration error appears as the description text instead
    // of "Busy".
    EXPECT_EQ(get("Progress Description"),
              "ml_observe: Cannot register observation function, Description \"Total Items\" "
              "already exists in this observe object\n");
    EXPECT_EQ(get("Percent Complete"), "0");
    ml_progress_destroy(p);
    EXPECT_EQ(get("Percent Complete"), "Unavailable");
    // The value comes from the single call made at registration; the reporter neither replaced it
    // nor removed it when destroyed.
    EXPECT_EQ(get("Total Items"), "1");  // a's registration is untouched
    ml_observe_detach(o_, &a);
}

// Does not use o_. The record is merged twice into an empty total, so each expected figure is
// double what was added.
TEST_F(Observe, IoStatistics) {
    io_stat *s = iostat_create();
    iostat_add_opens(s, 2);
    iostat_add_reads(s, 1, 100);
    iostat_add_writes(s, 3, 300);
    iostat_add_extends(s, 5, 0);  // no bytes: nothing
    iostat_add_extends(s, 1, 10);
    iostat_add_preallocations(s, 1, 20);
    iostat_add_expansions(s, 2, 30);
    iostat_add_contractions(s, 1, 40);
    iostat_add_seeks(s, 4);
    iostat_add_adjust_bytes(s, 6);
    iostat_add_reads(nullptr, 1, 1);  // nothing
    io_stat total;
    iostat_init(&total);
    iostat_merge(&total, s);
    iostat_merge(&total, s);
    iostat_merge(nullptr, s);
    EXPECT_EQ(iostat_opens(&total), 4u);
    EXPECT_EQ(iostat_reads(&total), 2u);
    EXPECT_EQ(iostat_read_bytes(&total), 200u);
    EXPECT_EQ(iostat_writes(&total), 6u);
    EXPECT_EQ(iostat_write_bytes(&total), 600u);
    EXPECT_EQ(iostat_extends(&total), 2u);
    EXPECT_EQ(iostat_extend_bytes(&total), 20u);
    EXPECT_EQ(iostat_preallocations(&total), 2u);
    EXPECT_EQ(iostat_expansions(&total), 4u);
    // Preallocated and expanded bytes are summed here: twice 20 + 30 is 100. The 10 extended bytes
    // are counted separately.
    EXPECT_EQ(iostat_allocated_bytes(&total), 100u);
    EXPECT_EQ(iostat_contractions(&total), 2u);
    EXPECT_EQ(iostat_contracted_bytes(&total), 80u);
    EXPECT_EQ(iostat_seeks(&total), 8u);
    EXPECT_EQ(iostat_adjust_bytes(&total), 12u);
    iostat_reset(&total);
    EXPECT_EQ(iostat_opens(&total), 0u);
    iostat_fini(&total);
    {
        test_capture::Capture capture;
        // The record has been finished, so this use is reported through its first magic word; the
        // capture collects the message.
        iostat_add_opens(&total, 1);
        EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"iostat_check: MAG1"});
    }
    iostat_destroy(s);
    iostat_destroy(nullptr);
}

}  // namespace
