// Persistent states: the table, the object, its counters, and the states
// file with its backup copy.
#include "blockpool/core/bp_states.h"

#include <string.h>
#include <strings.h>

#include "blockpool/core/bp_admin_file.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

// Keeps a numbered set of 64-bit values in memory behind one mutex and moves them to and from a
// small digest-protected file. The table gives the number, default and name of a state; the number
// is also the position in the values array and in the file, so rows cannot be reordered without
// changing what existing files mean. Setters and counters change memory and raise the dirty flag,
// and bp_states_write later saves the image and clears it. Reading goes from load through
// digest_ok to bp_states_parse, with a fallback to the backup that bp_states_backup refreshes.
const bp_states_row bp_states_table[BP_STATES_COUNT + 1] = {
    {0, 0, "BP_STATES_HAS_SIFTED_INDEX"},
    {1, 0, "BP_STATES_UNCLEAN_SHUTDOWN"},
    {2, 0, "BP_STATES_REPOPULATE_INDEX_CLUSTER"},
    {3, 0, "BP_STATES_INTEGRITY_TAG"},
    {4, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_STATE"},
    {5, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT"},
    {6, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT"},
    {7, 0, "BP_STATES_CLUSTER_TABLE_UPGRADING_VERSION"},
    {8, 0, "BP_STATES_MAX_CLUSTER_RUN_SIZE"},
    {9, 0, "BP_STATES_MIN_INDEX_FREQUENCY"},
    {10, 0, "BP_STATES_MAX_INDEX_FREQUENCY"},
    {11, 1, "BP_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC"},
    {12, BP_STATES_NOT_SET, "BP_STATES_INITIAL_COMPRESSION_FUNCTION"},
    {13, 0, "BP_STATES_LAST_BLOB_SEQUENCE_NUMBER"},
    {14, 0, "BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET"},
    {15, 0, "BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET"},
    {16, 0, "BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP"},
    {17, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE"},
    {18, 0, "BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS"},
    {19, 0, "BP_STATES_REFERENCE_JOURNAL_TAIL_OFFSET"},
    {20, 0, "BP_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET"},
    {21, 0, "BP_STATES_REFERENCE_COUNTS_SUSPECT"},
    {22, 0, "BP_STATES_CLUSTER_CACHE2_INDEX_AGE"},
    {23, 0, "BP_STATES_MASTER_JOURNAL_COUNT"},
    {24, 1, "BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED"},
    {25, 0, "BP_STATES_BLOB_REFERENCE_COUNTS_INVALID"},
    {26, BP_STATES_NOT_SET, "BP_STATES_STORE_COMPACT_CLUSTERS"},
    {27, 0, "BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG"},
    {28, 0, "BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES"},
    {29, 0, "BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS"},
    {30, 226505022, "BP_STATES_CLUSTER_TABLE_VERIFY"},
    {31, 0, "BP_STATES_BLOB_TREE_SUB_TREE_COUNT"},
    {32, 4294967295LL, "BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME"},
    {33, 4294967295LL, "BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME"},
    {34, 4294967295LL, "BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME"},
    {35, 4294967295LL, "BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME"},
    {36, 0, "BP_STATES_COMPACT_DISABLED"},
    {37, 1453774945, "BP_STATES_RCVOL_PHASE"},
    {38, 0, "BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT"},
    {39, 0, "BP_STATES_CLUSTER_BODY_EPOCH"},
    {40, 0, "BP_STATES_CLUSTER_UPGRADE_USAGE_STATS"},
    {41, 0, "BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY"},
    {42, 0, nullptr},
};

namespace {

constexpr char kAdminPath[] = "admin/states.dat";
constexpr char kBackupPath[] = "backup/admin/states.dat";

bool is_boolean(uint32_t n) { return n == 24 || n == 25 || n == 28 || n == 29 || n == 40; }

// The bound is the compiled-in count, not s->count, so extra states taken over from a longer file
// cannot be reached by number. Callers still handle the false result and return a neutral value.
bool in_range(uint32_t n) {
    if (n < BP_STATES_COUNT) return true;
    ML_FAIL("State out of range.");
    return false;
}

// The caller holds the mutex, except in bp_states_create, where no other thread knows the object
// yet. The dirty flag is left as it was.
void defaults_locked(bp_states_t *s) {
    // Runs one step past the last state so that the closing row's index is checked too.
    for (uint32_t i = 0; i <= BP_STATES_COUNT; i++)
        ML_ASSERT(bp_states_table[i].index == i, "Missing/out of order states in STATES.");
    ML_ASSERT(bp_states_table[BP_STATES_COUNT].name == nullptr, "STATES has bonus state.");
    // The array can be longer than the table after a file with more states was parsed; those extra
    // entries have no default and become 0.
    for (uint32_t i = 0; i < s->count; i++) s->values[i] = i < BP_STATES_COUNT ? bp_states_table[i].default_value : 0;
}

bool digest_ok(const uint8_t *data, size_t size) {
    // Keeps size - 16 from wrapping around and demands at least one byte in front of the 16-byte
    // digest.
    if (size < 17) return false;
    uint8_t sum[16];
    signature_t *md5 = sg_create(9);
    // The digest covers everything before the last 16 bytes, the count included, exactly as
    // serialise_locked computes it.
    sg_digest(md5, data, size - 16, sum);
    sg_destroy(md5);
    return memcmp(sum, data + size - 16, 16) == 0;
}

// Builds the file image with the mutex held: a 4-byte count, 8 bytes per value, then a 16-byte
// digest, which gives 8 * count + 20. With 42 states that is 356 bytes: the count at 0, state 11
// at 4 + 88 = 92, and the digest at 340.
rope *serialise_locked(bp_states_t *s) {
    size_t size = 8 * size_t(s->count) + 20;
    std::vector<uint8_t> image(size);
    // Shifting out single bytes makes the file little-endian whatever the host's byte order,
    // matching ml_load_le_n in bp_states_parse.
    for (int i = 0; i < 4; i++) image[i] = uint8_t(s->count >> (8 * i));
    for (uint32_t n = 0; n < s->count; n++)
        for (int i = 0; i < 8; i++) image[4 + 8 * n + i] = uint8_t(uint64_t(s->values[n]) >> (8 * i));
    signature_t *md5 = sg_create(9);
    // Must come after the count and the values are in place, because it hashes them and writes its
    // result straight into the tail.
    sg_digest(md5, image.data(), size - 16, image.data() + size - 16);
    sg_destroy(md5);
    return rope_create_bytes(image.data(), size);
}

// Loads at most BP_STATES_FILE_MAX bytes; *missing tells a missing file.
ml_error_stack *load(bp_statistics_t *st, ml_log *log, const char *path, std::vector<uint8_t> *image, bool *missing) {
    image->assign(BP_STATES_FILE_MAX, 0);
    int64_t length = 0;
    ml_error_stack *e = bp_wrap_load_file(st, log, true, path, image->data(), image->size(), 0, &length, missing);
    // Cuts the buffer to the bytes really read, so that digest_ok finds the digest at the end;
    // after an error the image is empty.
    image->resize(e == nullptr ? size_t(length) : 0);
    return e;
}

// Common exit when no usable file was found: the object falls back to defaults and the caller
// still gets an error, so it can tell this from a normal load.
ml_error_stack *unreadable(bp_states_t *s) {
    {
        ml_mutex_hold g(s->mutex);
        defaults_locked(s);
    }
    return ml_error_stack_create(BP_ERROR_IO, "Unable to read the states files.");
}

}  // namespace

bp_states_t *bp_states_create() {
    bp_states_t *s = new bp_states_t();
    s->magic1 = BP_STATES_MAGIC1;
    s->magic2 = BP_STATES_MAGIC2;
    s->count = BP_STATES_COUNT;
    s->values.assign(BP_STATES_COUNT, 0);
    // Taken last: under every other store lock, and none is taken under it.
    s->mutex = ml_mutex_create("bp_states_mutex", false, 90);
    defaults_locked(s);
    return s;
}

void bp_states_destroy(bp_states_t *s) {
    if (s == nullptr) return;
    bp_states_check(s);
    ml_mutex_destroy(s->mutex);
    // Overwrites the live marks before the memory is released, so that bp_states_check can catch a
    // late use while they are still there.
    s->magic1 = BP_STATES_DEAD1;
    s->magic2 = BP_STATES_DEAD2;
    delete s;
}

void bp_states_check(const bp_states_t *s) {
    ML_ASSERT(s != nullptr, "States is NULL.");
    if (s == nullptr) return;
    ML_ASSERT(s->magic1 == BP_STATES_MAGIC1, "States MAG1.");
    ML_ASSERT(s->magic2 == BP_STATES_MAGIC2, "States MAG2.");
    // The count may exceed the compiled-in number because bp_states_parse grows the array for a
    // longer file, but it must match the array size.
    ML_ASSERT(s->values.size() == s->count && s->count >= BP_STATES_COUNT, "States array.");
    ML_ASSERT(s->mutex != nullptr, "States mutex.");
}

void bp_states_init_defaults(bp_states_t *s) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    defaults_locked(s);
}

int64_t bp_states_get(bp_states_t *s, uint32_t n) {
    bp_states_check(s);
    if (!in_range(n)) return 0;
    ml_mutex_hold g(s->mutex);
    return s->values[n];
}

void bp_states_set(bp_states_t *s, uint32_t n, int64_t value) {
    bp_states_check(s);
    if (!in_range(n)) return;
    ml_mutex_hold g(s->mutex);
    // Storing an equal value does not raise the dirty flag, which spares the next unforced
    // bp_states_write a needless save.
    if (s->values[n] == value) return;
    s->values[n] = value;
    s->dirty = 1;
}

// Compares and stores under one hold of the mutex, so no other setter can come in between. True
// means the expected value was found, even if nothing had to change: with 5 stored, 5 to 5
// succeeds without raising the dirty flag, while 4 to 6 returns false.
bool bp_states_compare_and_set(bp_states_t *s, uint32_t n, int64_t expected, int64_t value) {
    bp_states_check(s);
    if (!in_range(n)) return false;
    ml_mutex_hold g(s->mutex);
    if (s->values[n] != expected) return false;
    if (expected != value) {
        s->values[n] = value;
        s->dirty = 1;
    }
    return true;
}

bool bp_states_rcvol_preparing_or_rebuilding(bp_states_t *s) {
    // Reads the phase once, so both comparisons judge the same value even if another thread moves
    // the phase on meanwhile.
    int64_t phase = bp_states_get(s, BP_STATES_RCVOL_PHASE);
    return phase == BP_RCVOL_PHASE_PREPARING_POOL || phase == BP_RCVOL_PHASE_REBUILDING_REFERENCES;
}

bool bp_states_is_dirty(bp_states_t *s) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    return s->dirty != 0;
}

ml_error_stack *bp_states_check_value(uint32_t n, int64_t value) {
    if (n >= BP_STATES_COUNT) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "State field %d is invalid.", int(n));
    // The unsigned cast lets one comparison reject negatives as well: -1 turns into a huge number,
    // so just 0 and 1 pass.
    if (is_boolean(n) && uint64_t(value) > 1)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "State \"%s\" contains invalid value (%ld). Should contain a boolean (0/1) value.",
                                     bp_states_table[n].name, long(value));
    return nullptr;
}

