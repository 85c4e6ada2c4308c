// Source BLOB: a stored BLOB whose segments are written into the BLOB being
// stored (stitching). Whole data blocklets of a segment are referenced
// where they lie; blocklets that the segment's ends cut are read back,
// trimmed, rehashed and stored as new blocklets, and metadata blocklets are
// rebuilt with their records clipped to the segment and rebased to the
// target offset (a whole source copied to the start of a new BLOB keeps
// them as they are).
//
// Invariants: every blocklet handed to the target lies inside the segment
// and the unfiltered bytes written add up to the segment's length, else
// the segment fails; the source's rows, lengths and metadata records are
// untrusted: rows that do not fit the segment, metadata that does not add
// up and lengths that cannot be trimmed are error 6, never an assertion,
// and nothing is read past the modify buffer. The metadata regions of a
// data blocklet are described by the nearest metadata run at or before it;
// a segment starts with that run's records clipped to it. The scan
// position is the start of that run (or of the blocklet, with none) for
// the last segment, where a later segment of the source starts scanning.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/parse/bp_parsed_blocklet.h"

struct array;
struct bp_blob_t;
struct bp_settings_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct signature_t;

constexpr uint32_t BP_SOURCE_BLOB_MAGIC1 = 0x05F62496;
constexpr uint32_t BP_SOURCE_BLOB_MAGIC2 = 0x03317392;

// The source's side, from its parsed retrieve. read: the stored bytes of
// collected blocklet number n (its length, uncompressed, metadata filtered
// out) into buffer; error 6 when the copy is corrupt. flag_corrupt: flags
// the stored source Possibly Corrupt. close: frees the retrieve and with it
// the BLOB (NULL: the source destroys the BLOB itself).
struct bp_stitch_source_io_t {
    void *context;
    ml_error_stack *(*read)(void *context, ml_log *log, uint64_t n, const bp_parsed_blocklet *blocklet,
                            uint8_t *buffer, uint64_t size);
    ml_error_stack *(*flag_corrupt)(void *context, ml_log *log);
    void (*close)(void *context, ml_log *log);
};

// The BLOB being stored (the parsed store). at_cluster references a stored
// copy (the blocklet's cluster); *corrupt tells that the copy is flagged
// corrupt (with allow_corrupt the row was appended and the BLOB flagged,
// without it the call answers error 6). data stores a blocklet with data.
struct bp_stitch_target_t {
    void *context;
    ml_error_stack *(*at_cluster)(void *context, ml_log *log, const bp_parsed_blocklet *blocklet, uint32_t cluster,
                                  bool allow_corrupt, bool *corrupt);
    ml_error_stack *(*data)(void *context, ml_log *log, const bp_parsed_blocklet *blocklet);
    ml_error_stack *(*release_clusters)(void *context, ml_log *log);
    uint64_t (*get_offset)(void *context);
    void (*set_offset)(void *context, uint64_t offset);
    void (*set_blob_flag)(void *context, ml_log *log, uint32_t flag, bool value);
};

struct bp_tag_calculator_t;

struct bp_source_blob_t {
    uint32_t magic1;
    bp_blob_t *blob;  // the source's rows (the parsed retrieve's BLOB)
    bp_stitch_source_io_t io;
    std::vector<uint8_t> buffer;  // the modify buffer, taken on first need
    uint64_t buffer_size;         // MaximumBlockletLength
    std::vector<uint8_t> output;  // rebuilt metadata
    signature_t *signature;
    bp_statistics_t *statistics;
    uint64_t hash_width;
    std::vector<uint8_t> tag;
    uint64_t written;
    uint64_t scan_segment_offset;
    uint64_t scan_blocklet_offset;
    uint64_t scan_blocklet_number;
    uint64_t read_back;
    uint64_t blocklets_written;
    uint32_t magic2;
};

void bp_source_blob_check(const bp_source_blob_t *source);
// *out must be NULL. blob is the opened source, kept until destroy (see
// io.close). Counts BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT.
ml_error_stack *bp_source_blob_create(const bp_settings_t *settings, bp_statistics_t *statistics, ml_log *log,
                                      const uint8_t *tag, uint64_t tag_width, bp_blob_t *blob,
                                      const bp_stitch_source_io_t *io, bp_source_blob_t **out);
void bp_source_blob_destroy(bp_source_blob_t *source, ml_log *log);

// Writes [source_offset, source_offset + length) of the source (length 0:
// to the end) at the target's current offset. The tag calculator, when
// given, receives each stored blocklet's hash. *written: the bytes
// written; *corrupt: corrupt source data was met.
ml_error_stack *bp_source_blob_write_segment(bp_source_blob_t *source, ml_log *log,
                                             const bp_stitch_target_t *target, bp_tag_calculator_t *calculator,
                                             uint64_t source_offset, uint64_t length, bool allow_corrupt,
                                             uint64_t *written, bool *corrupt);

// The source of a local pool: a nested parsed retrieve of tag in the
// running operation, read through the retrieve queue.
struct bp_delete_context_t;
struct bp_retrieve_queue_t;
struct bp_session_handle_t;
struct bp_source_blob_opener_t {
    const bp_delete_context_t *context;
    bp_retrieve_queue_t *queue;
    bp_session_handle_t *session;
};
// A bp_stitch_open_source_fn; opener is a bp_source_blob_opener_t.
ml_error_stack *bp_source_blob_open(void *opener, ml_log *log, const uint8_t *tag, bp_source_blob_t **out);

const uint8_t *bp_source_blob_get_tag(const bp_source_blob_t *source);
bool bp_source_blob_has_tag(const bp_source_blob_t *source, const uint8_t *tag);
void bp_source_blob_add_counters(const bp_source_blob_t *source, uint64_t *read_back, uint64_t *written);
