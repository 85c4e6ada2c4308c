// Tests of the statistics counters, names, buckets, the statistics file and
// its image as quarantine evidence.
#include "blockpool/core/bp_statistics.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/containers/ml_quarantine.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/signature.h"

namespace {

// Fixture for the tests that need a live statistics object. Log lines written through log arrive
// in lines by way of collect, and path names a file for the save and load tests that TearDown
// removes.
class Statistics : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        s = bp_statistics_create();
        lines.clear();
        log = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log, collect, this);
        // The process id keeps test processes that run side by side off each other's files. dir is
        // a name prefix rather than a directory: path adds ".dat" and the quarantine test adds
        // "_q/".
        dir = testing::TempDir() + "bpstat" + std::to_string(getpid());
        path = dir + ".dat";
    }
    void TearDown() override {
        ml_log_destroy(log);
        bp_statistics_destroy(s);
        unlink(path.c_str());
        BankTest::TearDown();
    }
    // Static so it can serve as a plain callback, with the fixture passed back as context. A line
    // is stored as the level, a space and the message, which is why expected texts start with "4 "
    // or "6 ". The append takes no lock, so the tests with worker threads pass a null log inside
    // them.
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<Statistics *>(context)->lines.push_back(std::to_string(level) + " " + message);
    }
    // A file image of the given values with a correct MD5 (or a wrong one).
    static std::string image(const std::vector<int64_t> &values, bool good_digest = true) {
        std::string out(4 + 8 * values.size(), '\0');
        uint32_t n = uint32_t(values.size());
        // Shifting bytes out low end first gives the little-endian layout whatever the host's byte
        // order. The count 600 (0x258), for example, starts with the bytes 0x58, 0x02.
        for (int i = 0; i < 4; i++) out[i] = char(n >> (8 * i));
        for (size_t k = 0; k < values.size(); k++)
            for (int i = 0; i < 8; i++) out[4 + 8 * k + i] = char(uint64_t(values[k]) >> (8 * i));
        uint8_t digest[16];
        signature_t *md5 = sg_create(9);
        sg_digest(md5, out.data(), out.size(), digest);
        sg_destroy(md5);
        // One flipped bit is enough for a mismatch while count, values and length stay correct, so
        // such an image can fail on nothing but the checksum.
        if (!good_digest) digest[0] ^= 1;
        return out + std::string(reinterpret_cast<char *>(digest), 16);
    }
    // Goes straight to the image parser without touching the disk. The parser does the I/O
    // accounting itself, so counters such as BP_STAT_OPEN_COUNT move here too.
    void load(const std::string &bytes) {
        bp_statistics_load_image(s, log, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    bp_statistics_t *s = nullptr;
    ml_log *log = nullptr;
    std::vector<std::string> lines;
    std::string dir, path;
};

// Walks the name table to prove that its rows tile the counter range, then checks the lookups
// between number and name in both directions.
TEST(StatisticsTable, NamesAndRows) {
    EXPECT_EQ(bp_statistics_row_count, 248u);
    uint32_t covered = 0, groups = 0, two_dim = 0;
    for (size_t i = 0; i < bp_statistics_row_count; i++) {
        const bp_statistics_row &r = bp_statistics_rows[i];
        // A row must start exactly where the previous one ended. A gap or overlap would shift the
        // names of the counters after it.
        EXPECT_EQ(uint32_t(r.first), covered) << r.name;
        // A plain row has dim1 of 0 and covers one counter, a one-dimensional group covers dim1,
        // and a two-dimensional group covers dim1 * dim2.
        covered += r.dim1 == 0 ? 1 : r.dim1 * (r.dim2 ? r.dim2 : 1);
        if (r.dim1) groups++;
        if (r.dim2) two_dim++;
    }
    EXPECT_EQ(covered, BP_STAT_COUNT);
    // The two-dimensional group has a dim1 as well, so it is one of these ten.
    EXPECT_EQ(groups, 10u);
    EXPECT_EQ(two_dim, 1u);
    // Reads the terminator, one past the counted rows. Its first number equals BP_STAT_COUNT.
    EXPECT_EQ(bp_statistics_rows[bp_statistics_row_count].first, 594);
    char name[BP_STATISTICS_NAME_SIZE];
    ASSERT_TRUE(bp_statistics_get_name(179, name));
    EXPECT_STREQ(name, "BP_STAT_FRAGMENTATION[0][1]");
    // The stitch count group and the plain counter 479 share one name, and the index tells them
    // apart: 457 is 455 + 2 and prints with [2]. Looking up the bare name further down must
    // therefore give 479, not 455.
    ASSERT_TRUE(bp_statistics_get_name(457, name));
    EXPECT_STREQ(name, "BP_STAT_BLOB_STITCH_COUNT[2]");
    ASSERT_TRUE(bp_statistics_get_name(479, name));
    EXPECT_STREQ(name, "BP_STAT_BLOB_STITCH_COUNT");
    ASSERT_TRUE(bp_statistics_get_name(566, name));
    EXPECT_STREQ(name, "BP_STAT_CLUSTER_USAGE_SERIALSED[2]");
    ASSERT_TRUE(bp_statistics_get_name(580, name));
    EXPECT_STREQ(name, "BP_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT");
    EXPECT_FALSE(bp_statistics_get_name(594, name));
    // Lookup ignores case and understands indexes: row 0, column 1 of the group at 178 is 179.
    EXPECT_EQ(bp_statistics_find_by_name("bp_stat_fragmentation[0][1]"), 179u);
    EXPECT_EQ(bp_statistics_find_by_name("BP_STAT_BLOB_STITCH_COUNT"), 479u);
    EXPECT_EQ(bp_statistics_find_by_name("BP_STAT_NOTHING"), 594u);
    EXPECT_GT(bp_statistics_longest_name(), 40u);
}

TEST(StatisticsTable, Buckets) {
    // Stitch count buckets double in width: 1 is in the first, 2 to 3 in the second, 64 to 127 in
    // the seventh (461), and the eighth (462) takes everything from 128 up.
    EXPECT_EQ(bp_statistics_stitch_count_bucket(1), 455u);
    EXPECT_EQ(bp_statistics_stitch_count_bucket(3), 456u);
    EXPECT_EQ(bp_statistics_stitch_count_bucket(127), 461u);
    EXPECT_EQ(bp_statistics_stitch_count_bucket(128), 462u);
    // Time buckets double from 125000 microseconds, and a value exactly on a bound belongs to the
    // upper bucket. The sixteenth (478) takes whatever is too long for the others.
    EXPECT_EQ(bp_statistics_stitch_time_bucket(124999), 463u);
    EXPECT_EQ(bp_statistics_stitch_time_bucket(125000), 464u);
    EXPECT_EQ(bp_statistics_stitch_time_bucket(250000), 465u);
    EXPECT_EQ(bp_statistics_stitch_time_bucket(UINT64_MAX), 478u);
    // Sizes below 1 MiB share the first bucket and each doubling moves up one, so 2^40 bytes,
    // which is 2^20 MiB, lands at 409 + 21 = 430.
    EXPECT_EQ(bp_statistics_blob_size_bucket(0), 409u);
    EXPECT_EQ(bp_statistics_blob_size_bucket(1048576), 410u);
    EXPECT_EQ(bp_statistics_blob_size_bucket(uint64_t(1) << 40), 430u);
    // These groups are linear, one element per whole MiB: a byte short of 16 MiB gives element 15,
    // and a byte short of 1 MiB gives element 0.
    EXPECT_EQ(bp_statistics_bucketed_counter(497, 16777215), 497u + 15);
    EXPECT_EQ(bp_statistics_bucketed_counter(530, 1048575), 530u);
    // Column 0 is kept for zero and the others double: 1, 2 to 3, and so on up to 128 to 255 in
    // column 8, with 256 in column 9.
    EXPECT_EQ(bp_statistics_fragmentation_column(0), 0u);
    EXPECT_EQ(bp_statistics_fragmentation_column(1), 1u);
    EXPECT_EQ(bp_statistics_fragmentation_column(2), 2u);
    EXPECT_EQ(bp_statistics_fragmentation_column(3), 2u);
    EXPECT_EQ(bp_statistics_fragmentation_column(255), 8u);
    EXPECT_EQ(bp_statistics_fragmentation_column(256), 9u);
    // Each bucket's bounds fall in the bucket, and the next count does not.
    for (uint32_t b = 0; b < 7; b++) {
        // The bound functions take an index within the group, while the bucket functions return a
        // counter number, hence the 455 + b. The loops stop before each group's last bucket
        // because it has no finite upper bound.
        EXPECT_EQ(bp_statistics_stitch_count_bucket(bp_statistics_stitch_count_lower(b)), 455 + b);
        EXPECT_EQ(bp_statistics_stitch_count_bucket(bp_statistics_stitch_count_upper(b)), 455 + b);
    }
    for (uint32_t b = 0; b < 15; b++) {
        EXPECT_EQ(bp_statistics_stitch_time_bucket(bp_statistics_stitch_time_lower(b)), 463 + b);
        EXPECT_EQ(bp_statistics_stitch_time_bucket(bp_statistics_stitch_time_upper(b)), 463 + b);
    }
}

TEST_F(Statistics, NegativeTransitionsReportedAndCountedOnce) {
    bp_statistics_add(s, log, 5, 3);
    bp_statistics_add(s, log, 5, -5);
    EXPECT_EQ(bp_statistics_get(s, 5), -2);
    EXPECT_EQ(bp_statistics_get(s, BP_STAT_NEGATIVE_COUNT), 1);
    // The counter goes from -2 to -3. It was negative already, so neither a second count nor a
    // second log line is expected.
    bp_statistics_add(s, log, 5, -1);
    EXPECT_EQ(bp_statistics_get(s, BP_STAT_NEGATIVE_COUNT), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "4 Statistic field BP_STAT_DATA_BLOBS has become negative when adding -5; the result was -2.");
    // A negative value passed to set is expected to read back as 0, and the null log must be
    // accepted.
    bp_statistics_set(s, nullptr, 7, -7);
    EXPECT_EQ(bp_statistics_get(s, 7), 0);
    EXPECT_TRUE(bp_statistics_is_changed(s));
    // Counter 5 stands at -3 in the live object, yet the snapshot is expected to show 0. The file
    // image differs: it keeps negative values, as the file tests below rely on.
    bp_statistics_t *snap = bp_statistics_snapshot(s);
    EXPECT_EQ(bp_statistics_get(snap, 5), 0);
    bp_statistics_destroy(snap);
}

TEST_F(Statistics, FragmentationAndUsage) {
    // Seven clusters over 3 MiB is between 2 and 3 per MiB, so column 2. The length falls in row
    // 2, and with ten columns a row the counter is 178 + 2 * 10 + 2 = 200. The summary for column
    // 2 is 398 + 2 = 400 and grows by 3, and 408 takes the 7 clusters.
    bp_statistics_add_fragmentation(s, log, 3 * 1048576, 7);
    EXPECT_EQ(bp_statistics_get(s, 200), 1);
    EXPECT_EQ(bp_statistics_get(s, 400), 3);
    EXPECT_EQ(bp_statistics_get(s, 408), 7);
    bp_statistics_remove_fragmentation(s, log, 3 * 1048576, 7);
    EXPECT_EQ(bp_statistics_get(s, 200), 0);
    EXPECT_EQ(bp_statistics_get(s, 408), 0);
    bp_statistics_move_cluster_usage(s, log, 530, 546, 100, 200);  // same element
    EXPECT_EQ(bp_statistics_get(s, 546), 0);
    // Moves one cluster from element 0 (below 1 MiB) to element 3 (3 MiB). Element 0 ends at -1
    // because nothing was added to it before. The update counter moves just for a real change of
    // element, which the call above did not make.
    bp_statistics_move_cluster_usage(s, log, 530, 546, 100, 3 * 1048576);
    EXPECT_EQ(bp_statistics_get(s, 530), -1);
    EXPECT_EQ(bp_statistics_get(s, 533), 1);
    EXPECT_EQ(bp_statistics_get(s, 546), 1);
    const bp_statistics_pair list[] = {{1, 5}, {2, 6}, {BP_STAT_COUNT, 0}};
    bp_statistics_add_list(s, log, list);
    bp_statistics_subtract_list(s, log, list);
    EXPECT_EQ(bp_statistics_get(s, 1), 0);
    // From here on the calls are deliberately invalid, and each must produce one report: 594 is
    // the first number out of range, 531 lies inside a usage group but is not its start, and a
    // stitch count of 0 has no bucket.
    test_capture::reports().clear();
    bp_statistics_add(s, log, 594, 1);
    bp_statistics_move_cluster_usage(s, log, 531, 546, 1, 2);
    bp_statistics_stitch_count_bucket(0);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Invalid statistic 594", "Illegal cluster usage statistics group 531.",
                                        "Invalid count."}));
}