// Copies the setting into the state on first use and afterwards returns the stored value, so later
// changes to the setting no longer affect the result. Test and store share one hold of the mutex,
// so concurrent first callers agree on the value.
int64_t bp_states_get_initial_compression_function(bp_states_t *s, const bp_settings_t *settings) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    if (s->values[BP_STATES_INITIAL_COMPRESSION_FUNCTION] == BP_STATES_NOT_SET) {
        s->values[BP_STATES_INITIAL_COMPRESSION_FUNCTION] =
            bp_settings_get_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION);
        s->dirty = 1;
    }
    return s->values[BP_STATES_INITIAL_COMPRESSION_FUNCTION];
}

bool bp_states_get_store_compact_clusters(bp_states_t *s, const bp_settings_t *settings) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    if (s->values[BP_STATES_STORE_COMPACT_CLUSTERS] == BP_STATES_NOT_SET) {
        s->values[BP_STATES_STORE_COMPACT_CLUSTERS] = bp_settings_get_integer(settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS);
        s->dirty = 1;
    }
    // Values other than 1 count as false.
    return s->values[BP_STATES_STORE_COMPACT_CLUSTERS] == 1;
}

int64_t bp_states_next_cluster_body_epoch(bp_states_t *s) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    // Adds as unsigned because signed overflow is undefined. The result wraps to 0 only when the
    // stored value is -1, which is what the assertion catches.
    int64_t v = int64_t(uint64_t(s->values[BP_STATES_CLUSTER_BODY_EPOCH]) + 1);
    ML_ASSERT(v != 0, "Invalid cluster body epoch number found (possible overflow).");
    s->values[BP_STATES_CLUSTER_BODY_EPOCH] = v;
    s->dirty = 1;
    return v;
}

