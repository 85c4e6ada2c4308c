// Disk heap repair: see ml_disk_heap_repair.h for the rebuild and its
// invariants.
#include "common/disk/ml_disk_heap_repair.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "common/containers/ml_bitmap.h"
#include "common/disk/ml_disk_bitmap.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"

namespace {

// Converts between block indexes and disk addresses below: index = (address - H) / block size,
// address = index x block size + H. The bitmap holds indexes; the heap calls, segments and span
// records hold addresses.
constexpr uint64_t H = ML_DISK_HEAP_HEADER_SIZE;

// The four magics of the first span of an initial data list.
bool initial_start(const uint8_t *p) {
    return ml_load_le32(p) == 0xA209506C && ml_load_le32(p + 24) == 0x0FAE1C70 &&
           ml_load_le32(p + 28) == 0xFE81AB09 && ml_load_le32(p + 68) == 0xB94A231F;
}

// Writes the run in memory and brings in the one needed.
ml_error_stack *switch_run(ml_disk_heap_repair *r, uint64_t run) {
    if (run == r->run_number) return nullptr;
    uint64_t grown = 0;
    ml_error_stack *e = ml_disk_bitmap_write_run(r->bitmap, r->run, r->run_number, r->io, &grown);
    if (e != nullptr) {
        ml_error_stack_set_code(e, ML_DISK_HEAP_ERROR_WRITE);
        return e;
    }
    uint64_t remainder = 0;
    // A run past the stored count has never been written, so there is nothing to read: the buffer
    // still holds the bits of the old run and must be cleared instead.
    if (run < ml_disk_bitmap_get_stored_run_count(r->bitmap, &remainder)) {
        e = ml_disk_bitmap_read_run(r->bitmap, r->run, run, r->io, nullptr, &grown);
        if (e != nullptr) {
            ml_error_stack_set_code(e, ML_DISK_HEAP_ERROR_READ);
            return e;
        }
        r->bitmap_loads++;
    } else {
        ml_bitmap_clear_all(r->run);
    }
    r->bitmap_churns++;
    r->run_number = run;
    return nullptr;
}

// Marks the batch in the bitmap, in address order. Under the mutex.
ml_error_stack *mark_batch(ml_disk_heap_repair *r, ml_log *log) {
    ML_LOG(log, ml_log_level::Debug, "Handle recovered disk blocks in %lu spans in bitmap.",
           static_cast<unsigned long>(r->batch.size()));
    r->spans_recovered += r->batch.size();
    // With the spans in address order, those of one run stand together and the runs are visited
    // upwards, so a batch does not swap the same runs in and out again and again.
    std::sort(r->batch.begin(), r->batch.end(),
              [](const ml_disk_heap_span_record &a, const ml_disk_heap_span_record &b) {
                  return a.address < b.address;
              });
    const uint64_t bs = r->block_size;
    ml_error_stack *e = nullptr;
    for (size_t i = 0; i < r->batch.size() && e == nullptr; i++) {
        const ml_disk_heap_span_record &s = r->batch[i];
        uint64_t index = (s.address - H) / bs;
        if (i > 0) {
            uint64_t d = s.address > r->batch[i - 1].address ? s.address - r->batch[i - 1].address
                                                             : r->batch[i - 1].address - s.address;
            r->distance_sum += d;
            r->distance_squares += d * d;
        }
        ML_LOG(log, ml_log_level::Debug_1, "Disk heap repair recovered %lu disk blocks from address %lu.",
               static_cast<unsigned long>(s.blocks), static_cast<unsigned long>(s.address));
        uint64_t left = s.blocks, at = index;
        // A span may cross from one run into the next, so it is marked piecewise. With 5 blocks
        // starting 2 bits before the end of a run, the first pass sets 2 bits, the second switches
        // runs and sets the other 3 from bit 0.
        while (left > 0 && e == nullptr) {
            uint64_t run = at / ML_DISK_HEAP_REPAIR_RUN_BITS;
            e = switch_run(r, run);
            if (e != nullptr) break;
            uint64_t first = at % ML_DISK_HEAP_REPAIR_RUN_BITS;
            uint64_t n = std::min(left, ML_DISK_HEAP_REPAIR_RUN_BITS - first);
            ml_bitmap_set_range(r->run, first, n);
            r->bitmap_updates++;
            left -= n;
            at += n;
        }
        // Only the span that carries a list's header counts the list, so a list of several spans
        // is counted once, while the bytes and blocks below are summed over all its spans.
        if (s.has_header) {
            r->lowest = std::min(r->lowest, s.address);
            if (s.initial)
                r->initial_lists++;
            else
                r->subsequent_lists++;
        }
        r->data_bytes += s.data_bytes;
        r->blocks += s.blocks;
    }
    r->batch.clear();
    return e;
}

// Gives the index of the last bound that is not above the number of spans: 5 spans pass 2, 3 and 4
// and give bucket 2, 600 spans give bucket 9. A chain with a single span passes no bound and falls
// into bucket 0.
uint32_t bucket_of(uint64_t spans) {
    static const uint64_t bounds[ML_DISK_HEAP_REPAIR_BUCKETS] = {2,  3,  4,   8,   16,
                                                               32, 64, 128, 256, 512};
    uint32_t b = 0;
    for (uint32_t i = 0; i < ML_DISK_HEAP_REPAIR_BUCKETS; i++)
        if (spans >= bounds[i]) b = i;
    return b;
}

// Frees n blocks from block index i and gives a homeless free list a home
// once enough is free.
ml_error_stack *free_blocks(ml_disk_heap_repair *r, ml_log *log, uint64_t i, uint64_t n) {
    ml_disk_heap *h = r->heap;
    const uint64_t bs = r->block_size;
    // The free span call takes a 32-bit count; the callers pass at most one bitmap run at a time.
    ML_ASSERT(n <= UINT32_MAX, "Too many blocks to free.");
    uint64_t address = i * bs + H;
    ML_LOG(log, ml_log_level::Information, "Freeing %u disk blocks from address %lu.",
           static_cast<unsigned>(n), static_cast<unsigned long>(address));
    ml_error_stack *e = ml_disk_heap_free_span(h, log, address, static_cast<uint32_t>(n));
    if (e != nullptr) return e;
    r->blocks_freed += n;
    ml_disk_heap_free_list *f = h->current_free_list;
    if (f->address != 0) return nullptr;
    uint64_t sum = 0;
    for (const auto &x : f->entries) sum += x.blocks;
    // The finish asserts that the file does not grow while blocks are freed, so the allocation
    // waits until the entries can cover it.
    if (sum < f->blocks) return nullptr;
    uint64_t a = 0;
    uint32_t g = 0;
    e = ml_disk_heap_allocate(h, log, f->blocks, ML_DH_EXACT_OR_LARGEST, false, &a, &g);
    if (e != nullptr) return e;
    ML_LOG(log, ml_log_level::Information,
           "Disk heap repair allocated %u disk blocks from address %lu to store free list.", g,
           static_cast<unsigned long>(a));
    // The grant may differ from the request, so size and capacity follow what was granted. The
    // handle's own copy of the address and the record count change with them, because the header
    // is written from the handle.
    f->address = a;
    f->blocks = g;
    f->capacity = ml_disk_heap_free_list_capacity(r->block_size, g);
    h->current_free_list_address = a;
    h->free_list_count = 1;
    return nullptr;
}

}  // namespace

