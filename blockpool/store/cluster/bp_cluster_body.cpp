// Cluster body buffers, cluster contexts and the blocklet-data reader (see
// the header). The reader never trusts the body: lengths come from the slot,
// blocks are checked against their compress header, data against its hash.
// A run of requests is staged (checked, decompressed into the request's own
// buffer where the one before it in the call lets it borrow 4 bytes, else
// into the context's batch area), hashed as one batch and then compared and
// copied out in order (zeroing the unchecked bytes of a failed batch); a
// request that would fail before its hash is read again by the one-request
// reader once the requests before it are served, so errors, flags and log
// lines are exactly those of reading one request at a time.
#include "blockpool/store/cluster/bp_cluster_body.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/rope.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/signature.h"

using namespace bp_cluster_internal;

namespace {

const char *const kMissing = "BLOB or blocklet data is missing or corrupt.";

ml_error_stack *out_of_memory(const char *reference, uint64_t length) {
    return bp_error_create_out_of_memory(reference, false, length);
}

// A new body buffer asks for huge pages over its whole 2 MiB spans: a
// body read into fresh memory otherwise spends as long faulting in 4 KiB
// pages as on the read. Only advice; nothing depends on it being taken.
void advise_huge_pages(void *data, uint64_t length) {
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    uintptr_t start = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length) & ~(huge - 1);
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

// Test support: a byte every uninitialised body byte is set to, or -1.
std::atomic<int> g_poison{-1};

void poison_range(uint8_t *p, uint64_t n) {
    int v = g_poison.load(std::memory_order_relaxed);
    if (v >= 0 && n > 0) memset(p, v, n);
}

// A block of capacity bytes serves a body of length bytes without moving.
// Shrinking below half of it gives the rest back.
bool fits(uint64_t capacity, uint64_t length) { return length <= capacity && length >= capacity / 2; }

ml_error_stack *kind_error(uint32_t number, bool compressed) {
    char text[96];
    snprintf(text, sizeof text, "%s blocklet in cluster %u is corrupt.", compressed ? "Compressed" : "Uncompressed",
             number);
    return ml_error_stack_create(BP_ERROR_CORRUPT, "%s", text);
}

bool verify_on_read(const bp_cluster_header_t *h) {
    return bp_settings_get_integer(h->settings, BP_SETTINGS_VERIFY_BLOCKLETS_ON_READ) == 1;
}

}  // namespace

// Spare body buffers (see the header): the memory of destroyed bodies of
// one cluster pool, kept for the pool's next new cluster so that filling
// cluster after cluster does not map, fault in and zero fresh pages for
// each. Shared by the pool and every body made from it; the last one out
// frees it. Bounded in count and bytes; a buffer is taken only by a body
// that needs at least half of it. Their bytes are stale: every user of a
// body writes each byte it later reads or stores.
struct bp_cluster_spares_t {
    std::mutex mutex;
    uint32_t refs = 1;
    bool open = true;
    uint32_t limit = 0;
    uint64_t byte_limit = 0;
    uint64_t bytes = 0;
    std::vector<uint8_t *> data;
};

namespace {

uint8_t *take_spare(bp_cluster_spares_t *s, uint64_t length) {
    if (s == nullptr || length == 0) return nullptr;
    std::lock_guard<std::mutex> l(s->mutex);
    size_t best = s->data.size();
    for (size_t i = 0; i < s->data.size(); i++) {
        uint64_t c = mem_aligned_length(s->data[i]);
        if (fits(c, length) && (best == s->data.size() || c < mem_aligned_length(s->data[best]))) best = i;
    }
    if (best == s->data.size()) return nullptr;
    uint8_t *p = s->data[best];
    s->bytes -= mem_aligned_length(p);
    s->data[best] = s->data.back();
    s->data.pop_back();
    poison_range(p, length);
    return p;
}

// A full set of spares makes room for a larger buffer by giving up its
// smallest ones: bodies of short clusters (the last of a backup, a cluster
// read back) would otherwise fill the set for good with buffers too small
// for the full-size bodies of new clusters.
void give_spare(bp_cluster_spares_t *s, uint8_t *p) {
    std::vector<uint8_t *> dropped;
    if (s != nullptr) {
        const uint64_t c = mem_aligned_length(p);
        std::lock_guard<std::mutex> l(s->mutex);
        if (s->open) {
            std::vector<uint8_t *> smallest_first = s->data;
            std::sort(smallest_first.begin(), smallest_first.end(),
                      [](uint8_t *x, uint8_t *y) { return mem_aligned_length(x) < mem_aligned_length(y); });
            size_t count = s->data.size();
            uint64_t bytes = s->bytes;
            size_t drop = 0;
            while ((count >= s->limit || bytes + c > s->byte_limit) && drop < smallest_first.size() &&
                   mem_aligned_length(smallest_first[drop]) < c) {
                bytes -= mem_aligned_length(smallest_first[drop++]);
                count--;
            }
            if (count < s->limit && bytes + c <= s->byte_limit) {
                dropped.assign(smallest_first.begin(), smallest_first.begin() + int64_t(drop));
                for (uint8_t *q : dropped) s->data.erase(std::find(s->data.begin(), s->data.end(), q));
                s->data.push_back(p);
                s->bytes = bytes + c;
                p = nullptr;
            }
        }
    }
    for (uint8_t *q : dropped) mem_aligned_free(q);
    if (p != nullptr) mem_aligned_free(p);
}

}  // namespace

