// Shared by the cluster store's modules only: the statistics counters they
// update, the warning and information log helpers, little-endian u32
// access to body bytes, and the decoding of a compressed body element.
#pragma once

#include <stdint.h>
#include <string.h>

#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_log.h"

struct bp_cluster_context_t;

namespace bp_cluster_internal {

enum : uint32_t {
    STAT_DATA_BYTES = 3,
    STAT_DATA_BLOCKLETS = 4,
    STAT_TENURE_BYTES = 6,
    STAT_TENURE_BLOCKLETS = 7,
    STAT_DUPLICATE_BYTES = 9,
    STAT_DUPLICATE_BLOCKLETS = 10,
    STAT_CLUSTER_BODY_READ_COUNT = 51,
    STAT_CLUSTER_BODY_WRITE_COUNT = 52,
    STAT_DISK = 57,
    STAT_CLUSTER_BODY_TRUNCATE_COUNT = 65,
    STAT_DELETED_BYTES = 84,
    STAT_DELETED_BLOCKLETS = 85,
    STAT_COMPRESS_TOTAL_INPUT_BYTES = 87,
    STAT_COMPRESS_TOTAL_OUTPUT_BYTES = 88,
    STAT_COMPRESS_TOTAL_BLOCKLETS = 89,
    STAT_BUDGET_LIMITED_BYTES = 141,
    STAT_BUDGET_LIMITED_BLOCKLETS = 142,
    STAT_COMPRESS_INPUT_BYTES = 431,
    STAT_COMPRESS_OUTPUT_BYTES = 432,
    STAT_COMPRESS_BLOCKLETS = 433,
    STAT_SERIALISED_PRE_DATA_BYTES = 434,
    STAT_SERIALISED_POST_DATA_BYTES = 435,
    STAT_RESURRECTED_BLOCKLETS = 441,
};

enum : uint32_t {
    LOG_DEBUG = 3,
    LOG_INFORMATION = 4,
    LOG_NOTICE = 5,
    LOG_WARNING = 6,
};

// A compressed element's block (after its marker) decompressed into the
// context's buffer: its data of data_length bytes follows the u32 length
// prefix the block holds.
enum class ElementData { ok, undecodable, wrong_length };
ElementData decompress_element(bp_cluster_context_t *context, const uint8_t *block, uint64_t block_length,
                               uint32_t data_length, const uint8_t **data);

}  // namespace bp_cluster_internal

#define BP_CLUSTER_LOG(log, level, ...) ml_log_printf((log), (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