// The asserts here and below are often followed by a plain test of the same condition, which keeps
// the code defined where an assert returns.
void ml_disk_heap_repair_check(const ml_disk_heap_repair *r) {
    ML_ASSERT(r != nullptr, "NULL heap repair object.");
    if (r == nullptr) return;
    ML_ASSERT(r->magic1 == ML_DISK_HEAP_REPAIR_MAGIC1 && r->magic2 == ML_DISK_HEAP_REPAIR_MAGIC2,
              "Disk heap repair magic numbers.");
}

// Builds an idle repair (state 0) that touches no file. The heap, the callback data and the
// io_stat are borrowed and must outlive the repair, as destroying it does not free them. The
// counters and the segments are set by the rebuild, not here.
ml_disk_heap_repair *ml_disk_heap_repair_create(ml_disk_heap *heap,
                                                ml_disk_heap_repair_callback callback,
                                                void *data, io_stat *s, ml_log *log) {
    (void)log;
    auto *r = new ml_disk_heap_repair;
    r->magic1 = ML_DISK_HEAP_REPAIR_MAGIC1;
    r->name = heap->description + " repair";
    r->callers = 0;
    r->state = 0;
    r->tolerate = false;
    r->heap = heap;
    r->block_size = heap->block_size;
    r->end = H;
    r->io = s;
    r->callback = callback;
    r->callback_data = data;
    r->latched = nullptr;
    r->progress = nullptr;
    r->scan_position = H;
    r->bitmap_name = heap->path + "_bitmap";
    r->bitmap = nullptr;
    r->run = nullptr;
    r->run_number = 0;
    r->magic2 = ML_DISK_HEAP_REPAIR_MAGIC2;
    return r;
}