bp_cluster_spares_t *bp_cluster_spares_create(uint32_t count, uint64_t bytes) {
    auto *s = new bp_cluster_spares_t();
    s->limit = count;
    s->byte_limit = bytes;
    s->data.reserve(count);
    return s;
}

bp_cluster_spares_t *bp_cluster_spares_share(bp_cluster_spares_t *s) {
    if (s == nullptr) return nullptr;
    std::lock_guard<std::mutex> l(s->mutex);
    s->refs++;
    return s;
}

void bp_cluster_spares_release(bp_cluster_spares_t *s) {
    if (s == nullptr) return;
    {
        std::lock_guard<std::mutex> l(s->mutex);
        if (--s->refs != 0) return;
    }
    for (uint8_t *p : s->data) mem_aligned_free(p);
    delete s;
}

void bp_cluster_spares_close(bp_cluster_spares_t *s) {
    if (s == nullptr) return;
    std::vector<uint8_t *> idle;
    {
        std::lock_guard<std::mutex> l(s->mutex);
        s->open = false;
        idle.swap(s->data);
        s->bytes = 0;
    }
    for (uint8_t *p : idle) mem_aligned_free(p);
    bp_cluster_spares_release(s);
}

uint32_t bp_cluster_spares_get_count(bp_cluster_spares_t *s) {
    std::lock_guard<std::mutex> l(s->mutex);
    return static_cast<uint32_t>(s->data.size());
}

ml_error_stack *bp_cluster_corrupt_error(const char *first, const char *second) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "%s", first);
    if (second != nullptr) ml_error_stack_push(e, "%s", second);
    ml_error_stack_push(e, "%s", kMissing);
    return e;
}

void bp_cluster_body_check(const bp_cluster_body_t *b) {
    if (b == nullptr) ML_FAIL("Cluster body is NULL.");
    else if (b->magic1 != BP_CLUSTER_BODY_MAGIC1) ML_FAIL("Cluster body MAG1.");
    else if (b->magic2 != BP_CLUSTER_BODY_MAGIC2) ML_FAIL("Cluster body MAG2.");
}

bp_cluster_body_t *bp_cluster_body_create() {
    auto *b = new bp_cluster_body_t();
    b->magic1 = BP_CLUSTER_BODY_MAGIC1;
    b->magic2 = BP_CLUSTER_BODY_MAGIC2;
    b->length = 0;
    b->data = nullptr;
    b->spares = nullptr;
    return b;
}

bp_cluster_body_t *bp_cluster_body_create_from(bp_cluster_spares_t *spares) {
    bp_cluster_body_t *b = bp_cluster_body_create();
    b->spares = bp_cluster_spares_share(spares);
    return b;
}

ml_error_stack *bp_cluster_body_create_sized(const char *reference, uint64_t length, bp_cluster_body_t **out) {
    bp_cluster_body_t *b = bp_cluster_body_create();
    ml_error_stack *e = bp_cluster_body_resize_checked(b, reference, length);
    if (e != nullptr) {
        bp_cluster_body_destroy(b);
        *out = nullptr;
        return e;
    }
    *out = b;
    return nullptr;
}

ml_error_stack *bp_cluster_body_duplicate(const bp_cluster_body_t *body, const char *reference,
                                          bp_cluster_body_t **out) {
    bp_cluster_body_check(body);
    ml_error_stack *e = bp_cluster_body_create_sized(reference, body->length, out);
    if (e == nullptr && body->length > 0) memcpy((*out)->data, body->data, body->length);
    return e;
}

uint8_t *bp_cluster_body_get_data(const bp_cluster_body_t *b) {
    bp_cluster_body_check(b);
    return b->data;
}

