// Stand-in for the persistent states object (see the header): values in
// memory with the documented defaults, guarded by one mutex.
#include "blockpool/cluster/bp_states_standin.h"

#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_assertion.h"

namespace {

constexpr uint32_t MAGIC1 = 0xe86edb42;
constexpr uint32_t MAGIC2 = 0x5b3e0a71;

void check(const bp_states_t *s) {
    // The tests are chained with else so that a null pointer is not dereferenced if the assertion
    // returns.
    if (s == nullptr) ML_FAIL("States is NULL.");
    else if (s->magic1 != MAGIC1) ML_FAIL("States MAG1.");
    else if (s->magic2 != MAGIC2) ML_FAIL("States MAG2.");
}

// The result lets callers back out before they index the array, should the assertion return. As n
// is unsigned, one comparison covers the range.
bool in_range(uint32_t n) {
    if (n < BP_STATES_COUNT) return true;
    ML_FAIL("State out of range.");
    return false;
}

}  // namespace

bp_states_t *bp_states_create() {
    auto *s = new bp_states_t();
    s->magic1 = MAGIC1;
    s->magic2 = MAGIC2;
    // Zero is the general default, so this loop must run before the exceptions below are written.
    for (auto &v : s->values) v = 0;
    s->values[11] = 1;
    s->values[12] = BP_STATES_UNSET;
    s->values[24] = 1;
    s->values[26] = BP_STATES_UNSET;
    s->values[30] = 0x0D80313E;
    // The LL suffix keeps this a positive 4294967295 in the signed 64-bit slot, not -1.
    for (int i = 32; i <= 35; i++) s->values[i] = 0xFFFFFFFFLL;
    s->values[37] = BP_RCVOL_PHASE_IDLE;
    s->dirty = false;
    return s;
}

void bp_states_destroy(bp_states_t *s) {
    if (s == nullptr) return;
    check(s);
    // The inverted marks can never equal the expected ones, so they no longer identify a live
    // object.
    s->magic1 = ~MAGIC1;
    s->magic2 = ~MAGIC2;
    delete s;
}

int64_t bp_states_get(bp_states_t *s, uint32_t n) {
    check(s);
    if (!in_range(n)) return 0;
    std::lock_guard<std::mutex> g(s->mutex);
    return s->values[n];
}

void bp_states_set(bp_states_t *s, uint32_t n, int64_t value) {
    check(s);
    if (!in_range(n)) return;
    std::lock_guard<std::mutex> g(s->mutex);
    s->values[n] = value;
    // Set even when the new value equals the old one.
    s->dirty = true;
}

bool bp_states_compare_and_set(bp_states_t *s, uint32_t n, int64_t expected, int64_t value) {
    check(s);
    if (!in_range(n)) return false;
    std::lock_guard<std::mutex> g(s->mutex);
    if (s->values[n] != expected) return false;
    s->values[n] = value;
    s->dirty = true;
    return true;
}

int64_t bp_states_get_initial_compression_function(bp_states_t *s, const bp_settings_t *settings) {
    int64_t initial = bp_settings_get_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION);
    // The result is ignored because the value is read back either way. If the setting is 3 on
    // first use, state 12 becomes 3 and a later call with setting 5 still answers 3. Threads
    // racing here all get the value that was stored first.
    bp_states_compare_and_set(s, BP_STATES_INITIAL_COMPRESSION_FUNCTION, BP_STATES_UNSET, initial);
    return bp_states_get(s, BP_STATES_INITIAL_COMPRESSION_FUNCTION);
}

bool bp_states_get_store_compact_clusters(bp_states_t *s, const bp_settings_t *settings) {
    // Reduced to 0 or 1, so the stored value can never equal the unset mark.
    int64_t initial = bp_settings_get_boolean(settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS) ? 1 : 0;
    bp_states_compare_and_set(s, BP_STATES_STORE_COMPACT_CLUSTERS, BP_STATES_UNSET, initial);
    return bp_states_get(s, BP_STATES_STORE_COMPACT_CLUSTERS) == 1;
}

bool bp_states_rcvol_preparing_or_rebuilding(bp_states_t *s) {
    // Read once, so both comparisons judge the same phase even if another thread changes it
    // meanwhile.
    int64_t phase = bp_states_get(s, BP_STATES_RCVOL_PHASE);
    return phase == BP_RCVOL_PHASE_PREPARING_POOL || phase == BP_RCVOL_PHASE_REBUILDING_REFERENCES;
}
