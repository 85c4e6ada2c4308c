// The index disk cache file index_cache.dat (see the header).
#include "blockpool/store/index/bp_index_disk_cache.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_wrap.h"
#include "blockpool/store/index/bp_index_write_cache.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/sf_md5.h"

namespace {

constexpr const char *kPoint = "INDEX_DISK_CACHE";
// Bytes of one entry. The 32-bit number at its offset 8 is never 0 in a valid entry, which
// parse_slot uses to spot damage.
constexpr uint32_t kEntry = 12;
constexpr uint32_t kHeader = BP_INDEX_DISK_CACHE_HEADER;
constexpr uint32_t kRecordHeader = BP_INDEX_DISK_CACHE_RECORD_HEADER;
// Upper bound for the record size a file header may claim, so that a bad header cannot lead to
// huge slot buffers.
constexpr uint64_t kMaxRecord = kRecordHeader + uint64_t{kEntry} * 65535;

// All records of a file have this same size, whatever they hold, so a cycle's place follows from
// its number alone.
uint32_t record_size_for(uint32_t entries) { return entries * kEntry + kRecordHeader; }

// Passes on a change of the file's size, negative when the file is deleted. Callers adjust
// file_size themselves.
void disk(bp_index_disk_cache *dc, ml_log *log, int64_t amount) {
    if (dc->statistics != nullptr && amount != 0) bp_statistics_add(dc->statistics, log, BP_STAT_DISK, amount);
}

// Marks or unmarks a cycle and keeps pending_count equal to the number of marks, which
// delete_when_done relies on. Marking needs an open file; unmarking without one, or past the end
// of the vector, does nothing.
void set_pending(bp_index_disk_cache *dc, uint32_t c, bool value) {
    if (!value && dc->fd < 0) return;
    if (value && dc->fd < 0) {
        ML_FAIL("Index cache file is not open.");
        return;
    }
    if (c >= dc->pending.size()) {
        if (!value) return;
        // Doubling keeps the number of resizes low: with 4 marks and cycle 9 the size goes from 4
        // over 8 to 16. The vector can therefore be longer than slots, so readers of a record
        // check both.
        uint64_t size = dc->pending.empty() ? uint64_t{c} + 1 : dc->pending.size();
        while (size <= c) size *= 2;
        dc->pending.resize(size, false);
    }
    // A repeated mark must not change the count a second time.
    if (dc->pending[c] == value) return;
    dc->pending[c] = value;
    if (value) {
        dc->pending_count++;
    } else {
        dc->pending_count--;
    }
}

// Returns to the state without a file. file_size stays as it is, because delete_when_done still
// needs it for the statistics, and a kept failure stays too.
void forget_file(bp_index_disk_cache *dc) {
    if (dc->fd >= 0) bp_index_file_close(dc->fd);
    dc->fd = -1;
    dc->slots = 0;
    dc->record_size = 0;
    dc->pending.clear();
    dc->pending_count = 0;
    dc->directory_unsynced = false;
}

// The refusal of a change or a sync once one failed; NULL before.
ml_error_stack *refusal(const bp_index_disk_cache *dc) {
    // Each call builds a new error from the stored text and code, so every caller owns the one it
    // gets.
    if (dc->failure.empty()) return nullptr;
    ml_error_stack *e = ml_fence_refusal(dc->failure.c_str(), 0);
    ml_error_stack_set_code(e, dc->failure_code);
    return e;
}

// Keeps the first failure of a write, sync or deletion; returns e. A
// write refused for want of space is not kept (write true): it adds no
// record the cache relies on (a record is pending only once written), and
// a full pool goes on.
ml_error_stack *keep(bp_index_disk_cache *dc, ml_error_stack *e, bool write = false) {
    if (e != nullptr && write && ml_error_stack_code(e) == BP_ERROR_DISK_FULL) return e;
    // A refusal from below is already kept by the file or its fence.
    if (e != nullptr && dc->failure.empty() && !ml_fence_is_refusal(e)) {
        dc->failure = ml_error_stack_text(e, 1);
        dc->failure_code = ml_error_stack_code(e);
    }
    return e;
}

// Closes and deletes the file once nothing is pending.
ml_error_stack *delete_when_done(bp_index_disk_cache *dc, ml_log *log) {
    if (dc->fd < 0 || dc->pending_count != 0) return nullptr;
    // After a failure the file is left in place, even with nothing pending.
    if (ml_error_stack *e = refusal(dc)) return e;
    // This also sets fd to -1, so if the deletion below fails, later calls do not try it again.
    // The kept failure then makes later writes and syncs report it.
    forget_file(dc);
    ml_error_stack *e = keep(dc, bp_index_file_delete(dc->statistics, log, kPoint, dc->path.c_str()));
    if (e != nullptr) return e;
    disk(dc, log, -static_cast<int64_t>(dc->file_size));
    dc->file_size = 0;
    return nullptr;
}

// Builds a record image of R bytes.
void build_record(uint8_t *r, uint32_t size, uint32_t c, const uint8_t *fresh, uint32_t n, const uint8_t *gone,
                  uint32_t d) {
    // Zeroing first gives the unused tail and the spare header bytes a fixed content. The digest
    // at byte 28 covers the 28 bytes before it, that is the cycle number and both counts, but not
    // the entries.
    memset(r, 0, size);
    bp_le_put32(r, c);
    bp_le_put32(r + 4, n);
    bp_le_put32(r + 8, d);
    sf_md5_digest(r, 28, r + 28);
    if (n > 0) memcpy(r + kRecordHeader, fresh, uint64_t{n} * kEntry);
    // Deleted entries follow the new ones directly, so their start is found from the count n
    // alone.
    if (d > 0) memcpy(r + kRecordHeader + uint64_t{n} * kEntry, gone, uint64_t{d} * kEntry);
}

// Writes the record of cycle c, in place when the slot exists and otherwise at the end of the
// file. Marking it as pending is left to the caller, once this has succeeded.
ml_error_stack *write_record(bp_index_disk_cache *dc, ml_log *log, uint32_t c, const uint8_t *fresh, uint32_t n,
                             const uint8_t *gone, uint32_t d) {
    if (dc->fd < 0) {
        ML_FAIL("Cache file is not open.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Cache file is not open.");
    }
    // The sum is taken in 64 bits so that two large counts cannot wrap round and pass the test.
    if (uint64_t{n} + d > dc->entries_per_record) {
        ML_FAIL("Too many entries in cycle.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Too many entries in cycle.");
    }
    uint32_t size = dc->record_size;
    std::vector<uint8_t> r(size);
    build_record(r.data(), size, c, fresh, n, gone, d);
    // The file header fills a whole record's space, so cycle 0 starts at one record size and cycle
    // 5 at six.
    uint64_t at = (uint64_t{c} + 1) * size;
    ml_error_stack *e;
    if (c < dc->slots) {
        // Rewriting a record in place: unmark it, write its body, mark it.
        uint8_t zeros[kRecordHeader] = {};
        // If a later write fails, the zeroed header stands in front of the body instead of the old
        // counts, which might not fit the new entries. The real header goes in last for the same
        // reason.
        e = bp_index_file_pwrite(dc->statistics, log, kPoint, dc->fd, dc->path.c_str(), at, zeros, kRecordHeader);
        if (e == nullptr)
            e = bp_index_file_pwrite(dc->statistics, log, kPoint, dc->fd, dc->path.c_str(), at + kRecordHeader,
                                     r.data() + kRecordHeader, size - kRecordHeader);
        if (e == nullptr)
            e = bp_index_file_pwrite(dc->statistics, log, kPoint, dc->fd, dc->path.c_str(), at, r.data(), kRecordHeader);
        return e;
    }
    e = bp_index_file_pwrite(dc->statistics, log, kPoint, dc->fd, dc->path.c_str(), at, r.data(), size);
    if (e != nullptr) return e;
    // write_cycle fills gaps first, so c equals slots here and the file grows by exactly one
    // record.
    uint64_t grown = (uint64_t{c} - dc->slots + 1) * size;
    dc->file_size += grown;
    disk(dc, log, static_cast<int64_t>(grown));
    dc->slots = c + 1;
    return nullptr;
}

// Starts a new file in format 2 whose record size comes from the current settings. It is called on
// the first write that has something to store, not when the cache is opened.
ml_error_stack *create_file(bp_index_disk_cache *dc, ml_log *log) {
    uint32_t m = bp_index_write_cache_max_capacity(dc->settings);
    ml_error_stack *e = bp_index_file_open(dc->statistics, log, dc->path.c_str(), true, true, &dc->fd);
    if (e != nullptr) {
        dc->fd = -1;
        return e;
    }
    dc->format = 2;
    dc->record_size = record_size_for(m);
    dc->entries_per_record = m;
    dc->slots = 0;
    dc->pending.clear();
    dc->pending_count = 0;
    // The header is padded to a full record, which the offsets in write_record and read_slots
    // count on.
    std::vector<uint8_t> header(dc->record_size, 0);
    bp_le_put32(&header[0], 2);
    bp_le_put32(&header[4], 1);
    bp_le_put32(&header[8], dc->record_size);
    bp_le_put32(&header[12], m);
    sf_md5_digest(header.data(), 144, &header[144]);
    e = bp_index_file_pwrite(dc->statistics, log, kPoint, dc->fd, dc->path.c_str(), 0, header.data(), header.size());
    if (e != nullptr) {
        // Back to the state without a file, so that a later write which is not refused starts the
        // creation afresh.
        forget_file(dc);
        return e;
    }
    // The new name is not yet durable in its directory; the next successful sync takes care of
    // that once.
    dc->directory_unsynced = true;
    dc->file_size += dc->record_size;
    disk(dc, log, dc->record_size);
    return nullptr;
}

// Parses one slot into a record; a damaged slot leaves it empty.
void parse_slot(const uint8_t *slot, uint32_t size, uint32_t entries_per_record, uint32_t c, ml_log *log,
                bp_disk_cache_cycle *record) {
    auto corrupt = [&]() {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Index disk cache cycle %u is corrupt.", c);
    };
    // Checked before the counts are used, since they decide how far into the slot the loop below
    // reads.
    if (!sf_md5_verify(slot, 28, slot + 28)) return corrupt();
    uint32_t number = bp_le_get32(slot), n = bp_le_get32(slot + 4), d = bp_le_get32(slot + 8);
    // The number check catches an intact record that sits in the wrong place. The limits keep all
    // entries inside the slot.
    if (number != c || uint64_t{n} + d > entries_per_record ||
        kRecordHeader + (uint64_t{n} + d) * kEntry > size)
        return corrupt();
    const uint8_t *fresh = slot + kRecordHeader;
    const uint8_t *gone = fresh + uint64_t{n} * kEntry;
    // The header digest does not cover the entries, so each is checked by itself. One loop does
    // for both lists because they lie next to each other.
    for (uint64_t i = 0; i < uint64_t{n} + d; i++)
        if (bp_le_get32(fresh + i * kEntry + 8) == 0) return corrupt();
    bp_disk_cache_cycle_set(record, fresh, n, gone, d);
}

// Reads bytes at an offset; a short read is zero-filled with a Warning.
ml_error_stack *read_slots(bp_index_disk_cache *dc, ml_log *log, uint32_t c, uint8_t *buffer, uint64_t length) {
    uint64_t done = 0;
    ml_error_stack *e = bp_index_file_pread(dc->statistics, log, dc->fd, dc->path.c_str(),
                                            (uint64_t{c} + 1) * dc->record_size, buffer, length, &done);
    if (e != nullptr) return e;
    if (done < length) {
        // A run buffer is used again and again, so without this the part not read could still show
        // records of an earlier run.
        memset(buffer + done, 0, length - done);
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Index disk cache cycle %u is shorter than expected.", c);
    }
    return nullptr;
}

}  // namespace

