// Cluster: the numbered unit of blocklet storage, a header that is always in
// memory and, for a complete cluster, its body. New blocklets go at the used
// end of a complete cluster's body and table together; reference counts,
// flags and lookups work on either kind. The cluster answers the room, reuse
// and cluster-flag questions of the cluster layer, and writes and loads the
// stored header (summary + table).
//
// Invariants: a complete cluster has a body at least its used length and a
// scratch buffer; an incomplete one has neither and never has body-modified
// set; the table's offsets are contiguous from 0; the used end never passes
// the body size. A body belongs to exactly one owner: the cluster while it
// is attached, else whoever holds it.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_header.h"

struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct bp_statistics_operation_t;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine_event;

constexpr uint32_t BP_CLUSTER_MAGIC1 = 0xf51798a7;
constexpr uint32_t BP_CLUSTER_MAGIC2 = 0xd1f31b43;
constexpr uint32_t BP_CLUSTER_DEAD1 = 0x0ae86758;
constexpr uint32_t BP_CLUSTER_DEAD2 = 0x2e0ce4bc;
// Compression method argument meaning "the cluster's CompressionFunction".
constexpr uint32_t BP_CLUSTER_COMPRESSION_DEFAULT = 11;

struct bp_cluster_t {
    uint32_t magic1;
    bool complete;
    bool verified;
    bool store_compacts;
    // Corrupt data was found in the body, or the header or body was
    // rebuilt from what the body holds, since a verify last took the mark
    // (bp_cluster_take_rebuilt).
    bool rebuilt;
    bp_cluster_header_t *header;
    uint64_t stored_body_length;
    uint64_t added_before;
    uint64_t added_after;
    bp_cluster_body_t *body;
    uint64_t used_length;
    const bp_settings_t *settings;
    bp_states_t *states;
    uint64_t transfer_size;
    uint64_t fat_bytes;
    uint32_t maximum;
    uint64_t body_size;
    uint8_t *scratch;  // M + 4 bytes, complete clusters only
    uint32_t compression;
    uint32_t fat_count;
    bp_cluster_spares_t *spares;  // a share of the pool's spare bodies, or NULL
    uint32_t magic2;
};

const char *bp_cluster_flags_name(uint32_t flag);
void bp_cluster_flags_check(uint32_t flags);

// strength: ML_CHECK_QUICK, ML_CHECK_NORMAL or ML_CHECK_THOROUGH.
void bp_cluster_check(const bp_cluster_t *cluster, uint32_t strength);
// The same checks answered as text (NULL when the cluster passes), for
// stored data that must not reach an assertion.
const char *bp_cluster_check_text(const bp_cluster_t *cluster, uint32_t strength);

bp_cluster_t *bp_cluster_create(uint32_t number, bool complete, const bp_settings_t *settings, bp_states_t *states);
void bp_cluster_reset(bp_cluster_t *cluster, uint32_t number, bool complete);
void bp_cluster_init_fields(bp_cluster_t *cluster, bool complete, const bp_settings_t *settings, bp_states_t *states);
ml_error_stack *bp_cluster_copy(bp_cluster_t *destination, ml_log *log, const bp_cluster_t *source);
void bp_cluster_destroy(bp_cluster_t *cluster);
// The bodies the cluster makes from now on come from (and go back to) these
// spares; the cluster keeps a share of them until it is destroyed.
void bp_cluster_set_spares(bp_cluster_t *cluster, bp_cluster_spares_t *spares);
uint64_t bp_cluster_get_memory_size(const bp_settings_t *settings, bp_states_t *states);

bool bp_cluster_add_blocklet(bp_cluster_t *cluster, bp_statistics_t *statistics, uint32_t compression,
                             const void *data, uint32_t data_length, uint32_t length, const uint8_t *hash,
                             uint32_t flags, uint32_t reference_count, ml_log *log);
