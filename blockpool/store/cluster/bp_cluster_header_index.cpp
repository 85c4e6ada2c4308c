// Cluster header index: the two paged maps (cluster -> newest slot, slot ->
// cluster), the write queue of records not yet written as a whole run, and
// the load that finds the index's tail, checks it against the log's states
// and either loads every record or leaves the index empty for a rebuild.
// The file is cut (never filled) when it is re-initialised, so a record
// that survives a reset can only be one that a later load reads and
// checks like any other.
#include "blockpool/store/cluster/bp_cluster_header_index.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

namespace {

constexpr uint32_t INDEX_MUTEX_LEVEL = 58;
// Bytes per record and also the disk array's block size, so block n of the file holds the record
// of slot n. The load depends on this when it compares a record's slot with the block it was read
// from.
constexpr uint32_t R = BP_CLUSTER_LOG_HEADER_SIZE;

// A u32 array of pages allocated on first write; unwritten elements read
// as the fill value. Elements are stored xor the fill value, so a fresh
// page is zeroed memory that the system hands out only as it is touched.
class PagedMap {
public:
    explicit PagedMap(uint32_t fill) : fill_(fill) {}
    uint64_t size() const { return size_; }
    // Raises the size and allocates nothing; a smaller n leaves the size as it is.
    void grow(uint64_t n) {
        if (n > size_) size_ = n;
    }
    // An index past the size or on a page that was never allocated reads as the fill value, so
    // callers need no range check of their own.
    uint32_t get(uint64_t i) const {
        uint64_t p = i / BP_CLUSTER_HEADER_INDEX_PAGE;
        if (i >= size_ || p >= pages_.size() || !pages_[p]) return fill_;
        return pages_[p].get()[i % BP_CLUSTER_HEADER_INDEX_PAGE] ^ fill_;
    }
    // False when a page could not be allocated.
    bool put(uint64_t i, uint32_t v) {
        // The size is not moved here: a value put at or past size_ still reads back as fill, which
        // is why set_locked grows both maps before it puts.
        uint64_t p = i / BP_CLUSTER_HEADER_INDEX_PAGE;
        if (p >= pages_.size()) pages_.resize(p + 1);
        if (!pages_[p]) {
            // Storing the fill value on a missing page changes nothing a reader could see, so it
            // succeeds without memory. The undo in set_locked relies on this.
            if (v == fill_) return true;
            pages_[p].reset(static_cast<uint32_t *>(calloc(BP_CLUSTER_HEADER_INDEX_PAGE, 4)));
            if (!pages_[p]) return false;
        }
        pages_[p].get()[i % BP_CLUSTER_HEADER_INDEX_PAGE] = v ^ fill_;
        return true;
    }
    // Drops every page, so all elements read as fill again, and sets the size outright; unlike
    // grow, this can shrink it.
    void clear(uint64_t size) {
        pages_.clear();
        size_ = size;
    }
    // Counts whole pages once allocated, however few elements are in use, plus the table of page
    // pointers at its capacity.
    uint64_t memory() const {
        uint64_t n = 0;
        for (const auto &p : pages_) n += p ? uint64_t(BP_CLUSTER_HEADER_INDEX_PAGE) * 4 : 0;
        return n + pages_.capacity() * sizeof(pages_[0]);
    }

private:
    struct Free {
        void operator()(uint32_t *p) const { free(p); }
    };
    uint32_t fill_;
    uint64_t size_ = 0;
    std::vector<std::unique_ptr<uint32_t, Free>> pages_;
};

ml_error_stack *corrupt(const char *text) { return ml_error_stack_create(BP_ERROR_CORRUPT, "%s", text); }

}  // namespace

// One open index. After the load the functions that read or change it hold the mutex, and the
// _locked helpers expect their caller to hold it. The record for slot written_position + i is
// queue[i], a rule that both the queue writer and the offset check in add_locked depend on.
struct bp_cluster_header_index_t {
    uint32_t magic1 = BP_CLUSTER_HEADER_INDEX_MAGIC1;
    // The statistics, states and settings are borrowed: destroy does not free them, and they are
    // used after the load, so they must outlive the index.
    bp_statistics_t *statistics = nullptr;
    bp_states_t *states = nullptr;
    const bp_settings_t *settings = nullptr;
    // Blocks the file holds now. Writes past the end raise it and cut lowers it; the load uses it
    // as the length of the ring it reads.
    uint64_t block_count = 0;
    ml_mutex *mutex = nullptr;
    ml_disk_array *array = nullptr;
    std::string path;  // the array's files' start ("DIR/cluster_header_index")
    // Indexed by cluster - 1, since cluster 0 means "none"; the slot map can then use 0 as its
    // fill value for an empty slot.
    PagedMap cluster_to_slot{BP_CLUSTER_HEADER_NO_SLOT};
    PagedMap slot_to_cluster{0};
    // Number of clusters that have a slot. next_valid trusts it to tell whether a search can
    // succeed.
    uint32_t live = 0;
    uint32_t highest = 0;
    // Block after the last record written, and the value saved as the tail state. It runs ahead of
    // written_position when a partial run was written but kept in the queue.
    uint64_t disk_position = 0;
    // Block where the next run is written, which is the slot of the queue's first record.
    uint64_t written_position = 0;
    // Stamp for the next real record. Dummies do not use one up, so the stamps of real records
    // stay consecutive across them.
    uint64_t next_time_stamp = 1;
    std::vector<bp_cluster_log_header_t> queue;
    uint32_t per_transfer = 8;
    bool hold_when_full = false;
    uint64_t log_count = 0;
    uint32_t magic2 = BP_CLUSTER_HEADER_INDEX_MAGIC2;
};

