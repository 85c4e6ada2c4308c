// Quarantine captures of a cluster: a whole header log entry with the
// stored header at offset 64, the body padded as it is written, the
// cluster unchanged; a capture over the quota names what failed.
#include <filesystem>
#include <map>

#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "common/containers/ml_quarantine.h"
#include "common/disk/disk_test_util.h"

namespace {

using cluster_test::compressible;

class ClusterQuarantine : public cluster_test::Fixture {};

// Both captures are read back from disk and compared byte for byte with the header and body that
// the still living cluster gives, so the cluster must outlive the comparison.
TEST_F(ClusterQuarantine, HeaderEntryAndPaddedBody) {
    open_pool();
    disk_test::TempDir dir(true);
    bp_cluster_t *c = bp_cluster_create(77, true, settings, states);
    for (uint32_t i = 0; i < 3; i++) {
        std::vector<uint8_t> d = compressible(1000 + i, i);
        ASSERT_TRUE(bp_cluster_add_blocklet(c, statistics, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), uint32_t(d.size()),
                                            uint32_t(d.size()), digest(d).data(), 0, 1, log));
    }
    const uint64_t used = bp_cluster_get_used_length(c);
    ml_quarantine *q = nullptr;
    ASSERT_OK(ml_quarantine_create(log, nullptr, (dir.dir + "/q/").c_str(), 1 << 20, ML_QUARANTINE_EVENTS_UNLIMITED, &q));
    ml_quarantine_event *ev = nullptr;
    ASSERT_OK(ml_quarantine_event_create(q, log, nullptr, "damaged", &ev));
    ASSERT_OK(bp_cluster_quarantine(c, log, ev, "test"));
    // The capture pads its own copy of the body, so the used length must still be the one taken
    // before the call.
    EXPECT_EQ(bp_cluster_get_used_length(c), used);
    int64_t bytes = 0;
    ASSERT_OK(ml_quarantine_event_close(ev, log, &bytes));
    const uint64_t entry = bp_cluster_header_serialised_size(settings, states);
    // Rounds up to whole blocks of 512 bytes, the unit expected of the cluster's transfer size:
    // 1300 used bytes would give 1811 / 512 = 3 blocks, 1536 bytes.
    const uint64_t padded = (used + 511) / 512 * 512;
    std::map<uint64_t, std::string> files;
    // The files are keyed by size, so nothing depends on how the quarantine names them; two
    // captures of equal size would collapse into one and fail the count below.
    for (const auto &f : std::filesystem::recursive_directory_iterator(dir.dir + "/q"))
        if (f.path().extension() == ".dat") files[f.file_size()] = test_capture::slurp(f.path());
    ASSERT_EQ(files.size(), 2u);
    ASSERT_TRUE(files.count(entry));
    ASSERT_TRUE(files.count(padded));
    // The serialised size counts the 64 bytes of entry header in front, so the stored header is 64
    // shorter than the file.
    std::vector<uint8_t> stored(entry - 64);
    bp_cluster_serialise_header(c, stored.data());
    EXPECT_EQ(files[entry].substr(0, 64), std::string(64, '\0'));
    EXPECT_EQ(files[entry].substr(64), std::string(stored.begin(), stored.end()));
    const bp_cluster_body_t *body = bp_cluster_get_body(c);
    EXPECT_EQ(files[padded].substr(0, used), std::string(reinterpret_cast<const char *>(body->data), used));
    EXPECT_EQ(files[padded].substr(used), std::string(padded - used, '\xFE'));
    // Over the quota: the capture's name is in the error.
    ml_quarantine *small = nullptr;
    // A quota of 100 bytes is too little for the header entry, which is attached before the body,
    // so the error names the header.
    ASSERT_OK(ml_quarantine_create(log, nullptr, (dir.dir + "/s/").c_str(), 100, ML_QUARANTINE_EVENTS_UNLIMITED, &small));
    ASSERT_OK(ml_quarantine_event_create(small, log, nullptr, "small", &ev));
    std::string t = disk_test::take(bp_cluster_quarantine(c, log, ev, "test"));
    EXPECT_NE(t.find("Error attaching test cluster header 77 to quarantine event."), std::string::npos) << t;
    // The event is closed although its attachment failed, and before the quarantine it belongs to
    // is destroyed.
    ASSERT_OK(ml_quarantine_event_close(ev, log, &bytes));
    ml_quarantine_destroy(small);
    ml_quarantine_destroy(q);
    bp_cluster_destroy(c);
    // The refused attachment must come back as an error only, without an assertion report.
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
