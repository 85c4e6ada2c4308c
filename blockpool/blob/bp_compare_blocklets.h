// Blocklet comparison: whether two stored blocklets, each named by its
// cluster and 8-byte hash key, hold the same data (read back and compared
// byte for byte) or the same full hash. The BLOB tree uses it to tell BLOB
// instances apart.
//
// Invariants: each cluster is checked out only while its slot is read and
// is always checked back in; a blocklet compared with itself needs no
// cluster at all; a missing blocklet is corruption (code 6), never a
// difference.
#pragma once

#include <stdint.h>

struct bp_cluster_view_t;
struct ml_error_stack;
struct ml_log;

// signature_id gives the width of the full hashes compared.
ml_error_stack *compare_blocklet_data(uint32_t signature_id, bp_cluster_view_t *view, ml_log *log,
                                      bool compare_data, uint32_t cluster_a, uint64_t key_a, uint32_t cluster_b,
                                      uint64_t key_b, bool *equal);
