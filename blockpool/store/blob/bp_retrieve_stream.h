// Local retrieve stream: reads one stored BLOB of a local Blockpool by its
// tag as a byte stream. A window on the BLOB's blocklet rows says where the
// next read round starts; each round hands the blocklets the requested bytes
// need to the retrieve queue, keeps a blocklet that a read only partly
// consumed (first- and last-blocklet caches), puts the metadata regions of
// a filtered BLOB back into the data and, in buffer mode 1, reads ahead.
// Data found corrupt marks the BLOB Possibly Corrupt and the read goes on
// from another stored instance of the tag.
//
// Reading ahead (buffer mode 1): a window of segments of whole blocklets,
// each read by a retrieve queue job of its own into a buffer borrowed from
// the queue, kept in flight ahead of the reader in BLOB order, so that the
// queue's workers decompress and check the next segments while the caller
// takes the current one. The window starts at two segments and doubles with
// each segment read through, up to RetrieveStreamBufferSize bytes in all.
// In a filtered BLOB a segment also reads the metadata rows before its data
// rows (at most a segment's bytes of them, else rounds read there); once its
// job has passed, the segment's metadata is added to the window's own
// regions (begun with the run before the window's first row, as a round's
// are) and the regions are put back into its blocklets, segment after
// segment in BLOB order, so the window holds played-back bytes. A
// segment's bytes are handed out only once its whole job has passed and its
// regions are back; a read the window cannot serve (a job that failed, rows
// or metadata that do not add up) drops the window, waiting for every job of
// it, and is read by a round as without it, so errors, corrupt flags and
// retries on other copies are those of rounds.
// Otherwise rounds read through a buffer of RetrieveStreamBufferSize. Jobs
// of the window may be in flight between calls: the retrieve queue outlives
// every stream over it, and destroy waits for them.
// Lists of asynchronous requests are served in submission order on the
// thread "retrieve_stream", into stream buffers handed out within a memory
// budget.
//
// Invariants: every read (synchronous or a request's) runs under the inner
// mutex, so rounds never overlap; the request mutex guards the request
// queue, the thread state, the completed count and the tokens, and is never
// taken while the inner mutex is held. A cache is valid only for the BLOB
// instance that filled it. Stored rows and metadata are untrusted: a round
// that does not add up (a metadata row in the middle of a blocklet, no
// bytes, more bytes than asked, stored and metadata lengths that disagree
// with the row) is error 6 and the stream tries another copy; it never
// asserts. After an error that no copy could mend the stream is latched:
// only destroy remains.
//
// The running transaction comes in as the delete context (tree, view,
// Blockpool, the access operation, started at create and finished at
// destroy); the retrieve queue and the session it passes to its reader come
// beside it.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <vector>

#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "common/runtime/condition.h"
#include "common/runtime/ml_mutex.h"

struct bp_blob_blocklet_t;
struct bp_blob_tree_iterator_t;
struct bp_blob_t;
struct bp_blocklet_quarantine_t;
struct bp_meta_data_array;
struct bp_retrieve_queue_t;
struct bp_retrieve_stream_request_t;
struct bp_session_handle_t;
struct bp_stream_buffer_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct ml_thread;
struct rope;

constexpr uint32_t BP_RETRIEVE_STREAM_MAGIC1 = 0xD348B013;
constexpr uint32_t BP_RETRIEVE_STREAM_MAGIC2 = 0xB0135666;
constexpr uint32_t BP_RETRIEVE_STREAM_DEAD1 = 0x2CB74FEC;
constexpr uint32_t BP_RETRIEVE_STREAM_DEAD2 = 0x4FECA999;

// Request thread states.
constexpr uint32_t BP_RETRIEVE_STREAM_IDLE = 0x01D464C2;
constexpr uint32_t BP_RETRIEVE_STREAM_RUNNING = 0x042D3F55;
constexpr uint32_t BP_RETRIEVE_STREAM_FINISHED = 0x0DF9A9C8;