namespace {

using Lock = ml_mutex_hold;

// Appends the name directly, so the directory must already end with its separator.
std::string file_path(const char *directory) { return std::string(directory) + "cluster_header_index"; }

// An injected failure of the index file's write or sync (call): told to the
// fences as the file layer tells a real one, so that it fences what holds
// the file.
ml_error_stack *failure(const std::string &path, const char *point, const char *call) {
    uint64_t value = 0;
    if (!ml_failure_point_is_set(&value, point)) return nullptr;
    ml_fence_failed((path + ".dat").c_str(), call, EIO);
    return ml_error_stack_create(BP_ERROR_IO, "Injected failure at %s.", point);
}

// Moves cluster c to slot s in both maps, keeping them inverse to each other. If cluster 5 goes
// from slot 10 to slot 20, slot 10 becomes 0, slot 20 becomes 5 and element 4 of cluster_to_slot
// becomes 20. The caller holds the mutex, except during the load, when no one else has the index
// yet.
ml_error_stack *set_locked(bp_cluster_header_index_t *x, uint32_t c, uint64_t s) {
    // This bound makes the later cast to 32 bits lossless and keeps the "no slot" value from being
    // stored as a real slot.
    if (s >= BP_CLUSTER_HEADER_NO_SLOT) return corrupt("Slot out of range.");
    x->cluster_to_slot.grow(c);
    x->slot_to_cluster.grow(s + 1);
    if (c > x->highest) x->highest = c;
    // Cluster 0 maps nothing; the call has then done no more than extend the range of slots the
    // index knows.
    if (c == 0) return nullptr;
    uint32_t d = x->cluster_to_slot.get(c - 1);
    if (d == s) return nullptr;
    if (d == BP_CLUSTER_HEADER_NO_SLOT) {
        x->live++;
    } else {
        // The old slot must still name this cluster. If it names another, the maps already
        // disagree, and clearing it would lose that other cluster's entry.
        uint32_t had = x->slot_to_cluster.get(d);
        if (had != c)
            return ml_error_stack_create(BP_ERROR_CORRUPT,
                                         "Mapping pointed to incorrect cluster number. Expect %u, while get %u.", c,
                                         had);
        x->slot_to_cluster.put(d, 0);  // the page exists: it holds c
    }
    // A slot holds one cluster at a time, so the target has to be empty; a cluster still living
    // there must have been moved away first.
    uint32_t there = x->slot_to_cluster.get(s);
    if (there != 0) return ml_error_stack_create(BP_ERROR_CORRUPT, "New offset is not empty. Has cluster number %u.", there);
    if (!x->cluster_to_slot.put(c - 1, uint32_t(s)) || !x->slot_to_cluster.put(s, c)) {
        // Undo the half-made update so the maps still agree.
        if (d != BP_CLUSTER_HEADER_NO_SLOT) {
            // The undo needs no new page: the page of d exists because it held c, and where
            // cluster_to_slot has no page, d is the fill value and the put does nothing.
            x->slot_to_cluster.put(d, c);
        } else {
            x->live--;
        }
        x->cluster_to_slot.put(c - 1, d);
        return ml_error_stack_create(BP_ERROR_OUT_OF_MEMORY, "Cannot grow the cluster header index maps.");
    }
    return nullptr;
}

// Adds the change of the file's size since size_before to the disk use.
void disk_use(bp_cluster_header_index_t *x, ml_log *log, uint64_t size_before) {
    // Callers run this before they look at the write's or cut's error, so growth from a failed
    // call is counted too.
    const uint64_t now = bp_disk_array_get_size(x->array);
    if (now != size_before && x->statistics != nullptr)
        bp_statistics_add(x->statistics, log, BP_STAT_DISK, int64_t(now) - int64_t(size_before));
}

// Writes the queue in runs of P records at written_position. With P = 8, 19 records queued from
// block 40 and both mode bits set, it writes 40-47, 48-55 and then 56-58; written_position ends at
// 56, disk_position at 59, and three records stay queued. Without the partial bit those three are
// not written at all.
ml_error_stack *write_queue_locked(bp_cluster_header_index_t *x, ml_log *log, uint32_t mode) {
    const uint64_t P = x->per_transfer;
    std::vector<uint8_t> buffer(P * R);
    for (;;) {
        uint64_t q = x->queue.size();
        bool partial = q < P;
        // Also the normal way out once whole runs have emptied the queue, or when fewer than P
        // records are left and a partial write was not asked for.
        if (partial && (q == 0 || !(mode & BP_CLUSTER_HEADER_INDEX_WRITE_PARTIAL))) return nullptr;
        uint64_t n = partial ? q : P;
        for (uint64_t i = 0; i < n; i++) bp_cluster_header_log_header_write(x->queue[i], buffer.data() + i * R);
        const uint64_t size_before = bp_disk_array_get_size(x->array);
        ml_error_stack *e = failure(x->path, "CLUSTER_HEADER_INDEX_WRITE", "pwrite");
        if (e == nullptr)
            e = bp_disk_array_write_blocks(x->statistics, log, x->array, x->written_position, n, buffer.data(),
                                           nullptr);
        disk_use(x, log, size_before);
        // Positions and queue have not moved for this run, so a later call writes the same records
        // to the same blocks again. Runs finished earlier in the loop are already off the queue.
        if (e != nullptr) return e;
        if (partial && (mode & BP_CLUSTER_HEADER_INDEX_KEEP_PARTIAL)) {
            // written_position stays at the start of the run, so the next write covers these
            // blocks again, together with the records that have since filled up the run.
            x->disk_position = x->written_position + n;
        } else {
            x->written_position += n;
            x->disk_position = x->written_position;
            x->queue.erase(x->queue.begin(), x->queue.begin() + long(n));
        }
        // Set after the write succeeded, so a failed write leaves the previous tail in the states.
        if (x->states != nullptr)
            bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, int64_t(x->disk_position));
        if (x->disk_position > x->block_count) x->block_count = x->disk_position;
        if (partial) return nullptr;
    }
}

