// Local retrieve stream (see the header): the window on the rows, read
// rounds through the retrieve queue with the partial-blocklet caches and the
// metadata regions of filtered BLOBs, retries on other instances of the
// tag, the read-ahead buffer, and the request thread with its stream
// buffers.
#include "blockpool/store/blob/bp_retrieve_stream.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/blob/bp_blocklet_quarantine.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/blob/bp_retrieve_parsed.h"
#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/store/base/bp_retrieve_stream_request.h"
#include "blockpool/store/base/bp_stream_buffer.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/parse/bp_meta_data.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/datetime.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_thread.h"

namespace {

// This file never holds both mutexes at once: serve gives up the request mutex before it takes the
// inner one and takes it again only after letting the inner one go. The request mutex guards the
// queue, its state and the buffer accounting; the inner one guards the window, the caches and the
// read-ahead.
constexpr uint32_t REQUEST_MUTEX_LEVEL = 9;
constexpr uint32_t INNER_MUTEX_LEVEL = 8;
constexpr uint64_t QUEUE_VALUE = ~0ull;  // every blocklet decompressed
// The request thread looks at the state and the queue again after at most this long, even if no
// broadcast reached it.
constexpr uint64_t THREAD_POLL_MS = 100;
// The longest single sleep of a waiting client. Hard termination is polled between sleeps, so a
// client without a timeout still notices it.
constexpr uint64_t WAIT_STEP_MS = 5000;
// More metadata than this in one run or round is no stored stream's.
constexpr uint64_t METADATA_LIMIT = 1ull << 30;

const char *const CONTINUE_ON_ERROR = "Attempt to continue on error.";

// Two hex digits for each tag byte: a tag of 3 bytes gives 6 characters. The size passed on is one
// larger because it counts the terminator that the string holds after its last character.
std::string tag_text(const bp_retrieve_stream_t *s) {
    std::string out(s->tag.size() * 2, '0');
    misc_bintohex_buf(s->tag.data(), s->tag.size(), out.data(), out.size() + 1);
    return out;
}

// Stored data that does not add up.
ml_error_stack *corrupt(const char *text) {
    // The specific text goes in first and the general message on top of it. The code
    // BP_ERROR_CORRUPT matters more than the texts: window_failed and round_with_retry test it to
    // decide on flagging the BLOB and on trying another copy.
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "%s", text);
    ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
}

// Takes the error, adds the tag to it and hands the same stack back, so callers can return it
// directly. Once latched is set, the calls that read the BLOB or the position refuse to work
// through refuse_latched.
ml_error_stack *latch(bp_retrieve_stream_t *s, ml_error_stack *e) {
    s->latched = 1;
    ml_error_stack_push(e, "Error retrieving BLOB %s.", tag_text(s).c_str());
    return e;
}

// A window move that failed: a corrupt BLOB is flagged (a failure of that
// replaces the error), and the stream is latched.
ml_error_stack *window_failed(bp_retrieve_stream_t *s, ml_log *log, ml_error_stack *e);

// Only reports and answers; each caller picks its own refusal value, such as 0 for a length or
// BP_ERROR_LOGIC for a read.
bool refuse_latched(const bp_retrieve_stream_t *s) {
    if (!s->latched) return false;
    ML_FAIL("%s", CONTINUE_ON_ERROR);
    return true;
}

ml_error_stack *set_corrupt_flag(bp_blob_t *blob, ml_log *log, bool on) {
    return bp_retrieve_parsed_store_flag(blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, on);
}

ml_error_stack *window_failed(bp_retrieve_stream_t *s, ml_log *log, ml_error_stack *e) {
    // Only corruption marks the BLOB. A move that failed for another reason, such as a busy BLOB,
    // says nothing about the stored data and just latches the stream.
    if (ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
        if (ml_error_stack *m = set_corrupt_flag(s->blob, log, true)) {
            ml_error_stack_destroy(e);
            e = m;
        }
    }
    return latch(s, e);
}

// Reads the records through the retrieve queue and waits for them.
ml_error_stack *read_records(bp_retrieve_stream_t *s, std::vector<bp_retrieve_blocklet_t> &records) {
    // A round served wholly from the first cache plans no reads, so there is no job to add or to
    // wait for.
    if (records.empty()) return nullptr;
    uint64_t job = bp_retrieve_queue_add_job(s->queue, s->session, QUEUE_VALUE, records.data(), records.size());
    // The wait comes before the return because the queue works on the caller's records and
    // destinations, and the vector of records goes away when the caller ends.
    return bp_retrieve_queue_wait_job(s->queue, job);
}

// The record of a row, reading length bytes to destination.
void make_record(bp_retrieve_stream_t *s, const bp_blob_blocklet_t *row, void *destination,
                 bp_retrieve_blocklet_t *record) {
    // A pattern row carries its content as a pattern value and is given cluster 0; another row
    // gives its cluster and pattern 0. The destination may still be null here, but it has to be
    // set before the record goes to the queue.
    bool pattern = bp_blob_blocklet_has_flag(row, BP_BLOB_ROW_PATTERN);
    bp_retrieve_blocklet_initialise(record, nullptr, destination, bp_blob_blocklet_get_hash_key(row),
                                    pattern ? 0 : bp_blob_blocklet_get_cluster(row),
                                    pattern ? bp_blob_blocklet_get_pattern(row) : 0,
                                    bp_blob_blocklet_get_length(row), s->quarantine);
}

ml_error_stack *check_stored_length(uint64_t stored) {
    // Applied before a length is used to size a buffer or added to a sum, so a damaged row cannot
    // ask for an absurd amount of memory.
    if (stored > BP_PARSED_BLOCKLET_MAX_LENGTH) return corrupt("Blocklet length too long.");
    return nullptr;
}

// Reads metadata rows first .. first + count - 1 into the metadata buffer
// and adds their regions to the array regions.
ml_error_stack *load_metadata_run(bp_retrieve_stream_t *s, ml_log *log, uint64_t first, uint64_t count,
                                  bp_meta_data_array *regions) {
    // Two passes: the first checks the rows and adds up their lengths, the second hands out
    // destinations. They cannot be one, since the buffer may move when it grows and pointers taken
    // before that would dangle.
    std::vector<bp_retrieve_blocklet_t> records(count);
    std::vector<uint64_t> lengths(count);
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; i++) {
        ml_error_stack *e = bp_blob_get_blocklet(s->blob, first + i, log, s->row);
        if (e != nullptr) return e;
        if (!bp_blob_blocklet_has_flag(s->row, BP_BLOB_ROW_METADATA)) return corrupt("Not a meta-data blocklet.");
        // The length is copied out because s->row is reused for the next row of the run.
        lengths[i] = bp_blob_blocklet_get_length(s->row);
        if ((e = check_stored_length(lengths[i])) != nullptr) return e;
        total += lengths[i];
        // Tested after each addition, so the sum stays within the limit plus one blocklet and
        // cannot wrap.
        if (total > METADATA_LIMIT) return corrupt("Meta-data run too long.");
        make_record(s, s->row, nullptr, &records[i]);
    }
    // The buffer only grows and is shared by later runs. With lengths 100, 40 and 60 it needs 200
    // bytes, and the records get offsets 0, 100 and 140.
    if (s->metadata.size() < total) s->metadata.resize(total);
    uint64_t at = 0;
    for (uint64_t i = 0; i < count; i++) {
        records[i].destination = s->metadata.data() + at;
        at += lengths[i];
    }
    ml_error_stack *e = read_records(s, records);
    // The length passed is this run's total, not the buffer's size: the buffer can be longer and
    // end in bytes of an earlier run.
    if (e == nullptr) e = bp_meta_data_array_deserialise(regions, s->metadata.data(), total);
    return e;
}