uint64_t bp_cluster_body_get_length(const bp_cluster_body_t *b) {
    bp_cluster_body_check(b);
    return b->length;
}

ml_error_stack *bp_cluster_body_resize_checked(bp_cluster_body_t *b, const char *reference, uint64_t length) {
    bp_cluster_body_check(b);
    if (length == b->length && (b->data != nullptr || length == 0)) return nullptr;
    if (b->data == nullptr) {
        uint8_t *p = take_spare(b->spares, length);
        if (p == nullptr) {
            p = static_cast<uint8_t *>(
                mem_aligned_try_allocate_no_heap(length == 0 ? 1 : length, BP_CLUSTER_BODY_MEMORY_ALIGNMENT));
            if (p == nullptr) return out_of_memory(reference, length);
            advise_huge_pages(p, length);
            poison_range(p, length == 0 ? 1 : length);
        }
        b->data = p;
    } else if (!fits(mem_aligned_length(b->data), length)) {
        void *p = b->data;
        if (!mem_aligned_try_reallocate(&p, length == 0 ? 1 : length)) {
            // The huge-page advice splits a mapped block into several
            // mappings, which cannot be remapped as one: the bytes move to
            // a new block instead.
            p = mem_aligned_try_allocate_no_heap(length == 0 ? 1 : length, BP_CLUSTER_BODY_MEMORY_ALIGNMENT);
            if (p == nullptr) return out_of_memory(reference, length);
            memcpy(p, b->data, b->length < length ? b->length : length);
            mem_aligned_free(b->data);
            advise_huge_pages(p, length);
        }
        b->data = static_cast<uint8_t *>(p);
        if (length > b->length) poison_range(b->data + b->length, length - b->length);
    } else if (length > b->length) {
        poison_range(b->data + b->length, length - b->length);
    }
    b->length = length;
    return nullptr;
}

void bp_cluster_body_resize(bp_cluster_body_t *b, uint64_t length) {
    ml_error_stack *e = bp_cluster_body_resize_checked(b, "0C1F2A51", length);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        ML_FAIL("Out of memory resizing a cluster body.");
    }
}

ml_error_stack *bp_cluster_body_set(bp_cluster_body_t *b, const char *reference, const void *bytes,
                                    uint64_t length) {
    ml_error_stack *e = bp_cluster_body_resize_checked(b, reference, length);
    if (e == nullptr && length > 0) memcpy(b->data, bytes, length);
    return e;
}

void bp_cluster_body_destroy(bp_cluster_body_t *b) {
    if (b == nullptr) return;
    bp_cluster_body_check(b);
    if (b->data != nullptr) give_spare(b->spares, b->data);
    bp_cluster_spares_release(b->spares);
    b->magic1 = BP_CLUSTER_BODY_DEAD1;
    b->magic2 = BP_CLUSTER_BODY_DEAD2;
    delete b;
}

void bp_cluster_body_set_poison(int value) { g_poison.store(value, std::memory_order_relaxed); }

uint64_t bp_cluster_body_size(const bp_settings_t *settings) {
    uint64_t size = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE));
    uint64_t unit = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    if (unit == 0) return size;
    uint64_t rounded = size / unit * unit;
    return rounded == 0 ? unit : rounded;
}

void bp_cluster_context_check(const bp_cluster_context_t *c) {
    if (c == nullptr) ML_FAIL("Cluster context is NULL.");
    else if (c->magic1 != BP_CLUSTER_CONTEXT_MAGIC1) ML_FAIL("Cluster context MAG1.");
    else if (c->magic2 != BP_CLUSTER_CONTEXT_MAGIC2) ML_FAIL("Cluster context MAG2.");
}

bp_cluster_context_t *bp_cluster_context_create(const bp_settings_t *settings) {
    auto *c = new bp_cluster_context_t();
    c->magic1 = BP_CLUSTER_CONTEXT_MAGIC1;
    c->magic2 = BP_CLUSTER_CONTEXT_MAGIC2;
    c->signature = sg_create(bp_settings_get_signature_id(settings));
    int64_t m = bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH);
    c->buffer_size = static_cast<uint32_t>(m + 4);
    c->buffer = new uint8_t[c->buffer_size]();
    c->analysis = bp_settings_get_integer(settings, BP_SETTINGS_POOL_TYPE) == 1;
    c->batch = nullptr;
    c->batch_size = 0;
    c->range = nullptr;
    c->range_size = 0;
    return c;
}

