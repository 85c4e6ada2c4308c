// Cluster blocklet table (see the header): fixed-width little-endian rows in
// one array, reference counts and body offsets beside them, incrementally
// kept counts, and the serialised form with its two MD5 digests (the rows
// digest cached while the rows do not change).
#include "blockpool/store/cluster/bp_cluster_blocklets.h"

#include <math.h>
#include <string.h>

#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

namespace {

// Holds the blocklets of one cluster as packed rows, with live slots growing from the front of the
// arrays and compacted ones from the back until they meet. Changes to a live slot go through
// functions that also adjust running totals of flags and unreferenced blocklets, so the totals can
// be read without a scan. Row changes void a cached digest, while reference counts live outside
// the rows and leave it valid. Serialising writes reference counts, their digest, the rows, zero
// padding and the rows digest; deserialising reverses this and rebuilds the totals and body
// offsets, which are not stored.
constexpr uint32_t MD5_ID = 9;
constexpr uint32_t DIGEST = 16;

// Writes the value with its lowest byte first: 0x1234 in two bytes becomes 34 12. A value that
// does not fit, such as 70000 in two bytes, is an assertion and leaves the bytes as they were, so
// nothing is ever truncated silently.
void write_field(uint8_t *p, uint32_t width, uint64_t value) {
    if (width < 1 || width > 4) {
        ML_FAIL("Unsupported field size.");
        return;
    }
    // Width 4 has its own test below; here the limit is 256, 65536 or 16777216 for widths 1 to 3.
    if (width < 4 && value >= (1ull << (8 * width))) {
        ML_FAIL("Field is out of bounds.");
        return;
    }
    if (width == 4 && value > 0xFFFFFFFFull) {
        ML_FAIL("Field is out of bounds.");
        return;
    }
    for (uint32_t i = 0; i < width; i++) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t read_field(const uint8_t *p, uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

void md5(const uint8_t *data, uint64_t length, uint8_t *out) {
    signature_t *sg = sg_create(MD5_ID);
    sg_digest(sg, data, length, out);
    sg_destroy(sg);
}

// Byte widths of a row: s for the serialised length, d for each of the data length and the length,
// h for the hash, and w for the whole row.
struct Layout {
    uint32_t s, d, h, w;
};

Layout layout(const bp_settings_t *settings) {
    uint64_t m = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
    Layout l;
    l.s = bp_cluster_blocklets_serialised_length_width(m);
    l.d = bp_cluster_blocklets_data_length_width(m);
    l.h = static_cast<uint32_t>(bp_settings_get_hash_width(settings));
    // The 4 is the flags field. With a maximum length of 1000 and a 20-byte hash, s and d are both
    // 2 and a row takes 2 + 4 + 4 + 20 = 30 bytes.
    l.w = l.s + 2 * l.d + 4 + l.h;
    return l;
}

// Row column offsets.
uint8_t *row(bp_cluster_blocklets_t *t, uint32_t slot) { return t->rows.get() + uint64_t(slot) * t->w; }
const uint8_t *row(const bp_cluster_blocklets_t *t, uint32_t slot) {
    return t->rows.get() + uint64_t(slot) * t->w;
}

// Makes the arrays before the first slot is written (without initialising
// them: every slot is written before it is read).
void make_arrays(bp_cluster_blocklets_t *t) {
    // The rows pointer stands for all three arrays. They get their full capacity at once and are
    // never resized, so a slot's address stays fixed for the life of the table.
    if (t->rows != nullptr) return;
    t->references.reset(new uint32_t[t->capacity]);
    t->rows.reset(new uint8_t[uint64_t(t->capacity) * t->w]);
    t->offsets.reset(new uint32_t[t->capacity]);
}
uint32_t off_data(const bp_cluster_blocklets_t *t) { return t->s; }
uint32_t off_length(const bp_cluster_blocklets_t *t) { return t->s + t->d; }
uint32_t off_flags(const bp_cluster_blocklets_t *t) { return t->s + 2 * t->d; }
uint32_t off_hash(const bp_cluster_blocklets_t *t) { return t->s + 2 * t->d + 4; }

// Live slots use 0 to count - 1 and compacted ones the last compacted_count slots, so a sum above
// the capacity would mean that they overlap. The sum is taken in 64 bits so that it cannot wrap.
void check_invariants(const bp_cluster_blocklets_t *t) {
    if (uint64_t(t->count) + t->compacted_count > t->capacity) ML_FAIL("Invalid blocklet count.");
    if (t->unreferenced_count > t->count) ML_FAIL("Unreferenced blocklet count exceeds blocklet count.");
}

// Accepts live slots only; compacted ones are reached through bp_cluster_blocklets_get_compacted.
// The getters turn a false result into 0, null or an empty rope after the assertion.
bool slot_ok(const bp_cluster_blocklets_t *t, uint32_t slot) {
    bp_cluster_blocklets_check(t);
    check_invariants(t);
    if (slot < t->count) return true;
    ML_FAIL("Blocklet is out of bounds.");
    return false;
}

// An override hides the stored count from readers but does not change it. The setters and the
// unreferenced totals work on the stored counts.
uint32_t visible_reference(const bp_cluster_blocklets_t *t, uint32_t slot) {
    return t->override_on ? t->override_value : t->references[slot];
}

// Adds (sign +1) or removes (-1) a slot's flags from the flag counts.
void count_flags(bp_cluster_blocklets_t *t, uint32_t flags, int sign) {
    // A blocklet with several of these flags is counted once under each, so the totals may add up
    // to more than the number of slots.
    auto adjust = [sign](uint32_t &c) { c = static_cast<uint32_t>(int64_t(c) + sign); };
    if (flags & BP_CLUSTER_BLOCKLET_CORRUPT) adjust(t->corrupt_count);
    if (flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION) adjust(t->skipped_compression_count);
    if (flags & BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE) adjust(t->skipped_dedupe_count);
    if (flags & BP_CLUSTER_BLOCKLET_RCVOL) adjust(t->rcvol_count);
}

// Moves a slot into (sign +1) or out of (-1) the unreferenced lists.
void count_unreferenced(bp_cluster_blocklets_t *t, uint32_t flags, uint32_t serialised_length, int sign) {
    // An unreferenced slot belongs to exactly one of the two pairs, picked by its suspect flag.
    // Taking a slot out therefore needs the flags and length with which it was put in, not the new
    // ones.
    if (flags & BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE) {
        t->unreferenced_suspect_count = static_cast<uint32_t>(int64_t(t->unreferenced_suspect_count) + sign);
        t->unreferenced_suspect_length = uint64_t(int64_t(t->unreferenced_suspect_length) + sign * int64_t(serialised_length));
    } else {
        t->unreferenced_count = static_cast<uint32_t>(int64_t(t->unreferenced_count) + sign);
        t->unreferenced_length = uint64_t(int64_t(t->unreferenced_length) + sign * int64_t(serialised_length));
    }
}

void write_row(bp_cluster_blocklets_t *t, uint32_t slot, uint32_t serialised_length, uint32_t data_length,
               uint32_t length, uint32_t flags, const uint8_t *hash) {
    uint8_t *r = row(t, slot);
    write_field(r, t->s, serialised_length);
    write_field(r + off_data(t), t->d, data_length);
    write_field(r + off_length(t), t->d, length);
    write_field(r + off_flags(t), 4, flags);
    memcpy(r + off_hash(t), hash, t->h);
    // The cached digest covers the rows, so it has to be recomputed at the next serialise.
    // References and offsets are not part of a row and are set by the callers.
    t->digest_valid = false;
}

void clear_counts(bp_cluster_blocklets_t *t) {
    t->corrupt_count = t->skipped_compression_count = t->skipped_dedupe_count = t->rcvol_count = 0;
    t->corrupt_marker = false;
    t->unreferenced_count = t->unreferenced_suspect_count = 0;
    t->unreferenced_length = t->unreferenced_suspect_length = 0;
}

}  // namespace

uint32_t bp_cluster_blocklets_serialised_length_width(uint64_t m) {
    // The 4 is the overhead of an uncompressed blocklet in its serialised form. It can push the
    // field to a wider size than the data length: a maximum of 251 gives 255 and one byte, 252
    // gives 256 and two bytes.
    uint64_t v = m + 4;
    return v <= 255 ? 1 : v <= 65535 ? 2 : v < (1ull << 24) ? 3 : 4;
}

uint32_t bp_cluster_blocklets_data_length_width(uint64_t m) {
    return m < 256 ? 1 : m < 65536 ? 2 : m < (1ull << 24) ? 3 : 4;
}

uint32_t bp_cluster_blocklets_row_width(const bp_settings_t *settings) { return layout(settings).w; }

uint32_t bp_cluster_blocklets_capacity(const bp_settings_t *settings, bp_states_t *states) {
    uint64_t body = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE));
    uint64_t mean = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH));
    // A mean of 0 or a body smaller than the mean gives x = 0. The capacity then starts at 1, and
    // the logarithm below is never taken of 0.
    uint64_t x = mean == 0 ? 0 : body / mean;
    uint64_t capacity = 1;
    if (x > 0) {
        double xd = static_cast<double>(x);
        // Adds a margin to the expected number of blocklets that grows roughly with its square
        // root. For x = 100 the margin is about 9.99, so 109.99 is cut to 109 and the capacity
        // becomes 110.
        double v = xd + 2.33 * pow(10.0, 0.501 * log10(xd) - 0.37);
        capacity = static_cast<uint64_t>(trunc(v)) + 1;
    }
    // An initial compression function doubles the result, for example from 110 to 220.
    if (bp_states_get_initial_compression_function(states, settings) != 0) capacity *= 2;
    if (capacity > 0xFFFFFFFEull) {
        ML_FAIL("Blocklets type overflow.");
        capacity = 0xFFFFFFFEull;
    }
    return static_cast<uint32_t>(capacity);
}

