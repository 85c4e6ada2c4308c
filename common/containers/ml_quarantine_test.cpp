// Quarantine: usage and event counts found at creation, limits, preserving
// across file systems (tmpfs and disk), attaching, quota claims racing from
// many threads, closing empty and failed events, and the modes of what it
// makes.
#include "common/containers/ml_quarantine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/containers/log_lines.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

// Drives quarantines end to end on a real file system: each test builds a manager over a temporary
// directory, opens events in it, captures data, and compares the manager's counters with what the
// shell finds on disk. The fixture holds the directory and the log recorder, while the helpers
// turn shell output and error stacks into strings that can be compared. Usage covers the
// description files as well as the captured data, so expected totals are mostly measured with find
// and not computed. Events are closed before the manager they came from is destroyed.
std::string run(const std::string &cmd) {
    FILE *f = popen(cmd.c_str(), "r");
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), f) != nullptr) out += buffer;
    pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string error_text(ml_error_stack *e) {
    if (e == nullptr) return "<none>";
    std::string s = ml_error_stack_text(e, 3);
    ml_error_stack_destroy(e);
    return s;
}

class Quarantine : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        log_ = std::make_unique<log_lines::Recorder>();
        // Stops the test when there is no temporary directory, because top_ is built from it and
        // would otherwise point somewhere else.
        ASSERT_FALSE(dir_.path().empty());
        // The trailing slash matters, since the tests append names such as "e1/a" directly. The
        // directory itself is not made here; creating the manager does that.
        top_ = std::string(dir_) + "/q/";
    }
    void TearDown() override {
        log_.reset();
        BankTest::TearDown();
    }
    // A failure is recorded without ending the test, and null is returned. Tests that expect
    // creation to fail call ml_quarantine_create directly.
    ml_quarantine *make(uint64_t quota, int64_t limit) {
        ml_quarantine *q = nullptr;
        ml_error_stack *e = ml_quarantine_create(log_->log(), nullptr, top_.c_str(), quota, limit, &q);
        if (e != nullptr) ADD_FAILURE() << error_text(e);
        return q;
    }
    // Sum of regular file sizes below the top, as find sees it.
    int64_t disk_bytes() {
        // Adding 0 in awk prints "0" when there are no files; an empty result would make stoll
        // throw. Directories are left out by -type f.
        return std::stoll(run("find '" + top_ + "' -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'"));
    }
    test_tmp::Dir dir_{"quarantine_t"};
    std::string top_;
    std::unique_ptr<log_lines::Recorder> log_;
};

TEST_F(Quarantine, CreationCountsUsageAndEventsAndAppliesTheLimit) {
    // The tree exists before the manager does: 1000 + 24 = 1024 bytes in two files, and three
    // directories at two depths, so the counts below can only come from a recursive scan.
    ASSERT_EQ(system(("mkdir -p " + top_ + "e1/sub " + top_ + "e2 && head -c 1000 /dev/zero > " +
                      top_ + "e1/a && head -c 24 /dev/zero > " + top_ + "e1/sub/b")
                         .c_str()),
              0);
    // A limit equal to the number found is reached but not exceeded: there is no warning, yet the
    // next event is refused.
    ml_quarantine *q = make(1 << 20, 3);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(ml_quarantine_get_disk_usage(q), 1024);
    EXPECT_EQ(q->event_count.load(), 3);  // e1, e1/sub, e2
    EXPECT_FALSE(log_->has(ml_log_level::Warning,
                           "Quarantine event limit 3 is already exceeded, found 3 events."));
    ml_quarantine_event *ev = nullptr;
    ml_error_stack *e = ml_quarantine_event_create(q, log_->log(), nullptr, "limit", &ev);
    // The code is read before error_text, which destroys the stack.
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NO_MEMORY);
    EXPECT_EQ(error_text(e), "Exceeded limit for creating quarantine events.");
    EXPECT_EQ(ev, nullptr);
    // A refused event must not leave the count raised, or later attempts would be measured against
    // events that do not exist.
    EXPECT_EQ(q->event_count.load(), 3);
    ml_quarantine_destroy(q);

    // With 3 events found and a limit of 2, creation still succeeds and the excess is only logged.
    q = make(1 << 20, 2);
    EXPECT_TRUE(log_->has(ml_log_level::Warning,
                          "Quarantine event limit 2 is already exceeded, found 3 events."));
    ml_quarantine_destroy(q);
    q = make(1 << 20, ML_QUARANTINE_EVENTS_UNLIMITED);
    ml_quarantine_destroy(q);

    ml_quarantine *none = nullptr;
    // -2 is neither a non-negative limit nor the unlimited value -1, so the call must fail and
    // leave the output pointer null.
    e = ml_quarantine_create(log_->log(), nullptr, top_.c_str(), 1, -2, &none);
    EXPECT_EQ(error_text(e), "Error creating quarantine manager. Must be non-negative or equal to "
                             "ML_QUARANTINE_EVENTS_UNLIMITED.");
    EXPECT_EQ(none, nullptr);
}

