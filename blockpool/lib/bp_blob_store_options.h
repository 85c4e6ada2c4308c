// The two option records of every store: the stream options (how the data
// is filtered and shifted before parsing) and the store options (what the
// store may skip and how many references the new BLOB starts with). The API
// fills them, the store dispatch passes them through unchanged, the local
// store reads them and StreamBLOB sends them at CreateBLOB.
#pragma once

#include <stdint.h>

// Filter type codes of the stream options.
enum : uint8_t {
    BP_BLOB_FILTER_NONE = 1,
    BP_BLOB_FILTER_META_DATA = 3,
    BP_BLOB_FILTER_META_DATA_RANDOM_TEST = 4,
};

// Stream options.
struct bp_blob_store_params_t {
    uint8_t filter_type;        // BP_BLOB_FILTER_*
    const char *filter_text;    // NULL from the API
    uint64_t shift;
    uint8_t non_blocking_stitch;
};

// Store options.
struct bp_blob_store_flags_t {
    uint8_t check_data;
    uint8_t skip_compaction;    // no compaction on rollback
    uint8_t skip_compression;
    uint8_t skip_deduplication;
    uint8_t unfiltered;
    uint8_t budgeted;
    uint32_t references;        // 1 by default
};

// {filter none, no text, shift 0, blocking stitch} and {all clear, 1 reference}.
inline bp_blob_store_params_t bp_blob_store_params_default() {
    return bp_blob_store_params_t{BP_BLOB_FILTER_NONE, nullptr, 0, 0};
}
inline bp_blob_store_flags_t bp_blob_store_flags_default() {
    return bp_blob_store_flags_t{0, 0, 0, 0, 0, 0, 1};
}