uint64_t bp_cluster_blocklets_serialised_size(const bp_settings_t *settings, bp_states_t *states) {
    uint64_t capacity = bp_cluster_blocklets_capacity(settings, states);
    uint64_t w = bp_cluster_blocklets_row_width(settings);
    uint64_t round = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE));
    // Each slot needs its row and a 4-byte reference count. With capacity 110 and 30-byte rows
    // this is 110 * 34 + 200 = 3940, which a round-up size of 4096 turns into 4096. A round-up
    // size of 0 means no rounding.
    uint64_t raw = capacity * (w + 4) + 200;
    return round == 0 ? raw : (raw + round - 1) / round * round;
}

void bp_cluster_blocklets_check(const bp_cluster_blocklets_t *t) {
    if (t == nullptr) ML_FAIL("Cluster_Blocklets is NULL.");
    else if (t->magic1 != BP_CLUSTER_BLOCKLETS_MAGIC1) ML_FAIL("Cluster_Blocklets MAG1.");
    else if (t->magic2 != BP_CLUSTER_BLOCKLETS_MAGIC2) ML_FAIL("Cluster_Blocklets MAG2.");
}

bp_cluster_blocklets_t *bp_cluster_blocklets_create(const bp_settings_t *settings, bp_states_t *states) {
    // Value initialisation leaves the three arrays null; make_arrays supplies them when the first
    // slot is written.
    auto *t = new bp_cluster_blocklets_t();
    t->magic1 = BP_CLUSTER_BLOCKLETS_MAGIC1;
    t->magic2 = BP_CLUSTER_BLOCKLETS_MAGIC2;
    // Only the pointers are kept. Duplicate passes them to create again, so both objects must
    // still exist then.
    t->settings = settings;
    t->states = states;
    Layout l = layout(settings);
    t->s = l.s;
    t->d = l.d;
    t->h = l.h;
    t->w = l.w;
    t->capacity = bp_cluster_blocklets_capacity(settings, states);
    t->serialised_size = bp_cluster_blocklets_serialised_size(settings, states);
    // Reset checks the magic numbers, so they have to be set before this call.
    bp_cluster_blocklets_reset(t);
    return t;
}

