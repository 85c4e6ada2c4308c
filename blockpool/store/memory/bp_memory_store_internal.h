// The in-memory store's records, shared by its two halves only: the store
// (bp_memory_store.cpp) and its maintenance (bp_memory_maintenance.cpp).
//
// Invariants: the store's mutex guards every record here (the pools, their
// blocklets, clusters and BLOBs, the scratch file's size, the open stores'
// and retrieves' rows); a pool lives as long as the store. A cluster slot
// names the hash of the blocklet kept there, or nothing (empty) once the
// blocklet was given back; a blocklet's entry and its slot go together.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blockpool/core/bp_settings.h"
#include "blockpool/store/base/bp_store.h"
#include "blockpool/store/base/bp_store_maintenance.h"
#include "blockpool/store/memory/bp_memory_store.h"

struct ml_error_stack;

namespace bp_memory {

struct Blocklet {
    uint64_t at = 0;  // offset in the scratch file
    uint64_t length = 0;
    uint32_t flags = 0;
    uint32_t cluster = 0;
    uint32_t slot = 0;
    bool corrupt = false;
    bool lost = false;
};

struct Row {
    std::string hash;
    uint64_t length = 0;      // stored (filtered) bytes
    uint64_t unfiltered = 0;  // room taken in the BLOB; 0 for metadata rows
    uint32_t flags = 0;
    uint32_t pattern = 0;
    uint64_t offset = 0;
};

struct Blob {
    std::vector<Row> rows;  // in offset order
    uint64_t length = 0;
    uint32_t references = 0;
    uint32_t flags = 0;
};

// One Blockpool: its settings, blocklets and BLOBs.
struct Pool {
    bp_memory_store_t *store = nullptr;
    std::string directory;
    bp_settings_t *settings = nullptr;
    std::unordered_map<std::string, Blocklet> blocklets;
    std::vector<std::vector<std::string>> clusters;  // cluster n-1: hashes by slot
    std::map<std::string, Blob> blobs;
    uint64_t sequence = 0;
    uint32_t signature = 9;
    uint64_t hash_width = 16;
    uint64_t tag_width = 16;
    int64_t tag_algorithm = 1;
    uint32_t opened = 0;  // when the pool was first opened (packed date-time)
};

}  // namespace bp_memory

struct bp_memory_store_t final : bp::Store {
    ml::Error open(const char *directory, uint32_t recovery_mode, ml_log *log,
                   std::unique_ptr<bp::PoolHandle> *handle) override;
    std::mutex mutex;
    int scratch = -1;
    uint64_t scratch_size = 0;
    std::map<std::string, std::unique_ptr<bp_memory::Pool>> pools;
    std::vector<std::pair<uint64_t, int64_t>> settings;  // applied to new pools
    bp_memory_store_faults_t faults;
    bp_memory_store_counters_t counters;
    std::vector<std::string> corrupt_on_arrival;  // blocklet hashes, binary
    std::vector<std::string> lose_on_arrival;
    std::vector<std::pair<uint64_t, uint64_t>> kept;  // scratch place and length of each blocklet kept, in order
    uint64_t damaged = 0;  // the kept blocklet whose byte was flipped (never twice)
    std::unique_ptr<uint8_t[]> work;  // decompressed blocklets at intake
    uint64_t work_size = 0;
    // The rows of every store and retrieve still open, with their pool:
    // the blocklets they name are kept by reclamation like a BLOB's.
    std::unordered_map<const std::vector<bp_memory::Row> *, bp_memory::Pool *> live;
    std::unique_ptr<bp::StoreMaintenance> maintenance;
};

namespace bp_memory {

using Store = bp_memory_store_t;

// What a store does not offer (error 7).
ml_error_stack *refused();
// Upper-case hexadecimal of bytes.
std::string hex(const uint8_t *bytes, uint64_t n);
// n bytes of the scratch file at `at` into out.
ml_error_stack *scratch_read(Store *s, uint64_t at, uint8_t *out, uint64_t n);
// Gives the pages of a range of the scratch file back to the system (the
// file keeps its size; a file system that cannot punch holes keeps them).
void release_bytes(Store *s, uint64_t at, uint64_t length);
// The pool's hash of bytes (its hash width).
std::string digest(Pool *p, const uint8_t *data, uint64_t n);
// The pool of a session this store started; NULL for any other session.
Pool *pool_of_session(Store *s, bp::StoreSession *session);
// The store's maintenance.
std::unique_ptr<bp::StoreMaintenance> create_maintenance(Store *s);

}  // namespace bp_memory