void bp_cluster_context_destroy(bp_cluster_context_t *c) {
    if (c == nullptr) return;
    bp_cluster_context_check(c);
    sg_destroy(c->signature);
    delete[] c->buffer;
    delete[] c->batch;
    if (c->range != nullptr) mem_aligned_free(c->range);
    c->magic1 = BP_CLUSTER_CONTEXT_DEAD1;
    c->magic2 = BP_CLUSTER_CONTEXT_DEAD2;
    delete c;
}

signature_t *bp_cluster_context_get_signature(const bp_cluster_context_t *c) { return c->signature; }
uint8_t *bp_cluster_context_get_buffer(const bp_cluster_context_t *c) { return c->buffer; }
uint32_t bp_cluster_context_get_buffer_size(const bp_cluster_context_t *c) { return c->buffer_size; }
bool bp_cluster_context_is_analysis(const bp_cluster_context_t *c) { return c->analysis; }

uint8_t *bp_cluster_context_range_buffer(bp_cluster_context_t *c, uint64_t length, uint64_t limit) {
    bp_cluster_context_check(c);
    if (length > limit) return nullptr;
    if (c->range != nullptr && c->range_size >= length) return c->range;
    if (c->range != nullptr) mem_aligned_free(c->range);
    c->range = nullptr;
    c->range_size = 0;
    // Rounded up to a megabyte, so that a run of slightly longer ranges does
    // not grow it again each time.
    const uint64_t size = (length + (uint64_t(1) << 20) - 1) & ~((uint64_t(1) << 20) - 1);
    auto *p = static_cast<uint8_t *>(mem_aligned_try_allocate(size, BP_CLUSTER_BODY_MEMORY_ALIGNMENT));
    if (p == nullptr) return nullptr;
    advise_huge_pages(p, size);
    c->range = p;
    c->range_size = size;
    return p;
}

namespace {

// The blocklet-data reader runs on several extractor workers over one
// checked-out header at once; a slot's corrupt flag and the table's counts
// it moves are changed under a mutex striped by header, so two workers
// finding damage together never lose a count. Reads of good blocklets take
// it too (the flag may be cleared); it is uncontended next to the digest.
std::mutex g_flag_stripes[64];

void set_corrupt_flag(bp_cluster_header_t *h, uint32_t slot, bool corrupt) {
    std::lock_guard<std::mutex> lock(g_flag_stripes[(reinterpret_cast<uintptr_t>(h) >> 6) % 64]);
    bp_cluster_header_set_blocklet_flags(h, slot, BP_CLUSTER_BLOCKLET_CORRUPT, corrupt);
}

// A slot's record as the reader sees it: under the header's stripe, since
// another worker may be setting or clearing its corrupt flag.
void get_slot(bp_cluster_header_t *h, const bp_cluster_blocklets_t *t, uint32_t slot, bp_cluster_blocklet_t *b) {
    std::lock_guard<std::mutex> lock(g_flag_stripes[(reinterpret_cast<uintptr_t>(h) >> 6) % 64]);
    bp_cluster_blocklets_get_blocklet(t, slot, b);
}

uint32_t get_slot_flags(bp_cluster_header_t *h, const bp_cluster_blocklets_t *t, uint32_t slot) {
    std::lock_guard<std::mutex> lock(g_flag_stripes[(reinterpret_cast<uintptr_t>(h) >> 6) % 64]);
    return bp_cluster_blocklets_get_flags(t, slot);
}

// The error, flag and log line of a blocklet whose data does not give back
// its slot's hash.
ml_error_stack *hash_mismatch(bp_cluster_header_t *h, ml_log *log, uint32_t slot, bool compressed);

}  // namespace

ml_error_stack *bp_cluster_header_check_blocklet_hash(bp_cluster_header_t *h, ml_log *log,
                                                      bp_cluster_context_t *c, uint32_t slot, const uint8_t *data,
                                                      uint64_t length, bool compressed) {
    bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(h);
    uint8_t digest[64];
    sg_digest(c->signature, data, length, digest);
    if (memcmp(digest, bp_cluster_blocklets_get_hash(t, slot), t->h) == 0) {
        set_corrupt_flag(h, slot, false);
        return nullptr;
    }
    return hash_mismatch(h, log, slot, compressed);
}