TEST_F(Statistics, FileCases) {
    // Short, corrupt, too-large count, newer and older programs' files.
    bp_statistics_add(s, nullptr, 9, 11);
    load("abc");
    EXPECT_EQ(bp_statistics_get(s, 9), 11);
    EXPECT_EQ(lines.back(), "6 The statistics file is too small. Resetting statistics...");
    // Sixteen bytes holding only the MD5 of nothing pass no check.
    uint8_t empty_md5[16];
    // The smallest image is 20 bytes, a count and a digest. With these 16 bytes a checksum over
    // the empty rest would match, so the size has to be tested first.
    signature_t *md5 = sg_create(9);
    sg_digest(md5, "", 0, empty_md5);
    sg_destroy(md5);
    load(std::string(reinterpret_cast<char *>(empty_md5), 16));
    EXPECT_EQ(lines.back(), "6 The statistics file is too small. Resetting statistics...");
    std::string lying = image({1, 2});
    lying[0] = 100;  // the count claims more than the bytes hold (digest recomputed)
    {
        // The image has 36 bytes while a count of 100 needs 820. Recomputing the digest over the
        // altered body makes the checksum correct, so the count check alone can reject it.
        std::string body = lying.substr(0, lying.size() - 16);
        uint8_t d[16];
        signature_t *m = sg_create(9);
        sg_digest(m, body.data(), body.size(), d);
        sg_destroy(m);
        lying = body + std::string(reinterpret_cast<char *>(d), 16);
    }
    load(lying);
    EXPECT_EQ(lines.back(), "6 The statistics file is too small. Resetting statistics...");
    EXPECT_EQ(bp_statistics_count(s), 594u);
    // The values are all 1, so reading 0 from counter 9 afterwards shows that neither the rejected
    // file's values nor the earlier 11 survived.
    load(image(std::vector<int64_t>(594, 1), false));
    EXPECT_EQ(lines.back(), "6 Statistics file checksum mismatch. Resetting statistics...");
    EXPECT_EQ(bp_statistics_get(s, 9), 0);

    std::vector<int64_t> v(594, 0);
    v[0] = 10;
    load(image(v));
    EXPECT_EQ(bp_statistics_get(s, 0), 10);
    EXPECT_EQ(bp_statistics_get(s, BP_STAT_DISK), 0);
    // Loading charges its own open and read on top of the loaded values: one open and 8 * 594 + 20
    // = 4772 bytes. That charge must not mark the statistics as changed.
    EXPECT_EQ(bp_statistics_get(s, BP_STAT_OPEN_COUNT), 1);
    EXPECT_EQ(bp_statistics_get(s, BP_STAT_READ_BYTES), 4772);
    EXPECT_FALSE(bp_statistics_is_changed(s));
    bp_statistics_reset(s);
    load(image(std::vector<int64_t>(500, 2)));
    // An older file with 500 counters will grow by 94 * 8 = 752 bytes when saved in full, and the
    // disk usage counter is raised by that amount on top of the 2 it was loaded with.
    EXPECT_EQ(bp_statistics_get(s, BP_STAT_DISK), 2 + 752);
    bp_statistics_reset(s);
    std::vector<int64_t> newer(600, 3);
    load(image(newer));
    EXPECT_EQ(bp_statistics_count(s), 600u);
    rope *r = bp_statistics_serialise(s);
    EXPECT_EQ(rope_length(r), 8u * 600 + 20);
    EXPECT_EQ(uint8_t(rope_data(r)[0]), 88);  // 600 = 0x258
    EXPECT_EQ(uint8_t(rope_data(r)[4 + 8 * 599]), 3);
    rope_destroy(r);
}