// Queues records for n consecutive slots from a, stamps the real ones and maps their clusters.
// Slots must be handed in without gaps, because a record's place in the file follows from its
// place in the queue. The caller holds the mutex.
ml_error_stack *add_locked(bp_cluster_header_index_t *x, ml_log *log, const bp_cluster_header_index_add_t *el,
                           uint32_t n, uint64_t a) {
    ml_error_stack *e = nullptr;
    // Slot 0 means the log has started a new lap. The old lap's queue has to be written first,
    // partial run included, since its blocks are counted from the written_position that is about
    // to become 0. For the same reason a full disk is not held back here but returned.
    if (a == 0) {
        e = write_queue_locked(x, log, BP_CLUSTER_HEADER_INDEX_WRITE_PARTIAL);
        if (e != nullptr) return e;
        x->disk_position = x->written_position = 0;
        if (x->states != nullptr) bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    } else {
        // With written_position 56 and three records queued, 59 is the one slot accepted here.
        if (a != x->written_position + x->queue.size())
            return ml_error_stack_create(BP_ERROR_INTERNAL, "Unexpected offset.");
        // Runs before the new records are appended, so the queue can hold P or more records after
        // an add; they go out at the next add or flush.
        if (x->queue.size() >= x->per_transfer) {
            e = write_queue_locked(x, log, 0);
            // No room: the records wait in the queue (what was written of
            // it is off the queue; the rest follows at a later flush).
            if (e != nullptr && x->hold_when_full && ml_error_stack_code(e) == BP_ERROR_DISK_FULL) {
                ml_error_stack_destroy(e);
                e = nullptr;
            }
            if (e != nullptr) return e;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        bp_cluster_log_header_t r;
        r.slot = a + i;
        r.cluster = el[i].cluster;
        r.rewrite_count = el[i].rewrite_count;
        if (el[i].type == BP_CLUSTER_HEADER_RECORD_DUMMY) {
            // A dummy takes up its slot and its block, which keeps the two in step, but it maps no
            // cluster.
            r.time_stamp = BP_CLUSTER_HEADER_DUMMY_TIME_STAMP;
        } else {
            r.time_stamp = x->next_time_stamp++;
            e = set_locked(x, r.cluster, r.slot);
            if (e != nullptr) return e;
        }
        x->queue.push_back(r);
    }
    return nullptr;
}

// Cuts the file to `keep` blocks.
ml_error_stack *cut(bp_cluster_header_index_t *x, ml_log *log, uint64_t keep, const char *reference) {
    uint64_t old = x->block_count;
    const uint64_t size_before = bp_disk_array_get_size(x->array);
    ml_error_stack *e = bp_disk_array_set_block_count(x->statistics, log, x->array, keep, nullptr);
    disk_use(x, log, size_before);
    if (e != nullptr) return e;
    x->block_count = keep;
    if (log != nullptr)
        ml_log_printf(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                      "The cluster header index is too big. Index had %lu log entries, changed it to match the "
                      "cluster header log of %lu log entries. Internal reference #%s.",
                      static_cast<unsigned long>(old), static_cast<unsigned long>(keep), reference);
    return nullptr;
}

// Returns the memory side to an empty index, as needed when a load fails with the maps half
// filled. The file is left alone, so the caller cuts it separately. The slot map keeps the log's
// size so that get_cluster accepts the log's slots.
void reset_maps(bp_cluster_header_index_t *x) {
    x->live = 0;
    x->highest = 0;
    x->disk_position = x->written_position = 0;
    x->next_time_stamp = 1;
    x->queue.clear();
    x->cluster_to_slot.clear(0);
    x->slot_to_cluster.clear(x->log_count);
}

// Reads `count` records from block `first` (no wrap) into buffer.
ml_error_stack *read_records(bp_cluster_header_index_t *x, ml_log *log, uint64_t first, uint64_t count,
                             std::vector<uint8_t> *buffer) {
    buffer->resize(count * R);
    bool short_read = false;
    ml_error_stack *e = bp_disk_array_read_blocks(x->statistics, log, x->array, first, count, &short_read,
                                                  buffer->data());
    // A short read is reported as corruption, which the load answers by emptying the index; other
    // read errors make it fail.
    if (e == nullptr && short_read) e = corrupt("Cluster header log index is corrupt.");
    return e;
}

// Step 3 of the load: the index tail from the state's hint.
ml_error_stack *find_tail(bp_cluster_header_index_t *x, ml_log *log, uint64_t S, uint64_t G, uint64_t batch) {
    // Follows rising stamps from the hint until they drop or pass G, the log's last stamp. With
    // blocks stamped 7 8 9 4 5 6, G = 9 and S = 2, it starts at block 1, accepts 8 and 9, then
    // meets 4 and stops with disk_position 3 and next_time_stamp 10. B must not be 0.
    const uint64_t B = x->block_count;
    // Starts on the record just before the hinted tail, so a correct hint is confirmed by that
    // record and the one after it. Without a usable hint it starts at the last block and wraps to
    // block 0.
    uint64_t pos = (S > 0 && S <= B) ? S - 1 : B - 1;
    uint64_t seen = 0;
    bool found = false;
    std::vector<uint8_t> buffer;
    while (seen < B) {
        // Stops at the end of the file, as read_records does not wrap, and after one full lap.
        uint64_t n = std::min({batch, B - pos, B - seen});
        ml_error_stack *e = read_records(x, log, pos, n, &buffer);
        if (e != nullptr) return e;
        for (uint64_t i = 0; i < n; i++) {
            bp_cluster_log_header_t h;
            if (!bp_cluster_header_log_header_read(buffer.data() + i * R, &h))
                return corrupt("Cluster header log index is corrupt.");
            uint64_t t = h.time_stamp;
            if (t == BP_CLUSTER_HEADER_DUMMY_TIME_STAMP) continue;
            // Stamps above G belong to records the log's states do not know. They are skipped
            // until a known one is found, and after that the first of them marks the tail.
            if (t <= G) {
                if (t < x->next_time_stamp) return nullptr;
                x->disk_position = pos + i + 1;
                x->next_time_stamp = t + 1;
                found = true;
            } else if (found) {
                return nullptr;
            }
        }
        seen += n;
        pos = (pos + n) % B;
    }
    // If no record qualified, next_time_stamp is still 1 and disk_position still the hint;
    // load_body handles that case.
    return nullptr;
}

// Step 8 of the load: every record, from the disk position round.
ml_error_stack *load_records(bp_cluster_header_index_t *x, ml_log *log, uint64_t G, uint64_t batch,
                             std::vector<bp_cluster_log_header_t> *loaded) {
    const uint64_t B = x->block_count;
    // Starts right after the newest record, where the oldest one lies once the file has wrapped.
    // Reading in that order lets a cluster's later record replace its earlier one in the maps, and
    // leaves the newest records at the end of `loaded`.
    uint64_t pos = x->disk_position == B ? 0 : x->disk_position;
    uint64_t seen = 0, prev_t = 0, prev_block = 0;
    bool first = true, tolerated = false;
    std::vector<uint8_t> buffer;
    while (seen < B) {
        uint64_t n = std::min({batch, B - pos, B - seen});
        ml_error_stack *e = read_records(x, log, pos, n, &buffer);
        if (e != nullptr) return e;
        for (uint64_t i = 0; i < n; i++) {
            bp_cluster_log_header_t h;
            uint64_t block = pos + i;
            if (!bp_cluster_header_log_header_read(buffer.data() + i * R, &h))
                return corrupt("Cluster header log index is corrupt.");
            if (h.slot != block) return corrupt("Cluster header log index is invalid. Offsets not matched.");
            uint64_t t = h.time_stamp;
            bool dummy = t == BP_CLUSTER_HEADER_DUMMY_TIME_STAMP;
            if (!first && !dummy) {
                // One drop is allowed because records newer than G may lie behind the tail. With
                // stamps 4 5 6 7 8 9 and G = 6 the read begins at 7, and going from 9 to 4 is that
                // one drop.
                if (t < prev_t) {
                    if (tolerated) return corrupt("Cluster header log index is invalid. Time stamps are decreasing.");
                    tolerated = true;
                } else if (t == prev_t + 1) {
                    if (block != prev_block + 1 && block != 0 && prev_block + 1 != B)
                        return corrupt("Cluster header log index is invalid. Offsets are not continuous.");
                } else {
                    return corrupt("Cluster header log index is invalid. Time stamps are not continuous.");
                }
            }
            if (first || !dummy) prev_t = t;
            first = false;
            prev_block = block;
            // Records newer than G are checked like the others but not mapped, as the log's states
            // do not cover them.
            if (!dummy && t <= G) {
                e = set_locked(x, h.cluster, h.slot);
                if (e != nullptr) return e;
            }
            // Dummies and unmapped records are kept too, so that positions counted from the end of
            // the list match blocks.
            loaded->push_back(h);
        }
        seen += n;
        pos = (pos + n) % B;
    }
    return nullptr;
}

// Decides from the states whether the index can be used, then loads it. S is the saved index tail,
// G the log's last time stamp and E the log's tail offset. `stage` tells the caller how far it
// came, for the error text.
ml_error_stack *load_body(bp_cluster_header_index_t *x, ml_log *log, uint64_t S, uint64_t G, uint64_t E,
                          uint64_t batch, int *stage) {
    const uint64_t K = x->log_count;
    *stage = 3;
    if (x->block_count > 0) {
        ml_error_stack *e = find_tail(x, log, S, G, batch);
        if (e != nullptr) return e;
    }
    // N is the stamp the log gives next, h the stamp the index would give next, and g the index's
    // tail.
    const uint64_t N = G + 1, g = x->disk_position, h = x->next_time_stamp;
    bool consistent = false;
    if (h >= g + 1) {
        if (h == N && g == E) {
            consistent = true;
        } else if (N >= h) {
            // The index may lag by m records if stepping m slots on from its tail reaches the
            // log's tail, directly or past the end. With K = 100, g = 98, h = 299, N = 304 and E =
            // 3, m is 5 and 98 + 5 = 3 + 100. With m = 0 this also accepts g = K against E = 0.
            uint64_t m = N - h;
            consistent = m < K && (g + m == E || g + m == E + K);
        }
    }
    // h == 1 means no usable record was found. The file is then emptied even if that agrees with
    // the states, for example when the log has no records yet.
    if (!consistent || h == 1) {
        if (!consistent && h > 1 && log != nullptr)
            ml_log_printf(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                          "The entire cluster header index is out of date. Skip loading index.");
        if (!consistent) x->next_time_stamp = 1;
        x->disk_position = 0;
        if (x->block_count > 0) {
            ml_error_stack *e = cut(x, log, 0, "092E679D");
            if (e != nullptr) return e;
        }
        if (!consistent) {
            // Returning success with empty maps and next_time_stamp 1 is how an outdated index is
            // reported; find_tail has not touched the maps.
            x->written_position = 0;
            if (S != 0 && x->states != nullptr) bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
            return nullptr;
        }
    }
    if (x->disk_position != S) {
        if (log != nullptr)
            ml_log_printf(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                          "The cluster header log index tail offset state %lu is invalid. Found %lu. Fixed.",
                          static_cast<unsigned long>(S), static_cast<unsigned long>(x->disk_position));
        if (x->states != nullptr)
            bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, int64_t(x->disk_position));
    }
    x->written_position = x->disk_position;
    if (x->block_count == 0) return nullptr;
    *stage = 8;
    std::vector<bp_cluster_log_header_t> loaded;
    ml_error_stack *e = load_records(x, log, G, batch, &loaded);
    if (e != nullptr) return e;
    // The trailing partial run goes back in the queue to be written whole.
    uint64_t V = x->written_position % x->per_transfer;
    if (V > loaded.size()) return corrupt("Cluster header log index is corrupt.");
    x->queue.assign(loaded.end() - long(V), loaded.end());
    x->written_position -= V;
    return nullptr;
}

}  // namespace

