// corvane_bpadmin: the BLOB commands on the open session: delete references
// of a BLOB (or all of them), defragment a BLOB sub-tree, list the BLOBs
// with their attributes in tag order.
//
// Invariants: a tag is given as hexadecimal text of exactly twice the
// session's tag width (either case); numbers are decimal and checked whole;
// a usage error prints the command's usage and returns 2 without touching
// the Blockpool; an operation's error prints its code and text and returns
// 1 (a delete of a BLOB that is not there says only that); the listing's
// header goes out with its first row or after a listing that found none, so
// a query that fails at once prints no table.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bpadmin/bpadmin.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_blob_query.h"
#include "blockpool/engine/bp_blob_tag.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/engine/bp_trans_delete.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/rope.h"

namespace {

// A tag of the session's width from its hexadecimal text.
bool parse_tag(const char *text, uint64_t width, std::string *out) {
    if (width == 0 || width > BP_BLOB_TAG_MAX_WIDTH || strlen(text) != 2 * width) return false;
    out->clear();
    for (uint64_t i = 0; i < width; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out->push_back(char(strtoul(pair, nullptr, 16)));
    }
    return true;
}

bool parse_u32(const char *text, uint32_t *out) {
    if (*text == '\0' || !isdigit(static_cast<unsigned char>(*text))) return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

int failed(bpadmin_t *admin, ml_error_stack *e) {
    const ml::ErrorStackPtr owned(e);
    fprintf(admin->err, "Error %d: %s\n", ml_error_stack_code(e), ml_error_stack_text(e, 1));
    return 1;
}

int usage(bpadmin_t *admin, const char *text) {
    fprintf(admin->err, "usage: corvane_bpadmin %s\n", text);
    return 2;
}

std::string hex(const void *bytes, uint64_t width) {
    char text[2 * BP_BLOB_TAG_MAX_WIDTH + 1];
    bp_blob_tag_bytes_to_ascii(bytes, width, text);
    return text;
}

// Until the command line opens a session there is nothing to work on.
bool no_session(bpadmin_t *admin) {
    if (admin->session != nullptr) return false;
    fprintf(admin->err, "No Blockpool session is open.\n");
    return true;
}

const char kDeleteUsage[] =
    "delete TAG [REFERENCES] [--no-wait] [--ignore-compact-disabled]\n"
    "  removes REFERENCES references of the BLOB. Without REFERENCES (or with 0) it removes\n"
    "  EVERY reference, those of other pieces sharing the BLOB too, and their data goes\n"
    "  with it: to give back what one piece holds, remove 1.";
const char kDefragUsage[] = "defrag SUB-TREE";
const char kQueryUsage[] = "query [--from TAG] [--max COUNT]";

}  // namespace

int bpadmin_delete(bpadmin_t *admin, int argc, char **argv) {
    if (no_session(admin)) return 2;
    const uint64_t width = bp_session_handle_get_tag_length(admin->session);
    std::string tag;
    uint32_t references = 0;
    bool wait = true, ignore = false, have_tag = false, have_count = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-wait") == 0) {
            wait = false;
        } else if (strcmp(argv[i], "--ignore-compact-disabled") == 0) {
            ignore = true;
        } else if (!have_tag) {
            if (!parse_tag(argv[i], width, &tag)) {
                fprintf(admin->err, "The tag must be %lu hexadecimal digits.\n", static_cast<unsigned long>(2 * width));
                return usage(admin, kDeleteUsage);
            }
            have_tag = true;
        } else if (!have_count && parse_u32(argv[i], &references)) {
            have_count = true;
        } else {
            return usage(admin, kDeleteUsage);
        }
    }
    if (!have_tag) return usage(admin, kDeleteUsage);
    bp_delete_request_t request{reinterpret_cast<const uint8_t *>(tag.data()), references, uint8_t(ignore ? 1 : 0),
                                uint8_t(wait ? 1 : 0)};
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    ml::ErrorStackPtr e(references == 0
                            ? bp_handle_delete_blob_all(admin->session, nullptr, &request, &statistics)
                            : bp_handle_delete_blob_references(admin->session, nullptr, &request, &statistics));
    if (e != nullptr) {
        // A BLOB that is gone is named as such, not as a failed delete.
        if (ml_error_stack_code(e.get()) != BP_ERROR_BLOB_NOT_FOUND) return failed(admin, e.release());
        fprintf(admin->err, "Error %d: BLOB %s is not in the blockpool.\n", BP_ERROR_BLOB_NOT_FOUND,
                hex(tag.data(), width).c_str());
        return 1;
    }
    if (references == 0)
        fprintf(admin->out, "Deleted all references of BLOB %s.\n", hex(tag.data(), width).c_str());
    else
        fprintf(admin->out, "Deleted %u references of BLOB %s.\n", references, hex(tag.data(), width).c_str());
    if (statistics.valid != 0) {
        fprintf(admin->out, "Input bytes                   : %llu\n",
                static_cast<unsigned long long>(statistics.input_bytes));
        fprintf(admin->out, "Unique bytes pre-compression  : %llu\n",
                static_cast<unsigned long long>(statistics.unique_before));
        fprintf(admin->out, "Unique bytes post-compression : %llu\n",
                static_cast<unsigned long long>(statistics.unique_after));
    }
    return 0;
}

