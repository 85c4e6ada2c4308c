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

struct bp_delete_context_t;
struct bp_transaction_t;

// Fills context with the transaction's pool, BLOB tree, index, cluster
// view, session journal, user data (its observation record) and an
// operation bracket of shared write over the transaction.
void bp_transaction_get_delete_context(bp_transaction_t *transaction, bp_delete_context_t *context);