// Starts a repair: empties the header, sets up an empty bitmap and cuts the block area into
// segments. After it come calls of ml_disk_heap_repair_scan, from one thread or several, and then
// one ml_disk_heap_repair_finish. State 1 is set last, so a start that failed can be tried again,
// and so can a finished repair, whose state is 2.
ml_error_stack *ml_disk_heap_repair_rebuild(ml_disk_heap_repair *r, bool tolerate, ml_log *log) {
    ml_disk_heap_repair_check(r);
    std::lock_guard<std::mutex> lock(r->mutex);
    ML_ASSERT(r->state != 1, "Disk heap repair already started.");
    ML_ASSERT(r->callers == 0, "Disk heap repair shall start with 0 callers.");
    if (r->state == 1) return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Disk heap repair already started.");
    ml_disk_heap *h = r->heap;
    ml_error_stack *e = ml_disk_heap_change_state(h, log);
    if (e != nullptr) {
        // A damaged heap is the usual case here, so an error from opening it is dropped as long as
        // the file itself is open; without an open file there is nothing to scan.
        if (!ml_disk_heap_is_open(h)) return e;
        ml_error_stack_destroy(e);
    }
    r->tolerate = tolerate;
    r->block_size = h->block_size;
    const uint64_t bs = r->block_size;
    r->scan_position = H;
    // Counts whole blocks only. With 4096-byte blocks and a file of 41184 bytes, (41184 - 124) /
    // 4096 gives 10 blocks and an end of 41084; the last 100 bytes are not scanned and the finish
    // cuts them off. The test for a short file keeps the unsigned subtraction from wrapping.
    uint64_t c = h->file_size < H ? 0 : (h->file_size - H) / bs;
    ML_LOG(log, ml_log_level::Debug, "Rebuilding disk heap with %lu disk blocks.",
           static_cast<unsigned long>(c));
    if (h->file_size < H)
        ML_LOG(log, ml_log_level::Warning,
               "%s is too small to contain a file header. No data can be recovered.",
               h->description.c_str());
    r->end = c * bs + H;
    ml_disk_heap_reset_header(h);
    // The zero header makes an interrupted repair visible to the next open.
    e = ml_disk_heap_clear_header(h);
    if (e != nullptr) return e;
    // A bitmap left by an interrupted repair would mark blocks of that earlier scan as used, so it
    // is deleted before a new one is created. An error from the deletion is dropped.
    ml_error_stack_drop(ml_disk_bitmap_delete(r->bitmap_name.c_str()));
    uint64_t bytes = 0;
    e = ml_disk_bitmap_create_files(r->bitmap_name.c_str(), r->io, log, &bytes);
    if (e != nullptr) {
        ml_error_stack_set_code(e, ML_DISK_HEAP_ERROR_WRITE);
        return e;
    }
    bool created = false, trimmed = false;
    e = ml_disk_bitmap_open(r->bitmap_name.c_str(), ML_DISK_HEAP_REPAIR_RUN_BITS, false, false,
                            r->io, log, &r->bitmap, &created, &trimmed, &bytes);
    if (e != nullptr) {
        ml_error_stack_set_code(e, ML_DISK_HEAP_ERROR_READ);
        ml_error_stack_drop(ml_disk_bitmap_delete(r->bitmap_name.c_str()));
        return e;
    }
    // The files were created just above, so an open that had to create or trim them did not find
    // what was written, and a bitmap in that condition can't decide which blocks are free.
    if (created || trimmed) {
        ml_error_stack_drop(ml_disk_bitmap_close(r->bitmap, r->io, log));
        r->bitmap = nullptr;
        ml_error_stack_drop(ml_disk_bitmap_delete(r->bitmap_name.c_str()));
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_READ, "Disk bitmap file missing or corrupt.");
    }
    r->run = ml_bitmap_create(ML_DISK_HEAP_REPAIR_RUN_BITS);
    r->run_number = 0;
    // Starts at the end of the scanned area, which no list can have as its address. If it is still
    // there at the finish, no list was recovered and the header gets 0 as its first data list.
    r->lowest = r->end;
    r->initial_lists = r->subsequent_lists = 0;
    r->data_bytes = r->blocks = r->blocks_freed = r->allocated_increase = 0;
    r->spans_recovered = r->distance_sum = r->distance_squares = 0;
    for (auto &b : r->buckets) b = 0;
    r->bitmap_updates = r->bitmap_churns = r->bitmap_loads = 0;
    r->batch.clear();
    r->batch.reserve(ML_DISK_HEAP_REPAIR_BATCH);
    // The heap is only readable while its lists are being collected; the finish makes it writable
    // again once the new header is on disk.
    if (h->state == ML_DISK_HEAP_WRITABLE) h->state = ML_DISK_HEAP_READABLE;
    h->free_list_count = 0;
    h->current_free_list_address = 0;
    delete h->current_free_list;
    // A free-list record keeps one slot free, so a record with capacity 1 could list nothing.
    // Where one small block gives less than 2 slots, the record is planned with 2 blocks. Its
    // address stays 0 until free_blocks or the finish finds it a place.
    uint32_t own = ml_disk_heap_free_list_capacity(h->block_size, 1) >= 2 ? 1 : 2;
    h->current_free_list = new ml_disk_heap_free_list{0, own,
        ml_disk_heap_free_list_capacity(h->block_size, own), 0, {}};
    uint64_t segment = uint64_t(h->growth_blocks) * bs;
    ML_ASSERT(segment != 0, "Growth blocks is 0.");
    if (segment == 0) segment = bs;
    r->segments.clear();
    // Each segment is worked on by one thread at a time, so their number limits how many threads
    // can scan together. The last one is cut at the end of the blocks. With no whole block in the
    // file there are no segments, and the first scan call reports the end at once.
    for (uint64_t s = H; s < r->end; s += segment)
        r->segments.push_back({s, std::min(r->end, s + segment), s, 0});
    r->progress = ml_progress_create_printf(log, r->end, nullptr, "Repairing %s",
                                            h->description.c_str());
    ml_progress_start(r->progress);
    r->state = 1;
    return nullptr;
}

