// What every store's maintenance shares (see the header): the BLOB flag
// names, the BLOBs report's text, the reference-count distributions, the
// verify findings' wording and the liberate cluster-list check.
#include "blockpool/store/base/bp_maintenance_common.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_store_flags.h"
#include "common/runtime/datetime.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"

namespace {

// Turns maintenance results into text and checks the cluster numbers a caller passes in. The BLOBs
// report is written to a stream in order: header, one call per row, footer, with the same tag
// width given to header and footer. Flag names come from one table, used both for single names and
// for the joined text in a row. The reference-count distributions fill counters owned by the
// caller, and the findings text is built from a struct that is not changed. Nothing is kept
// between calls.
struct FlagName {
    bp_blob_flag flag;
    const char *name;
};
// In bit order: the order the names are joined in.
const FlagName FLAG_NAMES[] = {
    {BP_BLOB_FLAG_POSSIBLY_CORRUPT, "Possibly Corrupt"},
    {BP_BLOB_FLAG_CANCELLED, "Cancelled"},
    {BP_BLOB_FLAG_PARTIAL, "Partial"},
    {BP_BLOB_FLAG_FILTERED, "Filtered"},
    {BP_BLOB_FLAG_FULL_HASH, "Full hash"},
    {BP_BLOB_FLAG_SKIPPED_FILTER, "Skipped filter"},
    {BP_BLOB_FLAG_BUDGET_LIMITED, "Budget limited"},
    {BP_BLOB_FLAG_SUPPORT_NON_LINEAR, "Support non-linear"},
    {BP_BLOB_FLAG_NON_LINEAR, "Non-linear"},
    {BP_BLOB_FLAG_NEW_STATS, "New stats"},
    {BP_BLOB_FLAG_REFERENCES_REQUIRED, "References required"},
};

// One more than the longest name, "Blockpool last structure upgrade" with 32 characters, so that a
// space remains before the equals sign.
constexpr int DATE_WIDTH = 33;  // the name column of the report's date lines

// The width follows the tag, which takes two hex digits a byte: a 16-byte tag gives 2 * 16 + 95 =
// 127 characters.
void print_rule(o_stream *stream, uint64_t tag_width) {
    std::string rule(size_t(2 * tag_width + 95), '=');
    rule += '\n';
    os_write_str(stream, rule.c_str());
}

// A value of 0 means the date is not known, and the caller's wording is printed in its place.
// Otherwise dt_text formats the date with the local buffer, which lives until the line is written.
void print_date(o_stream *stream, const char *name, uint32_t value, const char *unset) {
    char text[DT_TEXT_SIZE];
    os_printf(stream, "%-*s= %s\n", DATE_WIDTH, name, value == 0 ? unset : dt_text(value, text));
}

}  // namespace

// Matches one flag exactly. Zero, a combination of flags or a bit outside the table gives null, so
// the result must be tested before it is printed.
const char *bp_blob_flag_name(uint32_t flag) {
    for (const FlagName &f : FLAG_NAMES)
        if (f.flag == flag) return f.name;
    return nullptr;
}

// Cancelled and partial together give "Cancelled|Partial". Bits outside the table are skipped, so
// flags made up of such bits alone give an empty text, not "Normal".
std::string bp_blob_flags_text(uint32_t flags) {
    if (flags == 0) return "Normal";
    std::string out;
    for (const FlagName &f : FLAG_NAMES) {
        if (!(flags & f.flag)) continue;
        if (!out.empty()) out += "|";
        out += f.name;
    }
    return out;
}

// tag_width is in bytes and should equal the tag length of the rows that follow, or the columns do
// not line up.
void bp_report_print_blobs_header(o_stream *stream, uint64_t tag_width, const char *root, uint32_t now,
                                  uint32_t creation, uint32_t upgrade, uint32_t open, uint32_t server_start) {
    print_rule(stream, tag_width);
    os_write_str(stream, "BLOCKPOOL BLOBS REPORT\n");
    print_rule(stream, tag_width);
    print_date(stream, "Report", now, "Unknown.");
    print_date(stream, "Blockpool creation", creation, "Unknown.");
    print_date(stream, "Blockpool last structure upgrade", upgrade, "None.");
    print_date(stream, "Blockpool opened", open, "Unknown.");
    print_date(stream, "Blockpool server start", server_start, "Not running.");
    os_write_str(stream, "\n");
    os_printf(stream, "BLOB Statistics for %s\n", root);
    // The upper line of a two-line heading: "Unique", "Start" and "End" belong to the three
    // cluster columns named below them.
    os_printf(stream, "%*s %9s%8s\n", int(2 * tag_width + 73), "Unique", "Start", "End");
    os_printf(stream, "%*s %9s %9s %9s %16s %16s %9s %9s %9s %10s\n", int(2 * tag_width), "BLOB Tag", "Position",
              "Sequence", "BLOB Refs", "Length", "Blocklets", "Clusters", "Cluster", "Cluster", "Flags");
    print_rule(stream, tag_width);
}