// Returns the command's standard output. The exit status is ignored and a failed start gives an
// empty string, so a missing interpreter shows up as a text mismatch in the caller.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
    return out;
}

// Saves from several threads at once (transactions finishing together):
// every save succeeds and the file is always a whole, valid image.
TEST_F(Statistics, ConcurrentSavesNeverTearTheFile) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while threads run. Failures go into
        // an atomic and are checked after the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                bp_statistics_add(s, nullptr, 3, t + 1);
                ml_error_stack *e = bp_statistics_save(s, nullptr, path.c_str());
                if (e != nullptr) {
                    failures++;
                    ml_error_stack_destroy(e);
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Clears the live counters so that the total below can come from nothing but the file.
    bp_statistics_reset(s);
    ASSERT_EQ(bp_statistics_load(s, log, path.c_str()), nullptr);
    // The file must hold the full 500, not just a valid image. If a save could replace the file
    // with an older image than the one already there, the total could come out lower.
    EXPECT_EQ(bp_statistics_get(s, 3), 50 * (1 + 2 + 3 + 4));
}

TEST_F(Statistics, FilesExchangedWithPython) {
    // Ours read by Python.
    bp_statistics_add(s, log, 0, 123456789);
    // The last counter with a negative value checks both the end of the value array and the sign
    // across the two formats.
    bp_statistics_add(s, log, 593, -4);
    ASSERT_EQ(bp_statistics_save(s, log, path.c_str()), nullptr);
    // A save charges the 4752 bytes of the values, leaving out the count and the digest, whereas a
    // load charges the full 4772.
    EXPECT_EQ(bp_statistics_get(s, BP_STAT_WRITE_BYTES), 8 * 594);
    std::string checked = run("python3 -c \"import hashlib,struct,sys\nd=open('" + path +
                              "','rb').read()\nn=struct.unpack('<I',d[:4])[0]\nv=struct.unpack('<%dq'%n,d[4:4+8*n])\n"
                              "print(n,len(d),v[0],v[593],v[12],v[15],hashlib.md5(d[:-16]).digest()==d[-16:])\"");
    // The two ones are the open and write counts as stored, so a save must charge itself before it
    // builds the image.
    EXPECT_EQ(checked, "594 4772 123456789 -4 1 1 True\n");
    // Python's read by ours.
    run("python3 -c \"import hashlib,struct\nv=[0]*594\nv[3]=77\nv[84]=-9\nb=struct.pack('<I',594)+struct.pack('<594q',*v)\n"
        "open('" + path + "','wb').write(b+hashlib.md5(b).digest())\"");
    bp_statistics_reset(s);
    ASSERT_EQ(bp_statistics_load(s, log, path.c_str()), nullptr);
    EXPECT_EQ(bp_statistics_get(s, 3), 77);
    EXPECT_EQ(bp_statistics_get(s, 84), -9);
    unlink(path.c_str());
    lines.clear();
    // A missing file is no error for the caller: load returns null and the log carries the
    // warning.
    ASSERT_EQ(bp_statistics_load(s, log, path.c_str()), nullptr);
    EXPECT_EQ(lines.back(), "6 The statistics file is missing. Resetting statistics...");
    // A directory that does not exist: the save fails with code 10007.
    ml_error_stack *e = bp_statistics_save(s, log, "/nonexistent-dir/x/statistics.dat");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 10007);
    // The last entry of the stack is the outermost message, the one the save itself adds. The
    // caller owns the stack and destroys it.
    EXPECT_STREQ(e->entries[e->count - 1], "Error writing statistics file.");
    ml_error_stack_destroy(e);
}