void bp_cluster_blocklets_destroy(bp_cluster_blocklets_t *t) {
    if (t == nullptr) return;
    bp_cluster_blocklets_check(t);
    t->magic1 = BP_CLUSTER_BLOCKLETS_DEAD1;
    t->magic2 = BP_CLUSTER_BLOCKLETS_DEAD2;
    delete t;
}

void bp_cluster_blocklets_reset(bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    // The arrays are kept for reuse. With both counts at 0 the old slots can no longer be reached,
    // so they need no clearing.
    t->count = 0;
    t->compacted_count = 0;
    clear_counts(t);
    t->digest_valid = false;
    t->override_on = false;
    t->override_value = 0;
}

void bp_cluster_blocklets_copy(bp_cluster_blocklets_t *dst, const bp_cluster_blocklets_t *src) {
    bp_cluster_blocklets_check(dst);
    bp_cluster_blocklets_check(src);
    if (dst == src) return;
    // Equal capacity and row width mean that a slot has the same index and byte position in both
    // tables, so the ranges below can be copied as they are.
    if (dst->capacity != src->capacity || dst->w != src->w) {
        ML_FAIL("Must have same settings.");
        return;
    }
    dst->settings = src->settings;
    dst->states = src->states;
    dst->count = src->count;
    dst->compacted_count = src->compacted_count;
    dst->corrupt_count = src->corrupt_count;
    dst->skipped_compression_count = src->skipped_compression_count;
    dst->skipped_dedupe_count = src->skipped_dedupe_count;
    dst->rcvol_count = src->rcvol_count;
    dst->corrupt_marker = src->corrupt_marker;
    dst->unreferenced_count = src->unreferenced_count;
    dst->unreferenced_length = src->unreferenced_length;
    dst->unreferenced_suspect_count = src->unreferenced_suspect_count;
    dst->unreferenced_suspect_length = src->unreferenced_suspect_length;
    dst->override_on = src->override_on;
    dst->override_value = src->override_value;
    dst->digest_valid = src->digest_valid;
    memcpy(dst->digest, src->digest, sizeof dst->digest);
    dst->s = src->s;
    dst->d = src->d;
    dst->h = src->h;
    dst->serialised_size = src->serialised_size;
    // Only the slots in use carry anything.
    uint64_t n = src->count, p = src->compacted_count, w = src->w;
    // An empty source needs no arrays, and those the destination may already have are left in
    // place.
    if (n + p == 0) return;
    make_arrays(dst);
    if (n > 0) {
        memcpy(dst->references.get(), src->references.get(), n * sizeof(uint32_t));
        memcpy(dst->offsets.get(), src->offsets.get(), n * sizeof(uint32_t));
        memcpy(dst->rows.get(), src->rows.get(), n * w);
    }
    if (p > 0) {
        // Compacted slots sit at the end: with capacity 110 and three of them, slots 107 to 109
        // are copied.
        uint64_t first = uint64_t(src->capacity) - p;
        memcpy(dst->references.get() + first, src->references.get() + first, p * sizeof(uint32_t));
        memcpy(dst->offsets.get() + first, src->offsets.get() + first, p * sizeof(uint32_t));
        memcpy(dst->rows.get() + first * w, src->rows.get() + first * w, p * w);
    }
}