namespace {

ml_error_stack *hash_mismatch(bp_cluster_header_t *h, ml_log *log, uint32_t slot, bool compressed) {
    bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(h);
    const char *reference = compressed ? "A6934712" : "9B044AE3";
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #%s.", reference);
    ml_error_stack_push(e, "%s blocklet in cluster %u is corrupt.", compressed ? "Compressed" : "Uncompressed",
                        h->number);
    ml_error_stack_push(e, "%s", kMissing);
    if (verify_on_read(h)) ml_error_stack_print(e);
    set_corrupt_flag(h, slot, true);
    if (bp_cluster_blocklets_get_reference_count(t, slot) != 0) {
        BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.", h->number,
                       reference);
    } else {
        BP_CLUSTER_LOG(log, LOG_WARNING,
                       "Cluster %u contains an invalid, but unreferenced blocklet. Internal reference #%s.",
                       h->number, reference);
    }
    return e;
}

struct Reader {
    bp_cluster_header_t *h;
    bp_cluster_blocklets_t *t;
    ml_log *log;
    uint64_t decompress_set;
    bp_cluster_context_t *c;
    const uint8_t *segment;
    uint64_t start;
    uint64_t length;
};

// The element's bytes inside the segment.
const uint8_t *element(const Reader &r, uint64_t offset, uint64_t serialised) {
    if (offset < r.start) {
        ML_FAIL("Blocklet not in segment [1].");
        return nullptr;
    }
    if (offset + serialised > r.start + r.length) {
        ML_FAIL("Blocklet not in segment [2].");
        return nullptr;
    }
    return r.segment + (offset - r.start);
}

ml_error_stack *read_one(Reader &r, bp_cluster_data_request_t &q, bool same_as_previous) {
    bp_cluster_blocklet_t b;
    get_slot(r.h, r.t, q.slot, &b);
    bool compressed = (b.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0;
    uint32_t number = r.h->number;
    if (b.flags & BP_CLUSTER_BLOCKLET_CORRUPT) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #0x45AC5412.");
        ml_error_stack_push(e, "%s blocklet in cluster %u is corrupt.", compressed ? "Compressed" : "Uncompressed",
                            number);
        ml_error_stack_push(e, "%s", kMissing);
        return e;
    }
    if (compressed) {
        if (b.serialised_length < 4) {
            ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Serialised blocklet length is too small.");
            ml_error_stack_push(e, "%s", kMissing);
            return e;
        }
        const uint8_t *el = element(r, b.offset, b.serialised_length);
        if (el == nullptr) return bp_cluster_corrupt_error("Blocklet not in segment.", nullptr);
        const uint8_t *block = el + 4;
        uint64_t block_length = b.serialised_length - 4;
        uint32_t algorithm = compress_header_probe(block, block_length);
        if (algorithm >= 1 && algorithm <= 10 && !compress_set_contains(r.decompress_set, algorithm)) {
            if (q.buffer_size < block_length) {
                ML_FAIL("Buffer too small.");
                return bp_cluster_corrupt_error("Buffer too small.", nullptr);
            }
            if (!same_as_previous) {
                ml_error_stack *v = compress_verify_lengths(block, block_length, uint64_t(b.data_length) + 4);
                if (v != nullptr) {
                    ml_error_stack_destroy(v);
                    ml_error_stack *e = bp_cluster_corrupt_error("Internal reference #0x88A854F4.", nullptr);
                    if (verify_on_read(r.h)) ml_error_stack_print(e);
                    return e;
                }
            }
            memcpy(q.buffer, block, block_length);
            q.compressed = 1;
            q.returned_length = static_cast<uint32_t>(block_length);
            q.flags = b.flags;
            return nullptr;
        }
        if (b.serialised_length <= 3) {
            ml_error_stack *e = kind_error(number, true);
            ml_error_stack_push(e, "%s", kMissing);
            return e;
        }
        uint64_t got = 0;
        ml_error_stack *d = compress_decompress_this(block, block_length, r.c->buffer, r.c->buffer_size, &got);
        if (d != nullptr) {
            int32_t code = ml_error_stack_code(d);
            if (code == 1 || code == 2 || code == 4 || code == 3) {
                ml_error_stack_destroy(d);
                memset(r.c->buffer, 0, r.c->buffer_size);
                // A block claiming more than M + 4 bytes is damage too.
                ml_error_stack *e = kind_error(number, true);
                if (code == 3) ml_error_stack_push(e, "Buffer should be big enough.");
                ml_error_stack_push(e, "%s", kMissing);
                return e;
            }
            return d;
        }
        if (got < uint64_t(b.data_length) + 4) {
            ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #%s.", "F42968B5");
            ml_error_stack_push(e, "Cluster %u contains a corrupt blocklet.", number);
            ml_error_stack_push(e, "%s", kMissing);
            set_corrupt_flag(r.h, q.slot, true);
            BP_CLUSTER_LOG(r.log, LOG_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.",
                           number, "F42968B5");
            return e;
        }
        ml_error_stack *e =
            bp_cluster_header_check_blocklet_hash(r.h, r.log, r.c, q.slot, r.c->buffer + 4, b.data_length, true);
        if (e != nullptr) return e;
        if (q.buffer_size < b.data_length) {
            ML_FAIL("Buffer too small.");
            return bp_cluster_corrupt_error("Buffer too small.", nullptr);
        }
        memcpy(q.buffer, r.c->buffer + 4, b.data_length);
        q.compressed = 0;
        q.returned_length = b.data_length;
        q.flags = get_slot_flags(r.h, r.t, q.slot);
        return nullptr;
    }
    if (q.buffer_size < b.data_length) {
        ML_FAIL("Buffer too small.");
        return bp_cluster_corrupt_error("Buffer too small.", nullptr);
    }
    // A row whose element cannot hold its data is stored damage, not a
    // broken caller.
    if (uint64_t(b.serialised_length) < uint64_t(b.data_length) + 4) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Serialised blocklet length is too small.");
        ml_error_stack_push(e, "Uncompressed blocklet in cluster %u is corrupt.", number);
        ml_error_stack_push(e, "%s", kMissing);
        return e;
    }
    const uint8_t *el = element(r, b.offset, b.serialised_length);
    if (el == nullptr) return bp_cluster_corrupt_error("Blocklet not in segment.", nullptr);
    if (!same_as_previous) {
        ml_error_stack *e =
            bp_cluster_header_check_blocklet_hash(r.h, r.log, r.c, q.slot, el + 4, b.data_length, false);
        if (e != nullptr) return e;
    }
    memcpy(q.buffer, el + 4, b.data_length);
    q.compressed = 0;
    q.returned_length = b.data_length;
    q.flags = get_slot_flags(r.h, r.t, q.slot);
    return nullptr;
}