// Opens an existing cache file, or sets up an empty cache when there is none. A corrupt file is
// logged, deleted and treated as absent, while any other error, such as an unknown format, is
// returned and leaves the file alone.
ml_error_stack *bp_index_disk_cache_open(const bp_settings_t *settings, bp_statistics_t *st, ml_log *log,
                                         const std::string &path, bp_index_disk_cache **out) {
    *out = nullptr;
    auto *dc = new bp_index_disk_cache;
    dc->magic1 = BP_INDEX_DISK_CACHE_MAGIC1;
    dc->settings = settings;
    dc->statistics = st;
    dc->path = path;
    dc->file_size = 0;
    dc->fd = -1;
    dc->directory_unsynced = false;
    dc->failure_code = 0;
    dc->format = 2;
    dc->record_size = 0;
    dc->entries_per_record = 0;
    dc->slots = 0;
    dc->pending_count = 0;
    dc->magic2 = BP_INDEX_DISK_CACHE_MAGIC2;
    if (access(path.c_str(), F_OK) != 0) {
        *out = dc;
        return nullptr;
    }
    ml_error_stack *e = bp_index_file_open(st, log, path.c_str(), true, false, &dc->fd);
    uint8_t header[kHeader] = {};
    uint64_t done = 0;
    if (e == nullptr) e = bp_index_file_pread(st, log, dc->fd, path.c_str(), 0, header, kHeader, &done);
    if (e == nullptr) {
        uint32_t format = bp_le_get32(header), flag = bp_le_get32(header + 4);
        uint32_t size = bp_le_get32(header + 8), entries = bp_le_get32(header + 12);
        // The digest is verified before the format is looked at, so a damaged format number counts
        // as corruption and not as a newer version.
        if (done < kHeader || !sf_md5_verify(header, 144, header + 144)) {
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "The index disk cache is corrupt. Fixed.");
        } else if (format != 1 && format != 2) {
            e = ml_error_stack_create(BP_ERROR_VERSION_TOO_NEW, "Unknown index disk cache file format.");
            ml_error_stack_push(e, "You need a newer version of this program to read this Blockpool.");
        } else if (flag != 1 || size < kHeader || size < kRecordHeader + uint64_t{kEntry} * entries ||
                   size > kMaxRecord) {
            // Records of R below 160 bytes would overlap the header.
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "The index disk cache is corrupt. Fixed.");
        } else {
            dc->format = format;
            dc->record_size = size;
            dc->entries_per_record = entries;
        }
    }
    uint64_t file = 0;
    if (e == nullptr) e = bp_index_file_size(dc->fd, path.c_str(), &file);
    if (e == nullptr) {
        // The header takes a full record, but subtracting only its used bytes gives the same
        // result after rounding down. With records of 1000 bytes and a file of 4000, 3840 / 1000
        // gives 3 slots.
        uint64_t slots = (file - kHeader) / dc->record_size;
        dc->slots = static_cast<uint32_t>(std::min<uint64_t>(slots, 0xFFFFFFFEull));
        // The file does not say which records were already consumed, so after opening each slot
        // counts as pending. Records written just to fill a gap then simply come out empty.
        dc->pending.assign(dc->slots, true);
        dc->pending_count = dc->slots;
        dc->file_size = file;
        *out = dc;
        return nullptr;
    }
    if (ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
        if (log != nullptr) ml_log_error_stack(log, ml_log_level::Warning, __FILE__, __func__, __LINE__, e);
        ml_error_stack_destroy(e);
        // Closes the file before it is deleted and clears the fields, so the same object can go on
        // as an empty cache.
        forget_file(dc);
        e = bp_index_file_delete(st, log, kPoint, path.c_str());
        if (e == nullptr) {
            *out = dc;
            return nullptr;
        }
    }
    forget_file(dc);
    dc->magic1 = BP_INDEX_DISK_CACHE_DEAD1;
    dc->magic2 = BP_INDEX_DISK_CACHE_DEAD2;
    delete dc;
    return e;
}

