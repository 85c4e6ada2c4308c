// Deferred stitches (see the header file): a free list over the slab of
// records and one singly linked list per source.
#include "blockpool/store/blob/bp_defer_blob_stitches.h"

#include "common/runtime/ml_assertion.h"

namespace {

// Queues stitches under the source tag they read from and hands them back oldest first. Each
// record sits either on the free list or on one source's list: add moves it from the first to the
// second, while take and clear return it through release. The map key is the tag's raw bytes, so a
// tag pointer must give tag_width bytes. The waiting count covers the records on source lists and
// is zero when the map is empty. Nothing here locks, so callers that share one object must
// serialize their calls.
std::string key(const bp_defer_blob_stitches_t *d, const uint8_t *tag) {
    return std::string(reinterpret_cast<const char *>(tag), d->tag_width);
}

// Reuses the record's next link for the free list, so the caller must have read or unlinked it
// first. The dead marks make check_record fail on a record that was already given back.
void release(bp_defer_blob_stitches_t *d, bp_stitch_record_t *r) {
    r->magic1 = BP_STITCH_RECORD_DEAD1;
    r->magic2 = BP_STITCH_RECORD_DEAD2;
    r->next = d->free_records;
    d->free_records = r;
    d->waiting--;
}

void check_record(const bp_stitch_record_t *r) {
    if (r->magic1 != BP_STITCH_RECORD_MAGIC1) ML_FAIL("Stitch record MAG1.");
    if (r->magic2 != BP_STITCH_RECORD_MAGIC2) ML_FAIL("Stitch record MAG2.");
}

}  // namespace

void bp_defer_blob_stitches_check(const bp_defer_blob_stitches_t *d) {
    if (d == nullptr) {
        ML_FAIL("Deferred stitches NULL.");
        return;
    }
    if (d->magic1 != BP_DEFER_BLOB_STITCHES_MAGIC1) ML_FAIL("Deferred stitches MAG1.");
    if (d->magic2 != BP_DEFER_BLOB_STITCHES_MAGIC2) ML_FAIL("Deferred stitches MAG2.");
}

bp_defer_blob_stitches_t *bp_defer_blob_stitches_create(uint64_t maximum_sources, uint64_t record_count,
                                                        uint64_t tag_width) {
    auto *d = new bp_defer_blob_stitches_t();
    d->magic1 = BP_DEFER_BLOB_STITCHES_MAGIC1;
    d->maximum_sources = maximum_sources;
    d->tag_width = tag_width;
    d->slab.resize(record_count);
    d->free_records = nullptr;
    // Counting down leaves slab[0] at the head: with 3 records the free list runs 0, 1, 2. The
    // slab must not be resized afterwards, since the lists hold pointers into it.
    for (uint64_t i = record_count; i-- > 0;) {
        d->slab[i] = bp_stitch_record_t{BP_STITCH_RECORD_DEAD1, d->free_records, 0, 0, 0, 0, BP_STITCH_RECORD_DEAD2};
        d->free_records = &d->slab[i];
    }
    d->waiting = 0;
    d->magic2 = BP_DEFER_BLOB_STITCHES_MAGIC2;
    return d;
}

void bp_defer_blob_stitches_destroy(bp_defer_blob_stitches_t *d) {
    if (d == nullptr) return;
    bp_defer_blob_stitches_check(d);
    if (!d->sources.empty())
        ML_FAIL("Destroying bp_defer_blob_stitches_t with %lu BLOB(s) that have deferred stitches.",
                (unsigned long)d->sources.size());
    if (d->waiting != 0)
        ML_FAIL("Destroying bp_defer_blob_stitches_t with %lu deferred stitches.", (unsigned long)d->waiting);
    d->magic1 = BP_DEFER_BLOB_STITCHES_DEAD1;
    d->magic2 = BP_DEFER_BLOB_STITCHES_DEAD2;
    delete d;
}

