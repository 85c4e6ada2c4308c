// Engine handle: one Blockpool as the engine sees it, either a local
// Blockpool directory opened in this process or a remote server reached
// through a client connection. Every operation looks at the handle type;
// the local branch is bp_handle_local.h's, which in the plug-in's build
// answers engine error 7 "Blockpool feature is not supported.".
//
// Invariants: a remote handle owns exactly one client from create to
// destroy; a local handle has no client. Calling a remote-only operation on
// a local handle (or the reverse) is an internal-consistency failure.
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_credential.h"  // handle types, bp_connect_info_t

struct bp_blockpool_t;
struct bp_client_t;
struct bp_settings_t;
struct dg_tuple;
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct o_stream;

constexpr uint32_t BP_HANDLE_MAGIC1 = 0xE289A3EC;
constexpr uint32_t BP_HANDLE_MAGIC2 = 0xDF624FF1;
constexpr uint32_t BP_HANDLE_DEAD1 = 0x1D765C13;
constexpr uint32_t BP_HANDLE_DEAD2 = 0x209DB00E;

// Mode selectors of bp_handle_connect_and_open.
constexpr uint32_t BP_HANDLE_OPEN_DEFAULT = 0x10C7EF12;
constexpr uint32_t BP_HANDLE_OPEN_FOREGROUND = 0x35F300CD;

// Console quiet level: 0 shows everything; 1 hides the connecting line; 2
// also hides the success and remote-identifier lines.
extern unsigned bp_quiet_level;

struct bp_handle_t {
    uint32_t magic1;
    uint32_t type;               // BP_HANDLE_TYPE_LOCAL or BP_HANDLE_TYPE_REMOTE
    bp_blockpool_t *blockpool;   // local, after connect
    bp_client_t *client;         // remote
    uint32_t difference_protocol;  // negotiated at connect (0 until then)
    ml_log *log;
    uint32_t magic2;
};

// The log is made from (counters, identifier, stream) as ml_log_create takes them.
bp_handle_t *bp_handle_create(uint32_t type, dg_tuple *counters, const char *identifier,
                              o_stream *stream);
void bp_handle_check(const bp_handle_t *handle);
ml_error_stack *bp_handle_connect(bp_handle_t *handle, bp_connect_info_t *info);
ml_error_stack *bp_handle_open(bp_handle_t *handle, uint32_t recovery_mode, void *local_argument,
                               ml_log *log);
ml_error_stack *bp_handle_close(bp_handle_t *handle, bool close, void *local_argument,
                                ml_log *log);
ml_error_stack *bp_handle_disconnect(bp_handle_t *handle);
ml_error_stack *bp_handle_abort(bp_handle_t *handle);
// The refusal of an operation on a local Blockpool (the library serves
// remote ones only), and an internal error that is also an assertion.
ml_error_stack *bp_handle_local_unsupported();
ml_error_stack *bp_handle_internal_error(const char *text);
ml_error_stack *bp_handle_ping(bp_handle_t *handle);
void bp_handle_destroy(bp_handle_t *handle);

uint32_t bp_handle_get_type(const bp_handle_t *handle);
bp_client_t *bp_handle_get_client(const bp_handle_t *handle);
bp_blockpool_t *bp_handle_get_host_blockpool(const bp_handle_t *handle);
bp_blockpool_t *bp_handle_get_blockpool(const bp_handle_t *handle);
// The connection identifier the server sent in Hello; "" when none.
const char *bp_handle_get_peer_address(const bp_handle_t *handle);
const char *bp_handle_get_reported_address(const bp_handle_t *handle);
uint32_t bp_handle_get_bnp_version(const bp_handle_t *handle);
uint64_t bp_handle_get_tag_length(const bp_handle_t *handle);
bp_settings_t *bp_handle_get_settings(const bp_handle_t *handle);
ml_log *bp_handle_get_log(const bp_handle_t *handle);

ml_error_stack *bp_handle_attach_observe(bp_handle_t *handle, ml_observe *observer);
ml_error_stack *bp_handle_detach_observe(bp_handle_t *handle, ml_observe *observer);
ml_error_stack *bp_handle_set_socket_option(bp_handle_t *handle, uint32_t option, uint32_t value);

// Console pair: connect and open with a progress line on out (may be NULL),
// and the close and disconnect after an error (error may be NULL; it is
// returned first).
ml_error_stack *bp_handle_connect_and_open(bp_handle_t *handle, bp_connect_info_t *info,
                                           void *local_argument, uint32_t mode_selector,
                                           ml_log *log, o_stream *out);
ml_error_stack *bp_handle_close_and_disconnect(bp_handle_t *handle, ml_log *log,
                                               ml_error_stack *error);

// Local Blockpool entry points (bp_handle_local.h): a new Blockpool on disk
// from verified settings, and the open of a connected local handle.
ml_error_stack *bp_handle_create_blockpool(const char *location, bp_settings_t *settings,
                                           ml_log *log);
ml_error_stack *bp_handle_open_local(bp_handle_t *handle, uint32_t recovery_mode,
                                     void *local_argument, ml_log *log);