// Scans up to w blocks of one free segment. True tells the caller to stop: the scan is complete,
// was never started, or has failed. An error is not returned but kept in r->latched, where it
// stops the other threads at their next call and is handed out by the finish. False means call
// again, or, with *too_many_callers set, that each unfinished segment is already taken.
bool ml_disk_heap_repair_scan(ml_disk_heap_repair *r, uint32_t w, ml_log *log,
                              bool *too_many_callers) {
    ml_disk_heap_repair_check(r);
    ML_ASSERT(w >= 1, "Can't repair no blocks.");
    if (w == 0) w = 1;
    *too_many_callers = false;
    ml_disk_heap *h = r->heap;
    const uint64_t bs = r->block_size;
    size_t si = 0;
    uint64_t position = 0, length = 0;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        ML_ASSERT(r->state == 1, "Repair is not started. Current state %d", static_cast<int>(r->state));
        if (r->state != 1) return true;
        r->callers++;
        // After the first error no new work is started; threads already reading finish their
        // piece.
        if (r->latched != nullptr) {
            r->callers--;
            return true;
        }
        si = r->segments.size();
        for (size_t i = 0; i < r->segments.size(); i++)
            if (r->segments[i].position < r->segments[i].end && r->segments[i].busy == 0) {
                si = i;
                break;
            }
        // No segment can be claimed. If bytes are still outstanding, other threads hold them, so
        // the scan is not over for the repair, only for this caller; otherwise all is done.
        if (si == r->segments.size()) {
            *too_many_callers = r->scan_position != r->end;
            r->callers--;
            return !*too_many_callers;
        }
        // From here the segment belongs to this thread, so its position can be used without the
        // mutex during the slow reads. Every way out has to clear the mark and lower the callers
        // count, or the finish would refuse to run.
        r->segments[si].busy = 1;
        ml_error_stack *e = ml_progress_update_check(r->progress, r->scan_position);
        if (e != nullptr) {
            ml_error_stack_set_code(e, ML_DISK_HEAP_ERROR_CANCELLED);
            r->segments[si].busy = 0;
            r->latched = ml_error_stack_keep_first(r->latched, e);
            r->callers--;
            return true;
        }
        position = r->segments[si].position;
        // Position and segment end are both block aligned, so the length is a whole number of
        // blocks: with w = 16 and 10 blocks left, it is 10 blocks.
        length = std::min<uint64_t>(uint64_t(w) * bs, r->segments[si].end - position);
    }
    // The common way out for errors met without the mutex, which it takes itself. Code that
    // already holds the mutex can't call it, since a std::mutex must not be locked twice by one
    // thread; the failure of mark_batch below repeats the steps for that reason.
    auto latch = [&](ml_error_stack *e) {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->segments[si].busy = 0;
        r->latched = ml_error_stack_keep_first(r->latched, e);
        r->callers--;
        return true;
    };
    std::vector<uint8_t> buffer(length);
    uint64_t got = 0;
    ml_error_stack *e = ml_disk_heap_read_raw(h, position, buffer.data(), length, &got);
    if (e == nullptr && got < length)
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_READ, "Bad read size.");
    if (e != nullptr) {
        if (ml_error_stack_code(e) != ML_DISK_HEAP_ERROR_READ || !r->tolerate) return latch(e);
        ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, "", __LINE__,
                            "Disk heap encountered errors reading %lu bytes from disk address %lu.",
                            static_cast<unsigned long>(length), static_cast<unsigned long>(position));
        ml_error_stack_destroy(e);
        // One bad block fails the whole large read, so each block is read again by itself. A block
        // that still fails is zeroed, which can't match the start magics, and the scan goes on
        // with its neighbours.
        for (uint64_t off = 0; off < length; off += bs) {
            uint64_t n = std::min<uint64_t>(bs, length - off);
            e = ml_disk_heap_read_raw(h, position + off, buffer.data() + off, n, &got);
            if (e != nullptr || got < n) {
                ML_LOG(log, ml_log_level::Warning,
                       "Disk heap repair encountered an error reading the block at disk address "
                       "%lu (%u bytes).",
                       static_cast<unsigned long>(position + off), static_cast<unsigned>(bs));
                ml_error_stack_drop(e);
                memset(buffer.data() + off, 0, n);
            }
        }
    }
    // The buffer only serves to find where initial lists start. Each one found is then read
    // through the heap by its address, so its spans and linked lists may lie in other segments.
    // Subsequent lists are not looked for here: they are reached by links alone, and one that no
    // recovered chain names ends up as free space.
    for (uint64_t off = 0; off + 72 <= length; off += bs) {
        if (!initial_start(buffer.data() + off)) continue;
        const uint64_t address = position + off;
        std::vector<ml_disk_heap_span_record> spans;
        // Holds the addresses of all spans read for this chain. A link to one of them would lead
        // back into the chain, so it ends the walk with an error instead of a loop.
        std::set<uint64_t> at;
        std::vector<uint8_t> first, data;
        uint64_t first_linked = 0;
        uint64_t t = address;
        bool is_first = true;
        e = nullptr;
        while (t != 0) {
            if (at.count(t) != 0) {
                e = ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                          "Linked data list address %lu is already in use.",
                                          static_cast<unsigned long>(t));
                break;
            }
            uint64_t linked = 0;
            size_t before = spans.size();
            e = ml_disk_heap_read_data_list(h, t, &data, &linked, &spans);
            if (e != nullptr) break;
            for (size_t i = before; i < spans.size(); i++) at.insert(spans[i].address);
            // Only the first list's item and link are kept for the callback; the later lists are
            // read to prove them readable and to collect their spans.
            if (is_first) {
                first.swap(data);
                first_linked = linked;
                is_first = false;
            }
            t = linked;
        }
        if (e != nullptr) {
            int32_t code = ml_error_stack_code(e);
            // These errors concern this one chain, so it is given up and the scan goes on. None of
            // its spans reach the batch, not even those of members that were read well, so its
            // blocks are freed by the finish. A read error counts among them only when the repair
            // tolerates such errors; any other error ends the repair.
            if (code == ML_DISK_HEAP_ERROR_CORRUPT || code == ML_DISK_HEAP_ERROR_DATA_CORRUPT ||
                code == ML_DISK_HEAP_ERROR_ADDRESS ||
                (code == ML_DISK_HEAP_ERROR_READ && r->tolerate)) {
                ml_log_printf_error(log, ml_log_level::Information, e, __FILE__, "", __LINE__,
                                    "Disk heap encountered a stream at address %lu that it could "
                                    "not recover.",
                                    static_cast<unsigned long>(address));
                ml_error_stack_destroy(e);
                continue;
            }
            return latch(e);
        }
        // The callback decides whether the chain survives; without one it is kept. It runs without
        // the mutex, so several scanning threads may be in it at once and it must guard its own
        // data. A chain it turns down is left out of the bitmap and its space is freed.
        bool keep = true;
        if (r->callback != nullptr) {
            e = r->callback(r->callback_data, &keep, first.data(), first.size(), address,
                            first_linked, h, log);
            if (e != nullptr) return latch(e);
        }
        if (!keep) continue;
        // Held for the rest of this pass of the loop: the batch, the buckets and the run in memory
        // are shared by all scanning threads.
        std::lock_guard<std::mutex> lock(r->mutex);
        r->buckets[bucket_of(spans.size())]++;
        r->batch.insert(r->batch.end(), spans.begin(), spans.end());
        if (r->batch.size() >= ML_DISK_HEAP_REPAIR_BATCH) {
            e = mark_batch(r, log);
            if (e != nullptr) {
                r->segments[si].busy = 0;
                r->latched = ml_error_stack_keep_first(r->latched, e);
                r->callers--;
                return true;
            }
        }
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    // A sum over all segments, not a place in the file: each thread adds the bytes it has
    // finished. It reaches r->end exactly when the last segment is done, which is how the end of
    // the scan is recognised.
    r->scan_position += length;
    r->segments[si].position += length;
    ML_ASSERT(r->scan_position <= r->end, "Repair scanned more data %lu than file size %lu.",
              static_cast<unsigned long>(r->scan_position), static_cast<unsigned long>(r->end));
    r->segments[si].busy = 0;
    r->callers--;
    return r->scan_position == r->end;
}