// Rounds the configured buffer down to whole transfers, with one transfer as the minimum. Room for
// 100 records and P = 8 gives 96. The cap keeps the result within 32 bits and is itself rounded to
// whole transfers.
uint32_t bp_cluster_header_index_get_buffer_records(const bp_settings_t *settings) {
    uint64_t size = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE));
    uint64_t transfer = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    uint64_t P = std::max<uint64_t>(1, (transfer + R - 1) / R);
    uint64_t n = size / R / P * P;
    if (n < P) n = P;
    if (n > 0x40000000u) n = 0x40000000u / P * P;
    return uint32_t(n);
}

// Makes the array on disk without an index in memory; that comes from the load.
ml_error_stack *bp_cluster_header_index_create(bp_statistics_t *st, ml_log *log, const char *directory) {
    std::string path = file_path(directory);
    return bp_disk_array_create(st, log, nullptr, path.c_str(), ".dat", 1, 1, R, 0);
}

ml_error_stack *bp_cluster_header_index_load(const bp_settings_t *settings, ml_log *log, bp_statistics_t *st,
                                             bp_states_t *states, const char *directory, uint64_t log_count,
                                             bp_cluster_header_index_t **out) {
    *out = nullptr;
    // Every slot of the log has to fit below the value that means "no slot".
    if (log_count >= BP_CLUSTER_HEADER_NO_SLOT)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Log count too large.");
    ml_mutex *mutex = nullptr;
    ml_error_stack *e = bp_wrap_mutex_create(&mutex, INDEX_MUTEX_LEVEL, "cluster header index mutex");
    if (e != nullptr) return e;
    auto *x = new bp_cluster_header_index_t();
    x->mutex = mutex;
    x->statistics = st;
    x->states = states;
    x->settings = settings;
    x->log_count = log_count;
    x->slot_to_cluster.grow(log_count);
    uint64_t transfer = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    x->per_transfer = uint32_t(std::max<uint64_t>(1, (transfer + R - 1) / R));
    const int64_t S_raw = bp_states_get(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
    const uint64_t S = S_raw < 0 ? 0 : uint64_t(S_raw);
    const int64_t G_raw = bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    const int64_t E_raw = bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
    const uint64_t G = G_raw < 0 ? 0 : uint64_t(G_raw);
    const uint64_t E = E_raw < 0 ? 0 : uint64_t(E_raw);
    // Preset to the hint because find_tail leaves disk_position unchanged when it finds no record.
    x->disk_position = x->written_position = S;

    std::string path = file_path(directory);
    x->path = path;
    bool changed = false;
    e = bp_disk_array_open(st, log, &x->array, nullptr, path.c_str(), ".dat", 1, 0, 1, R,
                           uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_INDEX_FILE_GROWTH)),
                           false, &changed);
    if (e == nullptr) {
        if (changed && log != nullptr)
            ml_log_printf(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                          "The cluster header index is missing or damaged. Recreating...");
        x->block_count = bp_disk_array_get_block_count(x->array);
        // The index has one block per log slot, so blocks beyond the log's size cannot belong to
        // it and would upset the ring order of the load.
        if (x->block_count > log_count) e = cut(x, log, log_count, "FA174ACC");
    }
    if (e == nullptr) {
        int stage = 0;
        const uint64_t batch = bp_cluster_header_index_get_buffer_records(settings);
        // Works without the mutex: no other thread can reach x before *out is set.
        e = load_body(x, log, S, G, E, batch, &stage);
        // Corruption costs the contents, not the open: the error is logged, maps, tail state and
        // file are emptied, and the load succeeds unless the cut fails. Other errors, such as
        // failed reads, go back to the caller.
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
            if (stage == 8) ml_error_stack_push(e, "Error loading cluster header log index.");
            if (log != nullptr) ml_log_error_stack(log, ml_log_level::Warning, __FILE__, __func__, __LINE__, e);
            ml_error_stack_destroy(e);
            e = nullptr;
            reset_maps(x);
            if (states != nullptr) bp_states_set(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
            if (x->block_count > 0) e = cut(x, log, 0, "092E679D");
        }
    }
    // The index may be behind the log but not ahead of it: with G = 9, next_time_stamp can be 10
    // at most.
    if (e == nullptr && (G + 1 < x->next_time_stamp || log_count < x->block_count))
        e = ml_error_stack_create(BP_ERROR_INTERNAL, "Invalid index time stamp.");
    if (e != nullptr) {
        ml_error_stack *d = bp_cluster_header_index_destroy(x, log);
        if (d != nullptr) ml_error_stack_destroy(d);
        return e;
    }
    *out = x;
    return nullptr;
}

