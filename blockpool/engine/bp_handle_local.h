// The local branch of engine handles and session handles: a Blockpool
// directory opened in this process. Two builds provide these calls: the
// engine library (bp_handle_local.cpp over the local session of
// blockpool/store/local: its transactions, BLOB operations and streams)
// works on the Blockpool object of blockpool/core; the plug-in's engine
// library (bp_handle_local_refused.cpp) answers engine error 7 "Blockpool
// feature is not supported.", defines the local session's calls as
// refusals and carries no store code at all.
#pragma once

#include <stdint.h>

#include "blockpool/store/local/bp_local_blob.h"  // the local session's calls and streams

struct bp_blockpool_t;
struct bp_handle_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;

// True in the build that opens local Blockpools.
bool bp_handle_local_supported();
// Makes the Blockpool object for root (not opened) and keeps it in the handle.
ml_error_stack *bp_handle_local_connect(bp_handle_t *handle, const char *root);
// Closes the handle's Blockpool (save: write its states and statistics).
ml_error_stack *bp_handle_local_close(bp_handle_t *handle, bool save, ml_log *log);
// Destroys the handle's Blockpool object (closing it first when open).
void bp_handle_local_release(bp_handle_t *handle);
// The settings of an open local Blockpool; NULL before the open.
bp_settings_t *bp_handle_local_settings(const bp_handle_t *handle);

// The local retrieve and store streams (bp_local_retrieve_ops_t,
// bp_local_store_ops_t: store/local/bp_local_blob.h); NULL in the build
// without local Blockpools.
const bp_local_retrieve_ops_t *bp_handle_local_retrieve();
const bp_local_store_ops_t *bp_handle_local_store();

