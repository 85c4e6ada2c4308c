// Stand-in for the Blockpool's persistent states object, until the engine
// core's states module lands: the 42 signed 64-bit values with their
// defaults, the get and set calls and the two values fixed on first use.
// It keeps the values in memory only (no states file) and is used by the
// cluster store and its tests; replace it by the engine core's module once
// that exists, without changing the callers.
//
// Invariants: a state number above 41 is the assertion "State out of range.";
// states 12 and 26 hold 0x7FFFFFFFFFFFFFFF until first used.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

struct bp_settings_t;

enum : uint32_t {
    BP_STATES_UNCLEAN_SHUTDOWN = 1,
    BP_STATES_INTEGRITY_TAG = 3,
    BP_STATES_INITIAL_COMPRESSION_FUNCTION = 12,
    BP_STATES_REFERENCE_COUNTS_SUSPECT = 21,
    BP_STATES_STORE_COMPACT_CLUSTERS = 26,
    BP_STATES_CLUSTER_TABLE_VERIFY = 30,
    BP_STATES_COMPACT_DISABLED = 36,
    BP_STATES_RCVOL_PHASE = 37,
    BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT = 38,
    BP_STATES_COUNT = 42,
};

// Phases of the online reference-count verification (state 37).
enum : uint32_t {
    BP_RCVOL_PHASE_IDLE = 0x56A6D861,
    BP_RCVOL_PHASE_PREPARING_POOL = 0x1D9EFADA,
    BP_RCVOL_PHASE_REBUILDING_REFERENCES = 0x0BF1F11A,
    BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE = 0x7A3E682B,
};

constexpr int64_t BP_STATES_UNSET = 0x7FFFFFFFFFFFFFFFLL;

struct bp_states_t {
    uint32_t magic1;
    std::mutex mutex;
    int64_t values[BP_STATES_COUNT];
    std::atomic<bool> dirty;
    uint32_t magic2;
};

bp_states_t *bp_states_create();
void bp_states_destroy(bp_states_t *states);
int64_t bp_states_get(bp_states_t *states, uint32_t n);
void bp_states_set(bp_states_t *states, uint32_t n, int64_t value);
// Sets state n to value when it holds expected; true when it did.
bool bp_states_compare_and_set(bp_states_t *states, uint32_t n, int64_t expected, int64_t value);
int64_t bp_states_get_initial_compression_function(bp_states_t *states, const bp_settings_t *settings);
bool bp_states_get_store_compact_clusters(bp_states_t *states, const bp_settings_t *settings);
// True while the RCVOL phase is "Preparing pool" or "Rebuilding references".
bool bp_states_rcvol_preparing_or_rebuilding(bp_states_t *states);