TEST_F(Statistics, QuarantineAttachesTheFileImage) {
    // A newer program's 600 counters, one of them negative: the evidence is
    // the file image as it stands, loadable like the statistics file.
    std::vector<int64_t> v(600, 0);
    v[0] = 1234567;
    v[57] = -3;
    // Counter 599 is beyond the 594 known here, so it survives only if the object's own count is
    // used when the image is built.
    v[599] = 42;
    load(image(v));
    ASSERT_EQ(bp_statistics_count(s), 600u);
    std::string top = dir + "_q/";
    struct {
        uint64_t quota;
        bool fits;
    } cases[] = {{1 << 20, true}, {4000, false}};
    // The image is 4820 bytes, so it fits a quota of 1 MiB but not one of 4000.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quota);
        ml_quarantine *q = nullptr;
        ASSERT_EQ(ml_quarantine_create(log, nullptr, top.c_str(), c.quota, ML_QUARANTINE_EVENTS_UNLIMITED, &q),
                  nullptr);
        ml_quarantine_event *ev = nullptr;
        ASSERT_EQ(ml_quarantine_event_create(q, log, nullptr, "damaged pool", &ev), nullptr);
        std::string event_dir = ml_file_path_get_string(&ev->directory);
        ml_error_stack *e = bp_statistics_quarantine(s, ev, log);
        std::string dat = test_capture::slurp(event_dir + "00-attach.dat");
        if (c.fits) {
            ASSERT_EQ(e, nullptr) << ml_error_stack_text(e, 3);
            // Serialising again after the attachment and comparing the bytes also shows that
            // attaching did not charge any I/O to the counters.
            rope *expected = bp_statistics_serialise(s);
            EXPECT_EQ(dat, std::string(reinterpret_cast<const char *>(rope_data(expected)), rope_length(expected)));
            rope_destroy(expected);
            EXPECT_EQ(dat.size(), 4820u);
            std::string description = test_capture::slurp(event_dir + "00-attach.txt");
            EXPECT_NE(description.find("Attaching \"serialized statistics\" for event"), std::string::npos);
            // Read back as a statistics file.
            bp_statistics_t *back = bp_statistics_create();
            ASSERT_EQ(bp_statistics_load(back, log, (event_dir + "00-attach.dat").c_str()), nullptr);
            EXPECT_EQ(bp_statistics_count(back), 600u);
            EXPECT_EQ(bp_statistics_get(back, 0), 1234567);
            EXPECT_EQ(bp_statistics_get(back, 57), -3);
            bp_statistics_destroy(back);
        } else {
            // Over the quota: the failure reaches the caller and nothing is kept.
            ASSERT_NE(e, nullptr);
            EXPECT_NE(std::string(ml_error_stack_text(e, 3)).find("serialized statistics"), std::string::npos);
            ml_error_stack_destroy(e);
            EXPECT_EQ(dat, "");
        }
        int64_t used = -1;
        ASSERT_EQ(ml_quarantine_event_close(ev, log, &used), nullptr);
        ml_quarantine_destroy(q);
        // Both cases use the same directory, so it is emptied here to keep the first case's files
        // out of the second.
        std::string cmd = "rm -rf '" + top + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The object itself is untouched by being quarantined.
    EXPECT_EQ(bp_statistics_count(s), 600u);
    EXPECT_EQ(bp_statistics_get(s, 0), 1234567);
    EXPECT_EQ(bp_statistics_get(s, BP_STAT_WRITE_COUNT), 0);
}