// Batched reading. A batch holds at most kBatchRecords requests (twice the
// widest MD5 lane count). A compressed element is decompressed straight into
// its request's buffer when the 4 bytes before that buffer end the buffer of
// the request read just before it in the same call (its element's length
// word lands there: they are saved and put back at once; one call is one
// worker's, and nobody reads a buffer before the call returns); otherwise,
// into the context's batch area, given the full M + 4 bytes of room as in
// the one-request reader, and copied out once checked.
constexpr uint64_t kBatchRecords = 32;
constexpr uint64_t kBatchBytes = uint64_t(1) << 20;

// One staged request: its checks before the hash have passed; data is what
// is copied out (and hashed when hash is set), or already in the request's
// buffer (in_place).
struct Staged {
    const uint8_t *data;
    uint64_t length;
    uint32_t flags;      // the slot's flags when staged
    bool kept_compressed;
    bool compressed;     // the slot's compressed flag (picks the reference)
    bool hash;
    bool in_place;
};

enum class Stage { Staged, Full, Alone };

bool in_segment(const Reader &r, uint64_t offset, uint64_t serialised) {
    return offset >= r.start && serialised <= r.length && offset - r.start <= r.length - serialised;
}

// The end of the buffer of the request read last in this call (what it was
// given), or NULL: the 4 bytes before it are that request's.
struct Previous {
    const uint8_t *end = nullptr;
    uint64_t length = 0;
};

// Decompresses the block straight into q's buffer (see above). False, with
// the buffer's first data_length bytes zeroed when anything was written,
// when that is not possible or the block does not give at least the
// element's bytes.
bool decompress_in_place(const Reader &r, const bp_cluster_data_request_t &q, const Previous &previous,
                         const uint8_t *block, uint64_t block_length, uint32_t data_length) {
    auto *data = static_cast<uint8_t *>(q.buffer);
    if (previous.end == nullptr || previous.end != data || previous.length < 4 || q.buffer_size < data_length)
        return false;
    // Never over the segment it decompresses from.
    const uintptr_t a = reinterpret_cast<uintptr_t>(data) - 4, n = uintptr_t(data_length) + 4;
    const uintptr_t s = reinterpret_cast<uintptr_t>(r.segment);
    if (a < s + r.length && s < a + n) return false;
    uint8_t saved[4];
    memcpy(saved, data - 4, 4);
    uint64_t got = 0;
    ml_error_stack *d = compress_decompress_this(block, block_length, data - 4, uint64_t(data_length) + 4, &got);
    memcpy(data - 4, saved, 4);
    if (d == nullptr && got == uint64_t(data_length) + 4) return true;
    ml_error_stack_drop(d);
    memset(data, 0, data_length);
    return false;
}