bool bp_defer_blob_stitches_add(bp_defer_blob_stitches_t *d, const uint8_t *tag, uint64_t source_offset,
                                uint64_t target_offset, uint64_t length, bool allow_corrupt) {
    bp_defer_blob_stitches_check(d);
    if (length == 0) {
        ML_FAIL("Invalid length.");
        return false;
    }
    // Checked before the map is touched, so a refused stitch cannot leave a new source with an
    // empty list.
    if (d->free_records == nullptr) return false;
    std::string k = key(d, tag);
    auto it = d->sources.find(k);
    if (it == d->sources.end()) {
        // A full table turns away new sources only; a source already listed can still grow while
        // records are free.
        if (d->sources.size() >= d->maximum_sources) return false;
        it = d->sources.emplace(k, std::make_pair(nullptr, nullptr)).first;
    }
    bp_stitch_record_t *r = d->free_records;
    d->free_records = r->next;
    *r = bp_stitch_record_t{BP_STITCH_RECORD_MAGIC1, nullptr, source_offset, target_offset, length,
                            uint8_t(allow_corrupt ? 1 : 0), BP_STITCH_RECORD_MAGIC2};
    // An existing tail means the source already has stitches and the record goes behind it. A
    // source emplaced just above has two null pointers, so the record becomes its head as well.
    if (it->second.second != nullptr) {
        it->second.second->next = r;
    } else {
        it->second.first = r;
    }
    it->second.second = r;
    d->waiting++;
    return true;
}

bool bp_defer_blob_stitches_next_source(const bp_defer_blob_stitches_t *d, uint8_t *tag) {
    bp_defer_blob_stitches_check(d);
    if (d->sources.empty()) return false;
    // The map is ordered by tag bytes, so the lowest tag is answered, and answered again until its
    // last stitch is taken. The buffer needs room for tag_width bytes; no terminator is written.
    const std::string &k = d->sources.begin()->first;
    k.copy(reinterpret_cast<char *>(tag), k.size());
    return true;
}

bool bp_defer_blob_stitches_has_source(const bp_defer_blob_stitches_t *d, const uint8_t *tag) {
    bp_defer_blob_stitches_check(d);
    return d->sources.count(key(d, tag)) != 0;
}

bool bp_defer_blob_stitches_take(bp_defer_blob_stitches_t *d, const uint8_t *tag, uint64_t *source_offset,
                                 uint64_t *target_offset, uint64_t *length, bool *allow_corrupt) {
    bp_defer_blob_stitches_check(d);
    auto it = d->sources.find(key(d, tag));
    if (it == d->sources.end()) return false;
    bp_stitch_record_t *r = it->second.first;
    check_record(r);
    *source_offset = r->source_offset;
    *target_offset = r->target_offset;
    *length = r->length;
    *allow_corrupt = r->allow_corrupt != 0;
    it->second.first = r->next;
    // Erasing the source with its last record keeps every listed head non-null, which the
    // unchecked use of the head above relies on. It also discards the tail pointer, which would
    // otherwise name a freed record.
    if (it->second.first == nullptr) d->sources.erase(it);
    release(d, r);
    return true;
}

void bp_defer_blob_stitches_clear(bp_defer_blob_stitches_t *d) {
    bp_defer_blob_stitches_check(d);
    for (auto &source : d->sources) {
        for (bp_stitch_record_t *r = source.second.first; r != nullptr;) {
            // Must be read before release, which points the record's link at the free list.
            bp_stitch_record_t *next = r->next;
            release(d, r);
            r = next;
        }
    }
    d->sources.clear();
    if (d->waiting != 0)
        ML_FAIL("Clearing bp_defer_blob_stitches_t left %lu deferred stitches.", (unsigned long)d->waiting);
}

uint64_t bp_defer_blob_stitches_count(const bp_defer_blob_stitches_t *d) {
    bp_defer_blob_stitches_check(d);
    return d->waiting;
}

uint64_t bp_defer_blob_stitches_source_count(const bp_defer_blob_stitches_t *d) {
    bp_defer_blob_stitches_check(d);
    return d->sources.size();
}