// Moves the window to BLOB offset a.
ml_error_stack *move_window(bp_retrieve_stream_t *s, ml_log *log, uint64_t a) {
    // The offset is stored before anything can fail, while index and within change only on
    // success. After a failed move the three do not belong together, so callers must latch the
    // stream or place the window again on another BLOB.
    s->window = a;
    const uint64_t count = bp_blob_get_blocklet_count(s->blob);
    // An offset past the end is no error. The window is parked behind the last row, and read_at
    // returns no bytes there before it looks at the window.
    if (a > bp_blob_get_length(s->blob)) {
        s->index = count;
        s->within = 0;
        return nullptr;
    }
    uint64_t n = 0, within = 0;
    ml_error_stack *e = bp_blob_offset_to_blocklet(s->blob, a, log, &n, &within);
    if (e != nullptr) return e;
    // s->within is a 32-bit field, so the value is checked before it is narrowed below.
    if (within > UINT32_MAX) return corrupt("Blocklet length too long.");
    bp_meta_data_array_clear(s->regions);
    if (bp_blob_test_flag(s->blob, BP_BLOB_FLAG_FILTERED)) {
        // At n equal to count no blocklet follows, so no regions are needed. Otherwise the
        // metadata run that applies to row n is loaded now, because a round starts at row n and
        // would not meet those earlier rows.
        if (n < count) {
            uint64_t first = 0, run = 0;
            e = bp_blob_find_metadata_run(s->blob, n, log, &first, &run);
            if (e == nullptr && run > 0) e = load_metadata_run(s, log, first, run, s->regions);
            if (e != nullptr) return e;
            // The offset passed is the start of the blocklet, not a, because blocklets are
            // expanded whole. With a = 1000 and within = 200 the regions from 800 on are still
            // needed.
            bp_meta_data_array_trim(s->regions, a - within);
        }
    }
    s->index = n;
    s->within = uint32_t(within);
    return nullptr;
}

// One blocklet of a round's plan.
struct planned_t {
    uint64_t index;
    uint64_t start;   // BLOB offset of the blocklet
    uint64_t length;  // its BLOB length E
    uint64_t stored;  // its stored length v
    uint64_t from;    // first byte of the piece within the blocklet
    uint64_t take;    // bytes of the piece
    int where;        // 0 target, 1 first cache, 2 last cache
    // False when the first cache already holds the blocklet with its regions put back. Such an
    // entry needs no record and must not be expanded a second time.
    bool fresh;       // read in this round
};

enum { IN_TARGET = 0, IN_FIRST = 1, IN_LAST = 2 };

// The bytes of the regions inside the blocklet of BLOB bytes [start, start +
// length) with stored bytes stored; the two must add up to its length.
ml_error_stack *regions_in(const bp_meta_data_array *regions, uint64_t start, uint64_t length, uint64_t stored,
                           uint64_t *overlap) {
    uint64_t first = 0, count = 0;
    bp_meta_data_array_find_range(regions, 0, start, length, &first, &count, overlap);
    // For example, a blocklet of 1000 BLOB bytes with 60 bytes of regions must have 940 stored
    // bytes. Where there are no regions the overlap is 0 and the stored length must equal the BLOB
    // length.
    if (stored + *overlap != length) return corrupt("Blocklet length does not match its meta-data.");
    return nullptr;
}

// Puts the regions of that blocklet back into its stored bytes at data
// (room for length).
ml_error_stack *put_back(const bp_meta_data_array *regions, uint64_t start, uint64_t length, uint64_t stored,
                         uint8_t *data) {
    uint64_t overlap = 0;
    // The lengths are checked before anything is inserted, so the bytes cannot grow beyond length.
    // Without overlap the stored bytes already are the BLOB's bytes and stay as they are.
    ml_error_stack *e = regions_in(regions, start, length, stored, &overlap);
    if (e == nullptr && overlap > 0) bp_meta_data_array_insert(regions, 0, data, start, length);
    return e;
}

// The same for blocklet p of a round, with the round's regions.
ml_error_stack *regions_of(bp_retrieve_stream_t *s, const planned_t &p, uint64_t *overlap) {
    return regions_in(s->regions, p.start, p.length, p.stored, overlap);
}

// Works with the regions of the rounds' window. The read-ahead segments have their own set,
// ahead_regions, so that the two can stand at different offsets.
ml_error_stack *expand(bp_retrieve_stream_t *s, const planned_t &p, uint8_t *data) {
    return put_back(s->regions, p.start, p.length, p.stored, data);
}

// One read round: up to n bytes at the window into target.
ml_error_stack *round(bp_retrieve_stream_t *s, ml_log *log, uint64_t n, uint8_t *target, uint64_t *delivered) {
    *delivered = 0;
    // The first loop plans rows and picks destinations, then all reads are waited for together,
    // and the second loop puts regions back and copies the pieces. The window, index and within
    // move only at the very end, so a failed round leaves them where they were.
    std::vector<bp_retrieve_blocklet_t> records;
    std::vector<planned_t> plan;
    // Positions in records rather than pointers, since the vector may reallocate while the plan
    // grows.
    std::vector<size_t> metadata_records;
    records.reserve(1024);
    plan.reserve(1024);
    // A round that ended inside a blocklet left it in the last cache, and the next round in
    // sequence begins with that same blocklet. Swapping makes it the first cache without copying
    // and keeps both buffers for reuse.
    if (s->last.valid) {
        std::swap(s->first, s->last);
        s->last.valid = false;
    }
    const uint64_t count = bp_blob_get_blocklet_count(s->blob);
    const uint64_t length = bp_blob_get_length(s->blob);
    // No row is left although the BLOB's length says there is more to read, so the rows and the
    // length contradict each other.
    if (s->index >= count && s->window < length) return corrupt("Internal reference #F3BB00D8.");
    uint64_t planned = 0, metadata_bytes = 0, i = s->index, within = s->within;
    // The BLOB offset at which the row at index must begin. It moves on by the BLOB length of each
    // finished data row and stays put over metadata rows.
    uint64_t start = s->window - within;
    ml_error_stack *e = nullptr;
    while (i < count && planned < n) {
        if ((e = bp_blob_get_blocklet(s->blob, i, log, s->row)) != nullptr) return e;
        const uint64_t stored = bp_blob_blocklet_get_length(s->row);
        if ((e = check_stored_length(stored)) != nullptr) return e;
        if (bp_blob_blocklet_has_flag(s->row, BP_BLOB_ROW_METADATA)) {
            // within counts bytes into a data blocklet, so the row it belongs to cannot be a
            // metadata row.
            if (within != 0) return corrupt("Unfiltered offset.");
            metadata_records.push_back(records.size());
            records.emplace_back();
            make_record(s, s->row, nullptr, &records.back());
            metadata_bytes += stored;
            if (metadata_bytes > METADATA_LIMIT) return corrupt("Meta-data run too long.");
            i++;
            continue;
        }
        uint64_t covered = 0;
        if ((e = bp_blob_get_blocklet_length(s->blob, i, log, &covered)) != nullptr) return e;
        if (bp_blob_blocklet_get_offset(s->row) != start) return corrupt("BLOB rows are not contiguous.");
        // The stored bytes land where the blocklet's BLOB bytes go: never more.
        if (stored > covered) return corrupt("Blocklet length does not match its meta-data.");
        const uint64_t room = n - planned;
        planned_t p{i, start, covered, stored, within, 0, IN_TARGET, true};
        // Only the round's first blocklet can come from the cache. It is matched by row index, so
        // a cached blocklet still serves after a seek away and back within the same BLOB.
        if (plan.empty() && s->first.valid && s->first.index == i) {
            p.where = IN_FIRST;
            p.fresh = false;
        } else {
            void *destination = target + planned;
            // A first blocklet that is entered in the middle or does not fit in the remaining room
            // is read whole into the cache, because the target has no place for its unwanted
            // bytes.
            if (plan.empty() && (within != 0 || room < covered)) {
                p.where = IN_FIRST;
                // Cleared before the buffer is reused: if the read fails, the cache must not pass
                // for valid with half-replaced bytes. It becomes valid again only after its
                // regions are in.
                s->first.valid = false;
                s->first.index = i;
                s->first.stored = stored;
                if (s->first.buffer.size() < stored) s->first.buffer.resize(stored);
                destination = s->first.buffer.data();
            } else if (!plan.empty() && room < covered) {
                // This can only be the plan's final blocklet, since it uses up the room. With n =
                // 100 and blocklets of 60 and 80 bytes, the first goes straight to the target and
                // the second into this cache, which gives 40 bytes now and the other 40 to the
                // next round.
                p.where = IN_LAST;
                s->last.valid = false;
                s->last.index = i;
                s->last.stored = stored;
                if (s->last.buffer.size() < stored) s->last.buffer.resize(stored);
                destination = s->last.buffer.data();
            }
            records.emplace_back();
            make_record(s, s->row, destination, &records.back());
        }
        // A piece that ends inside the blocklet keeps the row and moves within. With covered = 80,
        // within = 40 and room = 30, take is 30 and within becomes 70; with room = 40 the blocklet
        // is finished and the next row starts at within 0.
        if (room < covered - within) {
            p.take = room;
            within += room;
        } else {
            p.take = covered - within;
            within = 0;
            start += covered;
            i++;
        }
        planned += p.take;
        plan.push_back(p);
    }
    if (planned == 0) return corrupt("Returned no data.");
    if (planned > n) return corrupt("Round length too big.");
    // Metadata destinations are set only now that the total is known, as a resize could move the
    // buffer.
    if (s->metadata.size() < metadata_bytes) s->metadata.resize(metadata_bytes);
    uint64_t at = 0;
    for (size_t r : metadata_records) {
        records[r].destination = s->metadata.data() + at;
        at += records[r].length;
    }
    if ((e = read_records(s, records)) != nullptr) return e;
    // The regions must be in the array before any blocklet is expanded. Adding those of the whole
    // round at once is fine because each blocklet picks its own by BLOB offset.
    if (metadata_bytes > 0 &&
        (e = bp_meta_data_array_deserialise(s->regions, s->metadata.data(), metadata_bytes)) != nullptr)
        return e;
    uint64_t out = 0;
    for (const planned_t &p : plan) {
        if (p.where == IN_TARGET) {
            // Expanded in place: the stored bytes lie at the front of the blocklet's range in the
            // target, which has room for the full BLOB length because blocklets that did not fit
            // went to a cache.
            if ((e = expand(s, p, target + out)) != nullptr) return e;
        } else {
            bp_retrieve_stream_cache_t &c = p.where == IN_FIRST ? s->first : s->last;
            if (p.fresh) {
                // The cache keeps the blocklet's BLOB bytes, regions put back.
                uint64_t overlap = 0;
                // The lengths are compared first, so the cache grows only to a length that the
                // metadata confirms. Growing it after the read keeps the stored bytes that are
                // already there.
                if ((e = regions_of(s, p, &overlap)) != nullptr) return e;
                if (c.buffer.size() < p.length) c.buffer.resize(std::max(p.length, p.stored));
                if ((e = expand(s, p, c.buffer.data())) != nullptr) return e;
                c.valid = true;
            }
            memcpy(target + out, c.buffer.data() + p.from, p.take);
        }
        out += p.take;
    }
    // The round succeeded, so the window moves on. Requests that follow in sequence then find it
    // at their offset and need no move_window.
    s->window += planned;
    s->index = i;
    s->within = uint32_t(within);
    // Trimmed to the start of the blocklet the window stands in, not to the window itself. At
    // window 1070 with within 70 that is 1000, as this blocklet may have to be expanded again.
    bp_meta_data_array_trim(s->regions, s->window - within);
    *delivered = planned;
    return nullptr;
}

