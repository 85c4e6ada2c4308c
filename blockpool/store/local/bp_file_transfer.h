// File transfers of a store or retrieve that runs in this process: a file
// (or the console, or a file the caller opened) read in chunks into a
// store, or a BLOB (or a range of it) read into a file. The stream side is
// the caller's: the engine's store and retrieve dispatch (any session) and
// the local session's own streams (bp_local_file.h) drive the same loops.
// No store code: the plug-in's engine build links this too.
//
// Invariants: a file the caller opened is read or written as it is,
// positioned at the file offset, and never closed here; every other file
// opened here is closed on every path; a store reads chunks of the store
// buffer size (StoreBufferSize too small for one read: engine error 9) with
// a termination check between chunks; a retrieve cuts the range to the
// BLOB's end and checks the final hash only when asked and the BLOB tag is
// the data's digest (setting BLOBTag 0).
#pragma once

#include <stdint.h>

struct bp_settings_t;
struct ml_error_stack;
struct ml_file_handle;
struct ml_log;

// A file to store from or retrieve into. path "-" is the console, unless
// the caller hands in a file it opened: then that file is used as it is
// (positioned at the file offset, never reopened by path nor closed) and
// path only names it in messages. A server half passes the file it opened
// after confining a peer's path, so a peer's "-" never means the console.
struct bp_file_spec_t {
    const char *path;
    ml_file_handle *opened = nullptr;
    uint64_t file_offset;
    uint64_t length;       // 0: to the end
    uint32_t block_size;
    uint8_t direct_io;
    uint8_t sockets_allowed;
    uint8_t truncate;      // retrieve only
};

namespace bp {

// The store side of a file store.
class FileStoreSink {
public:
    virtual ~FileStoreSink() = default;
    // Makes the store; called once the input is open and the buffer made.
    virtual ml_error_stack *open(ml_log *log) = 0;
    virtual ml_error_stack *write(ml_log *log, const void *data, uint64_t length) = 0;
    // Ends the store with every byte written; the tag is the caller's.
    virtual ml_error_stack *finish(ml_log *log) = 0;
    // After a finish whose length was right: the statistics wanted.
    virtual ml_error_stack *statistics() = 0;
    // Ends a store that was made (cancelled when not done) and frees it.
    virtual void close(ml_log *log) = 0;
};

// The retrieve side of a file retrieve: an open retrieve stream.
class FileRetrieveSource {
public:
    virtual ~FileRetrieveSource() = default;
    virtual uint64_t length() = 0;
    virtual uint64_t position() = 0;
    virtual bool at_end() = 0;
    virtual ml_error_stack *seek(ml_log *log, uint64_t position) = 0;
    virtual ml_error_stack *read(ml_log *log, void *buffer, uint64_t length, uint64_t *read) = 0;
    virtual ml_error_stack *check_final_hash(ml_log *log, const uint8_t *digest, const uint8_t *tag,
                                             uint64_t tag_length) = 0;
};

// Stores file through sink: *stored counts the bytes handed over. The
// error is pushed with "Error storing file ...".
ml_error_stack *store_file(FileStoreSink *sink, ml_log *log, const bp_settings_t *settings, uint8_t filter_type,
                           const bp_file_spec_t *file, uint64_t *stored);
// The whole BLOB of the open source into file, checked against tag when
// check (see above). The error is the transfer's own; the caller pushes
// its message after closing the source.
ml_error_stack *retrieve_file(FileRetrieveSource *source, ml_log *log, const bp_settings_t *settings,
                              const bp_file_spec_t *file, const uint8_t *tag, uint64_t tag_length, bool check);
// Bytes [start, start + length) of the BLOB, cut to its end, into file.
ml_error_stack *retrieve_file_range(FileRetrieveSource *source, ml_log *log, const bp_settings_t *settings,
                                    const bp_file_spec_t *file, uint64_t start, uint64_t length);

}  // namespace bp