// Outside a running scan, before the start as well as after the finish, it reports 0 done and 1
// remaining, so a remaining count of 0 means that a running scan has covered all blocks.
void ml_disk_heap_repair_get_progress(ml_disk_heap_repair *r, uint64_t *done,
                                      uint64_t *remaining) {
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->state != 1) {
        *done = 0;
        *remaining = 1;
        return;
    }
    *done = r->scan_position - H;
    *remaining = r->end - r->scan_position;
}

// Ends a started repair in every case: it returns the kept error, reports an incomplete scan as
// cancelled, or rebuilds the free space and the header. The temporary bitmap, the run and the
// progress are released on each of these paths, so it must also be called after a scan that
// failed. All scanning threads must have returned first.
ml_error_stack *ml_disk_heap_repair_finish(ml_disk_heap_repair *r, ml_log *log) {
    ml_disk_heap_repair_check(r);
    std::lock_guard<std::mutex> lock(r->mutex);
    ML_ASSERT(r->state == 1, "Repair not started.");
    ML_ASSERT(r->callers == 0, "Finalising disk heap repair with %lu outstanding callers.",
              static_cast<unsigned long>(r->callers));
    if (r->state != 1 || r->callers != 0)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Repair not started.");
    ml_disk_heap *h = r->heap;
    const uint64_t bs = r->block_size;
    ml_error_stack *result = nullptr;
    if (r->latched != nullptr) {
        result = r->latched;
        r->latched = nullptr;
    } else if (r->scan_position != r->end) {
        result = ml_error_stack_create(ML_DISK_HEAP_ERROR_CANCELLED, "Repair has been cancelled.");
    } else {
        ML_LOG(log, ml_log_level::Debug, "%s is finalising recovered disk blocks.", r->name.c_str());
        // The last batch is usually below the size that makes the scan mark it, and the last run
        // is still only in memory. Both must reach the bitmap before the walk below, or their
        // blocks would look free and be given away.
        result = mark_batch(r, log);
        uint64_t grown = 0;
        if (result == nullptr)
            result = ml_disk_bitmap_write_run(r->bitmap, r->run, r->run_number, r->io, &grown);
        const uint64_t c = (r->end - H) / bs;
        const uint64_t size_before = h->file_size;
        const uint64_t allocated_before = h->allocated_blocks;
        for (uint64_t run = 0; result == nullptr && run * ML_DISK_HEAP_REPAIR_RUN_BITS < c; run++) {
            uint64_t base = run * ML_DISK_HEAP_REPAIR_RUN_BITS;
            // Bits of the run that stand for real blocks; only the last run can have fewer than a
            // full one. If the heap ends 100 blocks into a run, v is 100 and the clear bits after
            // them are never freed.
            uint64_t v = std::min(ML_DISK_HEAP_REPAIR_RUN_BITS, c - base);
            uint64_t remainder = 0;
            uint64_t population = run < ml_disk_bitmap_get_stored_run_count(r->bitmap, &remainder)
                                      ? ml_disk_bitmap_get_run_population(r->bitmap, run)
                                      : 0;
            // Full and empty runs are settled by their count alone, without reading them. A short
            // last run whose blocks are all used does not reach the full count, so it is read and
            // walked, and frees nothing.
            if (population == ML_DISK_HEAP_REPAIR_RUN_BITS) continue;
            if (population == 0) {
                result = free_blocks(r, log, base, v);
                continue;
            }
            result = ml_disk_bitmap_read_run(r->bitmap, r->run, run, r->io, log, &grown);
            if (result != nullptr) break;
            r->run_number = run;
            uint64_t i = 0;
            // Finds each stretch of clear bits and frees it as one span. For bits 1 1 0 0 0 1, i
            // stops at 2 and j at 5, so 3 blocks are freed from index base + 2.
            while (i < v && result == nullptr) {
                if (ml_bitmap_test_bit(r->run, i)) {
                    i++;
                    continue;
                }
                uint64_t j = i;
                while (j < v && !ml_bitmap_test_bit(r->run, j)) j++;
                result = free_blocks(r, log, base + i, j - i);
                i = j;
            }
        }
        if (result == nullptr) {
            ML_ASSERT(h->file_size == size_before, "Disk heap shall not grow during repair.");
            ML_ASSERT(h->allocated_blocks >= allocated_before,
                      "Disk heap allocated blocks shall not shrink.");
            // The walk can allocate blocks only for free-list records. They are kept apart from
            // the blocks of the recovered lists, and the header's total is put together from both
            // below.
            r->allocated_increase = h->allocated_blocks - allocated_before;
            // Brings the file to exactly the scanned blocks, dropping a partial block at the end.
            // The recorded size changes only when the file did.
            if (r->end != h->file_size) {
                result = ml_disk_heap_truncate(h, r->end);
                if (result == nullptr) h->file_size = r->end;
            }
        }
        if (result == nullptr) {
            // With no room found among the freed blocks, as in a heap whose blocks are all in use,
            // the file has to grow to hold a free-list record. That comes after the check that the
            // walk did not grow the file, and its blocks are added to the increase.
            if (h->current_free_list->address != 0) {
                result = ml_disk_heap_write_free_list(h, log);
            } else {
                uint64_t a0 = h->allocated_blocks;
                result = ml_disk_heap_grow_new_free_list(h, log);
                r->allocated_increase += h->allocated_blocks - a0;
            }
        }
        if (result == nullptr) {
            // The counters come from the recovered lists alone and are written last, after the
            // free-list record the header names. Until that write succeeds the header on disk
            // stays cleared.
            h->data_bytes = r->data_bytes;
            h->initial_data_lists = r->initial_lists;
            h->subsequent_data_lists = r->subsequent_lists;
            h->first_data_list = r->lowest < r->end ? r->lowest : 0;
            // What the recovered blocks hold beyond the data: 3 blocks of 4096 bytes with 9000
            // data bytes give 12288 - 9000 = 3288.
            h->slack_bytes = r->blocks * bs - r->data_bytes;
            h->allocated_blocks = r->allocated_increase + r->blocks;
            result = ml_disk_heap_write_header(h, log);
        }
    }
    if (r->run != nullptr) ml_bitmap_destroy(r->run);
    r->run = nullptr;
    r->batch.clear();
    if (r->bitmap != nullptr) ml_error_stack_drop(ml_disk_bitmap_close(r->bitmap, r->io, log));
    r->bitmap = nullptr;
    ml_error_stack_drop(ml_disk_bitmap_delete(r->bitmap_name.c_str()));
    if (result == nullptr) h->state = ML_DISK_HEAP_WRITABLE;
    // Set after a failure too, so that the repair can be destroyed or started again.
    r->state = 2;
    ml_progress_finish(r->progress, result);
    ml_progress_destroy(r->progress);
    r->progress = nullptr;
    const char *n = r->name.c_str();
    ML_ASSERT(r->spans_recovered >= r->initial_lists,
              "There are less block spans %lu than initial data lists %u.",
              static_cast<unsigned long>(r->spans_recovered), r->initial_lists);
    // Spans beyond one for each initial list, the divisor of the two distance lines; 5 spans with
    // 2 initial lists give 3. The minimum keeps it from wrapping, and a result of 0 is caught
    // before each division.
    uint64_t others = r->spans_recovered - std::min<uint64_t>(r->spans_recovered, r->initial_lists);
    // Puts one string ahead of the caller's arguments, so every format given to it has to begin
    // with a string conversion.
    auto L = [&](const char *format, auto... args) {
        ml_log_printf(log, ml_log_level::Information, __FILE__, "", __LINE__, format, "", args...);
    };
    ml_log_printf(log, ml_log_level::Information, __FILE__, "", __LINE__, "%s statistics (thread %lu):",
                  n, static_cast<unsigned long>(pthread_self() & 0xFFFF));
    // The statistics are logged after a failed repair as well. They then cover only the batches
    // that were marked, since an unmarked one is dropped uncounted.
    L("%6s Total scan size (Bytes)                : %lu", static_cast<unsigned long>(r->end - H));
    L("%6s Total scanned size (Bytes)             : %lu", static_cast<unsigned long>(r->scan_position - H));
    L("%6s Bitmap run length (Bits)               : %lu", static_cast<unsigned long>(ML_DISK_HEAP_REPAIR_RUN_BITS));
    L("%6s Maximum segment size (Bytes)           : %lu",
      static_cast<unsigned long>(uint64_t(h->growth_blocks) * bs));
    L("%6s Number of segments                     : %u", static_cast<unsigned>(r->segments.size()));
    L("%6s Total BLOBs recovered                  : %u", r->initial_lists);
    L("%6s Total subsequent data lists            : %u", r->subsequent_lists);
    L("%6s Total recovered block spans            : %lu", static_cast<unsigned long>(r->spans_recovered));
    L("%6s Mean distance of linked address        : %lu",
      static_cast<unsigned long>(others == 0 ? 0 : r->distance_sum / others));
    L("%6s Square root distance of linked address : %lu",
      static_cast<unsigned long>(others == 0 ? 0 : sqrt(double(r->distance_squares) / double(others))));
    // Has to match the bounds in bucket_of. The first two buckets are printed with a single
    // number, the next seven as a range up to one below the following bound (bucket 2 is 4 to 7),
    // and the last one is open.
    static const uint64_t lo[ML_DISK_HEAP_REPAIR_BUCKETS] = {2, 3, 4, 8, 16, 32, 64, 128, 256, 512};
    for (uint32_t b = 0; b < ML_DISK_HEAP_REPAIR_BUCKETS; b++) {
        if (b < 2)
            L("%6s Bucket %2lu : %16lu: %lu", static_cast<unsigned long>(b),
              static_cast<unsigned long>(lo[b]), static_cast<unsigned long>(r->buckets[b]));
        else if (b < 9)
            L("%6s Bucket %2lu : %8lu -> %4lu: %lu", static_cast<unsigned long>(b),
              static_cast<unsigned long>(lo[b]), static_cast<unsigned long>(lo[b + 1] - 1),
              static_cast<unsigned long>(r->buckets[b]));
        else
            L("%6s Bucket %2lu : %8lu -> %4s: %lu", static_cast<unsigned long>(b),
              static_cast<unsigned long>(lo[b]), "MAX", static_cast<unsigned long>(r->buckets[b]));
    }
    L("%6s Total bitmap update count   : %lu", static_cast<unsigned long>(r->bitmap_updates));
    L("%6s Total bitmap churns         : %lu", static_cast<unsigned long>(r->bitmap_churns));
    L("%6s Total bitmap load count     : %lu", static_cast<unsigned long>(r->bitmap_loads));
    r->segments.clear();
    return result;
}