bp_cluster_blocklets_t *bp_cluster_blocklets_duplicate(const bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    bp_cluster_blocklets_t *d = bp_cluster_blocklets_create(t->settings, t->states);
    bp_cluster_blocklets_copy(d, t);
    return d;
}

uint64_t bp_cluster_blocklets_get_memory_size(const bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    // The 8 is one reference count and one offset per slot. The arrays are counted at full size
    // even before make_arrays has created them.
    return uint64_t(t->capacity) * (t->w + 8) + sizeof(*t);
}

void bp_cluster_blocklets_add(bp_cluster_blocklets_t *t, uint32_t reference_count, uint32_t data_length,
                              uint32_t length, uint32_t offset, uint32_t serialised_length, uint32_t flags,
                              const uint8_t *hash) {
    bp_cluster_blocklets_check(t);
    check_invariants(t);
    if (t->count >= t->capacity) {
        ML_FAIL("Blocklet array is full.");
        return;
    }
    // The front region holds live blocklets only; compacted ones come in through
    // bp_cluster_blocklets_add_compacted, which sets the flag itself.
    if (flags & BP_CLUSTER_BLOCKLET_COMPACTED) {
        ML_FAIL("Must not set compacted flag.");
        return;
    }
    // Live blocklets take precedence over compacted ones. With capacity 10, 7 live and 3 compacted
    // in slots 7 to 9, the newest compacted one in slot 7 is given up, and that is the slot
    // written next. The capacity test above guarantees that there is one to give up.
    if (t->count + t->compacted_count == t->capacity) t->compacted_count--;
    make_arrays(t);
    uint32_t slot = t->count++;
    write_row(t, slot, serialised_length, data_length, length, flags, hash);
    t->references[slot] = reference_count;
    t->offsets[slot] = offset;
    count_flags(t, flags, +1);
    if (flags & BP_CLUSTER_BLOCKLET_CORRUPT) t->corrupt_marker = true;
    if (reference_count == 0) count_unreferenced(t, flags, serialised_length, +1);
}

void bp_cluster_blocklets_add_compacted(bp_cluster_blocklets_t *t, uint32_t data_length, uint32_t length,
                                        uint32_t flags, const uint8_t *hash) {
    bp_cluster_blocklets_check(t);
    check_invariants(t);
    // When the table is full the blocklet is dropped without an error, as compacted entries only
    // use slots that live ones do not need.
    if (t->count + t->compacted_count >= t->capacity) return;
    uint32_t slot = t->capacity - 1 - t->compacted_count;
    make_arrays(t);
    flags &= ~(BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION);
    // These flags go into the row only. The corrupt count, the corrupt marker and the unreferenced
    // totals describe live slots and do not change here.
    flags |= BP_CLUSTER_BLOCKLET_CORRUPT | BP_CLUSTER_BLOCKLET_COMPACTED;
    write_row(t, slot, 0, data_length, length, flags, hash);
    t->references[slot] = 0;
    t->offsets[slot] = 0;
    t->compacted_count++;
}

