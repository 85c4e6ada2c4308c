// WriteFile: one server streams a file into a file beneath another
// server's FileWriteRoot. The client end (`bp_trans_write_file_t`) sends
// the destination, then data blocks announced by command bytes, and polls
// the acknowledged total without waiting; the server half writes each
// block at the requested offset and acknowledges it. Also the file
// endpoint of the copies and of ReplicateBLOBV2.
//
// Invariants: the server writes only beneath FileWriteRoot: the received
// path must be relative, non-empty, free of ".." components and NULs, and
// is opened beneath the root by the server-host path routine (no symbolic
// link is followed, regular files only). No root, a refused path and a
// failed open are answered with error 11 and their text, an offset beyond
// the file's end and beyond BP_WRITE_FILE_OFFSET_GAP_MAX with error 8 (a
// hole is left only within the file's first BP_WRITE_FILE_OFFSET_GAP_MAX
// bytes); either ends the connection. A block
// size of 0, above 64 MiB or, with direct I/O, not a multiple of 512 is
// refused before the file is opened. The server never allocates from a
// received count (pieces of at most one transfer unit); a data block after
// the finish command is refused (10022) and the finish synchronises the
// file exactly once, after the last block announced before it (write-back
// of the written bytes is started every few MiB meanwhile, so that the
// synchronisation finds little left to write). A client
// record is freed only once closed.
#pragma once

#include <stdint.h>

#include <string>

struct ml_error_stack;
struct ml_log;
struct transact_t;

// File endpoint: the source or destination of a copy.
constexpr uint64_t BP_REPLICATE_FILE_MTIME_UNCHECKED = 0x8000000000000000ull;

struct bp_replicate_file_t {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;        // 0: to the end of the file
    uint32_t block_size = 0;    // the unit of direct I/O
    uint8_t direct_io = 0;
    uint8_t sync = 0;           // synchronise the destination at the end
    uint64_t mtime = BP_REPLICATE_FILE_MTIME_UNCHECKED;  // expected, nanoseconds
};

// Command bytes of channel 5.
enum : uint8_t {
    BP_WRITE_FILE_COMMAND_DATA = 1,
    BP_WRITE_FILE_COMMAND_ABORT = 2,
    BP_WRITE_FILE_COMMAND_FINISH_SYNC = 3,
};

// The largest block size a server takes (a block is written through a
// buffer of about one transfer unit rounded up to it).
constexpr uint64_t BP_WRITE_FILE_BLOCK_SIZE_MAX = 64ull << 20;
constexpr uint64_t BP_WRITE_FILE_UNIT = 1ull << 20;
// A transfer may start beyond the destination's end only below this
// offset, so the holes of a file stay within its first GiB however many
// transfers write it; a later start is refused (error 8) before anything
// is written.
constexpr uint64_t BP_WRITE_FILE_OFFSET_GAP_MAX = 1ull << 30;

// Server half: 0, or 2 on any failure (the connection ends; a reply error
// is sent first unless the request was malformed or the connection lost).
// file_write_root: the virtual server's FileWriteRoot, NULL or empty when
// it has none. link_compression: the connection's method, 0 none.
int bp_trans_write_file_server(transact_t *t, ml_log *log, const char *file_write_root,
                               uint32_t link_compression);

// The by-id half of the server table.
struct bp_server_session_call_t;
int bp_trans_write_file_server_half(const bp_server_session_call_t *call);

// Client end.
constexpr uint32_t BP_TRANS_WRITE_FILE_MAGIC1 = 0xD16252B1;
constexpr uint32_t BP_TRANS_WRITE_FILE_MAGIC2 = 0xE342B253;
constexpr uint32_t BP_TRANS_WRITE_FILE_DEAD1 = 0x2E9DAD4E;
constexpr uint32_t BP_TRANS_WRITE_FILE_DEAD2 = 0x1CBD4DAC;

struct bp_trans_write_file_t {
    uint32_t magic1;
    transact_t *t;
    uint8_t closed;
    uint64_t acknowledged;
    uint32_t magic2;
};

// Writes channels 0 to 4 on t (the remote connection's transaction) and,
// with link compression, compresses channel 7 with that method.
ml_error_stack *bp_trans_write_file_open(transact_t *t, uint32_t link_compression,
                                         const bp_replicate_file_t *destination,
                                         bp_trans_write_file_t **out);
void bp_trans_write_file_check(const bp_trans_write_file_t *file);
// One data block: its length, its bytes, then command 1.
ml_error_stack *bp_trans_write_file_write(bp_trans_write_file_t *file, const void *bytes,
                                          uint64_t count);
ml_error_stack *bp_trans_write_file_poll_ack(bp_trans_write_file_t *file, uint64_t *acknowledged);
ml_error_stack *bp_trans_write_file_close(bp_trans_write_file_t *file);
ml_error_stack *bp_trans_write_file_abort(bp_trans_write_file_t *file);
ml_error_stack *bp_trans_write_file_finish_sync(bp_trans_write_file_t *file);
void bp_trans_write_file_destroy(bp_trans_write_file_t *file);
ml_error_stack *bp_trans_write_file_command(bp_trans_write_file_t *file, uint8_t command);
ml_error_stack *bp_trans_write_file_check_end(bp_trans_write_file_t *file);