// Changes the maps alone; no record is queued and no time stamp is used.
ml_error_stack *bp_cluster_header_index_set(bp_cluster_header_index_t *x, uint32_t cluster, uint64_t slot) {
    Lock l(x->mutex);
    return set_locked(x, cluster, slot);
}

void bp_cluster_header_index_hold_when_full(bp_cluster_header_index_t *x, bool hold) {
    Lock l(x->mutex);
    // Affects the writes started by an add within a lap. Flush and write_queue still return a
    // disk-full error.
    x->hold_when_full = hold;
}

ml_error_stack *bp_cluster_header_index_add(bp_cluster_header_index_t *x, ml_log *log,
                                            const bp_cluster_header_index_add_t *elements, uint32_t count,
                                            uint64_t first_slot) {
    Lock l(x->mutex);
    return add_locked(x, log, elements, count, first_slot);
}

ml_error_stack *bp_cluster_header_index_add_one(bp_cluster_header_index_t *x, ml_log *log, uint32_t cluster,
                                                uint32_t rewrite_count, uint64_t slot) {
    bp_cluster_header_index_add_t a;
    a.cluster = cluster;
    a.rewrite_count = rewrite_count;
    return bp_cluster_header_index_add(x, log, &a, 1, slot);
}

// Fills `count` slots in batches, so one block of identical elements serves them all: 20 dummies
// with a batch of 8 go in as 8, 8 and 4. The mutex is released between batches, and another add in
// that gap would make the next batch fail the offset check. Batches queued before an error stay
// queued.
ml_error_stack *bp_cluster_header_index_add_dummies(bp_cluster_header_index_t *x, ml_log *log, uint64_t count,
                                                    uint64_t first_slot) {
    if (count == 0) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Zero dummy count.");
    const uint64_t batch = bp_cluster_header_index_get_buffer_records(x->settings);
    bp_cluster_header_index_add_t d;
    d.type = BP_CLUSTER_HEADER_RECORD_DUMMY;
    std::vector<bp_cluster_header_index_add_t> el(std::min(batch, count), d);
    for (uint64_t done = 0; done < count;) {
        uint64_t n = std::min(batch, count - done);
        ml_error_stack *e = bp_cluster_header_index_add(x, log, el.data(), uint32_t(n), first_slot + done);
        if (e != nullptr) return e;
        done += n;
    }
    return nullptr;
}