// Neither syncs nor deletes the file: records still pending stay in it for the next open. The
// object is gone even when the close reports an error.
ml_error_stack *bp_index_disk_cache_destroy(bp_index_disk_cache *dc, ml_log *log) {
    if (dc == nullptr) return nullptr;
    bp_index_disk_cache_check(dc);
    ml_error_stack *e = nullptr;
    if (dc->fd >= 0 && close(dc->fd) != 0)
        e = ml_error_stack_create_os_error(errno, "Error closing file \"%s\".", dc->path.c_str());
    dc->fd = -1;
    dc->magic1 = BP_INDEX_DISK_CACHE_DEAD1;
    dc->magic2 = BP_INDEX_DISK_CACHE_DEAD2;
    delete dc;
    return e;
}

void bp_index_disk_cache_check(const bp_index_disk_cache *dc) {
    if (dc == nullptr) {
        ML_FAIL("Index disk cache is NULL.");
        // Keeps the asserts below from reading through NULL should ML_FAIL return.
        return;
    }
    ML_ASSERT(dc->magic1 == BP_INDEX_DISK_CACHE_MAGIC1, "Index disk cache mag1.");
    ML_ASSERT(dc->magic2 == BP_INDEX_DISK_CACHE_MAGIC2, "Index disk cache mag2.");
}

