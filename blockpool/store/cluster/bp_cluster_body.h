// Cluster body and blocklet data: the body buffer (the byte image of one
// cluster's elements, 512-aligned outside the heap), the body size, the
// per-thread cluster context used to hash, decompress and read ranges of a
// body file into, and the one routine
// that reads blocklet data out of a body or a segment of one, with its checks.
// The routine checks the hashes of a run of requests as one batch (SIMD lanes
// for MD5), and a request is served (its returned fields set) only once its
// own check and those of every request before it have passed. A compressed
// element may be decompressed straight into its request's buffer before its
// check; when that check fails, those bytes are zeroed.
//
// Element format (little-endian): uncompressed, u32 data length L (1..M) then
// L bytes; compressed, u32 0xFFFFFFFF then one compressed block (header v2 or
// later) whose content is the uncompressed element. Fill after the last
// element is 0xFE (rounded for writing) or 0xFD (compaction).
//
// Stored bytes are untrusted: every mismatch between a slot and its element
// is an error of code 6 and, where the data was found wrong, flags the slot
// corrupt. Only request and segment inconsistencies of the caller assert.
#pragma once

#include <stdint.h>

struct bp_cluster_header_t;
struct bp_cluster_spares_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;
struct signature_t;

constexpr uint32_t BP_CLUSTER_BODY_MAGIC1 = 0xb7e85e98;
constexpr uint32_t BP_CLUSTER_BODY_MAGIC2 = 0x61c3e933;
constexpr uint32_t BP_CLUSTER_BODY_DEAD1 = 0x4817a167;
constexpr uint32_t BP_CLUSTER_BODY_DEAD2 = 0x9e3c16cc;
constexpr uint32_t BP_CLUSTER_CONTEXT_MAGIC1 = 0xd1bcf3de;
constexpr uint32_t BP_CLUSTER_CONTEXT_MAGIC2 = 0xe7c1970f;
constexpr uint32_t BP_CLUSTER_CONTEXT_DEAD1 = 0x2e430c21;
constexpr uint32_t BP_CLUSTER_CONTEXT_DEAD2 = 0x183e68f0;
constexpr uint32_t BP_CLUSTER_COMPRESSED_MARKER = 0xFFFFFFFF;
constexpr uint64_t BP_CLUSTER_BODY_ALIGNMENT = 512;
// Body memory starts on a page (which is also 512-aligned): direct I/O from
// a buffer that is only sector-aligned is split into pieces by the kernel
// and writes new files many times slower.
constexpr uint64_t BP_CLUSTER_BODY_MEMORY_ALIGNMENT = 4096;
constexpr uint8_t BP_CLUSTER_FILL = 0xFE;
constexpr uint8_t BP_CLUSTER_COMPACT_FILL = 0xFD;

struct bp_cluster_body_t {
    uint32_t magic1;
    uint64_t length;
    uint8_t *data;  // aligned to 512, outside the heap; NULL when empty
    bp_cluster_spares_t *spares;  // where its memory goes and comes from, or NULL
    uint32_t magic2;
};

struct bp_cluster_context_t {
    uint32_t magic1;
    signature_t *signature;
    uint8_t *buffer;
    uint32_t buffer_size;  // M + 4
    bool analysis;
    // Staging area of a batched read (decompressed elements), allocated on
    // the first read of several compressed blocklets; NULL until then.
    uint8_t *batch;
    uint64_t batch_size;
    // Read buffer for ranges of a body file (4096-aligned), kept between
    // reads so that each read does not map and fault in fresh pages; NULL
    // until the first range read.
    uint8_t *range;
    uint64_t range_size;
    uint32_t magic2;
};

// One blocklet to read (32 bytes).
struct bp_cluster_data_request_t {
    void *buffer;
    uint64_t buffer_size;
    uint32_t slot;
    uint32_t compressed;       // out: 1 when returned still compressed
    uint32_t flags;            // out: the slot's flags
    uint32_t returned_length;  // out
};
static_assert(sizeof(bp_cluster_data_request_t) == 32);

bp_cluster_body_t *bp_cluster_body_create();
// A body whose memory comes from spares when one fits and goes back to them
// when it is destroyed (it holds a share of them).
bp_cluster_body_t *bp_cluster_body_create_from(bp_cluster_spares_t *spares);
ml_error_stack *bp_cluster_body_create_sized(const char *reference, uint64_t length, bp_cluster_body_t **out);
ml_error_stack *bp_cluster_body_duplicate(const bp_cluster_body_t *body, const char *reference,
                                          bp_cluster_body_t **out);