// Returns BP_CLUSTER_HEADER_NO_SLOT for a cluster that has no slot or lies beyond the map; cluster
// 0 is a caller's error.
uint32_t bp_cluster_header_index_find(bp_cluster_header_index_t *x, uint32_t cluster) {
    if (cluster == 0) ml_assertion_failure(__FILE__, __func__, __LINE__, "Can't find non-existent cluster.");
    Lock l(x->mutex);
    return x->cluster_to_slot.get(cluster - 1);
}

// A slot past the known range is an assertion failure here, whereas test_slot answers false for
// it. An empty slot inside the range gives 0.
uint32_t bp_cluster_header_index_get_cluster(bp_cluster_header_index_t *x, uint64_t slot) {
    Lock l(x->mutex);
    if (slot >= x->slot_to_cluster.size()) ml_assertion_failure(__FILE__, __func__, __LINE__, "Offset is not in index.");
    return x->slot_to_cluster.get(slot);
}

bool bp_cluster_header_index_test_slot(bp_cluster_header_index_t *x, uint64_t slot, uint32_t *cluster) {
    Lock l(x->mutex);
    uint32_t c = x->slot_to_cluster.get(slot);
    if (cluster != nullptr) *cluster = c;
    return c != 0;
}

// Searches forward from `start`, which is itself included, and wraps once: with 10 slots and start
// 8 it looks at 8, 9, 0, 1 and so on. The time grows with the distance to the next used slot.
uint32_t bp_cluster_header_index_next_valid(bp_cluster_header_index_t *x, uint64_t start) {
    Lock l(x->mutex);
    // Also keeps the modulo below from dividing by zero, since a live cluster implies at least one
    // known slot.
    if (x->live == 0) return BP_CLUSTER_HEADER_NO_SLOT;
    const uint64_t n = x->slot_to_cluster.size();
    for (uint64_t i = 0; i < n; i++) {
        uint64_t s = (start + i) % n;
        if (x->slot_to_cluster.get(s) != 0) return uint32_t(s);
    }
    ml_assertion_failure(__FILE__, __func__, __LINE__, "Where is the valid cluster?");
    return BP_CLUSTER_HEADER_NO_SLOT;
}

