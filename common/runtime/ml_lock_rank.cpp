// Lock ranks: the per-thread record of held ranked locks and the check of
// each acquisition against it (see the header).
#include "common/runtime/ml_lock_rank.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace ml {

namespace {

// Each thread keeps an array of the ranked locks it holds, in the order taken, and a blocking
// acquisition is compared with every entry until one conflicts. The conflict goes to the handler,
// which is the only state shared between threads. If the handler returns, the acquisition is still
// recorded, so the matching release finds its entry. Locks without a rank are left out before any
// of this.
std::atomic<LockRankHandler> g_handler{nullptr};

}  // namespace

LockRankKey lock_rank_key(uint64_t number) {
    LockRankKey k;
    // The highest byte goes first so that a byte comparison gives numeric order: 258 ends in 01 02
    // and sorts after 3, which ends in 00 03.
    for (int i = 0; i < 8; i++) k.bytes[i] = static_cast<uint8_t>(number >> (56 - 8 * i));
    k.length = 8;
    return k;
}

LockRankKey lock_rank_key(std::string_view text) {
    LockRankKey k;
    // Longer text is cut, so two texts that share their first 64 bytes count as equal keys.
    size_t n = text.size() < kLockRankKeyMax ? text.size() : kLockRankKeyMax;
    memcpy(k.bytes, text.data(), n);
    k.length = static_cast<uint8_t>(n);
    return k;
}

LockRankHandler lock_rank_set_handler(LockRankHandler handler) { return g_handler.exchange(handler); }

#if defined(ML_LOCK_RANK_CHECK) && ML_LOCK_RANK_CHECK

namespace {

struct Held {
    const void *lock;
    uint32_t rank;
    const char *name;
    bool keyed;
    LockRankKey key;
};

// More locks than this held at once are not recorded (nor checked).
constexpr size_t kMaxHeld = 48;

struct Record {
    Held held[kMaxHeld];
    size_t count = 0;
};

thread_local Record t_record;

const char *name_or(const char *name) { return name != nullptr ? name : "(unnamed)"; }

// Negative, 0 or positive as a sorts before, with or after b.
int compare(const LockRankKey &a, const LockRankKey &b) {
    size_t n = a.length < b.length ? a.length : b.length;
    int c = memcmp(a.bytes, b.bytes, n);
    if (c != 0) return c;
    return static_cast<int>(a.length) - static_cast<int>(b.length);
}

void default_report(const LockRankReport &r) {
    fprintf(stderr,
            "Lock order violated: taking \"%s\" (rank %u) while holding \"%s\" (rank %u)%s.\n",
            name_or(r.taken_name), r.taken_rank, name_or(r.held_name), r.held_rank,
            r.same_lock        ? ", the same lock"
            : r.key_not_above  ? ", a key not above the held one's"
                               : "");
    const Record &rec = t_record;
    for (size_t i = 0; i < rec.count; i++)
        fprintf(stderr, "  held: \"%s\" (rank %u)\n", name_or(rec.held[i].name), rec.held[i].rank);
    fflush(stderr);
    abort();
}

void report(const LockRankReport &r) {
    LockRankHandler h = g_handler.load();
    if (h != nullptr) {
        h(r);
    } else {
        default_report(r);
    }
}

void check(const void *lock, const LockRank &rank, const LockRankKey *key) {
    const Record &rec = t_record;
    for (size_t i = 0; i < rec.count; i++) {
        const Held &h = rec.held[i];
        LockRankReport r{rank.name, rank.rank, h.name, h.rank, false, false};
        // One address can stand for many keyed locks, such as a set of tags. It is the same lock
        // only if either side has no key or the keys are equal; otherwise the rank rules below
        // decide.
        if (lock != nullptr && h.lock == lock &&
            (key == nullptr || !h.keyed || compare(*key, h.key) == 0)) {
            r.same_lock = true;
        } else if (h.rank < rank.rank) {
            continue;
        } else if (h.rank == rank.rank && rank.rule == LockRankRule::ascending) {
            // With key 5 held, key 7 passes, while 5 or 3 is reported. A missing key on either
            // side cannot be ordered and passes.
            if (key == nullptr || !h.keyed || compare(*key, h.key) > 0) continue;
            r.key_not_above = true;
        }
        // Reached by a higher held rank, an equal rank that stands alone, or the two flagged
        // cases. Only the first conflict is reported.
        report(r);
        return;
    }
}

void note(const void *lock, const LockRank &rank, const LockRankKey *key) {
    Record &rec = t_record;
    if (rec.count == kMaxHeld) return;
    Held &h = rec.held[rec.count++];
    h.lock = lock;
    h.rank = rank.rank;
    h.name = rank.name;
    h.keyed = key != nullptr;
    if (key != nullptr) h.key = *key;
}

}  // namespace

void lock_rank_acquire(const void *lock, const LockRank &rank, const LockRankKey *key) {
    if (rank.rank == kLockRankNone) return;
    // The check precedes the note, since a lock already in the record would conflict with itself.
    check(lock, rank, key);
    note(lock, rank, key);
}

void lock_rank_check(const void *lock, const LockRank &rank, const LockRankKey *key) {
    if (rank.rank == kLockRankNone) return;
    check(lock, rank, key);
}

void lock_rank_note(const void *lock, const LockRank &rank, const LockRankKey *key) {
    if (rank.rank == kLockRankNone) return;
    note(lock, rank, key);
}

void lock_rank_release(const void *lock, const LockRankKey *key) {
    Record &rec = t_record;
    // Searches from the newest entry, so a release without a key drops the latest entry for that
    // address.
    for (size_t i = rec.count; i-- > 0;) {
        const Held &h = rec.held[i];
        if (h.lock != lock) continue;
        if (key != nullptr && (!h.keyed || compare(*key, h.key) != 0)) continue;
        for (size_t j = i + 1; j < rec.count; j++) rec.held[j - 1] = rec.held[j];
        rec.count--;
        return;
    }
}

size_t lock_rank_held_count() { return t_record.count; }

#endif

}  // namespace ml