int64_t bp_states_next_blob_sequence_number(bp_states_t *s) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    int64_t v = int64_t(uint64_t(s->values[BP_STATES_LAST_BLOB_SEQUENCE_NUMBER]) + 1);
    // Stricter than the epoch check: stepping past the largest signed value gives a negative
    // number, which fails here, as does a negative number read from the file.
    ML_ASSERT(v >= 1, "Invalid BLOB sequenece number found (possible overflow).");
    s->values[BP_STATES_LAST_BLOB_SEQUENCE_NUMBER] = v;
    s->dirty = 1;
    return v;
}

// Returns the value from before the increment, unlike the two counters above: a stored 0 hands out
// ID 0 and leaves 1. The last ID accepted is 0xFFFFFFFF; it leaves 0x100000000 behind, which trips
// the assertion on the next call.
uint64_t bp_states_next_sub_tree_id(bp_states_t *s) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    uint64_t v = uint64_t(s->values[BP_STATES_BLOB_TREE_SUB_TREE_COUNT]);
    ML_ASSERT(v <= 0xFFFFFFFFull, "Next sub-tree ID is out of range.");
    s->values[BP_STATES_BLOB_TREE_SUB_TREE_COUNT] = int64_t(v + 1);
    s->dirty = 1;
    return v;
}

