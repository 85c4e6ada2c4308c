// Store options of a new BLOB as the store paths carry them: the flags
// record (what to check and what to skip) and the parameters record (the
// stream filter, the data shift and the non-blocking stitch request).
// Plain values, copied by the streams that use them.
#pragma once

#include <stdint.h>

struct bp_blob_store_flags_t {
    uint8_t check_data = 0;
    uint8_t skip_compaction = 0;
    uint8_t skip_compression = 0;
    uint8_t skip_deduplication = 0;
    uint8_t no_filter = 0;
    uint8_t defaults_one = 0;  // 1 in the server's defaults
    uint32_t bnp_one = 0;      // must be 1 for a BNP4 store
};

struct bp_blob_store_params_t {
    uint8_t filter_type = 1;  // filter type code; 1 is no filter
    uint16_t data_shift = 0;
    uint8_t non_blocking_stitch = 0;  // requested by the caller
};
