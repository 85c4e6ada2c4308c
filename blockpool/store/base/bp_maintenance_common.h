// What every store's maintenance shares, so that the store on disk and the
// in-memory store answer alike: the names of the BLOB flags, the BLOBs
// report's text (header, rows, footer), the report's reference-count
// distributions, the wording of a verify's findings and the check of a
// liberate run's cluster list. Clients and the admin tool read these texts:
// they change only together with them.
//
// Invariants: each text and name is defined here only; nothing here holds
// state, so any thread may call it at any time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "blockpool/store/base/bp_store_maintenance.h"

struct ml_error_stack;
struct o_stream;

// ---- BLOB flags -----------------------------------------------------------------

// The name of one BLOB flag bit ("Possibly Corrupt", "Cancelled", ...);
// NULL for a value that is not exactly one known flag.
const char *bp_blob_flag_name(uint32_t flag);
// A flag word as the BLOB headers and the BLOBs report print it: "Normal"
// for none, else the names of its known bits in bit order joined with "|".
std::string bp_blob_flags_text(uint32_t flags);

// ---- the BLOBs report ---------------------------------------------------------

// The header: the title between two rules, the dates (packed date-times,
// 0: not set), the pool's root directory and the column heads. tag_width
// is the pool's BLOB tag width in bytes (the tag column is twice as wide).
void bp_report_print_blobs_header(o_stream *stream, uint64_t tag_width, const char *root, uint32_t now,
                                  uint32_t creation, uint32_t upgrade, uint32_t open, uint32_t server_start);
// One row.
void bp_report_print_blob_row(o_stream *stream, const bp_report_blob_row_t *row);
// The closing rule.
void bp_report_print_blobs_footer(o_stream *stream, uint64_t tag_width);

// ---- report fields ----------------------------------------------------------------

// Counts reference count r into the distribution at base
// (BP_REPORT_BLOCKLET_DISTRIBUTION or BP_REPORT_BLOB_DISTRIBUTION) of
// fields: r 0 into base (blocklets only; a BLOB's 0 counts nowhere), up to
// 10 into base + 1, up to 100 into base + 2, ..., up to 10^9 into base + 9,
// above into base + 10.
void bp_report_distribution_add(uint64_t fields[BP_REPORT_FIELD_COUNT], uint32_t base, uint64_t r);

// ---- verification -------------------------------------------------------------------

// The findings as lines of text ("Damaged BLOBs: 2", "  BLOB 0A1B...",
// "Damaged clusters: 1", "  Cluster 3", "Damaged blocklets: 4", "Repaired
// BLOB sub-trees: 1", "Orphan blocklets given back: 381", "Orphan clusters
// given back: 2", and a line for
// each other kind of reference count fixed; "  and N more" after a list
// that was cut); empty when nothing was found.
std::string bp_verify_findings_text(const bp_verify_findings_t &findings);
// The findings for a client that may not list the pool: the count of
// damaged BLOBs without their tags (a tag is all such a client needs to
// read a BLOB), the rest as found. Worded, they name no tag.
bp_verify_findings_t bp_verify_findings_without_tags(const bp_verify_findings_t &findings);

// ---- liberation --------------------------------------------------------------------

// A liberate start's cluster list (count numbers) sorted, without repeats,
// into *out; BP_ERROR_INVALID_ARGUMENT when it names cluster 0 or one above
// highest (the pool's highest cluster number).
ml_error_stack *bp_liberate_cluster_list(const uint32_t *clusters, size_t count, uint32_t highest,
                                         std::vector<uint32_t> *out);
