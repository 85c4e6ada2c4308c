// Test support for the local retrieve stream without a disk: a BLOB whose
// rows come from memory (no BLOB store) and cluster reads doubled in memory
// (each blocklet's bytes by hash key, patterns generated), so that rounds
// over hand-made or fuzzed rows and metadata blocklets run through the real
// retrieve queue.
#pragma once

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_error_stack.h"

namespace retrieve_stream_test {

// The bytes a blocklet of an unknown key holds: a function of the key.
inline void fill(uint64_t key, uint8_t *out, uint64_t length) {
    uint64_t x = key | 1;
    for (uint64_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = uint8_t(x);
    }
}

// Cluster reads in memory: a known key gets its bytes (a record asking for
// another length is error 6, as the cluster store answers), an unknown one
// the bytes of fill(); cluster 0 is a pattern.
struct MemoryClusters {
    std::map<uint64_t, std::vector<uint8_t>> blocklets;
    std::mutex mutex;
    uint64_t records = 0;

    static ml_error_stack *read(void *c, bp_session_handle_t *, uint32_t cluster, uint64_t,
                                bp_cluster_context_t *, bp_retrieve_blocklet_t *r, uint64_t count, ml_log *) {
        auto *m = static_cast<MemoryClusters *>(c);
        std::lock_guard<std::mutex> hold(m->mutex);
        for (uint64_t i = 0; i < count; i++, m->records++) {
            if (cluster == 0) {
                bp_retrieve_blocklet_fill_pattern(r[i].destination, r[i].length, r[i].pattern);
                continue;
            }
            auto it = m->blocklets.find(r[i].hash_key);
            if (it == m->blocklets.end()) {
                fill(r[i].hash_key, static_cast<uint8_t *>(r[i].destination), r[i].length);
            } else if (it->second.size() != r[i].length) {
                ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet length mismatch.");
                ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
                return e;
            } else if (!it->second.empty()) {
                memcpy(r[i].destination, it->second.data(), it->second.size());
            }
        }
        return nullptr;
    }
};

// Rows held in memory, served to the BLOB object a chunk at a time.
struct MemoryRows {
    bp_blob_blocklet_list_t *all = nullptr;
    uint64_t chunk = 4;

    // extended: the rows of a BLOB that supports non-linear writes.
    explicit MemoryRows(uint64_t hash_width, bool extended = false)
        : all(bp_blob_blocklet_list_create(hash_width, extended)) {}
    ~MemoryRows() { bp_blob_blocklet_list_destroy(all); }
    static ml_error_stack *read(void *context, uint64_t n, uint64_t *first, ml_log *, bp_blob_blocklet_list_t *list) {
        auto *r = static_cast<MemoryRows *>(context);
        uint64_t count = bp_blob_blocklet_list_get_count(r->all);
        *first = n - n % r->chunk;
        if (*first < count)
            bp_blob_blocklet_list_append_range(list, r->all, *first, std::min(r->chunk, count - *first));
        return nullptr;
    }
    // A written BLOB over the rows (the header describes them).
    bp_blob_t *open(const bp_settings_t *settings, uint32_t flags, uint64_t length, uint64_t count) {
        bp_blob_header_t *h = bp_blob_header_create(settings);
        h->flags = flags;
        h->length = length;
        h->blocklet_count = count;
        return bp_blob_open_rows(settings, h, read, this);
    }
};

}  // namespace retrieve_stream_test