// Used after a failed round. The caches are matched by row index alone, and an index of the old
// BLOB may mean other bytes in the copy that is tried next.
void forget_reads(bp_retrieve_stream_t *s) {
    s->first.valid = false;
    s->last.valid = false;
    s->read_ahead_valid = 0;
}

// The next stored instance of the tag that is not flagged Possibly
// Corrupt, unlocked; NULL at the end.
ml_error_stack *next_instance(bp_retrieve_stream_t *s, ml_log *log, bp_blob_t **out) {
    *out = nullptr;
    // Without a tree there is nowhere to look for copies, which the caller treats like the end of
    // the instances.
    if (s->context.tree == nullptr) return nullptr;
    // The iterator is created on first need and kept in the stream, so a later retry goes on after
    // the instance found last instead of starting over.
    if (s->instances == nullptr)
        s->instances = bp_blob_tree_iterator_create_tag(s->context.tree, s->tag.data(), BP_BLOB_LOCK_READ,
                                                        BP_BLOB_ITERATOR_ASCENDING);
    for (;;) {
        bp_blob_t *b = nullptr;
        ml_error_stack *e = bp_blob_tree_iterator_next(s->instances, log, &b);
        if (e != nullptr || b == nullptr) return e;
        bp_blob_unlock(b);
        if (!bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) {
            *out = b;
            return nullptr;
        }
        // Skipped instances are destroyed here; the one handed out belongs to the caller.
        bp_blob_destroy(b, log);
    }
}

// These are the failures that may be limited to one instance. With any other code the retrieve
// ends at once, without trying copies.
bool retryable(int32_t code) {
    return code == BP_ERROR_CORRUPT || code == BP_ERROR_BLOB_NOT_FOUND || code == BP_ERROR_AGAIN;
}

// A round that fails with a corrupt, missing or busy BLOB goes on from
// another instance of the tag, at the same window position.
ml_error_stack *round_with_retry(bp_retrieve_stream_t *s, ml_log *log, uint64_t n, uint8_t *target,
                                 uint64_t *delivered) {
    const uint64_t window = s->window;
    // The first error is kept through all retries, because it is what the caller gets when no copy
    // is left. Until a retry fails, e and first are the same stack, hence the comparisons before
    // each drop that keep it from being freed twice.
    ml_error_stack *first = round(s, log, n, target, delivered);
    if (first == nullptr) return nullptr;
    forget_reads(s);
    ml_error_stack *e = first;
    for (;;) {
        if (ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
            if (ml_error_stack *m = set_corrupt_flag(s->blob, log, true)) {
                if (e != first) ml_error_stack_drop(e);
                ml_error_stack_drop(first);
                return m;
            }
        }
        if (!retryable(ml_error_stack_code(e))) {
            if (e != first) ml_error_stack_drop(first);
            return e;
        }
        if (e != first) ml_error_stack_drop(e);
        // Another copy, where the window can be placed.
        bool placed = false;
        while (!placed) {
            bp_blob_t *next = nullptr;
            ml_error_stack *f = next_instance(s, log, &next);
            // Out of copies, or the search itself failed: either way the search's own error is
            // dropped and the original one reported.
            if (f != nullptr || next == nullptr) {
                ml_error_stack_drop(f);
                return first;
            }
            // The old BLOB is kept until free_stream, which finishes the quarantine first. The
            // quarantine was created with the stream's first BLOB, so that BLOB must outlive it.
            s->retired.push_back(s->blob);
            s->blob = next;
            // The row object was made for the old BLOB and is replaced by one of the new BLOB
            // before the window is placed.
            bp_blob_blocklet_destroy(s->row);
            s->row = bp_blob_new_blocklet(s->blob);
            f = move_window(s, log, window);
            if (f == nullptr) {
                placed = true;
            } else if (ml_error_stack_code(f) == BP_ERROR_CORRUPT || ml_error_stack_code(f) == BP_ERROR_AGAIN) {
                // A corrupt copy is flagged, a busy one is left unflagged, and the loop goes on
                // with the next instance in both cases. Failing to set the flag does not stop the
                // search here.
                if (ml_error_stack_code(f) == BP_ERROR_CORRUPT) ml_error_stack_drop(set_corrupt_flag(s->blob, log, true));
                ml_error_stack_drop(f);
            } else {
                ml_error_stack_drop(first);
                return f;
            }
        }
        s->latched = 0;
        ML_LOG(log, ml_log_level::Warning, "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy...");
        // The copy starts again at the first byte of target with the full n, so whatever the
        // failed round had already written there is overwritten.
        e = round(s, log, n, target, delivered);
        if (e == nullptr) {
            ml_error_stack_drop(first);
            return nullptr;
        }
        forget_reads(s);
    }
}

// The read-ahead window (see the header).