int bpadmin_defrag(bpadmin_t *admin, int argc, char **argv) {
    if (no_session(admin)) return 2;
    uint32_t sub_tree = 0;
    if (argc != 2 || !parse_u32(argv[1], &sub_tree)) return usage(admin, kDefragUsage);
    ml_error_stack *e = bp_handle_defrag(admin->session, nullptr, sub_tree);
    if (e != nullptr) return failed(admin, e);
    fprintf(admin->out, "BLOB sub-tree 0x%08X defragmented.\n", sub_tree);
    return 0;
}

int bpadmin_query(bpadmin_t *admin, int argc, char **argv) {
    if (no_session(admin)) return 2;
    const uint64_t width = bp_session_handle_get_tag_length(admin->session);
    std::string start;
    uint32_t maximum = 0xFFFFFFFFu;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--from") == 0 && i + 1 < argc) {
            if (!parse_tag(argv[++i], width, &start)) {
                fprintf(admin->err, "The tag must be %lu hexadecimal digits.\n", static_cast<unsigned long>(2 * width));
                return usage(admin, kQueryUsage);
            }
        } else if (strcmp(argv[i], "--max") == 0 && i + 1 < argc) {
            if (!parse_u32(argv[++i], &maximum)) return usage(admin, kQueryUsage);
        } else {
            return usage(admin, kQueryUsage);
        }
    }
    bp_handle_query_iterator_t *it = nullptr;
    ml_error_stack *e = bp_handle_query_iterator_create_from_tag(admin->session, nullptr,
                                                                 rope_create_bytes(start.data(), start.size()), &it);
    if (e != nullptr) return failed(admin, e);
    // The header goes out with the first row, or at the end of a listing
    // that found none: a query the server refuses prints no table.
    bool header = false;
    const auto print_header = [&] {
        if (header) return;
        header = true;
        fprintf(admin->out, "%-*s %10s %15s %10s %8s %10s %10s %18s\n", int(2 * width), "Tag", "References",
                "Length", "Flags", "Clusters", "Lowest", "Highest", "Address");
    };
    rope *tag = rope_create_cstr("");
    uint64_t count = 0;
    while (count < maximum) {
        bp_blob_query_record_t r{tag, 0, 0, 0, 0, 0, 0, 0};
        e = bp_handle_query_iterator_next(it, nullptr, &r);
        if (e != nullptr || rope_length(tag) == 0) break;
        print_header();
        char address[24];
        if (r.disk_address == BP_BLOB_DISK_ADDRESS_NONE)
            snprintf(address, sizeof address, "-");
        else
            snprintf(address, sizeof address, "0x%016llX", static_cast<unsigned long long>(r.disk_address));
        fprintf(admin->out, "%-*s %10u %15llu 0x%08X %8u %10u %10u %18s\n", int(2 * width),
                hex(rope_data(tag), rope_length(tag)).c_str(), r.reference_count,
                static_cast<unsigned long long>(r.length), r.flags, r.unique_clusters, r.lowest_cluster,
                r.highest_cluster, address);
        ++count;
    }
    rope_destroy(tag);
    bp_handle_query_iterator_destroy(it);
    if (e != nullptr) return failed(admin, e);
    print_header();
    fprintf(admin->out, "%llu BLOBs.\n", static_cast<unsigned long long>(count));
    return 0;
}
