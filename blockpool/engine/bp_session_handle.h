// Session handle: one unit of work on an engine handle. A remote session
// handle remembers the handle's client, the negotiated differencing
// protocol and link compression method, and brackets work with the
// TransactionStart and TransactionFinish transactions; a local one owns a
// local session (store/local/bp_local_session.h: its transaction) on the
// local Blockpool. Store and retrieve dispatch
// branch on its type.
//
// Invariants: a remote session handle has a client and no local session, a
// local one the reverse; both borrow their engine handle, which outlives
// them. A local-only call on a remote session handle (or the reverse) is an
// internal-consistency failure.
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_server_access.h"  // session handle types

struct bp_blockpool_t;
struct bp_client_t;
struct bp_handle_t;
struct bp_local_session_t;
struct bp_message_tally;
struct bp_settings_t;
struct bp_statistics_operation_t;
struct bp_transaction_t;
struct ml_error_stack;
struct ml_log;
struct o_stream;

// Session handle types BP_SESSION_HANDLE_TYPE_LOCAL and
// BP_SESSION_HANDLE_TYPE_REMOTE: bp_server_access.h.

constexpr uint32_t BP_SESSION_HANDLE_MAGIC1 = 0xE67D40E9;
constexpr uint32_t BP_SESSION_HANDLE_MAGIC2 = 0xD2C1BD64;
constexpr uint32_t BP_SESSION_HANDLE_DEAD1 = 0x1982BF16;
constexpr uint32_t BP_SESSION_HANDLE_DEAD2 = 0x2D3E429B;

// Find mode of bp_session_handle_find_blob.
constexpr uint32_t BP_FIND_BLOB_MODE = 0x2E628E06;

struct bp_session_handle_t {
    uint32_t magic1;
    bp_handle_t *handle;             // borrowed
    uint32_t type;
    bp_local_session_t *local;       // local, owned
    bp_client_t *client;             // remote, borrowed
    uint32_t difference_protocol;
    uint32_t compression_method;
    uint32_t magic2;
};

ml_error_stack *bp_session_handle_create(bp_handle_t *handle, ml_log *log,
                                         bp_session_handle_t **out);
void bp_session_handle_check(const bp_session_handle_t *session);
ml_error_stack *bp_session_handle_destroy(bp_session_handle_t *session, ml_log *log);
ml_error_stack *bp_session_handle_transaction_start(bp_session_handle_t *session);
ml_error_stack *bp_session_handle_transaction_finish(bp_session_handle_t *session);
// Writes error (may be NULL; destroyed) to out as one line; a network error
// (10021) then sends nothing, any other ends the transaction.
ml_error_stack *bp_session_handle_finish_after_error(bp_session_handle_t *session,
                                                     ml_error_stack *error, o_stream *out,
                                                     bp_message_tally *tally);

// Local only.
ml_error_stack *bp_session_handle_start_operation(bp_session_handle_t *session, ml_log *log,
                                                  uint32_t mode, uint32_t operation, uint32_t wait);
bool bp_session_handle_in_operation(bp_session_handle_t *session);
void bp_session_handle_finish_operation(bp_session_handle_t *session);
void bp_session_handle_add_statistics(bp_session_handle_t *session, ml_log *log,
                                      uint32_t statistic, int64_t amount);
// blob_out receives the found BLOB object (opaque to this layer).
ml_error_stack *bp_session_handle_find_blob(bp_session_handle_t *session, const void *tag,
                                            uint32_t lock_mode, ml_log *log, uint32_t *flags_out,
                                            void **blob_out, bp_blockpool_t **blockpool_out);
// Removes amount references of the tag (0: every reference of every
// instance) inside a shared-write operation of the session's transaction;
// wait: wait for a delete of the same tag to end instead of failing.
ml_error_stack *bp_session_handle_delete_blob(bp_session_handle_t *session, ml_log *log, const void *tag,
                                              uint32_t amount, bool no_compaction, bool wait,
                                              bp_statistics_operation_t *operation);
void bp_session_handle_set_user_data(bp_session_handle_t *session, void *data);
void *bp_session_handle_get_retrieve_queue(bp_session_handle_t *session);
bp_transaction_t *bp_session_handle_get_transaction(const bp_session_handle_t *session);
bp_local_session_t *bp_session_handle_get_local(const bp_session_handle_t *session);
bp_blockpool_t *bp_session_handle_get_blockpool(const bp_session_handle_t *session);

// Remote only.
bp_client_t *bp_session_handle_get_client(const bp_session_handle_t *session);
bool bp_session_handle_has_feature(const bp_session_handle_t *session, uint32_t bit);

// Both.
uint32_t bp_session_handle_get_type(const bp_session_handle_t *session);
bp_handle_t *bp_session_handle_get_handle(const bp_session_handle_t *session);
uint32_t bp_session_handle_get_bnp_version(const bp_session_handle_t *session);
uint32_t bp_session_handle_get_compression_method(const bp_session_handle_t *session);
bp_settings_t *bp_session_handle_get_settings(const bp_session_handle_t *session);
uint64_t bp_session_handle_get_tag_length(const bp_session_handle_t *session);
ml_log *bp_session_handle_get_log(const bp_session_handle_t *session);
