// Test support for the local store of an open pool, kept apart from the
// engine's dispatch headers: the pool's blocklet digest, a blocklet added
// through a transaction's cluster view and its count read back, a one-row
// BLOB put straight into the BLOB tree, and the BLOB tree's query.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

struct bp_blockpool_t;
struct ml_error_stack;
struct ml_log;

namespace local_store_test {

std::vector<uint8_t> digest(const bp_blockpool_t *pool, const std::vector<uint8_t> &data);
// Adds data as a new blocklet with one reference through view (a
// transaction's cluster view) and flushes the view; *cluster is where it went.
ml_error_stack *store_blocklet(bp_blockpool_t *pool, void *view, ml_log *log, const std::vector<uint8_t> &data,
                               uint32_t *cluster);
// A finished BLOB of one row {cluster, digest of data}, one reference.
ml_error_stack *store_blob(bp_blockpool_t *pool, ml_log *log, const std::vector<uint8_t> &tag, uint32_t cluster,
                           const std::vector<uint8_t> &data);
// The same with a row per {cluster, data}, in order. Rows carry the first
// width bytes of each blocklet's hash (0: the pool's whole hash, as a
// store writes them).
ml_error_stack *store_blob_rows(bp_blockpool_t *pool, ml_log *log, const std::vector<uint8_t> &tag,
                                const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &rows,
                                uint64_t width = 8);
// The reference count of data's blocklet in the cluster; -1 when the
// cluster no longer holds it.
ml_error_stack *slot_count(void *view, ml_log *log, uint32_t cluster, const std::vector<uint8_t> &hash,
                           int64_t *count);
void destroy_blob(void *blob, ml_log *log);
// Hands data to a parsed store (a bp_store_parsed_t) as one blocklet, or
// finishes it under tag.
ml_error_stack *parsed_data(bp_blockpool_t *pool, void *store, ml_log *log, const std::vector<uint8_t> &data);
ml_error_stack *parsed_finish(void *store, ml_log *log, const std::vector<uint8_t> &tag);
ml_error_stack *query_blob(bp_blockpool_t *pool, const std::vector<uint8_t> &tag, bool *found, uint32_t *references);

}  // namespace local_store_test