// Stores the new and deleted entries of a write cache as the record of one cycle and marks it
// pending, creating the file if needed.
ml_error_stack *bp_index_disk_cache_write_cycle(bp_index_disk_cache *dc, ml_log *log, uint32_t cycle,
                                                const bp_index_write_cache *wc) {
    bp_index_disk_cache_check(dc);
    std::lock_guard<std::mutex> g(dc->mutex);
    uint32_t n = bp_index_write_cache_get_new_count(wc), d = bp_index_write_cache_get_deleted_count(wc);
    // An empty cycle without a slot needs no record, and no file is created for it. With an
    // existing slot an empty record is written instead, as the old entries would otherwise count
    // again after the file is reopened.
    if ((dc->fd < 0 || cycle >= dc->slots) && n + d == 0) {
        set_pending(dc, cycle, false);
        return nullptr;
    }
    ml_error_stack *e = refusal(dc);
    if (e == nullptr && dc->fd < 0) e = keep(dc, create_file(dc, log), true);
    // Fills the gap up to the cycle with empty records: with 2 slots and cycle 5, records 2, 3 and
    // 4 come first. slots grows with each one, so after a failure a later call continues where
    // this one stopped.
    for (uint32_t c = dc->slots; e == nullptr && c < cycle; c++)
        e = keep(dc, write_record(dc, log, c, nullptr, 0, nullptr, 0), true);
    if (e == nullptr)
        e = keep(dc, write_record(dc, log, cycle, bp_index_write_cache_get_new_entries(wc), n,
                                  bp_index_write_cache_get_deleted_entries(wc), d),
                 true);
    // Marked only after the write succeeded, so a new mark never stands for a record that is not
    // there.
    if (e == nullptr) set_pending(dc, cycle, true);
    return e;
}