bool bp_cluster_add_compressed_blocklet(bp_cluster_t *cluster, bp_statistics_t *statistics, const void *block,
                                        uint32_t data_length, uint32_t length, uint32_t block_length,
                                        const uint8_t *hash, uint32_t flags, uint32_t reference_count,
                                        ml_log *log);
bool bp_cluster_add_placeholder(bp_cluster_t *cluster, ml_log *log, uint32_t data_length, const uint8_t *hash,
                                bool metadata, uint32_t reference_count);
bool bp_cluster_add_placeholder_record(bp_cluster_t *cluster, ml_log *log, const bp_cluster_blocklet_t *record);
// The add shared by compaction and repair: a slot of this serialised length
// at the used end, no body bytes written. False when the key is present or
// there is no room.
bool bp_cluster_core_add(bp_cluster_t *cluster, uint32_t data_length, uint32_t length, uint32_t serialised_length,
                         const uint8_t *hash, uint32_t flags, uint32_t reference_count);

bool bp_cluster_has_room(const bp_cluster_t *cluster, uint32_t blocklets, uint64_t bytes,
                         bool count_unreferenced_as_free);
bool bp_cluster_has_room_for_key(const bp_cluster_t *cluster, const uint8_t *hash, uint32_t data_length);
bool bp_cluster_is_full(const bp_cluster_t *cluster);
bool bp_cluster_is_reusable(const bp_cluster_t *cluster);
uint8_t bp_cluster_get_cluster_flags(const bp_cluster_t *cluster);

uint32_t bp_cluster_get_number(const bp_cluster_t *cluster);
bp_cluster_header_t *bp_cluster_get_header(const bp_cluster_t *cluster);
bp_cluster_blocklets_t *bp_cluster_get_blocklets(const bp_cluster_t *cluster);
uint32_t bp_cluster_get_blocklet_count(const bp_cluster_t *cluster);
void bp_cluster_get_blocklet(const bp_cluster_t *cluster, uint32_t slot, bp_cluster_blocklet_t *record);
uint32_t bp_cluster_get_compacted_count(const bp_cluster_t *cluster);
void bp_cluster_get_compacted(const bp_cluster_t *cluster, uint32_t i, bp_cluster_blocklet_t *record);
uint32_t bp_cluster_get_capacity(const bp_settings_t *settings, bp_states_t *states);
uint32_t bp_cluster_get_unreferenced_count(const bp_cluster_t *cluster);
std::vector<uint8_t> bp_cluster_get_unreferenced_hashes(const bp_cluster_t *cluster);
uint32_t bp_cluster_get_corrupt_count(const bp_cluster_t *cluster);
uint32_t bp_cluster_count_corrupt_blocklets(const bp_cluster_t *cluster);
bool bp_cluster_has_corrupt_blocklets(const bp_cluster_t *cluster);
int64_t bp_cluster_find_blocklet(const bp_cluster_t *cluster, const uint8_t *hash);
int64_t bp_cluster_find_blocklet_key(const bp_cluster_t *cluster, uint64_t key);
uint32_t bp_cluster_get_integrity_tag(const bp_cluster_t *cluster);
void bp_cluster_set_integrity_tag(bp_cluster_t *cluster, uint32_t tag);
bool bp_cluster_is_complete(const bp_cluster_t *cluster);
bool bp_cluster_is_verified(const bp_cluster_t *cluster);
// Whether the cluster was rebuilt (see the member), clearing the mark.
bool bp_cluster_take_rebuilt(bp_cluster_t *cluster);
uint8_t bp_cluster_get_modified_state(const bp_cluster_t *cluster);
bool bp_cluster_is_modified(const bp_cluster_t *cluster);
void bp_cluster_set_modified(bp_cluster_t *cluster, uint8_t bits);
void bp_cluster_clear_modified(bp_cluster_t *cluster);
void bp_cluster_increment_generation(bp_cluster_t *cluster);
uint64_t bp_cluster_get_used_length(const bp_cluster_t *cluster);
uint64_t bp_cluster_get_body_length(const bp_cluster_t *cluster);
uint64_t bp_cluster_get_stored_body_length(const bp_cluster_t *cluster);
void bp_cluster_set_stored_body_length(bp_cluster_t *cluster, uint64_t length);
uint64_t bp_cluster_get_referenced_end(const bp_cluster_t *cluster);
uint64_t bp_cluster_get_referenced_length(const bp_cluster_t *cluster);
void bp_cluster_get_added_bytes(const bp_cluster_t *cluster, uint64_t *before, uint64_t *after);
void bp_cluster_reset_added_bytes(bp_cluster_t *cluster);
bool bp_cluster_take_corrupt_marker(bp_cluster_t *cluster);