// Lists where initial data lists seem to start in a range of blocks, without a repair object and
// without changing the heap. Only the magics are compared, so an address returned is a candidate
// that the caller still has to read. `length` is the address at which the scan must stop, not the
// size of the range.
ml_error_stack *ml_disk_heap_scan_range(ml_disk_heap *heap, ml_log *log, uint64_t length,
                                        uint64_t start, uint64_t blocks, uint32_t block_size,
                                        bool tolerate, io_stat *s,
                                        std::vector<uint64_t> *addresses) {
    (void)s;
    addresses->clear();
    ML_ASSERT(start < H || (start - H) % block_size == 0, "Start disk address is not block aligned.");
    if (start < H || start >= length)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS,
                                     "Bad scan start position during disk heap scan");
    // Clips the range at the end: from 124 with 4 blocks of 4096 bytes and a length of 12412, it
    // reads 12288 bytes, which is 3 blocks.
    uint64_t n = std::min<uint64_t>(blocks * block_size, length - start);
    std::vector<uint8_t> buffer(n);
    uint64_t got = 0;
    ml_error_stack *e = ml_disk_heap_read_raw(heap, start, buffer.data(), n, &got);
    if (e == nullptr && got < n) {
        if (tolerate)
            ML_LOG(log, ml_log_level::Information, "Continue processing partially read data.");
        else
            e = ml_error_stack_create(ML_DISK_HEAP_ERROR_READ, "Disk heap read didn't return enough data.");
    }
    // The large read failed, so the start of each block is read alone, 72 bytes being all that the
    // magics need. Blocks that can't be read are passed over; an error of another kind is returned
    // at once, with the addresses found so far left in the list.
    if (e != nullptr && tolerate && ml_error_stack_code(e) == ML_DISK_HEAP_ERROR_READ) {
        ml_log_printf_error(log, ml_log_level::Notice, e, __FILE__, "", __LINE__,
                            "Rescanning %lu region in smaller ranges.", static_cast<unsigned long>(start));
        ml_error_stack_destroy(e);
        e = nullptr;
        for (uint64_t off = 0; off + 72 <= n; off += block_size) {
            uint8_t b[72];
            ml_error_stack *one = ml_disk_heap_read_raw(heap, start + off, b, 72, &got);
            if (one != nullptr) {
                if (ml_error_stack_code(one) != ML_DISK_HEAP_ERROR_READ) return one;
                ml_error_stack_destroy(one);
                continue;
            }
            if (got == 72 && initial_start(b)) addresses->push_back(start + off);
        }
        return nullptr;
    }
    if (e != nullptr) return e;
    // Bounded by the bytes that arrived, not by those asked for: after a tolerated short read the
    // rest of the buffer holds nothing from the disk.
    for (uint64_t off = 0; off + 72 <= got; off += block_size)
        if (initial_start(buffer.data() + off)) addresses->push_back(start + off);
    return nullptr;
}

// Accepts NULL. A started repair has to go through the finish first, which also takes over any
// kept error; the heap itself is left to its owner.
void ml_disk_heap_repair_destroy(ml_disk_heap_repair *r) {
    if (r == nullptr) return;
    ml_disk_heap_repair_check(r);
    ML_ASSERT(r->state != 1, "Attempt to destroy in-progress disk heap repair.");
    ML_ASSERT(r->latched == nullptr, "Error stack remains in disk heap repair.");
    if (r->run != nullptr) ml_bitmap_destroy(r->run);
    if (r->bitmap != nullptr) ml_error_stack_drop(ml_disk_bitmap_close(r->bitmap, r->io, nullptr));
    if (r->progress != nullptr) ml_progress_destroy(r->progress);
    ml_error_stack_drop(r->latched);
    // The dead values fail ml_disk_heap_repair_check, which expects the live pair.
    r->magic1 = ML_DISK_HEAP_REPAIR_DEAD1;
    r->magic2 = ML_DISK_HEAP_REPAIR_DEAD2;
    delete r;
}