// Waits for a segment's job, if any; NULL when its bytes are sound.
ml_error_stack *settle(bp_retrieve_stream_t *s, bp_retrieve_stream_segment_t &g) {
    if (g.job == 0) return nullptr;
    ml_error_stack *e = bp_retrieve_queue_wait_job(s->queue, g.job);
    // Cleared on failure too, so that release_front, which settles again, does not wait for the
    // same job twice. Job 0 stands for no job.
    g.job = 0;
    return e;
}

// Settles the front segment and, in a filtered BLOB, adds its metadata to
// the window's regions and puts them back into its blocklets; NULL when its
// bytes are the BLOB's. Segments are played in BLOB order only, so each
// sees the regions of the runs before it.
ml_error_stack *play(bp_retrieve_stream_t *s, bp_retrieve_stream_segment_t &g) {
    if (ml_error_stack *e = settle(s, g)) return e;
    // A segment can serve several small reads and is played on each of them. The flag keeps its
    // regions from being added and inserted more than once.
    if (g.played) return nullptr;
    ml_error_stack *e = nullptr;
    if (!g.metadata.empty())
        e = bp_meta_data_array_deserialise(s->ahead_regions, g.metadata.data(), g.metadata.size());
    for (size_t i = 0; e == nullptr && i < g.blocklets.size(); i++) {
        const bp_retrieve_stream_played_t &b = g.blocklets[i];
        // Segment buffers are addressed by BLOB offset: with g.start = 5000, a blocklet at 5600
        // lies 600 bytes into the buffer. Unfiltered segments have no entries here, as their
        // stored bytes already are the BLOB's.
        e = put_back(s->ahead_regions, b.start, b.length, b.stored, g.buffer + (b.start - g.start));
    }
    if (e != nullptr) return e;
    if (!g.blocklets.empty()) bp_meta_data_array_trim(s->ahead_regions, g.end);
    g.played = true;
    return nullptr;
}

// Frees the front segment once its job is over.
void release_front(bp_retrieve_stream_t *s) {
    bp_retrieve_stream_segment_t &g = s->ahead.front();
    // The job must be over before the buffer is given back, since the queue could still be writing
    // to it. Its error no longer matters because the bytes are not wanted.
    ml_error_stack_drop(settle(s, g));
    bp_retrieve_queue_give_buffer(s->queue, g.buffer, g.capacity);
    s->ahead.pop_front();
}

// Drops the window; no job of it is in flight afterwards.
void drop_ahead(bp_retrieve_stream_t *s) {
    while (!s->ahead.empty()) release_front(s);
}

// Starts the next segment at the window's row: whole blocklets up to the
// segment size (at least one), their stored bytes at their BLOB offsets; in
// a filtered BLOB with the metadata rows before each (up to the segment size
// too), and ending with a data row, so that the metadata rows after it go
// with the data they come before. False when the rows are not of a BLOB the
// window reads (a metadata row of an unfiltered BLOB, rows that are not
// contiguous, stored bytes that are not the blocklet's BLOB bytes, or more
// than them with its regions) or cannot be read: rounds read them and report
// what is wrong.
bool plan_segment(bp_retrieve_stream_t *s, ml_log *log) {
    const uint64_t count = bp_blob_get_blocklet_count(s->blob);
    const bool filtered = bp_blob_test_flag(s->blob, BP_BLOB_FLAG_FILTERED);
    // A filtered blocklet's buffer holds its regions too: no more than a
    // segment or a stored blocklet.
    const uint64_t longest = std::max(s->ahead_segment, BP_PARSED_BLOCKLET_MAX_LENGTH);
    // Built locally. The window's index and start change only once the buffer has been obtained,
    // so a false return leaves the window as it was.
    bp_retrieve_stream_segment_t g;
    g.start = s->ahead_start;
    uint64_t bytes = 0, index = s->ahead_index, metadata = 0;
    // Records whose destinations are set once the segment is planned: data
    // (with their offsets in the segment) and metadata ones.
    std::vector<std::pair<size_t, uint64_t>> data_records;
    std::vector<size_t> metadata_records;
    // The segment as of its last data row.
    uint64_t kept_index = index, kept_metadata = 0;
    // Example: a data row, then a metadata row, then a data row that no longer fits. The kept
    // values still describe the state after the first data row, so the metadata row is cut off and
    // opens the next segment.
    size_t kept_records = 0, kept_metadata_records = 0;
    // One row that the window cannot handle rejects the whole segment, including the rows before
    // it that were fine. A row that merely does not fit ends the segment and leaves this true.
    bool ok = true;
    while (index < count) {
        ml_error_stack *e = bp_blob_get_blocklet(s->blob, index, log, s->row);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            ok = false;
            break;
        }
        const uint64_t stored = bp_blob_blocklet_get_length(s->row);
        if (stored > BP_PARSED_BLOCKLET_MAX_LENGTH) {
            ok = false;
            break;
        }
        if (bp_blob_blocklet_has_flag(s->row, BP_BLOB_ROW_METADATA)) {
            // Metadata that alone exceeds a segment before any data has come would leave nothing
            // to cut back to, so it is left to the rounds. Once there is data, the check below
            // just ends the segment.
            if (!filtered || (bytes == 0 && metadata + stored > s->ahead_segment)) {
                ok = false;
                break;
            }
            if (metadata + stored > s->ahead_segment) break;
            metadata_records.push_back(g.records.size());
            g.records.emplace_back();
            make_record(s, s->row, nullptr, &g.records.back());
            metadata += stored;
            index++;
            continue;
        }
        uint64_t covered = 0;
        if ((e = bp_blob_get_blocklet_length(s->blob, index, log, &covered)) != nullptr) {
            ml_error_stack_drop(e);
            ok = false;
            break;
        }
        // Unfiltered stored bytes are used as they are and must match exactly. Filtered ones may
        // be shorter, with play checking the difference against the regions; covered is bounded as
        // it decides the size of the buffer.
        const bool fits = filtered ? stored <= covered && covered <= longest : stored == covered;
        if (!fits || bp_blob_blocklet_get_offset(s->row) != g.start + bytes) {
            ok = false;
            break;
        }
        // The first blocklet is exempt, so one longer than the segment size still gets a segment
        // of its own and the window moves on.
        if (bytes > 0 && bytes + covered > s->ahead_segment) break;
        data_records.emplace_back(g.records.size(), bytes);
        g.records.emplace_back();
        make_record(s, s->row, nullptr, &g.records.back());
        if (filtered) g.blocklets.push_back({g.start + bytes, covered, stored});
        bytes += covered;
        index++;
        kept_index = index;
        kept_records = g.records.size();
        kept_metadata = metadata;
        kept_metadata_records = metadata_records.size();
    }
    // A zero-length tail has nothing to read either.
    if (!ok || bytes == 0) return false;
    // bytes: at most a segment, or the one blocklet that starts it.
    g.buffer = bp_retrieve_queue_take_buffer(s->queue, std::max(s->ahead_segment, bytes), &g.capacity);
    if (g.buffer == nullptr) return false;
    for (const auto &[r, at] : data_records) g.records[r].destination = g.buffer + at;
    // Drops the metadata rows read after the last data row; s->ahead_index is set back to match,
    // so that the next segment reads them. Every data record lies before the cut.
    g.records.resize(kept_records);
    metadata_records.resize(kept_metadata_records);
    // Each segment has its own metadata buffer. Several segments are in flight at once, so they
    // cannot share s->metadata as the rounds do.
    g.metadata.resize(kept_metadata);
    uint64_t at = 0;
    for (size_t r : metadata_records) {
        g.records[r].destination = g.metadata.data() + at;
        at += g.records[r].length;
    }
    g.end = g.start + bytes;
    s->ahead_index = kept_index;
    s->ahead_start = g.end;
    s->ahead.push_back(std::move(g));
    bp_retrieve_stream_segment_t &h = s->ahead.back();
    // Queued only after the segment has its place in s->ahead: the job uses the records, the
    // metadata and the buffer until it is settled, long after this function has returned.
    h.job = bp_retrieve_queue_add_job(s->queue, s->session, QUEUE_VALUE, h.records.data(), h.records.size());
    return true;
}