// Runs the checks of read_one that come before the hash check, without any
// side effect on the header; b is the slot as read for the batch. Alone: the
// request fails (or asserts) before its hash, so read_one serves it, once
// the requests before it are served. Full: the batch area has no room for
// another decompressed element.
Stage stage(Reader &r, const bp_cluster_data_request_t &q, const bp_cluster_blocklet_t &b, bool same_as_previous,
            const Previous &previous, uint64_t *used, Staged *out) {
    if (b.flags & BP_CLUSTER_BLOCKLET_CORRUPT) return Stage::Alone;
    bool compressed = (b.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0;
    out->compressed = compressed;
    out->flags = b.flags;
    out->in_place = false;
    if (!compressed) {
        if (q.buffer_size < b.data_length) return Stage::Alone;
        if (uint64_t(b.serialised_length) < uint64_t(b.data_length) + 4) return Stage::Alone;
        if (!in_segment(r, b.offset, b.serialised_length)) return Stage::Alone;
        out->data = r.segment + (b.offset - r.start) + 4;
        out->length = b.data_length;
        out->kept_compressed = false;
        out->hash = !same_as_previous;
        return Stage::Staged;
    }
    if (b.serialised_length < 4 || !in_segment(r, b.offset, b.serialised_length)) return Stage::Alone;
    const uint8_t *block = r.segment + (b.offset - r.start) + 4;
    uint64_t block_length = b.serialised_length - 4;
    uint32_t algorithm = compress_header_probe(block, block_length);
    if (algorithm >= 1 && algorithm <= 10 && !compress_set_contains(r.decompress_set, algorithm)) {
        if (q.buffer_size < block_length) return Stage::Alone;
        if (!same_as_previous) {
            ml_error_stack *v = compress_verify_lengths(block, block_length, uint64_t(b.data_length) + 4);
            if (v != nullptr) {
                ml_error_stack_destroy(v);
                return Stage::Alone;
            }
        }
        out->data = block;
        out->length = block_length;
        out->kept_compressed = true;
        out->hash = false;
        return Stage::Staged;
    }
    out->kept_compressed = false;
    out->hash = true;
    out->length = b.data_length;
    if (decompress_in_place(r, q, previous, block, block_length, b.data_length)) {
        out->data = static_cast<const uint8_t *>(q.buffer);
        out->in_place = true;
        return Stage::Staged;
    }
    bp_cluster_context_t *c = r.c;
    if (c->batch == nullptr) {
        // Room for at least one decompressed element, more when M is small
        // next to the batch bytes.
        c->batch_size = c->buffer_size > kBatchBytes ? c->buffer_size : kBatchBytes;
        c->batch = new uint8_t[c->batch_size];
    }
    if (c->batch_size - *used < c->buffer_size) return *used == 0 ? Stage::Alone : Stage::Full;
    uint8_t *room = c->batch + *used;
    uint64_t got = 0;
    ml_error_stack *d = compress_decompress_this(block, block_length, room, c->buffer_size, &got);
    if (d != nullptr) {
        ml_error_stack_destroy(d);
        return Stage::Alone;
    }
    if (got < uint64_t(b.data_length) + 4 || q.buffer_size < b.data_length) return Stage::Alone;
    out->data = room + 4;
    *used += (got + 63) & ~uint64_t(63);
    return Stage::Staged;
}

// Hashes the staged requests that need it, as one batch.
void hash_batch(bp_cluster_context_t *c, const Staged *staged, uint64_t n, uint8_t (*digests)[64]) {
    sg_vector_record records[kBatchRecords];
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; i++)
        if (staged[i].hash) records[k++] = {staged[i].data, staged[i].length, digests[i]};
    if (k == 0) return;
    uint32_t id = sg_id(c->signature);
    if (k > 1 && sg_lookup(id)->vector != nullptr) {
        sg_vector(id, records, k);
        return;
    }
    for (uint64_t i = 0; i < k; i++) sg_digest(c->signature, records[i].data, records[i].length, records[i].output);
}