// Hands the caller the record of one cycle, empty when nothing is pending or the slot is damaged.
// Unless keep is set, the cycle is then consumed, and the last one to go takes the file with it.
ml_error_stack *bp_index_disk_cache_fetch(bp_index_disk_cache *dc, ml_log *log, uint32_t cycle, bool keep,
                                          bp_disk_cache_cycle **out) {
    bp_index_disk_cache_check(dc);
    *out = nullptr;
    std::unique_lock<std::mutex> g(dc->mutex);
    bp_disk_cache_cycle *record = bp_disk_cache_cycle_create(dc->format == 1);
    if (dc->fd >= 0 && cycle < dc->slots && cycle < dc->pending.size() && dc->pending[cycle]) {
        std::vector<uint8_t> slot(dc->record_size);
        ml_error_stack *e = read_slots(dc, log, cycle, slot.data(), slot.size());
        if (e != nullptr) {
            // The cycle stays pending after a failed read, so it can be fetched again.
            bp_disk_cache_cycle_release(record);
            return e;
        }
        parse_slot(slot.data(), dc->record_size, dc->entries_per_record, cycle, log, record);
    }
    *out = record;
    // keep is the parameter here and hides the helper function of that name. The record is already
    // handed over at this point, so the caller has one even when the deletion below returns an
    // error.
    if (keep) return nullptr;
    set_pending(dc, cycle, false);
    return delete_when_done(dc, log);
}

// Drops a cycle's mark without reading its record.
ml_error_stack *bp_index_disk_cache_consume(bp_index_disk_cache *dc, ml_log *log, uint32_t cycle) {
    bp_index_disk_cache_check(dc);
    std::lock_guard<std::mutex> g(dc->mutex);
    set_pending(dc, cycle, false);
    return delete_when_done(dc, log);
}