// Keeps the window's depth in flight.
void top_up(bp_retrieve_stream_t *s, ml_log *log) {
    // Stops at the first segment that cannot be planned. Those already in flight still serve
    // reads, and when they are used up read_ahead returns false and rounds take over.
    while (s->ahead.size() < s->ahead_depth && s->ahead_index < bp_blob_get_blocklet_count(s->blob))
        if (!plan_segment(s, log)) break;
}

// The regions a window from row n (BLOB offset start) begins with: those of
// the metadata run before it, as a round's after a window move.
ml_error_stack *start_regions(bp_retrieve_stream_t *s, ml_log *log, uint64_t n, uint64_t start) {
    // Reads the run synchronously, unlike the segments, because the first segment cannot be played
    // without these regions.
    bp_meta_data_array_clear(s->ahead_regions);
    uint64_t first = 0, run = 0;
    ml_error_stack *e = bp_blob_find_metadata_run(s->blob, n, log, &first, &run);
    if (e == nullptr && run > 0) e = load_metadata_run(s, log, first, run, s->ahead_regions);
    if (e == nullptr) bp_meta_data_array_trim(s->ahead_regions, start);
    return e;
}

// Reads through the window from offset (before the BLOB's end); false, with
// nothing read, when the window cannot serve offset: rounds read it.
bool read_ahead(bp_retrieve_stream_t *s, ml_log *log, uint64_t offset, uint8_t *memory, uint64_t length,
                uint64_t *read) {
    *read = 0;
    // A forward jump that stays inside the window keeps it. Going back before the front segment,
    // or to the window's end and beyond, starts a new one.
    if (!s->ahead.empty() && (offset < s->ahead.front().start || offset >= s->ahead.back().end)) drop_ahead(s);
    if (s->ahead.empty()) {
        uint64_t n = 0, within = 0;
        ml_error_stack *e = bp_blob_offset_to_blocklet(s->blob, offset, log, &n, &within);
        if (e == nullptr && within <= offset && bp_blob_test_flag(s->blob, BP_BLOB_FLAG_FILTERED))
            e = start_regions(s, log, n, offset - within);
        if (e != nullptr || within > offset) {
            ml_error_stack_drop(e);
            return false;
        }
        s->ahead_index = n;
        s->ahead_start = offset - within;
        // A new window begins with two segments and doubles each time one is used up, to
        // ahead_limit at most. Scattered reads thus cause less needless reading than a long
        // sequential one.
        s->ahead_depth = std::min<uint64_t>(2, s->ahead_limit);
    }
    top_up(s, log);
    uint64_t done = 0;
    while (done < length && !s->ahead.empty()) {
        bp_retrieve_stream_segment_t &g = s->ahead.front();
        // A segment passed over is played all the same: the segments
        // after it need its regions.
        ml_error_stack *e = play(s, g);
        if (e != nullptr) {
            // Rounds read the failing segment again and report it.
            ml_error_stack_drop(e);
            // Bytes already copied from earlier segments stand, so the call can still succeed with
            // a short count. The next read then begins at the failing segment.
            drop_ahead(s);
            break;
        }
        if (g.end <= offset + done) {
            release_front(s);
            continue;
        }
        if (offset + done < g.start) break;
        // Example: with offset 1000, 200 bytes done and a segment that starts at 1100, copying
        // begins 100 bytes into its buffer.
        const uint64_t from = offset + done - g.start;
        const uint64_t n = std::min(length - done, g.end - g.start - from);
        memcpy(memory + done, g.buffer + from, n);
        done += n;
        // Only a segment read to its last byte makes room for a new one and deepens the window.
        // One that is partly read stays in front for the next call.
        if (from + n == g.end - g.start) {
            release_front(s);
            s->ahead_depth = std::min(s->ahead_depth * 2, s->ahead_limit);
            top_up(s, log);
        }
    }
    *read = done;
    return done > 0;
}

// Read at an offset, under the inner mutex.
ml_error_stack *read_at(bp_retrieve_stream_t *s, ml_log *log, uint64_t offset, uint8_t *memory, uint64_t length,
                        uint64_t *read) {
    *read = 0;
    const uint64_t end = bp_blob_get_length(s->blob);
    // Reading at or past the end is no error: it returns no bytes, which serve takes as the end of
    // the data.
    if (offset >= end || length == 0) return nullptr;
    uint64_t got = 0;
    // The lower bound is tested first, so the unsigned subtraction cannot wrap. With 100 valid
    // bytes from offset 1000, a read of 80 at 1060 takes 40 from here and looks for the other 40
    // at 1100.
    if (s->read_ahead_valid > 0 && offset >= s->read_ahead_offset &&
        offset - s->read_ahead_offset < s->read_ahead_valid) {
        uint64_t from = offset - s->read_ahead_offset;
        got = std::min(length, s->read_ahead_valid - from);
        memcpy(memory, s->read_ahead.get() + from, got);
        if (got == length || offset + got >= end) {
            *read = got;
            return nullptr;
        }
    }
    const uint64_t at = offset + got;
    const uint64_t want = length - got;
    // Only reads smaller than the read-ahead size use the window. Larger ones go through rounds
    // straight into the caller's memory.
    if (s->buffer_mode == BP_RETRIEVE_STREAM_READ_AHEAD && want < s->read_ahead_size) {
        uint64_t ahead = 0;
        if (read_ahead(s, log, at, memory + got, want, &ahead)) {
            *read = got + ahead;
            return nullptr;
        }
    }
    // From here on rounds do the reading. The window would only hold buffers and jobs for offsets
    // that the stream is passing by, and the next small read starts a new one.
    drop_ahead(s);
    ml_error_stack *e = nullptr;
    if (s->window != at && (e = move_window(s, log, at)) != nullptr) return window_failed(s, log, e);
    uint64_t delivered = 0;
    if (s->buffer_mode == BP_RETRIEVE_STREAM_READ_AHEAD && want < s->read_ahead_size) {
        if (s->read_ahead == nullptr)
            s->read_ahead = std::make_unique_for_overwrite<uint8_t[]>(s->read_ahead_size);
        // Invalid while it is being overwritten. If the round fails it stays empty, and no later
        // read can be given half-filled bytes.
        s->read_ahead_valid = 0;
        e = round_with_retry(s, log, s->read_ahead_size, s->read_ahead.get(), &delivered);
        if (e == nullptr) {
            s->read_ahead_offset = at;
            s->read_ahead_valid = delivered;
            // The caller gets no more than it asked for. The rest stays in the buffer, where the
            // next read finds it by offset.
            delivered = std::min(want, delivered);
            memcpy(memory + got, s->read_ahead.get(), delivered);
        }
    } else {
        e = round_with_retry(s, log, want, memory + got, &delivered);
    }
    if (e != nullptr) return latch(s, e);
    if (got + delivered > length) return latch(s, corrupt("Returning too many bytes!"));
    *read = got + delivered;
    return nullptr;
}

ml_error_stack *observe_tag(void *context, char *value) {
    auto *s = static_cast<bp_retrieve_stream_t *>(context);
    snprintf(value, 128, "%s", tag_text(s).c_str());
    return nullptr;
}

ml_error_stack *observe_length(void *context, char *value) {
    auto *s = static_cast<bp_retrieve_stream_t *>(context);
    // A latched stream may be left on a BLOB that failed, so no length is given for it.
    if (s->latched)
        snprintf(value, 128, "Unavailable");
    else
        snprintf(value, 128, "%lu", (unsigned long)bp_blob_get_length(s->blob));
    return nullptr;
}

ml_error_stack *observe_offset(void *context, char *value) {
    auto *s = static_cast<bp_retrieve_stream_t *>(context);
    if (s->latched)
        snprintf(value, 128, "Unavailable");
    else
        snprintf(value, 128, "%lu", (unsigned long)s->position);
    return nullptr;
}

