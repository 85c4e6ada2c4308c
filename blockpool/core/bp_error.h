// Engine error codes and the error helpers every engine module reports
// through: classification (severity, roll-back, network loss), the common
// error stacks the engine builds, and writing a stack to a log or a console
// report with the report's message tally.
//
// Codes below 10000 are shared with the client API's vocabulary; codes from
// 10000 up are the engine's own and are severe: logged at level Severe and
// written as "S: %s"; any other code is logged at level Error and written as
// "E: %s".
#pragma once

#include <stdint.h>

struct bp_settings_t;
struct ml_error_stack;
struct ml_log;
struct o_stream;

enum : int32_t {
    BP_ERROR_INTERNAL = 1,
    BP_ERROR_EXISTS = 2,
    BP_ERROR_NOT_FOUND = 3,
    BP_ERROR_BAD_DIRECTORY = 4,
    BP_ERROR_BLOB_NOT_FOUND = 5,
    BP_ERROR_CORRUPT = 6,
    BP_ERROR_UNSUPPORTED = 7,
    BP_ERROR_INVALID_ARGUMENT = 8,
    BP_ERROR_BAD_SETTINGS = 9,
    BP_ERROR_BAD_SETTINGS_FILE = 10,
    BP_ERROR_FILE_IO = 11,
    BP_ERROR_HASH_COLLISION = 12,
    BP_ERROR_FILE_CHANGED = 14,
    BP_ERROR_REPLICATE_BEYOND_EOF = 15,
    BP_ERROR_SHARED_MEMORY_CHANGED = 16,
    BP_ERROR_AGAIN = 17,
    BP_ERROR_LOGIC = 10000,
    BP_ERROR_CORRUPT_BLOCKPOOL = 10001,
    BP_ERROR_CONCURRENT_ACCESS = 10002,
    BP_ERROR_BLOCKPOOL_NOT_FOUND = 10003,
    BP_ERROR_VERSION_TOO_NEW = 10004,
    BP_ERROR_VERSION_TOO_OLD = 10005,
    BP_ERROR_OUT_OF_RESOURCES = 10006,
    BP_ERROR_IO = 10007,
    BP_ERROR_OUT_OF_MEMORY = 10008,
    BP_ERROR_NO_SYSTEM_RESOURCES = 10009,
    BP_ERROR_SESSION = 10010,
    BP_ERROR_SETTINGS_INCOMPATIBLE = 10011,
    BP_ERROR_INVALID_TAG = 10012,
    BP_ERROR_DISK_LIMIT = 10013,
    BP_ERROR_DISK_FULL = 10014,
    BP_ERROR_FILE_DISK_FULL = 10015,
    BP_ERROR_FULL = 10016,
    BP_ERROR_CANCELLED = 10017,
    BP_ERROR_TAG_LENGTH = 10018,
    BP_ERROR_BUSY = 10019,
    BP_ERROR_HARDWARE = 10020,
    BP_ERROR_NETWORK = 10021,
    BP_ERROR_PROTOCOL = 10022,
    BP_ERROR_NETWORK_BUSY = 10023,
    BP_ERROR_CONNECTION_REJECTED = 10024,
    BP_ERROR_VSERVER_DISABLED = 10025,
    BP_ERROR_NETWORK_ARGUMENT = 10026,
    BP_ERROR_AUTHENTICATION = 10027,
    BP_ERROR_SECURITY_METHOD = 10028,
    BP_ERROR_REMOTE = 10029,
    BP_ERROR_BNP_PROTOCOL = 10031,
    BP_ERROR_TIMEOUT = 10032,
    BP_ERROR_UNKNOWN_SETTINGS = 10033,
};

// Syntax errors of text parsers.
constexpr int32_t BP_ERROR_GENERIC = -1;

// Counts of what a console report wrote.
struct bp_message_tally {
    uint64_t warnings;
    uint64_t errors;
    uint64_t severe;
};

void bp_error_log_stack(ml_log *log, ml_error_stack *error);
// tally may be NULL.
void bp_error_write_stack(o_stream *stream, bp_message_tally *tally, ml_error_stack *error);
void bp_error_write_stack_destroy(o_stream *stream, bp_message_tally *tally, ml_error_stack **error);

bool bp_error_requires_rollback(int32_t code);
bool bp_error_is_network_error(int32_t code);
bool bp_error_is_severe(int32_t code);

// Pushes "BLOB %s is not in the blockpool." with the tag in upper-case hex.
void bp_error_add_blob_not_found(ml_error_stack *error, const void *tag, uint64_t tag_length);
ml_error_stack *bp_error_create_unsupported(const char *reference, const char *text);
// NULL unless settings describe an analysis Blockpool (PoolType 1), which
// refuses the operation: error 7, "Internal reference <reference>." (reference
// with its '#') and "<operation> is unsupported on an analysis Blockpool.".
ml_error_stack *bp_error_refuse_analysis_pool(const bp_settings_t *settings, const char *reference,
                                              const char *operation);
// reference may be NULL; failure_point says the allocation failed through an
// injected failure point.
ml_error_stack *bp_error_create_out_of_memory(const char *reference, bool failure_point,
                                              uint64_t requested);