uint8_t *bp_cluster_body_get_data(const bp_cluster_body_t *body);
uint64_t bp_cluster_body_get_length(const bp_cluster_body_t *body);
// Resizing keeps the bytes up to the smaller length; bytes beyond the old
// length are not initialised (the body may reuse a destroyed body's memory,
// see spares below):
// whoever grows a body writes every byte it later reads or stores. Memory
// stays with the body while it shrinks to no less than half of it.
// Unchecked resize: an allocation failure is fatal.
void bp_cluster_body_resize(bp_cluster_body_t *body, uint64_t length);
ml_error_stack *bp_cluster_body_resize_checked(bp_cluster_body_t *body, const char *reference, uint64_t length);
ml_error_stack *bp_cluster_body_set(bp_cluster_body_t *body, const char *reference, const void *bytes,
                                    uint64_t length);
// The memory goes back to the body's spares while they keep buffers and
// have room, made if need be by freeing smaller spares; else it is freed.
void bp_cluster_body_destroy(bp_cluster_body_t *body);
// Test support: every body byte not yet written is set to value (0..255)
// when it is handed out, or left as it is (-1, the default).
void bp_cluster_body_set_poison(int value);

// Spare body buffers: at most count buffers and bytes bytes of destroyed
// bodies' memory, for new bodies made from them. Created with one share;
// close stops keeping buffers, frees the idle ones and drops that share;
// the last share dropped frees the object.
bp_cluster_spares_t *bp_cluster_spares_create(uint32_t count, uint64_t bytes);
bp_cluster_spares_t *bp_cluster_spares_share(bp_cluster_spares_t *spares);
void bp_cluster_spares_release(bp_cluster_spares_t *spares);
void bp_cluster_spares_close(bp_cluster_spares_t *spares);
uint32_t bp_cluster_spares_get_count(bp_cluster_spares_t *spares);
void bp_cluster_body_check(const bp_cluster_body_t *body);
uint64_t bp_cluster_body_size(const bp_settings_t *settings);

bp_cluster_context_t *bp_cluster_context_create(const bp_settings_t *settings);
void bp_cluster_context_destroy(bp_cluster_context_t *context);
void bp_cluster_context_check(const bp_cluster_context_t *context);
signature_t *bp_cluster_context_get_signature(const bp_cluster_context_t *context);
uint8_t *bp_cluster_context_get_buffer(const bp_cluster_context_t *context);
uint32_t bp_cluster_context_get_buffer_size(const bp_cluster_context_t *context);
bool bp_cluster_context_is_analysis(const bp_cluster_context_t *context);
// The context's range buffer with room for length bytes (4096-aligned):
// grown when too small, kept for the next read. A length above limit is
// not kept: NULL, and the caller allocates for that read alone. NULL also
// when memory runs out.
uint8_t *bp_cluster_context_range_buffer(bp_cluster_context_t *context, uint64_t length, uint64_t limit);

// Reads the requests in order out of a segment of a body that starts at body
// offset segment_start; the first error ends the call. Runs of requests are
// decompressed first and hashed together, then compared and copied out in
// order: the requests before the failing one are served, the failing one and
// those after it are not (their returned fields untouched, their buffers
// untouched or, where unchecked bytes were decompressed into them, zeroed),
// and the error, the slot flags and the log are those of reading the
// requests one at a time. A compressed element goes straight into its
// buffer when the 4 bytes before that buffer end the buffer of the request
// read just before it in the call (they are borrowed for the element's
// length word and put back); the caller reads no buffer of the call before
// it returns, and gives requests buffers that do not overlap.
ml_error_stack *bp_cluster_header_get_blocklets_data(bp_cluster_header_t *header, ml_log *log,
                                                     uint64_t decompress_set, bp_cluster_context_t *context,
                                                     const uint8_t *segment, uint64_t segment_start,
                                                     uint64_t segment_length, bp_cluster_data_request_t *requests,
                                                     uint64_t count);
// Hashes data and compares with the slot's hash; clears or sets the slot's
// corrupt flag. compressed picks the internal reference of a mismatch.
ml_error_stack *bp_cluster_header_check_blocklet_hash(bp_cluster_header_t *header, ml_log *log,
                                                      bp_cluster_context_t *context, uint32_t slot,
                                                      const uint8_t *data, uint64_t length, bool compressed);
// An error of code 6 with the texts given, ending with "BLOB or blocklet data
// is missing or corrupt.".
ml_error_stack *bp_cluster_corrupt_error(const char *first, const char *second);
