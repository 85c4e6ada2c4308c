// Retrieve-blocklet records (see the header file): filling a record, the
// cluster order of a job's records, runs of one cluster, the blocklet data
// request of a record and the fill of a pattern blocklet's bytes.
#include "blockpool/store/blob/bp_retrieve_blocklet.h"

#include <string.h>

#include <algorithm>

#include "blockpool/store/cluster/bp_cluster_body.h"
#include "common/runtime/ml_assertion.h"

// Prepares blocklet reads for the cluster store and fills pattern blocklets directly. A record
// starts without a slot, so a first sort orders it by cluster and hash key, and the run length
// then cuts the array into stretches of one cluster. Once slots are set, sorting again orders by
// slot, and each record can be turned into a data request.
void bp_retrieve_blocklet_initialise(bp_retrieve_blocklet_t *record, bp_parsed_blocklet *parsed, void *destination,
                                     uint64_t hash_key, uint32_t cluster, uint32_t pattern, uint64_t length,
                                     bp_blocklet_quarantine_t *quarantine) {
    // Both may be 0: that is the pattern of zeros.
    ML_ASSERT(cluster == 0 || pattern == 0, "Blocklet must either be real data or a pattern, but not both.");
    *record = bp_retrieve_blocklet_t{};
    record->cluster = cluster;
    record->pattern = pattern;
    record->hash_key = hash_key;
    record->slot = BP_RETRIEVE_BLOCKLET_NO_SLOT;
    record->destination = destination;
    record->length = length;
    record->parsed = parsed;
    record->quarantine = quarantine;
}

void bp_retrieve_blocklet_sort(bp_retrieve_blocklet_t *records, uint64_t count) {
    if (count < 2) return;
    // Only the first record is asked, so the slots of an array should be all known or all unknown.
    if (records[0].slot == BP_RETRIEVE_BLOCKLET_NO_SLOT) {
        std::stable_sort(records, records + count, [](const bp_retrieve_blocklet_t &a, const bp_retrieve_blocklet_t &b) {
            return a.cluster != b.cluster ? a.cluster < b.cluster : a.hash_key < b.hash_key;
        });
    } else {
        std::stable_sort(records, records + count, [](const bp_retrieve_blocklet_t &a, const bp_retrieve_blocklet_t &b) {
            return a.cluster != b.cluster ? a.cluster < b.cluster : a.slot < b.slot;
        });
    }
}

// Looks forward only, so the array must be sorted for a run to hold all of its cluster. For
// clusters 2, 2, 5 index 0 gives 2 and index 2 gives 1.
uint64_t bp_retrieve_blocklet_run_length(const bp_retrieve_blocklet_t *records, uint64_t count, uint64_t index) {
    if (index >= count) return 0;
    uint64_t end = index + 1;
    while (end < count && records[end].cluster == records[index].cluster) end++;
    return end - index;
}

void bp_retrieve_blocklet_init(bp_cluster_data_request_t *request, const bp_retrieve_blocklet_t *record) {
    *request = bp_cluster_data_request_t{};
    request->buffer = record->destination;
    request->buffer_size = record->length;
    // Copied unchecked, so the slot must have been found before.
    request->slot = record->slot;
}

void bp_retrieve_blocklet_fill_pattern(void *memory, uint64_t length, uint32_t pattern) {
    auto *out = static_cast<uint8_t *>(memory);
    if (length == 0) return;  // an empty record may have no memory at all
    if (pattern == 0) {
        memset(out, 0, length);
        return;
    }
    // Shifts give the same order on any host: 0x04030201 becomes 01 02 03 04.
    const uint8_t bytes[4] = {uint8_t(pattern), uint8_t(pattern >> 8), uint8_t(pattern >> 16), uint8_t(pattern >> 24)};
    uint64_t head = std::min<uint64_t>(length, 4);
    memcpy(out, bytes, head);
    // Doubling copies of the filled prefix keep the four-byte phase.
    for (uint64_t filled = head; filled < length;) {
        // Never more than is already filled, so source and target do not overlap. A length of 10
        // grows 4, 8, 10, and each copy starts at a multiple of four.
        uint64_t n = std::min(filled, length - filled);
        memcpy(out + filled, out, n);
        filled += n;
    }
}
