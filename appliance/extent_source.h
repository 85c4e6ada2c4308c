// Reading a file that the Tessel path stored by extents: the data-mover
// service's extent callbacks over the appliance state (which holds each
// file's extents) and a reader of stored BLOBs.
//
// A file has extents when its record names at least one; its size is the
// end of its last extent; a byte no extent covers reads as zero. What the
// reader keeps open for a file's reads is let go when they are over.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "appliance/appliance_state.h"

namespace appliance {

// Reads len bytes of the BLOB named by tag (hex text) from off into buf;
// false when the BLOB is unknown or shorter.
using BlobReader = std::function<bool(const std::string &tag, uint64_t off, void *buf, uint64_t len)>;

// Lets go of what the reader keeps open for the BLOB of a tag ("" for any).
using BlobReadEnd = std::function<void(const std::string &tag)>;

struct ExtentSource {
    State *state = nullptr;
    BlobReader read;
    BlobReadEnd done;
};

// The callbacks of dm_service_opts_t, with an ExtentSource as argument.
int extent_size(void *arg, const char *rel, uint64_t *size);
int extent_read(void *arg, const char *rel, uint64_t off, void *buf, uint64_t len, uint64_t *got);
// The reads of the file are over (closed, or idle): done for each BLOB of
// its extents (for any, when its record is gone).
void extent_done(void *arg, const char *rel);

}  // namespace appliance