int64_t bp_states_find_by_name(const char *name, int64_t *default_value) {
    // Stops before the closing row, whose null name must not reach strcasecmp. Without a match the
    // result is -1 and *default_value stays untouched.
    for (uint32_t i = 0; i < BP_STATES_COUNT; i++) {
        if (strcasecmp(bp_states_table[i].name, name) != 0) continue;
        if (default_value != nullptr) *default_value = bp_states_table[i].default_value;
        return i;
    }
    return -1;
}

const char *bp_states_name_of(uint32_t n) {
    if (n >= BP_STATES_COUNT) {
        ML_FAIL("State value is unknown.");
        return "";
    }
    return bp_states_table[n].name;
}

uint64_t bp_states_serialised_size(bp_states_t *s) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    return 8 * uint64_t(s->count) + 20;
}

// The rope belongs to the caller, who releases it with rope_destroy.
rope *bp_states_serialise(bp_states_t *s) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    rope *r = serialise_locked(s);
    ML_ASSERT(rope_length(r) == 8 * uint64_t(s->count) + 20, "Serialised states size is incorrect.");
    return r;
}

ml_error_stack *bp_states_quarantine(bp_states_t *s, ml_quarantine_event *event, ml_log *log) {
    // Works on a snapshot, so the mutex is not held while the event is being attached.
    rope *image = bp_states_serialise(s);
    ml_error_stack *e =
        ml_quarantine_event_attach(event, log, nullptr, "serialized states", rope_data(image), rope_length(image));
    rope_destroy(image);
    return e;
}