// Compares the batch in order and serves every request before the first
// mismatch; the mismatch is reported as the one-request check reports it.
// The requests from the mismatch on that were decompressed in place get
// their bytes zeroed: no unchecked byte stays behind.
ml_error_stack *serve_batch(Reader &r, bp_cluster_data_request_t *requests, const Staged *staged, uint64_t n,
                            uint8_t (*digests)[64]) {
    uint64_t good = 0;
    while (good < n && (!staged[good].hash ||
                        memcmp(digests[good], bp_cluster_blocklets_get_hash(r.t, requests[good].slot), r.t->h) == 0))
        good++;
    uint32_t flags[kBatchRecords];
    {
        // A check that passes clears a corrupt flag set earlier; the flags
        // handed back are read after it: one lock for the batch.
        std::lock_guard<std::mutex> lock(g_flag_stripes[(reinterpret_cast<uintptr_t>(r.h) >> 6) % 64]);
        for (uint64_t i = 0; i < good; i++) {
            if (staged[i].hash)
                bp_cluster_header_set_blocklet_flags(r.h, requests[i].slot, BP_CLUSTER_BLOCKLET_CORRUPT, false);
            if (!staged[i].kept_compressed) flags[i] = bp_cluster_blocklets_get_flags(r.t, requests[i].slot);
        }
    }
    for (uint64_t i = 0; i < good; i++) {
        bp_cluster_data_request_t &q = requests[i];
        if (!staged[i].in_place) memcpy(q.buffer, staged[i].data, staged[i].length);
        q.compressed = staged[i].kept_compressed ? 1 : 0;
        q.returned_length = static_cast<uint32_t>(staged[i].length);
        q.flags = staged[i].kept_compressed ? staged[i].flags : flags[i];
    }
    if (good == n) return nullptr;
    for (uint64_t i = good; i < n; i++)
        if (staged[i].in_place) memset(requests[i].buffer, 0, staged[i].length);
    return hash_mismatch(r.h, r.log, requests[good].slot, staged[good].compressed);
}

ml_error_stack *read_batched(Reader &r, bp_cluster_data_request_t *requests, uint64_t count) {
    bp_cluster_context_t *c = r.c;
    Staged staged[kBatchRecords];
    bp_cluster_blocklet_t slots[kBatchRecords];
    uint8_t digests[kBatchRecords][64];
    int64_t previous = -1;
    Previous before;
    uint64_t i = 0;
    while (i < count) {
        uint64_t n = 0, used = 0;
        bool alone = false;
        const uint64_t want = count - i < kBatchRecords ? count - i : kBatchRecords;
        {
            // The batch's slots under one lock (another worker may be
            // setting or clearing a corrupt flag).
            std::lock_guard<std::mutex> lock(g_flag_stripes[(reinterpret_cast<uintptr_t>(r.h) >> 6) % 64]);
            for (uint64_t k = 0; k < want; k++) bp_cluster_blocklets_get_blocklet(r.t, requests[i + k].slot, &slots[k]);
        }
        while (n < want) {
            bp_cluster_data_request_t &q = requests[i + n];
            bool same = previous == int64_t(q.slot);
            Stage s = stage(r, q, slots[n], same, before, &used, &staged[n]);
            if (s == Stage::Full) break;
            if (s == Stage::Alone) {
                alone = true;
                break;
            }
            previous = q.slot;
            before = {static_cast<const uint8_t *>(q.buffer) + staged[n].length, staged[n].length};
            n++;
        }
        hash_batch(c, staged, n, digests);
        ml_error_stack *e = serve_batch(r, requests + i, staged, n, digests);
        if (e != nullptr) return e;
        i += n;
        if (alone) {
            bp_cluster_data_request_t &q = requests[i];
            e = read_one(r, q, previous == int64_t(q.slot));
            if (e != nullptr) return e;
            previous = q.slot;
            before = {static_cast<const uint8_t *>(q.buffer) + q.returned_length, q.returned_length};
            i++;
        }
    }
    return nullptr;
}

}  // namespace

ml_error_stack *bp_cluster_header_get_blocklets_data(bp_cluster_header_t *h, ml_log *log, uint64_t decompress_set,
                                                     bp_cluster_context_t *context, const uint8_t *segment,
                                                     uint64_t segment_start, uint64_t segment_length,
                                                     bp_cluster_data_request_t *requests, uint64_t count) {
    bp_cluster_header_check(h);
    uint64_t started = ml_metrics_now();
    bp_cluster_context_t *c = context != nullptr ? context : bp_cluster_context_create(h->settings);
    Reader r{h, bp_cluster_header_get_blocklets(h), log, decompress_set, c, segment, segment_start, segment_length};
    ml_error_stack *e = count == 1 ? read_one(r, requests[0], false) : read_batched(r, requests, count);
    if (context == nullptr) bp_cluster_context_destroy(c);
    ml_metrics_record("cluster header get blocklets data", started);
    return e;
}
