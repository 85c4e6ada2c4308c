// Local store stream: turns a byte stream written by a client into one BLOB
// of a local Blockpool. Each write goes through the data shift, the tag
// calculator, the BLOB parser (backup-stream filters and blocklet parser)
// and the parsed store. Writes may land at other offsets (non-linear BLOBs);
// the holes they leave are filled with zeros when the tag is asked for.
//
// Invariants: the parse position (bytes handed to the parser) differs from
// the write position only between a seek and the next write; bytes the
// parser held back are kept by the stream (buffered writes) or by the
// caller (unbuffered writes), never both; after the tag is taken no byte is
// written; after a failure every call but destroy is refused with its
// error, and the parsed store has already taken its references back. One
// thread uses a stream at a time.
#pragma once

#include <stdint.h>

#include "blockpool/store/blob/bp_stitch_master.h"
#include "blockpool/store/blob/bp_store_parsed.h"

struct ml_error_stack;
struct ml_log;
struct ml_observe;

constexpr uint32_t BP_STORE_STREAM_MAGIC1 = 0xD000E012;
constexpr uint32_t BP_STORE_STREAM_MAGIC2 = 0xEF0304C0;
constexpr uint32_t BP_STORE_STREAM_DEAD1 = 0x2FFF1FED;
constexpr uint32_t BP_STORE_STREAM_DEAD2 = 0x10FCFB3F;

// Stream options (copied at create).
struct bp_store_stream_options_t {
    uint8_t filter_type = 1;            // 1 no filtering, 3 detect metadata, 4 random test filter
    const char *filter_text = nullptr;  // options of the stream's master filter, or NULL
    uint64_t shift = 0;                 // added to every 16-bit little-endian word written
    uint8_t non_blocking_stitch = 0;    // kept, not read by the local stream
    // Opens the source BLOBs of stitches (writes from other BLOBs); NULL:
    // such writes are refused with 7.
    bp_stitch_open_source_fn open_source = nullptr;
    void *open_context = nullptr;
    // With no opener: the pool's retrieve queue, through which the stream
    // reads its sources from its own pool (nested parsed retrieves in the
    // running operation); NULL: writes from other BLOBs are refused.
    bp_retrieve_queue_t *source_queue = nullptr;
    bp_session_handle_t *source_session = nullptr;  // the session the queue's reads run in
};

struct bp_retrieve_queue_t;
struct bp_session_handle_t;
struct bp_store_stream_t;

// context: as for bp_store_parsed_create (copied). observe: the
// transaction's observation record, or NULL.
ml_error_stack *bp_store_stream_create(const bp_delete_context_t *context, ml_log *log,
                                       const bp_store_stream_options_t *options, const bp_store_options_t *store,
                                       ml_observe *observe, bp_store_stream_t **out);
void bp_store_stream_check(const bp_store_stream_t *stream);
// Cancels a store that was neither finished nor cancelled.
void bp_store_stream_destroy(bp_store_stream_t *stream, ml_log *log);

// Buffered: the stream keeps what the parser holds back.
ml_error_stack *bp_store_stream_write(bp_store_stream_t *stream, ml_log *log, const void *data, uint64_t length,
                                      bool last);
// Unbuffered: data holds `held` bytes handed in before (not consumed then)
// followed by `fresh` new ones; the caller keeps data + *consumed onwards.
// A data shift is applied to the new bytes in place.
ml_error_stack *bp_store_stream_write_unbuffered(bp_store_stream_t *stream, ml_log *log, void *data,
                                                 uint64_t held, uint64_t fresh, bool last, uint64_t *consumed);
// A range of a stored BLOB (stitching).
ml_error_stack *bp_store_stream_write_from_blob(bp_store_stream_t *stream, ml_log *log, const uint8_t *source_tag,
                                                bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                                uint64_t *written, bool *corrupt);
void bp_store_stream_seek(bp_store_stream_t *stream, uint64_t position);
uint64_t bp_store_stream_tell(const bp_store_stream_t *stream);
uint64_t bp_store_stream_get_length(const bp_store_stream_t *stream);
ml_error_stack *bp_store_stream_flush(bp_store_stream_t *stream, ml_log *log);
ml_error_stack *bp_store_stream_cancel(bp_store_stream_t *stream, ml_log *log);
// tag: bp_store_stream_get_tag_width bytes. Repeated calls give the same tag.
ml_error_stack *bp_store_stream_tag(bp_store_stream_t *stream, ml_log *log, uint8_t *tag);
ml_error_stack *bp_store_stream_finish(bp_store_stream_t *stream, ml_log *log, uint8_t *tag);
uint64_t bp_store_stream_get_tag_width(const bp_store_stream_t *stream);
void bp_store_stream_merge_statistics(const bp_store_stream_t *stream, bp_statistics_operation_t *into);
bool bp_store_stream_is_done(const bp_store_stream_t *stream);
bp_store_parsed_t *bp_store_stream_get_store(const bp_store_stream_t *stream);