uint32_t bp_cluster_header_index_get_cluster_count(bp_cluster_header_index_t *x) {
    Lock l(x->mutex);
    return x->live;
}
uint32_t bp_cluster_header_index_get_highest_cluster(bp_cluster_header_index_t *x) {
    Lock l(x->mutex);
    // Rises as clusters are mapped and does not fall when they move; set_highest_cluster can set
    // it to a lower value.
    return x->highest;
}
uint64_t bp_cluster_header_index_get_next_time_stamp(bp_cluster_header_index_t *x) {
    Lock l(x->mutex);
    return x->next_time_stamp;
}
uint64_t bp_cluster_header_index_get_disk_size(bp_cluster_header_index_t *x) {
    Lock l(x->mutex);
    return bp_disk_array_get_size(x->array);
}
void bp_cluster_header_index_set_highest_cluster(bp_cluster_header_index_t *x, uint32_t cluster) {
    if (cluster == 0) ml_assertion_failure(__FILE__, __func__, __LINE__, "Invalid cluster number.");
    Lock l(x->mutex);
    x->highest = cluster;
}
void bp_cluster_header_index_set_next_time_stamp(bp_cluster_header_index_t *x, uint64_t time_stamp) {
    if (time_stamp == 0) ml_assertion_failure(__FILE__, __func__, __LINE__, "Unknown time stamp.");
    Lock l(x->mutex);
    // The next real record added gets exactly this stamp, and the load expects stamps to be
    // consecutive.
    x->next_time_stamp = time_stamp;
}
uint64_t bp_cluster_header_index_get_memory_usage(bp_cluster_header_index_t *x) {
    Lock l(x->mutex);
    // Covers the two maps; the write queue is not included.
    return x->cluster_to_slot.memory() + x->slot_to_cluster.memory();
}

