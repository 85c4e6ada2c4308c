// Stream filter scanning: the filter object that follows one BLOB's stream
// buffer by buffer, and the master filter, the BLOB parser's per-stream
// handle over it.
//
// The filter object searches for the magic of a registered filter within
// scan windows separated by skipped stretches, lets that filter judge the
// header, then follows the format from header to header and turns each
// header result into locations (offsets relative to the buffer passed).
// Positions kept between buffers (the next header, a pending boundary or
// marker) are rebased by each buffer's length; a header split between
// buffers is completed in the partial-header buffer and passed with a
// negative position. Malformed content never fails: it is logged and the
// bytes stay plain data.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/filter/bp_filter.h"

struct ml_log;

constexpr uint32_t BP_FILTER_OBJECT_MAGIC1 = 0xC977C1AE;
constexpr uint32_t BP_FILTER_OBJECT_MAGIC2 = 0x9CFBCB28;
constexpr uint32_t BP_FILTER_OBJECT_DEAD1 = 0x36883E51;
constexpr uint32_t BP_FILTER_OBJECT_DEAD2 = 0x630434D7;

constexpr uint32_t BP_MASTER_FILTER_MAGIC1 = 0xDE0AF6F7;
constexpr uint32_t BP_MASTER_FILTER_MAGIC2 = 0x93B40F4D;
constexpr uint32_t BP_MASTER_FILTER_DEAD1 = 0x21F50908;
constexpr uint32_t BP_MASTER_FILTER_DEAD2 = 0x6C4BF0B2;

// Defaults of the scan settings.
constexpr int64_t BP_FILTER_DEFAULT_SCAN_WINDOW = 0x100000;
constexpr uint32_t BP_FILTER_DEFAULT_SKIP_LENGTH = 0x1400000;

// Results of find next.
enum : uint32_t {
    BP_FILTER_FIND_NOTHING = 0,    // no filter registered, or no data
    BP_FILTER_FIND_SCANNING = 1,   // outside a stream, the scan window not used up
    BP_FILTER_FIND_IN_STREAM = 2,  // following a recognised format
    BP_FILTER_FIND_SKIPPING = 3,   // the scan window is used up
};

struct bp_filter_statistics {
    uint64_t metadata_regions;
    uint64_t boundaries;
    uint64_t padding_regions;
    uint64_t metadata_headers;
    uint64_t misses;
    uint64_t partial_headers;
    uint64_t data_headers;
    uint64_t metadata_bytes;
    uint64_t padding_bytes;
    uint64_t total_bytes;
};

typedef std::vector<bp_filter_location> bp_filter_locations;

struct bp_filter_object;

// A filter object for one stream. type: a filter type to follow (directed),
// 3 for auto-detect; window: bytes scanned per window (negative: no limit);
// skip: bytes skipped between windows.
bp_filter_object *bp_filter_object_create(uint32_t type, const char *options, int64_t window,
                                          uint32_t skip, ml_log *log);
void bp_filter_object_destroy(bp_filter_object *filter);
void bp_filter_object_set_enabled(bp_filter_object *filter, uint64_t mask);
// Appends the locations found in data[0, n) and returns a find result.
uint32_t bp_filter_object_find_next(bp_filter_object *filter, const uint8_t *data, uint64_t n,
                                    bp_filter_locations *locations);
// A new stream offset: leave the stream and forget carried positions.
void bp_filter_object_reset(bp_filter_object *filter);
const bp_filter_statistics *bp_filter_object_statistics(const bp_filter_object *filter);
// The type of the registration being followed, or 0.
uint32_t bp_filter_object_active_type(const bp_filter_object *filter);

struct bp_master_filter;

// window, skip and enabled mask are the values of the FilterScanWindow,
// FilterSkipLength and DisabledFilters settings.
bp_master_filter *bp_master_filter_create(int64_t window, uint32_t skip, uint64_t enabled_mask,
                                          uint32_t filter_type, const char *options, ml_log *log);
uint32_t bp_master_filter_find_next(bp_master_filter *master, const uint8_t *data, int64_t length,
                                    bp_filter_locations *locations);
void bp_master_filter_reset(bp_master_filter *master);
void bp_master_filter_destroy(bp_master_filter *master);
void bp_master_filter_check(const bp_master_filter *master);
// The filter object, once the first find next made it (else NULL).
bp_filter_object *bp_master_filter_object(bp_master_filter *master);