uint32_t bp_cluster_get_blocklet_reference_count(const bp_cluster_t *cluster, uint32_t slot);
void bp_cluster_set_reference_count(bp_cluster_t *cluster, ml_log *log, bp_statistics_t *statistics, uint32_t slot,
                                    uint32_t count, bp_statistics_operation_t *operation);
uint32_t bp_cluster_increment_reference_count(bp_cluster_t *cluster, bp_statistics_t *statistics, ml_log *log,
                                              uint32_t slot, uint32_t increment);
uint32_t bp_cluster_decrement_reference_count(bp_cluster_t *cluster, bp_statistics_t *statistics, ml_log *log,
                                              uint32_t slot, uint32_t decrement,
                                              bp_statistics_operation_t *operation, bool *too_low);
void bp_cluster_set_blocklet_flags(bp_cluster_t *cluster, uint32_t slot, uint32_t bits, bool set);
bool bp_cluster_test_flag_bits(uint32_t flags, uint32_t mask, bool want_set);
uint32_t bp_cluster_change_flag_bits(uint32_t flags, uint32_t mask, bool set);

// Blocklet data out of a complete cluster's whole body.
ml_error_stack *bp_cluster_get_blocklet_data(bp_cluster_t *cluster, ml_log *log, bp_cluster_context_t *context,
                                             uint32_t slot, void *buffer, uint64_t buffer_size,
                                             uint32_t *returned_length);
ml_error_stack *bp_cluster_get_blocklets_data(bp_cluster_t *cluster, ml_log *log, uint64_t decompress_set,
                                              bp_cluster_context_t *context, bp_cluster_data_request_t *requests,
                                              uint64_t count);

// Rounds a complete cluster's used length up to OptimumBlockTransferSize,
// resizing the body and filling the new bytes with 0xFE.
void bp_cluster_round_body(bp_cluster_t *cluster);
bp_cluster_body_t *bp_cluster_get_body(const bp_cluster_t *cluster);
// Returns the body (the caller owns it) and makes the cluster incomplete.
bp_cluster_body_t *bp_cluster_detach_body(bp_cluster_t *cluster);

// Stored header: S - 64 bytes (summary, then table).
void bp_cluster_serialise_header(bp_cluster_t *cluster, uint8_t *destination);
// The cluster number (0 when invalid) and the failed part: "header summary",
// "blocklet reference" or "blocklet main". Counts that the table cannot
// hold fail as "header summary" before anything else is hashed.
uint32_t bp_cluster_check_serialised_header(const bp_settings_t *settings, bp_states_t *states, ml_log *log,
                                            const uint8_t *summary, const char **failed_part);
// Loads a checked stored header into an incomplete cluster. Stored damage
// the checks cannot see (two slots sharing a key, a table failing the full
// cluster check, a body length too short) is code 6.
ml_error_stack *bp_cluster_load_header(bp_cluster_t *cluster, const uint8_t *summary);

// Attaches "PREFIX cluster header N" (a zeroed header log entry with the
// stored header after its 64-byte entry header) and, for a complete
// cluster, "PREFIX cluster body N" (the body padded as it is written) to a
// quarantine event. A failed attach adds "Error attaching %s to quarantine
// event.". The cluster is not changed.
ml_error_stack *bp_cluster_quarantine(bp_cluster_t *cluster, ml_log *log, ml_quarantine_event *event,
                                      const char *prefix);
