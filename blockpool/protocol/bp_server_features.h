// Server features: which optional protocol features the server at the other
// end of a connection offers, built from the names the server sent in Hello
// or, for an older server, from its version through a built-in table. A
// plain value object with no locking. The 24 feature bits are kept in the
// low bits of one word; their byte form is three bytes, most significant bit
// first in each byte (bit n is bit 7 - n % 8 of byte n / 8).
#pragma once

#include <stdint.h>

struct ml_log;
struct rope;

enum : uint32_t {
    BP_SERVER_FEATURES_REPLICATE_SESSION = 0,
    BP_SERVER_FEATURES_REPORT_SET = 1,
    BP_SERVER_FEATURES_BNP3_V2 = 2,
    BP_SERVER_FEATURES_REPLICATE_BLOB_V2 = 3,
    BP_SERVER_FEATURES_SML = 4,
    BP_SERVER_FEATURES_BNP4 = 5,
    BP_SERVER_FEATURES_VERIFY2 = 6,
    BP_SERVER_FEATURES_PATTERN_BLOCKLETS = 7,
    BP_SERVER_FEATURES_STORE_READ_WRITE = 8,
    BP_SERVER_FEATURES_TAG_AND_FINISH = 9,
    BP_SERVER_FEATURES_STORE_FROM_TAG = 10,
    BP_SERVER_FEATURES_COMPACT_STATISTICS = 11,
    BP_SERVER_FEATURES_MUNGE = 12,
    BP_SERVER_FEATURES_QUERY_BLOB_LENGTH = 13,
    BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS = 14,
    BP_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS = 15,
    BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS = 16,
    BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE = 17,
    BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH = 18,
    BP_SERVER_FEATURES_TERMINATE = 19,
    BP_SERVER_FEATURES_SNAPSHOT = 20,
    BP_SERVER_FEATURES_REPLICATE_PULL = 21,
    BP_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL = 22,
    BP_SERVER_FEATURES_DUMP_BLOBS_REPORT = 23,
    BP_SERVER_FEATURES_COUNT = 24,
};

constexpr uint32_t BP_SERVER_FEATURES_MAGIC1 = 0xC732301A;
constexpr uint32_t BP_SERVER_FEATURES_MAGIC2 = 0xD99A358B;
constexpr uint32_t BP_SERVER_FEATURES_DEAD1 = 0x38CDCFE5;
constexpr uint32_t BP_SERVER_FEATURES_DEAD2 = 0x2665CA74;

struct bp_server_features_t {
    uint32_t magic1;
    uint32_t bits;  // bit n = feature n
    rope *names;    // as the server sent them; NULL when derived from the version
    uint32_t magic2;
};

// names may be NULL: the set then comes from the version tables. A version
// that neither table knows gives a warning in the log and an empty set.
bp_server_features_t *bp_server_features_create(ml_log *log, uint32_t server_version,
                                                const char *names);
void bp_server_features_check(const bp_server_features_t *set);
bool bp_server_features_has(const bp_server_features_t *set, uint32_t bit);
rope *bp_server_features_get_names(const bp_server_features_t *set);
bool bp_server_features_has_names(const bp_server_features_t *set);
bp_server_features_t *bp_server_features_duplicate(const bp_server_features_t *set, ml_log *log);
rope *bp_server_features_client_bitmap();
// Leaves a feature out of the bitmap and names this process announces from
// then on (a test server's fault switch).
void bp_server_features_withhold(uint32_t bit);
// Announces a withheld feature again.
void bp_server_features_announce(uint32_t bit);
rope *bp_server_features_client_names();
// The name of a feature bit, NULL above 23.
const char *bp_server_features_name(uint32_t bit);
void bp_server_features_destroy(bp_server_features_t *set);
