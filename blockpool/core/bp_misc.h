// Small engine support routines: version texts and banner, termination and
// argument checks, the 16-bit shift of stored data, console run-time and
// memory reports, range and bucket helpers, the cluster list file reader,
// named thread groups and the stored-BLOB summary text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/runtime/datetime.h"

struct array;
struct bp_message_tally;
struct bp_settings_t;
struct ml_error_stack;
struct o_stream;

constexpr size_t BP_VERSION_TEXT_SIZE = 100;

// "%s (%s) r%s" (version, release date, revision) or "%s (%s)" without a
// revision, into 100 bytes.
char *bp_version_string(char *buffer);
// Program name, edition and version text; underlined on a line of its own
// when asked.
void bp_write_version_banner(o_stream *stream, bool underline);
// The same form for given values: "%s (%s) r%lu" when version and revision
// are non-zero, else "%s (%s)".
char *bp_version_text(uint64_t version, uint32_t date, uint64_t revision, char *buffer);
// The first run of digits of the revision text, 0 without one.
uint64_t bp_revision_number();
uint64_t bp_revision_number_of(const char *text);

ml_error_stack *bp_check_terminated();
// A multiple of 512 from 512 to 262144, else code 8.
ml_error_stack *bp_check_block_size(int64_t value);
ml_error_stack *bp_check_tag_argument_length(uint64_t length, const bp_settings_t *settings);

// Adds shift (mod 2^16) to each complete little-endian 16-bit word.
void bp_shift_buffer(void *words, uint64_t length, uint16_t shift);

struct bp_run_time {
    dt_tv wall;
    uint64_t monotonic_us;
};
void bp_run_time_start(bp_run_time *record);
void bp_run_time_report(o_stream *stream, uint64_t *warnings, const bp_run_time *record);
void bp_memory_report(o_stream *stream);
void bp_print_index_cache_mode(o_stream *stream, int64_t mode);

bool bp_range_merge(uint64_t offset1, uint64_t length1, uint64_t offset2, uint64_t length2,
                    uint64_t gap, uint64_t *offset, uint64_t *length);
uint32_t bp_add_saturated(uint32_t a, uint32_t b, uint32_t maximum);
int bp_compare_u32(const void *a, const void *b);

// A new array of u32 cluster numbers from a text file, NULL when it holds
// none or on error.
ml_error_stack *bp_read_cluster_list_file(bp_message_tally *tally, o_stream *stream,
                                          const char *file_name, array **out);

typedef void (*bp_thread_body)(void *argument);
// Runs count threads named "%s_%lu" and waits for them all.
ml_error_stack *bp_start_named_threads(bp_thread_body body, void *argument, const char *name,
                                       uint64_t count);

struct bp_blocklet_flag_counts {
    uint64_t blocklets;         // B
    uint64_t n;                 // N
    uint64_t metadata;          // MD
    uint64_t h;                 // H
    uint64_t p;                 // P
    uint64_t non_linear;        // NL
    uint64_t budget_clusters;   // U
    bool possibly_corrupt;      // C
};
constexpr size_t BP_BLOCKLET_FLAGS_SIZE = 512;
// stitch: {first, second} counts of the BLOB stitcher; R is first, S second.
void bp_format_blocklet_flags(char *buffer, const bp_blocklet_flag_counts *counters,
                              const uint64_t stitch[2]);