namespace {

// Fills only what the row holds. Reference count and offset are left to the caller, because live
// and compacted slots take them from different places.
void fill_record(const bp_cluster_blocklets_t *t, uint32_t slot, bp_cluster_blocklet_t *r) {
    const uint8_t *p = row(t, slot);
    r->serialised_length = read_field(p, t->s);
    r->data_length = read_field(p + off_data(t), t->d);
    r->length = read_field(p + off_length(t), t->d);
    r->flags = read_field(p + off_flags(t), 4);
    bp_blocklet_hash_initialise(&r->hash, p + off_hash(t), t->h);
}

}  // namespace

void bp_cluster_blocklets_get_blocklet(const bp_cluster_blocklets_t *t, uint32_t slot, bp_cluster_blocklet_t *r) {
    if (!slot_ok(t, slot)) return;
    fill_record(t, slot, r);
    // While an override is on, the record carries the override value and not the stored count.
    r->reference_count = visible_reference(t, slot);
    r->offset = t->offsets[slot];
}

void bp_cluster_blocklets_get_compacted(const bp_cluster_blocklets_t *t, uint32_t i, bp_cluster_blocklet_t *r) {
    bp_cluster_blocklets_check(t);
    if (i >= t->compacted_count) {
        ML_FAIL("Blocklet is out of bounds.");
        return;
    }
    // Index 0 is the compacted blocklet added first, in the last slot; higher indexes move towards
    // the front.
    fill_record(t, t->capacity - 1 - i, r);
    r->reference_count = 0;
    r->offset = 0;
    r->serialised_length = 0;
}

void bp_cluster_blocklets_set_blocklet(bp_cluster_blocklets_t *t, uint32_t slot, const bp_cluster_blocklet_t *r) {
    if (!slot_ok(t, slot)) return;
    // The old values must be read, and taken out of the totals, before write_row replaces them,
    // because they exist only in the row.
    uint32_t old_flags = bp_cluster_blocklets_get_flags(t, slot);
    uint32_t old_serialised = bp_cluster_blocklets_get_serialised_length(t, slot);
    uint32_t old_count = t->references[slot];
    count_flags(t, old_flags, -1);
    if (old_count == 0) count_unreferenced(t, old_flags, old_serialised, -1);
    write_row(t, slot, r->serialised_length, r->data_length, r->length, r->flags, bp_blocklet_hash_data(&r->hash));
    t->references[slot] = r->reference_count;
    t->offsets[slot] = r->offset;
    count_flags(t, r->flags, +1);
    // The marker is raised only when the corrupt flag is new; rewriting a blocklet that was
    // already corrupt does not raise it again.
    if (r->flags & ~old_flags & BP_CLUSTER_BLOCKLET_CORRUPT) t->corrupt_marker = true;
    if (r->reference_count == 0) count_unreferenced(t, r->flags, r->serialised_length, +1);
}

void bp_cluster_blocklets_set_flags(bp_cluster_blocklets_t *t, uint32_t slot, uint32_t flags) {
    if (!slot_ok(t, slot)) return;
    uint32_t old = bp_cluster_blocklets_get_flags(t, slot);
    // Unchanged flags return early, which also keeps the cached digest valid.
    if (old == flags) return;
    count_flags(t, old, -1);
    count_flags(t, flags, +1);
    if (flags & ~old & BP_CLUSTER_BLOCKLET_CORRUPT) t->corrupt_marker = true;
    // Only an unreferenced slot is in the totals, and only a change of the suspect flag moves it
    // between the two pairs. Other flag changes leave them alone.
    if (t->references[slot] == 0 &&
        ((old ^ flags) & BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE)) {
        uint32_t serialised = bp_cluster_blocklets_get_serialised_length(t, slot);
        count_unreferenced(t, old, serialised, -1);
        count_unreferenced(t, flags, serialised, +1);
    }
    write_field(row(t, slot) + off_flags(t), 4, flags);
    t->digest_valid = false;
}

void bp_cluster_blocklets_set_reference_count(bp_cluster_blocklets_t *t, uint32_t slot, uint32_t count) {
    if (!slot_ok(t, slot)) return;
    uint32_t old = t->references[slot];
    // The totals change only when the count crosses zero: 3 to 2 moves nothing, 1 to 0 adds the
    // slot and 0 to 1 removes it. The rows digest stays valid, since counts have a digest of their
    // own.
    if ((old == 0) != (count == 0)) {
        count_unreferenced(t, bp_cluster_blocklets_get_flags(t, slot),
                           bp_cluster_blocklets_get_serialised_length(t, slot), count == 0 ? +1 : -1);
    }
    t->references[slot] = count;
}