TEST_F(Quarantine, LimitZeroRefusesTheFirstEventAndEmptyEventsAreRemoved) {
    // A limit of 0 means no events at all, in contrast to -1, which means no limit.
    ml_quarantine *q = make(1000, 0);
    ml_quarantine_event *ev = nullptr;
    EXPECT_EQ(error_text(ml_quarantine_event_create(q, log_->log(), nullptr, "x", &ev)),
              "Exceeded limit for creating quarantine events.");
    ml_quarantine_destroy(q);

    q = make(1000, ML_QUARANTINE_EVENTS_UNLIMITED);
    // The top-level directory was made here: 0700.
    struct stat st;
    ASSERT_EQ(stat(top_.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(ml_quarantine_event_create(q, log_->log(), nullptr, "empty", &ev), nullptr);
    // Copied into a string of its own because closing the event frees the path, and the directory
    // is looked up again afterwards.
    std::string dir = ml_file_path_get_string(&ev->directory);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string name = rope_cstr(ev->directory_name);
    // "<app>-<pid>-<yyyymmddhhmmss>-<usec>-<retry>"
    std::string prefix = std::string("-") + std::to_string(getpid()) + "-";
    // The match at position 0 shows that the application part of the name is empty in this test
    // program.
    EXPECT_EQ(name.find(prefix), 0u) << name;
    // After the prefix come 14 digits of date and time, a dash, 6 digits of microseconds and the 2
    // characters of "-0".
    EXPECT_EQ(name.size(), prefix.size() + 14 + 1 + 6 + 2) << name;
    EXPECT_EQ(name.substr(name.size() - 2), "-0");
    // Starts at -1 so that the 0 checked below proves that close wrote the value.
    int64_t used = -1;
    EXPECT_EQ(ml_quarantine_event_close(ev, log_->log(), &used), nullptr);
    EXPECT_EQ(used, 0);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_TRUE(log_->has(ml_log_level::Notice, "Deleting quarantine directory at \"" + dir +
                                                    "\" for event \"empty\". No files were captured."));
    ml_quarantine_destroy(q);
}

TEST_F(Quarantine, PreserveAcrossFileSystemsAndAttach) {
    ml_quarantine *q = make(1 << 20, ML_QUARANTINE_EVENTS_UNLIMITED);
    ml_quarantine_event *ev = nullptr;
    ASSERT_EQ(ml_quarantine_event_create(q, log_->log(), nullptr, "damaged cluster", &ev), nullptr);
    std::string dir = ml_file_path_get_string(&ev->directory);
    // A file on tmpfs moved into a quarantine on disk: copy, then delete.
    std::string victim = "/dev/shm/quarantine_victim_" + std::to_string(getpid());
    test_capture::spit(victim, std::string(3000, 'v'));
    // Wide permissions on the source, so the 0600 checked on the captured file cannot have been
    // carried over from it.
    chmod(victim.c_str(), 0666);
    EXPECT_EQ(ml_quarantine_event_preserve(ev, log_->log(), nullptr, "cluster 7", victim.c_str()),
              nullptr);
    EXPECT_NE(access(victim.c_str(), F_OK), 0);
    EXPECT_EQ(test_capture::slurp(dir + "00-preserve.dat"), std::string(3000, 'v'));
    std::string text = test_capture::slurp(dir + "00-preserve.txt");
    // rfind with position 0 is a prefix test: only the opening lines are compared, since the file
    // details after them vary from run to run.
    EXPECT_EQ(text.rfind("Preserving cluster 7 (\"" + victim + "\") for event \"damaged cluster\".\n"
                         "File \"" + victim + "\":\n", 0),
              0u)
        << text;
    // The description has a second section, for the stored copy, besides the one for the source
    // file.
    EXPECT_NE(text.find("File \"" + dir + "00-preserve.dat\":\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((dir + "00-preserve.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir + "00-preserve.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log_->has(ml_log_level::Notice, "Preserved cluster 7 (\"" + victim + "\") at \"" +
                                                    dir + "00-preserve.dat\" for event \"damaged cluster\"."));

    EXPECT_EQ(ml_quarantine_event_attach(ev, log_->log(), nullptr, "journal block", "abcdef", 6),
              nullptr);
    // The number is 01 because preserve and attach share one counter per event; the preserve above
    // took 00.
    EXPECT_EQ(test_capture::slurp(dir + "01-attach.dat"), "abcdef");
    EXPECT_EQ(test_capture::slurp(dir + "01-attach.txt"),
              "Attaching \"journal block\" for event \"damaged cluster\".\n");
    // Both .dat and both .txt files are in this total, so descriptions are charged to the quota
    // too.
    EXPECT_EQ(ml_quarantine_get_disk_usage(q), disk_bytes());

    // A preserve that does not fit leaves the file where it was.
    std::string big = std::string(dir_) + "/big";
    // 2097152 bytes is more than the whole quota of 1048576, so the claim fails whatever is
    // already in use.
    test_capture::spit(big, std::string(2 << 20, 'b'));
    int64_t before = ml_quarantine_get_disk_usage(q);
    // The message must quote the usage as it stood before the refused claim, which is why it was
    // read beforehand.
    std::string t = error_text(ml_quarantine_event_preserve(ev, log_->log(), nullptr, "big", big.c_str()));
    EXPECT_EQ(t, "Error preserving big (\"" + big + "\") for event \"damaged cluster\". Cannot "
                 "reserve 2097152 bytes of quarantine quota. Current disk usage is " +
                     std::to_string(before) + ", quota is 1048576.");
    EXPECT_EQ(access(big.c_str(), F_OK), 0);
    EXPECT_EQ(ml_quarantine_get_disk_usage(q), before);

    // A missing file: nothing claimed, nothing left.
    t = error_text(ml_quarantine_event_preserve(ev, log_->log(), nullptr, "gone", "/no/such/file"));
    EXPECT_EQ(t.rfind("Error preserving gone (\"/no/such/file\") for event", 0), 0u) << t;
    EXPECT_EQ(ml_quarantine_get_disk_usage(q), before);

    int64_t used = 0;
    EXPECT_EQ(ml_quarantine_event_close(ev, log_->log(), &used), nullptr);
    // The quarantine started empty and has had this one event, so the event's bytes equal the
    // manager's usage.
    EXPECT_EQ(used, before);
    EXPECT_EQ(access(dir.c_str(), F_OK), 0);  // captures stay
    ml_quarantine_destroy(q);
}

TEST_F(Quarantine, FailedCaptureKeepsTheDirectoryAndGivesBytesBack) {
    ml_quarantine *q = make(1 << 20, ML_QUARANTINE_EVENTS_UNLIMITED);
    ml_quarantine_event *ev = nullptr;
    ASSERT_EQ(ml_quarantine_event_create(q, log_->log(), nullptr, "fail", &ev), nullptr);
    std::string dir = ml_file_path_get_string(&ev->directory);
    // The data file's name is taken by a directory: the save fails.
    ASSERT_EQ(mkdir((dir + "00-attach.dat").c_str(), 0700), 0);
    std::string t = error_text(ml_quarantine_event_attach(ev, log_->log(), nullptr, "blk", "xyz", 3));
    EXPECT_NE(t.find("Error attaching blk at \"" + dir + "00-attach.dat\" for event \"fail\"."),
              std::string::npos)
        << t;
    // Only the description's bytes stay counted.
    EXPECT_EQ(ml_quarantine_get_disk_usage(q), disk_bytes());
    int64_t used = 0;
    EXPECT_EQ(ml_quarantine_event_close(ev, log_->log(), &used), nullptr);
    // The failed attach left its description behind, so the event is not empty and close keeps the
    // directory without reporting an error.
    EXPECT_EQ(access(dir.c_str(), F_OK), 0);
    ml_quarantine_destroy(q);
}

TEST_F(Quarantine, QuotaClaimsRaceWithoutOvercommitting) {
    const uint64_t kQuota = 100000;
    const uint64_t kBlock = 1000;
    ml_quarantine *q = make(kQuota, ML_QUARANTINE_EVENTS_UNLIMITED);
    const int kThreads = 8;
    // The attempts ask for 320000 bytes in all, more than three times the quota, so refusals are
    // certain. At most 100 blocks could fit, and descriptions take part of that room.
    const int kEach = 40;  // 320 attempts of 1000 bytes into 100000
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    std::string block(kBlock, 'q');
    for (int t = 0; t < kThreads; ++t) {
        // Each thread opens its own event, because one event belongs to one thread at a time; only
        // the manager is shared.
        threads.emplace_back([&, t] {
            ml_quarantine_event *ev = nullptr;
            ml_error_stack *e = ml_quarantine_event_create(q, nullptr, nullptr, "race", &ev);
            // A thread that gets no event simply adds no blocks. The checks after the join compare
            // totals and do not depend on how many threads took part.
            if (e != nullptr) {
                ml_error_stack_destroy(e);
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                e = ml_quarantine_event_attach(ev, nullptr, nullptr, "block", block.data(), kBlock);
                if (e == nullptr)
                    ++ok;
                else
                    ml_error_stack_destroy(e);
            }
            int64_t used;
            ml_error_stack *c = ml_quarantine_event_close(ev, nullptr, &used);
            if (c != nullptr) ml_error_stack_destroy(c);
            (void)t;
        });
    }
    // Files and usage are counted only once all captures have finished, or the two could differ.
    for (auto &t : threads) t.join();
    // Every successful attach leaves one data file and a refused one leaves none, so this number
    // must match the successes.
    int dat = std::stoi(run("find '" + top_ + "' -name '*.dat' | wc -l"));
    EXPECT_EQ(dat, ok.load());
    EXPECT_LE(static_cast<uint64_t>(ok.load()) * kBlock, kQuota);
    EXPECT_GT(ok.load(), 0);
    // Claims stop only when the next block no longer fits.
    int64_t usage = ml_quarantine_get_disk_usage(q);
    EXPECT_EQ(usage, disk_bytes());
    // One more block plus the bytes used by descriptions must exceed the quota. For example, with
    // 90 blocks and 9500 bytes of descriptions, 91000 + 9500 = 100500, which is over 100000.
    EXPECT_GT(static_cast<uint64_t>(ok.load() + 1) * kBlock + (usage - ok.load() * static_cast<int64_t>(kBlock)), kQuota);
    ml_quarantine_destroy(q);
}

TEST_F(Quarantine, CaptureNumbersGrowPastTwoDigits) {
    ml_quarantine *q = make(1 << 20, ML_QUARANTINE_EVENTS_UNLIMITED);
    ml_quarantine_event *ev = nullptr;
    ASSERT_EQ(ml_quarantine_event_create(q, nullptr, nullptr, "many", &ev), nullptr);
    std::string dir = ml_file_path_get_string(&ev->directory);
    // 101 captures run from number 00 to 100. Numbers are padded to two digits but not cut to
    // them, so the last name simply grows longer.
    for (int i = 0; i < 101; ++i)
        ASSERT_EQ(ml_quarantine_event_attach(ev, nullptr, nullptr, "b", "x", 1), nullptr) << i;
    EXPECT_EQ(test_capture::slurp(dir + "00-attach.dat"), "x");
    EXPECT_EQ(test_capture::slurp(dir + "99-attach.dat"), "x");
    EXPECT_EQ(test_capture::slurp(dir + "100-attach.dat"), "x");
    int64_t used = 0;
    EXPECT_EQ(ml_quarantine_event_close(ev, nullptr, &used), nullptr);
    EXPECT_EQ(used, ml_quarantine_get_disk_usage(q));
    EXPECT_EQ(used, disk_bytes());
    ml_quarantine_destroy(q);
}

}  // namespace