TEST_F(Statistics, SaveIfChangedWatchesFourCounters) {
    ASSERT_EQ(bp_statistics_save(s, log, path.c_str()), nullptr);
    // With the file gone, its presence after the next calls tells whether a save took place, while
    // the object still remembers the counters from the first save.
    unlink(path.c_str());
    // One below 2^30. The difference is measured from the last save, so adding 1 more below
    // reaches the threshold and triggers the write.
    bp_statistics_add(s, log, 3, 0x3FFFFFFF);
    ASSERT_EQ(bp_statistics_save_if_changed(s, log, path.c_str()), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    bp_statistics_add(s, log, 3, 1);
    ASSERT_EQ(bp_statistics_save_if_changed(s, log, path.c_str()), nullptr);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST_F(Statistics, ConcurrentAddsSumExactly) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20000; i++) {
                bp_statistics_add(s, nullptr, 20, 1);
                // Counter 21 is shared by the four threads and 22 + t belongs to one thread, so
                // both contended and uncontended adds are checked. A lost update would leave a
                // total short of 160000 or 20000.
                bp_statistics_add2(s, nullptr, 21, 2, 22 + t, 1);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(bp_statistics_get(s, 20), 80000);
    EXPECT_EQ(bp_statistics_get(s, 21), 160000);
    for (int t = 0; t < 4; t++) EXPECT_EQ(bp_statistics_get(s, 22 + t), 20000);
}

TEST(OperationStatistics, MergeAndReport) {
    bp_statistics_operation_t a, b;
    bp_statistics_operation_init(&a);
    bp_statistics_operation_init(&b);
    // Merging two invalid records leaves the target invalid. Merging a valid one into it, as
    // below, makes it valid and brings in the source's numbers.
    bp_statistics_operation_merge(&a, &b);
    EXPECT_EQ(a.valid, 0);
    bp_statistics_operation_set(&b, 10, 5, 2);
    bp_statistics_operation_merge(&a, &b);
    EXPECT_EQ(a.valid, 1);
    EXPECT_EQ(a.input_bytes, 10u);
    // One text that is not a number makes the whole record invalid, even though the first text
    // says yes.
    bp_statistics_operation_report(&a, "yes", "1", "2", "x");
    EXPECT_EQ(a.valid, 0);
    // The yes is matched without regard to case, and a good report makes an invalid record valid
    // again.
    bp_statistics_operation_report(&a, "YES", "100", "20", "3");
    EXPECT_EQ(a.valid, 1);
    EXPECT_EQ(a.unique_after, 3u);
    bp_statistics_operation_report(&a, "No", "1", "1", "1");
    EXPECT_EQ(a.valid, 0);
}

}  // namespace