ml_error_stack *bp_states_write(bp_states_t *s, bp_statistics_t *st, ml_log *log, const char *path, bool force) {
    bp_states_check(s);
    // Held until the save is over, so that no change can slip in between building the image and
    // clearing the dirty flag, which would lose it for the next unforced write.
    ml_mutex_hold g(s->mutex);
    if (!force && s->dirty == 0) return nullptr;
    rope *image = serialise_locked(s);
    ml_error_stack *e = bp_admin_file_save(st, log, path, rope_data(image), rope_length(image));
    rope_destroy(image);
    if (e != nullptr) {
        // The dirty flag is not cleared on this path, so changes that were pending are tried again
        // by the next unforced write.
        ml_error_stack_push(e, "Error writing states to states file.");
        return e;
    }
    s->dirty = 0;
    return nullptr;
}

std::string bp_states_backup_path(const char *path) {
    std::string p(path);
    // Searches from the end so that an earlier directory with the same text is not replaced. For
    // example, "pool/admin/states.dat" becomes "pool/backup/admin/states.dat", and text after the
    // match is kept. A path without the match gives an empty string, which callers take as having
    // no backup.
    size_t at = p.rfind(kAdminPath);
    if (at == std::string::npos) return std::string();
    return p.substr(0, at) + kBackupPath + p.substr(at + strlen(kAdminPath));
}

// Copies the file on disk, not the values in memory, so pending changes must go through
// bp_states_write first to be included.
ml_error_stack *bp_states_backup(bp_states_t *s, ml_log *log, bp_statistics_t *st, const char *path) {
    bp_states_check(s);
    std::string backup = bp_states_backup_path(path);
    if (backup.empty()) return nullptr;
    uint64_t allocated = 0, before = 0, after = 0;
    bool exists = false;
    ml_error_stack *size_error = bp_wrap_file_get_sizes(backup.c_str(), true, &allocated, &before, &exists);
    if (size_error != nullptr) ml_error_stack_destroy(size_error);
    if (size_error != nullptr || !exists) {
        if (log) ML_LOG(log, ml_log_level::Warning, "The states backup file %s is missing.", backup.c_str());
        // With no old size known, the whole new file counts as growth.
        before = 0;
    }
    ml_error_stack *e = bp_admin_file_copy(st, log, path, backup.c_str(), BP_STATES_FILE_MAX);
    if (e != nullptr) return e;
    size_error = bp_wrap_file_get_sizes(backup.c_str(), true, &allocated, &after, &exists);
    // The copy has already succeeded here, so a failure to measure it just skips the statistics.
    if (size_error != nullptr) {
        ml_error_stack_destroy(size_error);
        return nullptr;
    }
    // Adds the difference, as the new copy replaces the old one: going from 340 to 356 bytes adds
    // 16.
    if (st != nullptr) bp_statistics_add(st, log, BP_STAT_DISK, int64_t(after) - int64_t(before));
    return nullptr;
}