void bp_cluster_blocklets_set_reference_count_override(bp_cluster_blocklets_t *t, uint64_t value) {
    bp_cluster_blocklets_check(t);
    // Tested ahead of the range check, so the off value need not fit in 32 bits. An override of 0
    // is valid and makes every live slot read as having no references.
    if (value == BP_CLUSTER_BLOCKLETS_OVERRIDE_OFF) {
        t->override_on = false;
        t->override_value = 0;
        return;
    }
    if (value > 0xFFFFFFFFull) {
        ML_FAIL("Reference count override must be within the UINT32 range.");
        return;
    }
    t->override_on = true;
    t->override_value = static_cast<uint32_t>(value);
}

uint32_t bp_cluster_blocklets_get_count(const bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    return t->count;
}
uint32_t bp_cluster_blocklets_get_capacity(const bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    return t->capacity;
}
uint32_t bp_cluster_blocklets_get_compacted_count(const bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    return t->compacted_count;
}
uint32_t bp_cluster_blocklets_get_corrupt_count(const bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    return t->corrupt_count;
}
uint32_t bp_cluster_blocklets_get_skipped_compression_count(const bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    return t->skipped_compression_count;
}
uint32_t bp_cluster_blocklets_get_skipped_dedupe_count(const bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    return t->skipped_dedupe_count;
}
uint32_t bp_cluster_blocklets_get_rcvol_count(const bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    return t->rcvol_count;
}
uint32_t bp_cluster_blocklets_get_unreferenced_count(const bp_cluster_blocklets_t *t, bool exclude_suspect) {
    bp_cluster_blocklets_check(t);
    // The stored totals keep suspects apart, so the plain count already excludes them and they are
    // added only on request.
    return t->unreferenced_count + (exclude_suspect ? 0 : t->unreferenced_suspect_count);
}
uint64_t bp_cluster_blocklets_get_unreferenced_length(const bp_cluster_blocklets_t *t, bool exclude_suspect) {
    bp_cluster_blocklets_check(t);
    return t->unreferenced_length + (exclude_suspect ? 0 : t->unreferenced_suspect_length);
}

const uint8_t *bp_cluster_blocklets_get_hash(const bp_cluster_blocklets_t *t, uint32_t slot) {
    if (!slot_ok(t, slot)) return nullptr;
    // The pointer leads into the row itself: it shows later changes to the slot and ends with the
    // table. Its length is the table's hash width.
    return row(t, slot) + off_hash(t);
}

uint64_t bp_cluster_blocklets_get_hash_key(const bp_cluster_blocklets_t *t, uint32_t slot) {
    if (!slot_ok(t, slot)) return 0;
    uint8_t key[8] = {};
    // A hash shorter than 8 bytes is padded with zeros. The bytes are copied unconverted, so the
    // numeric value depends on the byte order of the machine.
    memcpy(key, row(t, slot) + off_hash(t), t->h < 8 ? t->h : 8);
    uint64_t k;
    memcpy(&k, key, 8);
    return k;
}

rope *bp_cluster_blocklets_format_hash(const bp_cluster_blocklets_t *t, uint32_t slot) {
    // Created before the slot check, so that a bad slot still yields an empty rope and the caller
    // has one to destroy in either case.
    rope *r = rope_create_cstr("");
    if (!slot_ok(t, slot)) return r;
    misc_bintohex(row(t, slot) + off_hash(t), t->h, r);
    return r;
}

uint32_t bp_cluster_blocklets_get_serialised_length(const bp_cluster_blocklets_t *t, uint32_t slot) {
    if (!slot_ok(t, slot)) return 0;
    return read_field(row(t, slot), t->s);
}
uint32_t bp_cluster_blocklets_get_data_length(const bp_cluster_blocklets_t *t, uint32_t slot) {
    if (!slot_ok(t, slot)) return 0;
    return read_field(row(t, slot) + off_data(t), t->d);
}
uint32_t bp_cluster_blocklets_get_length(const bp_cluster_blocklets_t *t, uint32_t slot) {
    if (!slot_ok(t, slot)) return 0;
    return read_field(row(t, slot) + off_length(t), t->d);
}
uint32_t bp_cluster_blocklets_get_offset(const bp_cluster_blocklets_t *t, uint32_t slot) {
    if (!slot_ok(t, slot)) return 0;
    return t->offsets[slot];
}
uint32_t bp_cluster_blocklets_get_flags(const bp_cluster_blocklets_t *t, uint32_t slot) {
    if (!slot_ok(t, slot)) return 0;
    return read_field(row(t, slot) + off_flags(t), 4);
}
uint32_t bp_cluster_blocklets_get_reference_count(const bp_cluster_blocklets_t *t, uint32_t slot) {
    if (!slot_ok(t, slot)) return 0;
    return visible_reference(t, slot);
}
uint32_t bp_cluster_blocklets_get_uncompressed_serialised_length(const bp_cluster_blocklets_t *t, uint32_t slot) {
    return bp_cluster_blocklets_get_data_length(t, slot) + 4;
}
uint32_t bp_cluster_blocklets_get_compressed_length(const bp_cluster_blocklets_t *t, uint32_t slot) {
    if (!bp_cluster_blocklets_has_flags(t, slot, BP_CLUSTER_BLOCKLET_COMPRESSED)) {
        ML_FAIL("Blocklet is not compressed.");
    }
    return bp_cluster_blocklets_get_serialised_length(t, slot);
}