// Queue entry states.
constexpr uint32_t BP_RETRIEVE_STREAM_ENTRY_NEW = 0x03369FFC;
constexpr uint32_t BP_RETRIEVE_STREAM_ENTRY_QUEUED = 0x0FCDD77A;
constexpr uint32_t BP_RETRIEVE_STREAM_ENTRY_TAKEN = 0x06C37D31;

// Buffer modes.
constexpr uint32_t BP_RETRIEVE_STREAM_DIRECT = 0;
constexpr uint32_t BP_RETRIEVE_STREAM_READ_AHEAD = 1;

// A blocklet kept whole for the next read (stored bytes).
struct bp_retrieve_stream_cache_t {
    bool valid = false;
    uint64_t index = 0;
    std::vector<uint8_t> buffer;
    uint64_t stored = 0;
};

// A data blocklet of a filtered BLOB's segment: BLOB bytes [start, start +
// length), of which stored bytes are stored (the rest are its regions).
struct bp_retrieve_stream_played_t {
    uint64_t start;
    uint64_t length;
    uint64_t stored;
};

// A segment of the read-ahead window: the whole blocklets covering BLOB
// bytes [start, end), stored at start + their offset in buffer. In a
// filtered BLOB also the metadata rows before them (their stored bytes in
// metadata) and the data blocklets whose regions go back in once the job
// has passed.
struct bp_retrieve_stream_segment_t {
    uint64_t start = 0;
    uint64_t end = 0;
    uint8_t *buffer = nullptr;  // the retrieve queue's
    uint64_t capacity = 0;
    std::vector<bp_retrieve_blocklet_t> records;
    uint64_t job = 0;  // 0: nothing left to wait for
    std::vector<uint8_t> metadata;
    std::vector<bp_retrieve_stream_played_t> blocklets;
    bool played = false;  // bytes final (regions back in)
};

struct bp_retrieve_stream_entry_t {
    bp_retrieve_stream_request_t *request;
    uint32_t status;
};

struct bp_retrieve_stream_t {
    uint32_t magic1;
    bp_delete_context_t context;
    bp_session_handle_t *session;  // passed through to the retrieve queue's reader
    bp_retrieve_queue_t *queue;
    std::vector<uint8_t> tag;
    uint32_t tag_algorithm;
    uint32_t buffer_mode;
    uint64_t read_ahead_size;
    bp_blob_t *blob;
    std::vector<bp_blob_t *> retired;  // instances left after a retry; the quarantine may name them
    bp_blob_tree_iterator_t *instances;
    bp_blob_blocklet_t *row;
    uint64_t position;
    uint64_t window;
    uint64_t index;
    uint32_t within;
    // The rounds' read-ahead buffer, read_ahead_size bytes once first used;
    // never zeroed (only its first read_ahead_valid bytes are ever read).
    std::unique_ptr<uint8_t[]> read_ahead;
    uint64_t read_ahead_offset;
    uint64_t read_ahead_valid;
    std::deque<bp_retrieve_stream_segment_t> ahead;  // the window, in BLOB order, contiguous
    uint64_t ahead_index;    // the next row the window reads
    uint64_t ahead_start;    // its BLOB offset
    uint64_t ahead_depth;    // segments kept in flight now
    uint64_t ahead_limit;    // at most
    uint64_t ahead_segment;  // bytes a segment aims at
    bp_meta_data_array *ahead_regions;  // a filtered BLOB's regions from the window's played segments on
    bp_retrieve_stream_cache_t first;
    bp_retrieve_stream_cache_t last;
    std::vector<uint8_t> metadata;  // metadata blocklets of the current round or window
    uint64_t metadata_bytes;
    std::vector<uint8_t> expand;    // a cached blocklet with its regions put back
    bp_meta_data_array *regions;
    uint8_t latched;
    ml_observe *observe;
    ml_thread *thread;
    std::deque<bp_retrieve_stream_entry_t *> requests;
    ml_mutex request_mutex;
    ml_mutex inner;
    condition wake;
    uint32_t state;
    uint64_t completed;
    uint64_t request_limit;
    uint64_t last_token;
    uint64_t buffer_limit;
    uint64_t buffer_used;
    bp_blocklet_quarantine_t *quarantine;
    ml_log *log;
    bool operation;  // the context's operation was started
    uint32_t magic2;
};