ml_error_stack *bp_index_disk_cache_sync(bp_index_disk_cache *dc, ml_log *log) {
    bp_index_disk_cache_check(dc);
    std::lock_guard<std::mutex> g(dc->mutex);
    // Asked before the test for an open file, so that a failed deletion, which leaves no open
    // file, is still reported.
    if (ml_error_stack *e = refusal(dc)) return e;
    if (dc->fd < 0) return nullptr;
    ml_error_stack *e = keep(dc, bp_index_file_sync(kPoint, dc->fd, dc->path.c_str()));
    // The directory follows the file, and its flag is cleared only when both syncs succeeded, so a
    // failure cannot pass for a durable name.
    if (e == nullptr && dc->directory_unsynced) e = keep(dc, bp_index_file_sync_directory(kPoint, dc->path.c_str()));
    if (e == nullptr) dc->directory_unsynced = false;
    return e;
}

bool bp_index_disk_cache_is_empty(bp_index_disk_cache *dc) {
    bp_index_disk_cache_check(dc);
    std::lock_guard<std::mutex> g(dc->mutex);
    return dc->fd < 0 || dc->pending_count == 0;
}

bool bp_index_disk_cache_is_pending(bp_index_disk_cache *dc, uint32_t cycle) {
    bp_index_disk_cache_check(dc);
    std::lock_guard<std::mutex> g(dc->mutex);
    return dc->fd >= 0 && cycle < dc->pending.size() && dc->pending[cycle];
}

bool bp_index_disk_cache_has_room(bp_index_disk_cache *dc, uint64_t n) {
    bp_index_disk_cache_check(dc);
    std::lock_guard<std::mutex> g(dc->mutex);
    // An open file keeps the record size it was created with, even if the settings have changed.
    // With 100 entries per record in the file and 200 in the settings, 150 entries have no room
    // until the file is gone.
    if (dc->fd >= 0) return dc->entries_per_record >= n;
    return bp_index_write_cache_max_capacity(dc->settings) >= n;
}

uint64_t bp_index_disk_cache_get_disk_usage(bp_index_disk_cache *dc) {
    bp_index_disk_cache_check(dc);
    std::lock_guard<std::mutex> g(dc->mutex);
    return dc->file_size;
}

// Sized for the current settings, as no file is known yet; read_run adapts the buffer when the
// file has records of another size.
bp_index_disk_cache_buffer *bp_index_disk_cache_buffer_create(const bp_settings_t *settings, uint32_t capacity) {
    auto *b = new bp_index_disk_cache_buffer;
    b->magic1 = BP_INDEX_DISK_CACHE_BUFFER_MAGIC1;
    b->entries_per_record = bp_index_write_cache_max_capacity(settings);
    b->record_size = record_size_for(b->entries_per_record);
    b->format = 2;
    b->capacity = capacity;
    b->first = -1;
    b->valid.assign(capacity, false);
    // At least one byte is requested, so a capacity of 0 still yields a pointer the check accepts.
    b->data = static_cast<uint8_t *>(mem_aligned_allocate(std::max<uint64_t>(1, uint64_t{capacity} * b->record_size), 512));
    b->magic2 = BP_INDEX_DISK_CACHE_BUFFER_MAGIC2;
    return b;
}

void bp_index_disk_cache_buffer_destroy(bp_index_disk_cache_buffer *buffer) {
    if (buffer == nullptr) return;
    bp_index_disk_cache_buffer_check(buffer);
    mem_aligned_free(buffer->data);
    buffer->magic1 = BP_INDEX_DISK_CACHE_BUFFER_DEAD1;
    buffer->magic2 = BP_INDEX_DISK_CACHE_BUFFER_DEAD2;
    delete buffer;
}

void bp_index_disk_cache_buffer_check(const bp_index_disk_cache_buffer *buffer) {
    if (buffer == nullptr) {
        ML_FAIL("Index disk cache buffer is NULL.");
        return;
    }
    ML_ASSERT(buffer->magic1 == BP_INDEX_DISK_CACHE_BUFFER_MAGIC1, "Index disk cache buffer buffer magic 1.");
    ML_ASSERT(buffer->magic2 == BP_INDEX_DISK_CACHE_BUFFER_MAGIC2, "Index disk cache buffer magic 2.");
    ML_ASSERT(buffer->data != nullptr, "Index disk cache buffer has no buffer.");
}