void free_stream(bp_retrieve_stream_t *s) {
    // First, because queue jobs may still be writing into the segments' buffers.
    drop_ahead(s);
    if (s->row != nullptr) bp_blob_blocklet_destroy(s->row);
    if (s->regions != nullptr) bp_meta_data_array_destroy(s->regions);
    if (s->ahead_regions != nullptr) bp_meta_data_array_destroy(s->ahead_regions);
    if (s->instances != nullptr) bp_blob_tree_iterator_destroy(s->instances);
    if (s->quarantine != nullptr) bp_blocklet_quarantine_finish(s->quarantine);
    for (bp_blob_t *b : s->retired) bp_blob_destroy(b, s->log);
    if (s->blob != nullptr) bp_blob_destroy(s->blob, s->log);
    condition_finalise(&s->wake);
    ml_mutex_finalise(&s->inner);
    ml_mutex_finalise(&s->request_mutex);
    // Only streams made by bp_retrieve_stream_create own an operation. make_stream clears the flag
    // when it fails, so that the operation is not finished twice.
    if (s->operation && s->context.finish_operation != nullptr)
        s->context.finish_operation(s->context.operation_context);
    s->magic1 = BP_RETRIEVE_STREAM_DEAD1;
    s->magic2 = BP_RETRIEVE_STREAM_DEAD2;
    delete s;
}

// The stream over an open BLOB (taken over); the operation, if any, is
// already started.
ml_error_stack *make_stream(const bp_delete_context_t *context, bp_retrieve_queue_t *queue,
                            bp_session_handle_t *session, ml_log *log, bp_blob_t *blob, uint32_t buffer_mode,
                            ml_observe *observe, bool operation, bp_retrieve_stream_t **out) {
    // Takes over the BLOB even when it fails: both error paths destroy it. The operation, in
    // contrast, stays with the caller until this succeeds.
    const bp_settings_t *settings = context->blockpool->settings;
    auto *s = new bp_retrieve_stream_t();
    s->magic1 = BP_RETRIEVE_STREAM_MAGIC1;
    s->magic2 = BP_RETRIEVE_STREAM_MAGIC2;
    s->context = *context;
    s->session = session;
    s->queue = queue;
    s->tag.resize(bp_blob_get_tag_length(blob));
    bp_blob_get_tag(blob, s->tag.data());
    s->tag_algorithm = uint32_t(bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG));
    s->buffer_mode = buffer_mode;
    s->read_ahead_size = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE));
    // Two to four segments, of 64 KiB or more while the buffer allows: a
    // segment of the default buffer is 10 MiB, a cluster body's range or
    // more, which keeps reads of a cold body long.
    s->ahead_limit = std::clamp<uint64_t>(s->read_ahead_size >> 16, 2, 4);
    s->ahead_segment = std::max<uint64_t>(s->read_ahead_size / s->ahead_limit, 1);
    s->blob = blob;
    s->row = bp_blob_new_blocklet(blob);
    s->regions = bp_meta_data_array_create();
    s->ahead_regions = bp_meta_data_array_create();
    s->observe = observe;
    s->state = BP_RETRIEVE_STREAM_IDLE;
    s->request_limit = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT));
    s->buffer_limit = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE));
    s->log = log;
    s->operation = operation;
    ml_mutex_initialise(&s->request_mutex, "Retrieve stream request queue", REQUEST_MUTEX_LEVEL);
    ml_mutex_initialise(&s->inner, "Retrieve stream inner", INNER_MUTEX_LEVEL);
    // free_stream cannot be used on this path because it would finalise a condition that was never
    // initialised. What exists so far is released by hand instead.
    if (!condition_initialise(&s->wake, &s->request_mutex)) {
        bp_blob_destroy(blob, log);
        s->blob = nullptr;
        s->operation = false;
        ml_mutex_finalise(&s->inner);
        ml_mutex_finalise(&s->request_mutex);
        bp_blob_blocklet_destroy(s->row);
        bp_meta_data_array_destroy(s->regions);
        bp_meta_data_array_destroy(s->ahead_regions);
        delete s;
        ml_error_stack *e =
            ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
        ml_error_stack_push(e, "Error creating condition.");
        return e;
    }
    s->quarantine = bp_blocklet_quarantine_create(context->blockpool, blob, log);
    if (observe != nullptr) {
        ml_observe_attach(observe, s);
        ml_observe_set(observe, "Stream Type", "Retrieve");
        ml_error_stack *e = ml_observe_register(observe, observe_tag, s, "BLOB Tag");
        if (e == nullptr) e = ml_observe_register(observe, observe_length, s, "Length");
        if (e == nullptr) e = ml_observe_register(observe, observe_offset, s, "Offset");
        if (e != nullptr) {
            // Registration may have stopped at any of the three values, so all of them are
            // deregistered and errors from those that were never added are dropped.
            ml_error_stack_drop(ml_observe_remove(observe, "Stream Type"));
            for (const char *d : {"BLOB Tag", "Length", "Offset"}) ml_error_stack_drop(ml_observe_deregister(observe, s, d, true));
            ml_observe_detach(observe, s);
            s->observe = nullptr;
            s->operation = false;  // the caller finishes it
            free_stream(s);
            return e;
        }
    }
    if (context->blockpool->verbose)
        ML_LOG(log, ml_log_level::Information, "Retrieving BLOB %s.", tag_text(s).c_str());
    *out = s;
    return nullptr;
}

void serve(void *argument);

// A callback in the context takes the place of the process-wide request; the two are not combined.
bool hard_terminated(const bp_retrieve_stream_t *s) {
    if (s->context.terminated != nullptr) return s->context.terminated(s->context.terminated_context);
    return ms_hard_termination_requested();
}

}  // namespace

void bp_retrieve_stream_check(const bp_retrieve_stream_t *s) {
    ML_ASSERT(s != nullptr, "Retrieve stream is NULL.");
    ML_ASSERT(s->magic1 == BP_RETRIEVE_STREAM_MAGIC1, "Retrieve stream mag1.");
    ML_ASSERT(s->magic2 == BP_RETRIEVE_STREAM_MAGIC2, "Retrieve stream mag2.");
}

ml_error_stack *bp_retrieve_stream_create(const bp_delete_context_t *context, bp_retrieve_queue_t *queue,
                                          bp_session_handle_t *session, ml_log *log, const uint8_t *tag,
                                          uint64_t tag_length, uint32_t buffer_mode, ml_observe *observe,
                                          bp_retrieve_stream_t **out) {
    *out = nullptr;
    const bp_settings_t *settings = context->blockpool->settings;
    if (ml_error_stack *e = bp_error_refuse_analysis_pool(settings, "#9A1BDFD1", "Retrieve")) return e;
    if (buffer_mode > BP_RETRIEVE_STREAM_READ_AHEAD) {
        ML_FAIL("Unknown buffer mode.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Unknown buffer mode.");
    }
    bp_blob_t *blob = nullptr;
    ml_error_stack *e = bp_retrieve_parsed_find_blob(context, tag, tag_length, false, log, &blob);
    if (e != nullptr) return e;
    // Finding the BLOB has started the operation, so each failure after that point must finish it
    // here. On success the stream does so in free_stream.
    auto finish = [&] {
        if (context->finish_operation != nullptr) context->finish_operation(context->operation_context);
    };
    if (bp_settings_uses_playback_parser(settings) && bp_blob_test_flag(blob, BP_BLOB_FLAG_FILTERED)) {
        bp_blob_destroy(blob, log);
        finish();
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "Retrieve of filtered BLOBs from a Mockpool is not yet supported.");
    }
    e = make_stream(context, queue, session, log, blob, buffer_mode, observe, true, out);
    if (e != nullptr) finish();
    return e;
}

ml_error_stack *bp_retrieve_stream_open_blob(const bp_delete_context_t *context, bp_retrieve_queue_t *queue,
                                             bp_session_handle_t *session, ml_log *log, bp_blob_t *blob,
                                             uint32_t buffer_mode, bp_retrieve_stream_t **out) {
    *out = nullptr;
    // A refused buffer mode leaves the BLOB with the caller. Once make_stream is called it belongs
    // to the stream, also when that fails.
    if (buffer_mode > BP_RETRIEVE_STREAM_READ_AHEAD) {
        ML_FAIL("Unknown buffer mode.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Unknown buffer mode.");
    }
    return make_stream(context, queue, session, log, blob, buffer_mode, nullptr, false, out);
}