// Expects an image whose digest the caller has already verified, since only the length is checked
// here. Takes the mutex itself.
ml_error_stack *bp_states_parse(bp_states_t *s, bp_statistics_t *st, ml_log *log, const char *path,
                                const uint8_t *data, size_t size, bool read_only) {
    bp_states_check(s);
    ml_mutex_hold g(s->mutex);
    // Fewer than 4 bytes give n = 0 and an expected size of 20, so such an image fails the test
    // below. An exact match also keeps the value reads within the data.
    uint64_t n = size >= 4 ? ml_load_le_n(data, 4) : 0;
    uint64_t expected = 8 * n + 20;
    if (size != expected) {
        defaults_locked(s);
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "States file length is %lu. Expected %lu.",
                                                  (unsigned long)size, (unsigned long)expected);
        ml_error_stack_push(e, "The states file \"%s\" is invalid.", path);
        return e;
    }
    // A file with more states than the table widens the array, so the unknown values survive and
    // are written back later. The array is not shrunk for a shorter file; states beyond its end
    // keep their present values.
    if (n > s->count) {
        s->values.resize(n, 0);
        s->count = uint32_t(n);
    }
    for (uint64_t i = 0; i < n; i++) {
        int64_t v = int64_t(ml_load_le_n(data + 4 + 8 * i, 8));
        if (i < BP_STATES_COUNT) {
            if (ml_error_stack *e = bp_states_check_value(uint32_t(i), v)) {
                // A bad boolean is logged but not refused; the value is stored as read.
                if (log) ml_log_error_stack(log, ml_log_level::Warning, __FILE__, __func__, __LINE__, e);
                ml_error_stack_destroy(e);
            }
        }
        s->values[i] = v;
    }
    if (!read_only) {
        uint64_t full = 8 * uint64_t(s->count) + 20;
        // A shorter file will grow at the next write, so the growth is booked now and the dirty
        // flag makes that write happen. With 40 states in the file and 42 here, 356 - 340 = 16
        // bytes are added.
        if (size < full) {
            if (st != nullptr) bp_statistics_add(st, log, BP_STAT_DISK, int64_t(full - size));
            s->dirty = 1;
        }
    }
    return nullptr;
}

ml_error_stack *bp_states_read(bp_states_t *s, bp_statistics_t *st, ml_log *log, const char *path, bool read_only) {
    bp_states_check(s);
    std::vector<uint8_t> image;
    bool missing = false;
    ml_error_stack *e = load(st, log, path, &image, &missing);
    if (e != nullptr) {
        if (missing && log)
            ML_LOG(log, ml_log_level::Warning, "The states file %s is missing.%s", path, " Trying to read backup file...");
        ml_error_stack_destroy(e);
    } else if (!digest_ok(image.data(), image.size())) {
        if (log) ML_LOG(log, ml_log_level::Warning, "States file %s checksum mismatch.%s", path,
                        " Trying to read backup file...");
    } else {
        // Once the digest matches, the result of the parse is final; a length error here does not
        // lead to the backup.
        return bp_states_parse(s, st, log, path, image.data(), image.size(), read_only);
    }
    // A read-only caller gets defaults and an error instead of the backup, because the fallback
    // below rewrites the main file.
    if (read_only) return unreadable(s);
    std::string backup = bp_states_backup_path(path);
    if (backup.empty()) return unreadable(s);
    e = load(st, log, backup.c_str(), &image, &missing);
    if (e != nullptr) {
        if (log && missing) ML_LOG(log, ml_log_level::Warning, "The states file %s is missing.%s", backup.c_str(), "");
        ml_error_stack_destroy(e);
        return unreadable(s);
    }
    if (!digest_ok(image.data(), image.size())) {
        if (log) ML_LOG(log, ml_log_level::Warning, "States file %s checksum mismatch.%s", backup.c_str(), "");
        return unreadable(s);
    }
    // Restores the main file from the verified backup bytes. A failure is dropped, since the
    // values can still be parsed from memory.
    if (ml_error_stack *copy = bp_admin_file_save(st, log, path, image.data(), image.size()))
        ml_error_stack_destroy(copy);
    return bp_states_parse(s, st, log, backup.c_str(), image.data(), image.size(), read_only);
}