// Reads the pending records among count cycles in one go and consumes them. The buffer keeps the
// raw bytes, so buffer_get can still parse them after the file has been deleted.
ml_error_stack *bp_index_disk_cache_read_run(bp_index_disk_cache *dc, ml_log *log, uint32_t first, uint32_t count,
                                             bp_index_disk_cache_buffer *buffer) {
    bp_index_disk_cache_check(dc);
    bp_index_disk_cache_buffer_check(buffer);
    if (count > buffer->capacity) {
        ML_FAIL("Request for index disk cache cycle at index %u, but buffer only has room for %u.", count,
                buffer->capacity);
        return ml_error_stack_create(BP_ERROR_LOGIC, "Index disk cache buffer is too small.");
    }
    buffer->first = static_cast<int32_t>(first);
    std::lock_guard<std::mutex> g(dc->mutex);
    // The file may have been created under other settings. The old content is dropped here, which
    // is fine because all valid marks are cleared below.
    if (dc->fd >= 0 && dc->record_size != buffer->record_size) {
        mem_aligned_free(buffer->data);
        buffer->data = static_cast<uint8_t *>(
            mem_aligned_allocate(std::max<uint64_t>(1, uint64_t{buffer->capacity} * dc->record_size), 512));
        buffer->record_size = dc->record_size;
    }
    if (dc->fd >= 0) {
        buffer->entries_per_record = dc->entries_per_record;
        buffer->format = dc->format;
    }
    buffer->valid.assign(buffer->capacity, false);
    if (dc->fd < 0) return nullptr;
    uint32_t e_first = UINT32_MAX, last = 0;
    for (uint32_t k = 0; k < count; k++) {
        // Added in 64 bits, so a run near the highest cycle number cannot wrap round to cycle 0.
        uint64_t c = uint64_t{first} + k;
        if (c >= dc->slots || c >= dc->pending.size() || !dc->pending[c]) continue;
        buffer->valid[k] = true;
        e_first = std::min(e_first, k);
        last = k;
    }
    if (e_first == UINT32_MAX) return nullptr;
    // One read covers everything from the first to the last pending cycle. For first 10 with
    // cycles 11 and 14 pending, e_first is 1, last is 4 and four slots are read; 12 and 13 come
    // along but stay invalid.
    uint64_t span = uint64_t{last} - e_first + 1;
    // The target is shifted by e_first as well, so the slot at index k always starts at k record
    // sizes.
    ml_error_stack *e = read_slots(dc, log, first + e_first, buffer->data + uint64_t{e_first} * buffer->record_size,
                                   span * buffer->record_size);
    if (e != nullptr) {
        // Nothing is consumed on a failed read, and the buffer must not offer half-read slots.
        buffer->valid.assign(buffer->capacity, false);
        return e;
    }
    // Marks are dropped only now that the bytes are in the buffer, because dropping the last one
    // lets the file be deleted.
    for (uint32_t k = 0; k < count; k++)
        if (buffer->valid[k]) set_pending(dc, first + k, false);
    return delete_when_done(dc, log);
}

// Parses one slot of the last run into a new record that the caller owns. An index that was not
// pending, is damaged or lies outside the buffer gives an empty record, not NULL.
bp_disk_cache_cycle *bp_index_disk_cache_buffer_get(bp_index_disk_cache_buffer *buffer, ml_log *log, uint32_t index) {
    bp_index_disk_cache_buffer_check(buffer);
    if (index >= buffer->capacity) {
        ML_FAIL("Request for index disk cache cycle at index %u, but buffer only has room for %u.", index,
                buffer->capacity);
        return bp_disk_cache_cycle_create(buffer->format == 1);
    }
    bp_disk_cache_cycle *record = bp_disk_cache_cycle_create(buffer->format == 1);
    if (buffer->valid[index] && buffer->first >= 0)
        parse_slot(buffer->data + uint64_t{index} * buffer->record_size, buffer->record_size,
                   buffer->entries_per_record, static_cast<uint32_t>(buffer->first) + index, log, record);
    return record;
}
