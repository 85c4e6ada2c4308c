// What every store's maintenance shares, as clients read it: the BLOB flag
// names and flag words, the report's distributions for counts of any size
// (the in-memory store sums them in 64 bits), the verify findings' lines
// with cut lists, and the liberate cluster list's order and refusals. The
// BLOBs report's text is checked byte for byte by bp_report_test and, for
// the in-memory store against the listing, by bp_memory_maintenance_test.
#include "blockpool/store/base/bp_maintenance_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_store_flags.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

namespace {

// Every case runs with the memory banks up and gives back all it took.
class MaintenanceCommon : public test_capture::BankTest {};

// The entries of an error stack, oldest first; destroys it.
std::string error_text(ml_error_stack *e) {
    std::string out;
    for (uint64_t i = 0; i < e->count; i++) out += std::string(e->entries[i]) + "\n";
    ml_error_stack_destroy(e);
    return out;
}

TEST_F(MaintenanceCommon, BlobFlagNamesAndWords) {
    const std::pair<uint32_t, const char *> names[] = {
        {BP_BLOB_FLAG_POSSIBLY_CORRUPT, "Possibly Corrupt"}, {BP_BLOB_FLAG_CANCELLED, "Cancelled"},
        {BP_BLOB_FLAG_PARTIAL, "Partial"},                   {BP_BLOB_FLAG_FILTERED, "Filtered"},
        {BP_BLOB_FLAG_FULL_HASH, "Full hash"},               {BP_BLOB_FLAG_SKIPPED_FILTER, "Skipped filter"},
        {BP_BLOB_FLAG_BUDGET_LIMITED, "Budget limited"},     {BP_BLOB_FLAG_SUPPORT_NON_LINEAR, "Support non-linear"},
        {BP_BLOB_FLAG_NON_LINEAR, "Non-linear"},             {BP_BLOB_FLAG_NEW_STATS, "New stats"},
        {BP_BLOB_FLAG_REFERENCES_REQUIRED, "References required"},
        {0, nullptr}, {0x800, nullptr}, {0x3, nullptr},
    };
    for (const auto &[flag, name] : names) {
        if (name == nullptr)
            EXPECT_EQ(bp_blob_flag_name(flag), nullptr) << flag;
        else
            EXPECT_STREQ(bp_blob_flag_name(flag), name) << flag;
    }
    const std::pair<uint32_t, const char *> words[] = {
        {0, "Normal"},
        {0x401, "Possibly Corrupt|References required"},
        {0x86, "Cancelled|Partial|Support non-linear"},
        {0x800, ""},  // bits without a name print nothing
        {0x801, "Possibly Corrupt"},
        {0x7FF, "Possibly Corrupt|Cancelled|Partial|Filtered|Full hash|Skipped filter|Budget limited|"
                "Support non-linear|Non-linear|New stats|References required"},
    };
    for (const auto &[flags, text] : words) EXPECT_EQ(bp_blob_flags_text(flags), text) << flags;
}

// The distribution's field for each count: base + 0 for a blocklet's 0
// (a BLOB's 0 counts nowhere), then decades up to 10^9, then base + 10,
// 32-bit limits and 64-bit sums included.
TEST_F(MaintenanceCommon, DistributionOfAnyCount) {
    struct Case {
        uint32_t base;
        uint64_t count;
        int field;  // -1: none
    };
    const Case cases[] = {
        {27, 0, 27},           {27, 1, 28},          {27, 10, 28},         {27, 11, 29},
        {27, 1000000000, 36},  {27, 1000000001, 37}, {27, 0xFFFFFFFF, 37}, {27, 0x100000000ull, 37},
        {27, ~0ull, 37},       {38, 0, -1},          {38, 10, 39},         {38, 100, 40},
        {38, 5000000000ull, 48},
    };
    for (const Case &c : cases) {
        uint64_t fields[BP_REPORT_FIELD_COUNT] = {};
        bp_report_distribution_add(fields, c.base, c.count);
        for (uint32_t f = 0; f < BP_REPORT_FIELD_COUNT; f++)
            EXPECT_EQ(fields[f], int(f) == c.field ? 1u : 0u) << "base " << c.base << " count " << c.count;
    }
}

TEST_F(MaintenanceCommon, VerifyFindingsLines) {
    EXPECT_EQ(bp_verify_findings_text(bp_verify_findings_t{}), "");

    bp_verify_findings_t f;
    f.blobs = 3;
    f.blob_tags = {"0A1B", "FF00"};
    f.clusters = 1;
    f.cluster_numbers = {7};
    f.blocklets = 4;
    f.repaired_sub_trees = 2;
    f.orphans = 381;
    f.orphan_clusters = 2;
    f.low = 1;
    f.missing = 2;
    f.bad_link_cycles = 1;
    f.missing_link_clusters = 5;
    f.rebuilt_headers = 6;
    EXPECT_EQ(bp_verify_findings_text(f),
              "Damaged BLOBs: 3\n  BLOB 0A1B\n  BLOB FF00\n  and 1 more\n"
              "Damaged clusters: 1\n  Cluster 7\n"
              "Damaged blocklets: 4\n"
              "Repaired BLOB sub-trees: 2\n"
              "Orphan blocklets given back: 381\n"
              "Orphan clusters given back: 2\n"
              "Blocklets with low reference counts fixed: 1\n"
              "Referenced blocklets missing, not fixed: 2\n"
              "Index cycles with bad links fixed: 1\n"
              "Clusters with missing index links fixed: 5\n"
              "Rebuilt cluster headers: 6\n");

    bp_verify_findings_t clusters_only;
    clusters_only.clusters = BP_VERIFY_FINDINGS_LISTED + 5;
    for (uint32_t n = 1; n <= BP_VERIFY_FINDINGS_LISTED; n++) clusters_only.cluster_numbers.push_back(n);
    const std::string text = bp_verify_findings_text(clusters_only);
    EXPECT_EQ(text.rfind("Damaged clusters: 105\n  Cluster 1\n", 0), 0u) << text;
    EXPECT_NE(text.find("  Cluster 100\n  and 5 more\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("BLOB"), std::string::npos) << text;
}

TEST_F(MaintenanceCommon, LiberateClusterList) {
    std::vector<uint32_t> list{99};
    const uint32_t unordered[] = {5, 2, 5, 1, 2};
    ASSERT_EQ(bp_liberate_cluster_list(unordered, 5, 5, &list), nullptr);
    EXPECT_EQ(list, (std::vector<uint32_t>{1, 2, 5}));
    ASSERT_EQ(bp_liberate_cluster_list(nullptr, 0, 0, &list), nullptr);
    EXPECT_TRUE(list.empty());

    struct Case {
        std::vector<uint32_t> clusters;
        uint32_t highest;
        const char *error;
    };
    const Case refused[] = {
        {{2, 0, 3}, 5, "0 is not a valid cluster number. Cluster numbers start at 1."},
        {{1, 99, 6}, 5, "99 is not a valid cluster number. The highest cluster number in the blockpool is 5."},
        {{1}, 0, "1 is not a valid cluster number. The highest cluster number in the blockpool is 0."},
    };
    for (const Case &c : refused) {
        ml_error_stack *e = bp_liberate_cluster_list(c.clusters.data(), c.clusters.size(), c.highest, &list);
        ASSERT_NE(e, nullptr) << c.error;
        EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_INVALID_ARGUMENT) << c.error;
        EXPECT_NE(error_text(e).find(c.error), std::string::npos) << c.error;
    }
}

}  // namespace