bool bp_cluster_blocklets_has_flags(const bp_cluster_blocklets_t *t, uint32_t slot, uint32_t mask) {
    // All bits of the mask must be set, not just one of them. A mask of 0 is true for every slot.
    return (bp_cluster_blocklets_get_flags(t, slot) & mask) == mask;
}

// With suspect_by_count set, a suspect blocklet is judged by its count like any other. Otherwise a
// suspect counts as referenced even at 0, which keeps it from being taken for free space. The
// count is the visible one, so an override applies.
bool bp_cluster_blocklets_is_referenced(const bp_cluster_blocklets_t *t, uint32_t slot, bool suspect_by_count) {
    if (bp_cluster_blocklets_get_reference_count(t, slot) != 0) return true;
    return !suspect_by_count && bp_cluster_blocklets_has_flags(t, slot, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE);
}

bool bp_cluster_blocklets_is_corrupt_without_data(const bp_cluster_blocklets_t *t, uint32_t slot) {
    return bp_cluster_blocklets_has_flags(t, slot, BP_CLUSTER_BLOCKLET_CORRUPT) &&
           bp_cluster_blocklets_get_serialised_length(t, slot) == 0;
}

bool bp_cluster_blocklets_has_room(const bp_cluster_blocklets_t *t, uint32_t additional, bool unreferenced_free) {
    bp_cluster_blocklets_check(t);
    if (t->unreferenced_count > t->count) {
        ML_FAIL("Too many unreferenced blocklets.");
        return false;
    }
    uint64_t used = uint64_t(t->count) + additional;
    // Suspects are not subtracted, and compacted slots are not counted, because add takes those
    // over when it needs them. With capacity 110, 108 live, 5 unreferenced and 4 more wanted, 112
    // does not fit, but 107 does when unreferenced slots count as free. The check above keeps this
    // from going below zero.
    if (unreferenced_free) used -= t->unreferenced_count;
    return used <= t->capacity;
}

bool bp_cluster_blocklets_take_corrupt_marker(bp_cluster_blocklets_t *t) {
    bp_cluster_blocklets_check(t);
    // Reading clears the marker, so each raise is reported once. The corrupt count is not
    // affected.
    bool m = t->corrupt_marker;
    t->corrupt_marker = false;
    return m;
}

void bp_cluster_blocklets_set_corrupt_marker(bp_cluster_blocklets_t *t, bool value) {
    bp_cluster_blocklets_check(t);
    t->corrupt_marker = value;
}