void bp_report_print_blob_row(o_stream *stream, const bp_report_blob_row_t *row) {
    // The length is cut to the size of the tag array, so a larger tag_length cannot make the
    // conversion read past it.
    const uint64_t width = std::min<uint64_t>(row->tag_length, sizeof row->tag);
    // The string is made at its full length first because the conversion writes the digits in
    // place, two for each byte.
    std::string tag(size_t(2 * width), '0');
    misc_bintohex_buf(row->tag, width, tag.data(), tag.size());
    os_printf(stream, "%s %9lu %9lu %9u %16lu %16lu %9u %9u %9u %10s\n", tag.c_str(), (unsigned long)row->position,
              (unsigned long)row->sequence, row->blob_references, (unsigned long)row->length,
              (unsigned long)row->blocklets, row->unique_clusters, row->start_cluster, row->end_cluster,
              bp_blob_flags_text(row->flags).c_str());
}

void bp_report_print_blobs_footer(o_stream *stream, uint64_t tag_width) { print_rule(stream, tag_width); }

// Adds one count to the bucket for r. Bucket k from 1 to 9 takes values above the previous power
// of ten up to and including 10^k: 10 goes to base + 1, 11 to base + 2. The caller's base must
// leave room for base + 10.
void bp_report_distribution_add(uint64_t fields[BP_REPORT_FIELD_COUNT], uint32_t base, uint64_t r) {
    if (r == 0) {
        // The blocklet distribution is the one with a bucket for zero, at base itself. For the
        // others a zero is dropped.
        if (base == BP_REPORT_BLOCKLET_DISTRIBUTION) fields[base]++;
        return;
    }
    uint64_t bound = 10;
    for (uint32_t k = 1; k <= 9; k++, bound *= 10) {
        if (r <= bound) {
            fields[base + k]++;
            return;
        }
    }
    // Reached for values above 1,000,000,000, the bound of bucket 9.
    fields[base + 10]++;
}

// Writes a line for each kind of finding whose count is not zero, so findings without counts give
// an empty text.
std::string bp_verify_findings_text(const bp_verify_findings_t &f) {
    std::string out;
    auto line = [&out](const std::string &text) { out += text + "\n"; };
    // The lists may hold fewer entries than were counted: 12 damaged clusters with 10 listed end
    // in "and 2 more".
    auto more = [&line](uint64_t count, size_t listed) {
        if (count > listed) line("  and " + std::to_string(count - listed) + " more");
    };
    if (f.blobs != 0) {
        line("Damaged BLOBs: " + std::to_string(f.blobs));
        // Withheld tags are not "more": the count says how many.
        if (!f.blob_tags.empty()) {
            for (const std::string &tag : f.blob_tags) line("  BLOB " + tag);
            more(f.blobs, f.blob_tags.size());
        }
    }
    if (f.clusters != 0) {
        line("Damaged clusters: " + std::to_string(f.clusters));
        for (uint32_t n : f.cluster_numbers) line("  Cluster " + std::to_string(n));
        more(f.clusters, f.cluster_numbers.size());
    }
    if (f.blocklets != 0) line("Damaged blocklets: " + std::to_string(f.blocklets));
    if (f.repaired_sub_trees != 0) line("Repaired BLOB sub-trees: " + std::to_string(f.repaired_sub_trees));
    const std::pair<uint64_t, const char *> counts[] = {
        {f.orphans, "Orphan blocklets given back: "},
        {f.orphan_clusters, "Orphan clusters given back: "},
        {f.high, "Blocklets with high reference counts fixed: "},
        {f.low, "Blocklets with low reference counts fixed: "},
        {f.tenure, "Blocklets in tenure fixed: "},
        {f.missing, "Referenced blocklets missing, not fixed: "},
        {f.bad_link_cycles, "Index cycles with bad links fixed: "},
        {f.missing_link_clusters, "Clusters with missing index links fixed: "},
        {f.rebuilt_headers, "Rebuilt cluster headers: "},
    };
    // The lines appear in the order of the table above, whichever counts are set.
    for (const auto &[count, text] : counts)
        if (count != 0) line(text + std::to_string(count));
    return out;
}

// Works on a copy and leaves the BLOB count in place, so the text still says how many are damaged
// but names none.
bp_verify_findings_t bp_verify_findings_without_tags(const bp_verify_findings_t &f) {
    bp_verify_findings_t out = f;
    out.blob_tags.clear();
    return out;
}

// Leaves a sorted list without duplicates in *out, replacing what was there. On an error *out
// still holds that list, so the result must be checked before it is used.
ml_error_stack *bp_liberate_cluster_list(const uint32_t *clusters, size_t count, uint32_t highest,
                                         std::vector<uint32_t> *out) {
    out->assign(clusters, clusters + count);
    // The steps below depend on this order: unique drops neighbours alone, and the range checks
    // look just at the two ends. {5, 2, 5} becomes {2, 5}.
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    // The last entry is the greatest, so if it fits the others do too. This check comes first:
    // with a highest of 10, {0, 99} is refused for 99, not for 0.
    if (!out->empty() && out->back() > highest)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "%u is not a valid cluster number. The highest cluster number in the "
                                     "blockpool is %u.",
                                     out->back(), highest);
    // After sorting, a zero can stand only at the front.
    if (!out->empty() && out->front() == 0)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
    // An empty list also ends here as a success; what it means is left to the caller.
    return nullptr;
}
