// Reading a file that the Tessel path stored by extents: the data-mover
// service's extent callbacks over the appliance state (which holds each
// file's extents) and a reader of stored BLOBs.
//
// A file has extents when the record of its name is its own (its file's
// mark holds the record's identifier: PieceRemoval::record_of_file) and
// names at least one; its size is the end of its last extent; a byte no
// extent covers reads as zero. A file the record of its name was not made
// for (a later file of the name) is read as it is. The reads
// of one open file are named by its reader (see dm_service_opts_t); what
// the BLOB reader keeps open for them is let go when they are over. The
// callbacks are called from several threads at once.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "appliance/appliance_state.h"

namespace appliance {

// Reads len bytes of the BLOB named by tag (hex text) from off into buf;
// false when the BLOB is unknown or shorter, or the read fails.
using BlobReader = std::function<bool(const std::string &tag, uint64_t off, void *buf, uint64_t len)>;
// The same for the reads of one open file, named by reader: the reader may
// keep what it opened for them until they are over. A read that fails may
// set *cause to the errno value that names why (EIO when it does not).
using BlobReaderOf = std::function<bool(uint64_t reader, const std::string &tag, uint64_t off, void *buf,
                                        uint64_t len, int *cause)>;

// The reads of an open file are over: the reader lets go of what it keeps
// open for them.
using BlobReadEnd = std::function<void(uint64_t reader)>;

struct ExtentSource {
    State *state = nullptr;
    BlobReader read;       // used when read_of is not set
    BlobReaderOf read_of;  // reads that name their open file
    BlobReadEnd done;
};

// The callbacks of dm_service_opts_t, with an ExtentSource as argument. A
// failed BLOB read answers -(its cause).
int extent_size(void *arg, const char *rel, int fd, uint64_t *size);
int extent_read(void *arg, uint64_t reader, const char *rel, uint64_t off, void *buf, uint64_t len,
                uint64_t *got);
// The reads of the file are over (closed, or idle): done for its reader.
void extent_done(void *arg, uint64_t reader, const char *rel);

}  // namespace appliance