// Opens the BLOB of tag (tag_length bytes: the tree's tag width) for
// reading. buffer_mode 0 reads into the caller's memory, 1 through the
// read-ahead buffer (RetrieveStreamBufferSize). observe may be NULL.
ml_error_stack *bp_retrieve_stream_create(const bp_delete_context_t *context, bp_retrieve_queue_t *queue,
                                          bp_session_handle_t *session, ml_log *log, const uint8_t *tag,
                                          uint64_t tag_length, uint32_t buffer_mode, ml_observe *observe,
                                          bp_retrieve_stream_t **out);
// The stream over a BLOB the caller opened (taken over; its lock already
// released), without an access operation. Without a tree in the context
// there is no other copy to retry with.
ml_error_stack *bp_retrieve_stream_open_blob(const bp_delete_context_t *context, bp_retrieve_queue_t *queue,
                                             bp_session_handle_t *session, ml_log *log, bp_blob_t *blob,
                                             uint32_t buffer_mode, bp_retrieve_stream_t **out);
void bp_retrieve_stream_check(const bp_retrieve_stream_t *stream);
void bp_retrieve_stream_destroy(bp_retrieve_stream_t *stream);

uint64_t bp_retrieve_stream_get_length(bp_retrieve_stream_t *stream);
bool bp_retrieve_stream_test_flag(bp_retrieve_stream_t *stream, uint32_t mask);
uint64_t bp_retrieve_stream_tell(bp_retrieve_stream_t *stream);
bool bp_retrieve_stream_is_at_end(bp_retrieve_stream_t *stream);
ml_error_stack *bp_retrieve_stream_seek(bp_retrieve_stream_t *stream, ml_log *log, uint64_t offset);
// One round at the position (at most `length` bytes, possibly fewer; 0 at
// and past the end); the position advances by *read.
ml_error_stack *bp_retrieve_stream_read(bp_retrieve_stream_t *stream, ml_log *log, void *memory, uint64_t length,
                                        uint64_t *read);

// Asynchronous requests: submitted in order, served on "retrieve_stream",
// handed back by wait in the same order. At most RetrieveStreamRequestLimit
// outstanding. The stream owns submitted requests until wait returns them.
ml_error_stack *bp_retrieve_stream_submit_requests(bp_retrieve_stream_t *stream,
                                                   bp_retrieve_stream_request_t **requests, uint64_t count);
// timeout_ms -1 waits without end; *request must be NULL on entry.
ml_error_stack *bp_retrieve_stream_wait_request(bp_retrieve_stream_t *stream, int64_t timeout_ms,
                                                bp_retrieve_stream_request_t **request);
ml_error_stack *bp_retrieve_stream_cancel_request(bp_retrieve_stream_t *stream, uint64_t token);

// Stream buffer types (the stream buffer's type words).
ml_error_stack *bp_retrieve_stream_buffer_create(bp_retrieve_stream_t *stream, uint32_t type, uint64_t length,
                                                 uint64_t offset, uint32_t segment_kind, const rope *segment_name,
                                                 bp_stream_buffer_t **out);
void bp_retrieve_stream_buffer_release(bp_retrieve_stream_t *stream, bp_stream_buffer_t *buffer);

// digest: the caller's Hash over the retrieved bytes (tag width bytes).
ml_error_stack *bp_retrieve_stream_check_final_hash(bp_retrieve_stream_t *stream, ml_log *log,
                                                    const uint8_t *digest);
