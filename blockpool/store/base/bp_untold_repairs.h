// Repairs made on a local Blockpool that no verify has told yet, counted by
// kind: BLOB sub-trees repaired and cluster headers rebuilt outside a
// verify (at an open, by a restore, on the work queue). The counts are
// stored with the pool in "admin/untold_repairs.dat", so that a verify run
// by a later process tells what an earlier one repaired, and a verify that
// tells them takes them (zero again, in memory and in the file): the
// reduced record is written before the count is handed out, so that a
// failed write takes nothing and no count is told twice.
//
// File (little-endian): u32 count n (1..64), n u64 counts, MD5 of what
// precedes; exactly 8n + 20 bytes. A pool without the file (made before it
// existed) has nothing untold; a newer program's kinds beyond ours are kept
// when the file is written back. The file is replaced whole
// (bp_admin_file): a kill leaves the old counts or the new.
//
// Invariants: one process-wide mutex orders every read-modify-write of a
// path, and is taken under no other lock of this module's callers than the
// BLOB tree's (it takes none itself); a count that could not be written is
// kept in memory and goes out with the next write of the path; a damaged
// file is logged and read as nothing untold (never an error of the open or
// of the repair that counts).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct ml_error_stack;
struct ml_log;

enum : uint32_t {
    BP_UNTOLD_BLOB_SUB_TREES = 0,
    BP_UNTOLD_CLUSTER_HEADERS = 1,
    BP_UNTOLD_KINDS = 2,
};
constexpr uint32_t BP_UNTOLD_MAX_KINDS = 64;

// The file of the pool in directory (which ends in "/").
std::string bp_untold_repairs_path(const std::string &pool_directory);

// Adds n repairs of kind. stored false keeps the counts of key in this
// process alone (a pool part opened without its pool's directory).
void bp_untold_repairs_add(const std::string &key, bool stored, uint32_t kind, uint64_t n, ml_log *log);
// The count of kind, taken: zero afterwards (the other kinds stay). For a
// stored key the file is written first; when that fails nothing is taken
// (0, the count stays in the file and in memory for a later take).
uint64_t bp_untold_repairs_take(const std::string &key, bool stored, uint32_t kind, ml_log *log);

// The decoder and encoder of the file's image (for the file and its tests).
ml_error_stack *bp_untold_repairs_parse(const uint8_t *data, size_t size, std::vector<uint64_t> *counts);
std::vector<uint8_t> bp_untold_repairs_image(const std::vector<uint64_t> &counts);
