// The local branches of the BLOB operations of a session handle over the
// pool of its transaction: find a BLOB by tag, query a tag (references and
// length, or the length alone), delete references or all of a tag, and the
// delete context every delete of a transaction works with. Built only into
// the engine library that opens local Blockpools; the dispatchers reach
// these through bp_handle_local.h.
//
// Invariants: every operation runs inside one operation of the transaction
// (shared read for finds and queries, shared write for deletes) and
// finishes it on every path; a BLOB holder is filled only on success.
#pragma once

#include <stdint.h>

#include <string>

struct bp_blob_t;
struct bp_blob_tree_t;
struct bp_blockpool_t;
struct bp_delete_context_t;
struct bp_transaction_t;
struct ml_error_stack;
struct ml_log;

// Fills context with the transaction's pool, BLOB tree, index, cluster
// view, session journal, user data (its observation record) and an
// operation bracket of shared write over the transaction.
void bp_transaction_get_delete_context(bp_transaction_t *transaction, bp_delete_context_t *context);

// Shared by the local operations: the tag's hexadecimal text (the pool's
// tag width), the error of a pool without a BLOB store, the shared-read
// operation of a query or find, and the find over the sub-trees in service
// (*out only on success; none found is no error).
std::string bp_local_blob_tag_text(const bp_blockpool_t *pool, const void *tag);
ml_error_stack *bp_local_blob_no_store();
ml_error_stack *bp_local_blob_start_read(bp_transaction_t *transaction, ml_log *log);
ml_error_stack *bp_local_blob_find(bp_blob_tree_t *tree, const void *tag, uint32_t lock_mode, ml_log *log,
                                   uint32_t *skipped, bp_blob_t **out);