uint64_t bp_retrieve_stream_get_length(bp_retrieve_stream_t *s) {
    bp_retrieve_stream_check(s);
    if (refuse_latched(s)) return 0;
    return bp_blob_get_length(s->blob);
}

bool bp_retrieve_stream_test_flag(bp_retrieve_stream_t *s, uint32_t mask) {
    bp_retrieve_stream_check(s);
    if (refuse_latched(s)) return false;
    return (bp_blob_get_flags(s->blob) & mask) != 0;
}

// The position belongs to seek and read. Submitted requests carry their own offsets and do not
// move it.
uint64_t bp_retrieve_stream_tell(bp_retrieve_stream_t *s) {
    bp_retrieve_stream_check(s);
    if (refuse_latched(s)) return 0;
    return s->position;
}

bool bp_retrieve_stream_is_at_end(bp_retrieve_stream_t *s) {
    bp_retrieve_stream_check(s);
    // True for a latched stream, so a loop that reads until the end stops.
    if (refuse_latched(s)) return true;
    return s->position >= bp_blob_get_length(s->blob);
}

// The position follows only after the window could be placed. An offset past the end is accepted
// and makes later reads return nothing. Seeking to the current position costs no lookup.
ml_error_stack *bp_retrieve_stream_seek(bp_retrieve_stream_t *s, ml_log *log, uint64_t offset) {
    bp_retrieve_stream_check(s);
    if (refuse_latched(s)) return ml_error_stack_create(BP_ERROR_LOGIC, "%s", CONTINUE_ON_ERROR);
    if (offset == s->position) return nullptr;
    ml_mutex_lock(&s->inner);
    ml_error_stack *e = move_window(s, log, offset);
    if (e == nullptr)
        s->position = offset;
    else
        e = window_failed(s, log, e);
    ml_mutex_unlock(&s->inner);
    return e;
}

// May return fewer bytes than asked even before the end, for example when a round or the
// read-ahead window runs out of rows. The position moves by what was read, so callers can simply
// call again.
ml_error_stack *bp_retrieve_stream_read(bp_retrieve_stream_t *s, ml_log *log, void *memory, uint64_t length,
                                        uint64_t *read) {
    bp_retrieve_stream_check(s);
    *read = 0;
    if (refuse_latched(s)) return ml_error_stack_create(BP_ERROR_LOGIC, "%s", CONTINUE_ON_ERROR);
    ml_mutex_lock(&s->inner);
    ml_error_stack *e = read_at(s, log, s->position, static_cast<uint8_t *>(memory), length, read);
    if (e == nullptr) s->position += *read;
    ml_mutex_unlock(&s->inner);
    return e;
}

namespace {

void serve(void *argument) {
    auto *s = static_cast<bp_retrieve_stream_t *>(argument);
    ml_mutex_lock(&s->request_mutex);
    s->state = BP_RETRIEVE_STREAM_RUNNING;
    condition_broadcast(&s->wake);
    for (;;) {
        // The first completed entries of the queue are finished but not yet collected, so the next
        // one to serve sits at index completed. With 5 entries and completed = 2, entries 0 and 1
        // await a client and entry 2 is next.
        while (s->state == BP_RETRIEVE_STREAM_RUNNING && s->requests.size() <= s->completed)
            condition_timed_wait(&s->wake, THREAD_POLL_MS);
        if (s->state != BP_RETRIEVE_STREAM_RUNNING) break;
        bp_retrieve_stream_entry_t *entry = s->requests[s->completed];
        // Marked before the mutex is let go: from here on a cancel no longer touches the request,
        // and clients can submit and wait while the read runs.
        entry->status = BP_RETRIEVE_STREAM_ENTRY_TAKEN;
        bp_retrieve_stream_request_t *q = entry->request;
        ml_mutex_unlock(&s->request_mutex);

        bp_stream_buffer_t *buffer = bp_retrieve_stream_request_get_buffer(q);
        uint8_t *data = nullptr;
        uint64_t done = 0;
        ml_error_stack *e = nullptr;
        if (buffer == nullptr)
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Retrieve stream request has no buffer.");
        else
            e = bp_stream_buffer_map(buffer, &data);
        if (e == nullptr) {
            // The request's length is cut to the room behind the buffer's offset, which is where
            // the data is written.
            const uint64_t want = std::min(bp_retrieve_stream_request_get_length(q),
                                           bp_stream_buffer_get_available(buffer));
            data += bp_stream_buffer_get_offset(buffer);
            const uint64_t offset = bp_retrieve_stream_request_get_offset(q);
            ml_mutex_lock(&s->inner);
            // read_at may stop short at a segment or round, so it is repeated until the request is
            // full. No bytes means the end of the BLOB or an error.
            while (e == nullptr && done < want) {
                if (s->latched) {
                    e = ml_error_stack_create(BP_ERROR_LOGIC, "%s", CONTINUE_ON_ERROR);
                    break;
                }
                uint64_t got = 0;
                e = read_at(s, s->log, offset + done, data + done, want - done, &got);
                if (got == 0) break;
                done += got;
            }
            ml_mutex_unlock(&s->inner);
        }

        // The count and the results change under one lock, so a client that sees the entry as
        // completed also sees its result. The bytes read before an error are reported along with
        // it.
        ml_mutex_lock(&s->request_mutex);
        s->completed++;
        if (e != nullptr)
            bp_retrieve_stream_request_set_error(q, e);
        bp_retrieve_stream_request_set_result_length(q, done);
        condition_broadcast(&s->wake);
    }
    ml_mutex_unlock(&s->request_mutex);
}

}  // namespace

ml_error_stack *bp_retrieve_stream_submit_requests(bp_retrieve_stream_t *s, bp_retrieve_stream_request_t **requests,
                                                   uint64_t count) {
    bp_retrieve_stream_check(s);
    if (count == 0) return nullptr;
    ml_mutex_lock(&s->request_mutex);
    if (s->state == BP_RETRIEVE_STREAM_FINISHED) {
        ml_mutex_unlock(&s->request_mutex);
        ML_FAIL("Retrieve stream thread is finished.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Retrieve stream thread is finished.");
    }
    // The first test keeps the sum in the second from overflowing. Finished requests that nobody
    // has collected still count, and a batch that does not fit is refused as a whole.
    if (count > s->request_limit || s->requests.size() + count > s->request_limit) {
        ml_mutex_unlock(&s->request_mutex);
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Retrieve stream queue limit reached.");
    }
    // The thread starts with the first submission. Waiting for it to leave the idle state releases
    // the request mutex, which serve needs in order to set the state to running.
    if (s->state == BP_RETRIEVE_STREAM_IDLE) {
        ml_error_stack *e = bp_wrap_thread_start(serve, s, "retrieve_stream", &s->thread);
        if (e != nullptr) {
            ml_mutex_unlock(&s->request_mutex);
            return e;
        }
        while (s->state == BP_RETRIEVE_STREAM_IDLE) condition_wait(&s->wake);
    }
    for (uint64_t i = 0; i < count; i++) {
        // Tokens count up from the stream's last one and are set before the thread can see the
        // request; cancelling finds a request by them.
        bp_retrieve_stream_request_set_token(requests[i], ++s->last_token);
        s->requests.push_back(new bp_retrieve_stream_entry_t{requests[i], BP_RETRIEVE_STREAM_ENTRY_QUEUED});
    }
    condition_broadcast(&s->wake);
    ml_mutex_unlock(&s->request_mutex);
    return nullptr;
}