// The output buffer must hold the serialised size less the entry table offset. The caller has to
// keep the live and compacted counts elsewhere, because they are not written here and deserialise
// needs them.
void bp_cluster_blocklets_serialise(bp_cluster_blocklets_t *t, uint8_t *out) {
    bp_cluster_blocklets_check(t);
    check_invariants(t);
    uint64_t total = t->serialised_size - BP_CLUSTER_ENTRY_TABLE_OFFSET;
    uint64_t n = t->count, p = t->compacted_count;
    uint64_t rows_start = 4 * n + DIGEST;
    // Checked before the first write, so a table that does not fit leaves the buffer untouched.
    // With 100 live and 3 compacted rows of 30 bytes, the rows start at 416 and end at 3506.
    if (rows_start + (n + p) * t->w > total - DIGEST) {
        ML_FAIL("Wrote too much data.");
        return;
    }
    for (uint64_t i = 0; i < n; i++) {
        uint32_t v = t->references[i];
        for (int b = 0; b < 4; b++) out[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    md5(out, 4 * n, out + 4 * n);
    uint8_t *q = out + rows_start;
    if (n > 0) memcpy(q, t->rows.get(), n * t->w);
    q += n * t->w;
    // The gap between the two regions is left out: compacted rows follow the live ones directly,
    // newest first, as they lie in the array.
    if (p > 0) memcpy(q, t->rows.get() + (uint64_t(t->capacity) - p) * t->w, p * t->w);
    q += p * t->w;
    // The digest runs over the padding as well, so leftover bytes in the buffer would make a later
    // check fail.
    memset(q, 0, static_cast<size_t>(out + total - DIGEST - q));
    if (!t->digest_valid) {
        // The input depends only on the rows and the two counts, so after a mere reference change
        // the cached digest can be written again without hashing the rows.
        md5(out + rows_start, total - DIGEST - rows_start, t->digest);
        t->digest_valid = true;
    }
    memcpy(out + total - DIGEST, t->digest, DIGEST);
}

void bp_cluster_blocklets_deserialise(bp_cluster_blocklets_t *t, const uint8_t *in, uint32_t count,
                                      uint32_t compacted_count) {
    bp_cluster_blocklets_check(t);
    uint64_t total = t->serialised_size - BP_CLUSTER_ENTRY_TABLE_OFFSET;
    uint64_t n = count, p = compacted_count;
    // Tested before anything is changed, so counts that do not fit leave the table as it was.
    if (n + p > t->capacity || 4 * n + DIGEST + (n + p) * t->w > total - DIGEST) {
        ML_FAIL("Overrun!");
        return;
    }
    // The override has to be off before the loop below, where visible_reference must return the
    // counts just read.
    t->override_on = false;
    clear_counts(t);
    if (n + p > 0) make_arrays(t);
    t->count = count;
    t->compacted_count = compacted_count;
    for (uint64_t i = 0; i < n; i++) {
        t->references[i] = uint32_t(in[4 * i]) | uint32_t(in[4 * i + 1]) << 8 | uint32_t(in[4 * i + 2]) << 16 |
                           uint32_t(in[4 * i + 3]) << 24;
    }
    const uint8_t *q = in + 4 * n + DIGEST;
    if (n > 0) memcpy(t->rows.get(), q, n * t->w);
    // Puts the compacted rows back at the end of the array, so their indexes match those before
    // serialising.
    if (p > 0) memcpy(t->rows.get() + (uint64_t(t->capacity) - p) * t->w, q + n * t->w, p * t->w);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Offsets are rebuilt as running sums: serialised lengths 500, 300 and 700 give 0, 500 and
        // 800. The result matches the earlier offsets only if the blocklets lie in the body in
        // slot order without gaps.
        t->offsets[i] = static_cast<uint32_t>(offset);
        uint32_t serialised = read_field(row(t, i), t->s);
        offset += serialised;
        uint32_t flags = read_field(row(t, i) + off_flags(t), 4);
        count_flags(t, flags, +1);
        if (visible_reference(t, i) == 0) count_unreferenced(t, flags, serialised, +1);
    }
    // Corrupt blocklets that were loaded are in the corrupt count, but the marker is for those
    // found since.
    t->corrupt_marker = false;
    // The stored digest is taken over, not compared; bp_cluster_blocklets_check_serialised does
    // the comparing. An unchanged table can then be serialised without hashing its rows.
    memcpy(t->digest, in + total - DIGEST, DIGEST);
    t->digest_valid = true;
}

bool bp_cluster_blocklets_check_serialised(const uint8_t *in, uint32_t count, ml_log *log,
                                           const bp_settings_t *settings, bp_states_t *states,
                                           const char **failed_part) {
    uint64_t total = bp_cluster_blocklets_serialised_size(settings, states) - BP_CLUSTER_ENTRY_TABLE_OFFSET;
    uint64_t n = count;
    uint8_t digest[DIGEST];
    // Both digests must fit beside the reference counts, or the reads below would run past the
    // data. A count this large is reported as a fault in the reference part.
    if (4 * n + 2 * DIGEST > total) {
        if (failed_part) *failed_part = "blocklet reference";
        return false;
    }
    // The count decides where this digest is expected, so a wrong count normally shows up here
    // too.
    md5(in, 4 * n, digest);
    if (memcmp(digest, in + 4 * n, DIGEST) != 0) {
        if (failed_part) *failed_part = "blocklet reference";
        return false;
    }
    uint64_t start = 4 * n + DIGEST;
    // Covers live rows, compacted rows and padding in one piece, which is why no compacted count
    // is needed.
    md5(in + start, total - DIGEST - start, digest);
    if (memcmp(digest, in + total - DIGEST, DIGEST) != 0) {
        if (failed_part) *failed_part = "blocklet main";
        return false;
    }
    if (failed_part) *failed_part = nullptr;
    return true;
}