ml_error_stack *bp_cluster_header_index_write_queue(bp_cluster_header_index_t *x, ml_log *log, uint32_t mode) {
    Lock l(x->mutex);
    return write_queue_locked(x, log, mode);
}

// Writes everything queued and then syncs the file, all under the mutex. The last partial run
// stays queued, so later adds complete it and it is written again as a whole run.
ml_error_stack *bp_cluster_header_index_flush(bp_cluster_header_index_t *x, ml_log *log) {
    Lock l(x->mutex);
    ml_error_stack *e = write_queue_locked(x, log, BP_CLUSTER_HEADER_INDEX_WRITE_PARTIAL |
                                                       BP_CLUSTER_HEADER_INDEX_KEEP_PARTIAL);
    if (e == nullptr) e = failure(x->path, "CLUSTER_HEADER_INDEX_SYNC", "fdatasync");
    if (e == nullptr) e = bp_disk_array_flush(x->array);
    return e;
}

// Destroys the index even when the flush fails, so x is gone in either case. The flush error takes
// precedence over one from the destroy.
ml_error_stack *bp_cluster_header_index_close(bp_cluster_header_index_t *x, ml_log *log) {
    ml_error_stack *e = bp_cluster_header_index_flush(x, log);
    ml_error_stack *d = bp_cluster_header_index_destroy(x, log);
    if (e == nullptr) return d;
    if (d != nullptr) ml_error_stack_destroy(d);
    return e;
}

// Does not write the queue; close does that first. No lock is taken, so the caller must make sure
// no other thread still uses the index. x is freed even if closing the array returns an error.
ml_error_stack *bp_cluster_header_index_destroy(bp_cluster_header_index_t *x, ml_log *log) {
    x->magic1 = BP_CLUSTER_HEADER_INDEX_DEAD1;
    ml_error_stack *e = bp_disk_array_close(x->statistics, log, x->array);
    x->array = nullptr;
    ml_mutex_destroy(x->mutex);
    x->magic2 = BP_CLUSTER_HEADER_INDEX_DEAD2;
    delete x;
    return e;
}

ml_error_stack *bp_cluster_header_index_hook(bp_cluster_header_index_t *) { return nullptr; }

// Takes no lock and tests the two marks at the ends of the struct, which destroy overwrites; a
// strength above 0 also requires an open array.
void bp_cluster_header_index_check(const bp_cluster_header_index_t *x, uint32_t strength) {
    if (x == nullptr) ml_assertion_failure(__FILE__, __func__, __LINE__, "Cluster header index is NULL.");
    if (x->magic1 != BP_CLUSTER_HEADER_INDEX_MAGIC1)
        ml_assertion_failure(__FILE__, __func__, __LINE__, "Cluster header index MAG1.");
    if (x->magic2 != BP_CLUSTER_HEADER_INDEX_MAGIC2)
        ml_assertion_failure(__FILE__, __func__, __LINE__, "Cluster header index MAG2.");
    if (strength > 0 && x->array == nullptr)
        ml_assertion_failure(__FILE__, __func__, __LINE__, "Cluster header index disk array is NULL.");
}