ml_error_stack *bp_retrieve_stream_wait_request(bp_retrieve_stream_t *s, int64_t timeout_ms,
                                                bp_retrieve_stream_request_t **request) {
    bp_retrieve_stream_check(s);
    if (timeout_ms < -1) {
        ML_FAIL("Invalid timeout value.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Invalid timeout value.");
    }
    if (*request != nullptr) {
        ML_FAIL("Request must be NULL.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Request must be NULL.");
    }
    const uint64_t started = dt_monotonic_ms();
    ml_mutex_lock(&s->request_mutex);
    ml_error_stack *e = nullptr;
    for (;;) {
        // Tested before termination and timeout, so a finished request is handed out even with a
        // timeout of 0. Requests come back in the order they were submitted.
        if (s->completed > 0) {
            bp_retrieve_stream_entry_t *entry = s->requests.front();
            s->requests.pop_front();
            s->completed--;
            *request = entry->request;
            delete entry;
            condition_broadcast(&s->wake);
            break;
        }
        if (hard_terminated(s)) {
            e = ml_error_stack_create(BP_ERROR_CANCELLED, "Hard terminating, operation cancelled.");
            break;
        }
        uint64_t wait = WAIT_STEP_MS;
        if (timeout_ms >= 0) {
            const uint64_t elapsed = dt_monotonic_ms() - started;
            if (elapsed >= uint64_t(timeout_ms)) {
                e = ml_error_stack_create(BP_ERROR_TIMEOUT, "Timeout occurred waiting for a retrieve stream request.");
                break;
            }
            // A timeout of 12000 ms is waited out as 5000, 5000 and 2000; the loop checks for
            // termination in between. With -1 each wait is a full step and there is no end time.
            wait = std::min(wait, uint64_t(timeout_ms) - elapsed);
        }
        condition_timed_wait(&s->wake, wait);
    }
    ml_mutex_unlock(&s->request_mutex);
    return e;
}

ml_error_stack *bp_retrieve_stream_cancel_request(bp_retrieve_stream_t *s, uint64_t token) {
    bp_retrieve_stream_check(s);
    ml_mutex_lock(&s->request_mutex);
    ml_error_stack *e = nullptr;
    if (s->state != BP_RETRIEVE_STREAM_RUNNING) {
        e = ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                  "Retrieve requests may only be cancelled after a request has been issued.");
    } else {
        auto it = std::find_if(s->requests.begin(), s->requests.end(), [&](const bp_retrieve_stream_entry_t *x) {
            return bp_retrieve_stream_request_get_token(x->request) == token;
        });
        if (it == s->requests.end()) {
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown retrieve stream token.");
        } else if ((*it)->status == BP_RETRIEVE_STREAM_ENTRY_QUEUED) {
            // The entry keeps its place in the queue and still comes back through
            // bp_retrieve_stream_wait_request. A request that the thread has already taken is left
            // alone, and the call succeeds all the same.
            bp_retrieve_stream_request_set_error(
                (*it)->request, ml_error_stack_create(BP_ERROR_CANCELLED, "Retrieve stream request cancelled by client."));
        }
    }
    ml_mutex_unlock(&s->request_mutex);
    return e;
}

ml_error_stack *bp_retrieve_stream_buffer_create(bp_retrieve_stream_t *s, uint32_t type, uint64_t length,
                                                 uint64_t offset, uint32_t segment_kind, const rope *segment_name,
                                                 bp_stream_buffer_t **out) {
    bp_retrieve_stream_check(s);
    *out = nullptr;
    bp_stream_buffer_t *b = nullptr;
    ml_mutex_lock(&s->request_mutex);
    if (type == BP_STREAM_BUFFER_SHARED_MEMORY) {
        b = bp_stream_buffer_create_shared_memory(segment_kind, segment_name, length);
    } else if (type == BP_STREAM_BUFFER_MEMORY) {
        // The subtraction stops at 0 instead of wrapping when more than the limit is in use. With
        // a limit of 100 and 70 used, 30 are left, so a request for 40 is refused. Shared memory
        // buffers are not counted.
        if (s->buffer_limit - std::min(s->buffer_limit, s->buffer_used) < length) {
            ml_error_stack *e = ml_error_stack_create(
                BP_ERROR_NO_SYSTEM_RESOURCES,
                "Request would exceed the server's retrieve stream buffer memory limit. Limit %lu, used %lu, "
                "requested %lu.",
                (unsigned long)s->buffer_limit, (unsigned long)s->buffer_used, (unsigned long)length);
            ml_mutex_unlock(&s->request_mutex);
            return e;
        }
        b = bp_stream_buffer_create_memory(length);
        if (b != nullptr) s->buffer_used += length;
    } else {
        ml_mutex_unlock(&s->request_mutex);
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown stream buffer type 0x%08X.", type);
    }
    ml_mutex_unlock(&s->request_mutex);
    if (b == nullptr) return bp_error_create_out_of_memory("5E1B0C7A", false, length);
    ml_error_stack *e = bp_stream_buffer_set_offset(b, offset);
    if (e != nullptr) {
        // Released through the stream rather than destroyed directly, so that the length charged
        // above is given back.
        bp_retrieve_stream_buffer_release(s, b);
        return e;
    }
    *out = b;
    return nullptr;
}

void bp_retrieve_stream_buffer_release(bp_retrieve_stream_t *s, bp_stream_buffer_t *buffer) {
    bp_retrieve_stream_check(s);
    if (buffer == nullptr) return;
    if (bp_stream_buffer_get_type(buffer) == BP_STREAM_BUFFER_MEMORY) {
        ml_mutex_lock(&s->request_mutex);
        // The room behind the offset plus the offset makes up the whole buffer, which is what was
        // charged: 800 available at offset 200 gives back 1000.
        uint64_t size = bp_stream_buffer_get_available(buffer) + bp_stream_buffer_get_offset(buffer);
        s->buffer_used -= std::min(s->buffer_used, size);
        ml_mutex_unlock(&s->request_mutex);
    }
    bp_stream_buffer_destroy(buffer);
}

ml_error_stack *bp_retrieve_stream_check_final_hash(bp_retrieve_stream_t *s, ml_log *log, const uint8_t *digest) {
    bp_retrieve_stream_check(s);
    if (s->tag_algorithm != 0) {
        ML_FAIL("Unexpected BLOB tag type.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Unexpected BLOB tag type.");
    }
    if (refuse_latched(s)) return ml_error_stack_create(BP_ERROR_LOGIC, "%s", CONTINUE_ON_ERROR);
    ml_mutex_lock(&s->inner);
    ml_error_stack *e = nullptr;
    // The digest must be at least as long as the tag. A match clears the Possibly Corrupt flag and
    // a mismatch sets it; a mismatch does not latch the stream.
    if (memcmp(digest, s->tag.data(), s->tag.size()) == 0) {
        e = set_corrupt_flag(s->blob, log, false);
    } else {
        e = set_corrupt_flag(s->blob, log, true);
        if (e == nullptr) {
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #96ABE312.");
            ml_error_stack_push(e, "Final hash check failed.");
            ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
        }
    }
    ml_mutex_unlock(&s->inner);
    return e;
}

void bp_retrieve_stream_destroy(bp_retrieve_stream_t *s) {
    if (s == nullptr) return;
    bp_retrieve_stream_check(s);
    // Public calls on the stream fail their check from now on. The request thread is not affected,
    // since serve and the helpers it uses do not test the magic values.
    s->magic1 = BP_RETRIEVE_STREAM_DEAD1;
    if (s->thread != nullptr) {
        ml_mutex_lock(&s->request_mutex);
        // The thread finishes the request it is working on and then leaves its loop; entries still
        // queued are not served. It is joined before anything it uses is freed.
        s->state = BP_RETRIEVE_STREAM_FINISHED;
        condition_broadcast(&s->wake);
        ml_mutex_unlock(&s->request_mutex);
        ml_thread_join(s->thread);
        if (!s->requests.empty())
            ML_LOG(s->log, ml_log_level::Warning,
                   "Retrieve stream destroyed while holding at least one retrieve stream request.");
        // A submitted request belongs to the stream until a client collects it, so whatever is
        // left is destroyed here.
        for (bp_retrieve_stream_entry_t *entry : s->requests) {
            bp_retrieve_stream_request_destroy(entry->request);
            delete entry;
        }
        s->requests.clear();
    }
    // The observers get this stream as their context, so they must be gone before it is freed.
    if (s->observe != nullptr) {
        ml_error_stack_drop(ml_observe_remove(s->observe, "Stream Type"));
        for (const char *d : {"BLOB Tag", "Offset", "Length"}) ml_error_stack_drop(ml_observe_deregister(s->observe, s, d, true));
        ml_observe_detach(s->observe, s);
    }
    free_stream(s);
}
