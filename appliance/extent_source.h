// Reading a file that the Tessel path stored by extents: the data-mover
// service's extent callbacks over the appliance state (which holds each
// file's extents) and a reader of stored BLOBs.
//
// A file has extents when its record names at least one; its size is the
// end of its last extent; a byte no extent covers reads as zero.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "appliance/appliance_state.h"

namespace appliance {

// Reads len bytes of the BLOB named by tag (hex text) from off into buf;
// false when the BLOB is unknown or shorter.
using BlobReader = std::function<bool(const std::string &tag, uint64_t off, void *buf, uint64_t len)>;

struct ExtentSource {
    State *state = nullptr;
    BlobReader read;
};

// The callbacks of dm_service_opts_t, with an ExtentSource as argument.
int extent_size(void *arg, const char *rel, uint64_t *size);
int extent_read(void *arg, const char *rel, uint64_t off, void *buf, uint64_t len, uint64_t *got);

}  // namespace appliance
