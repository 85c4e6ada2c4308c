// Repairs not yet told by a verify, stored with the pool (see the header).
#include "blockpool/store/base/bp_untold_repairs.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "blockpool/core/bp_admin_file.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/signature.h"

namespace {

// Keeps repair counts in two places, the pool's file and a map in memory, and moves them between
// the two without losing or doubling any. Adding puts the count in memory first, merges everything
// pending into the file's counts, and drops the memory copy only once the file is written. Taking
// sums both places, zeroes one kind and writes the rest back before returning the number. One
// mutex is held across the whole read, change and write.
constexpr size_t FILE_MAX = 8 * BP_UNTOLD_MAX_KINDS + 20;

std::mutex g_mutex;
// Per key: counts not yet in the file (stored keys), or all of them.
std::map<std::string, std::vector<uint64_t>> &pending() {
    static std::map<std::string, std::vector<uint64_t>> counts;
    return counts;
}

// Writes 16 bytes to out. Parse passes an array of that size, and the encoder passes the last 16
// bytes of its image.
void md5(const uint8_t *data, size_t size, uint8_t *out) {
    signature_t *s = sg_create(9);
    sg_digest(s, data, size, out);
    sg_destroy(s);
}

// Widens the target but never narrows it, so kinds beyond those known here survive a merge: {1, 2}
// plus {4, 5, 9} gives {5, 7, 9}.
void add_into(std::vector<uint64_t> *to, const std::vector<uint64_t> &from) {
    if (to->size() < from.size()) to->resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); i++) (*to)[i] += from[i];
}

// The file's counts; nothing for a missing or damaged one (logged).
std::vector<uint64_t> read_file(const std::string &path, ml_log *log) {
    // The largest valid image is 8 * 64 + 20 = 532 bytes. The buffer holds one more, and a length
    // of 533 fits no count, so parse refuses it.
    std::vector<uint8_t> image(FILE_MAX + 1, 0);
    int64_t length = 0;
    bool missing = false;
    ml::ErrorStackPtr e(
        bp_wrap_load_file(nullptr, nullptr, true, path.c_str(), image.data(), image.size(), 0, &length, &missing));
    std::vector<uint64_t> counts;
    // Parsing runs only after a successful load; from here on, e stands for a failure of either
    // step.
    if (e == nullptr) e.reset(bp_untold_repairs_parse(image.data(), size_t(length), &counts));
    if (e != nullptr) {
        if (!missing && log != nullptr)
            ml_log_printf_error(log, ml_log_level::Warning, e.get(), __FILE__, __func__, __LINE__,
                                "The record of repairs not yet told by a verify (%s) is unreadable; it is rewritten.",
                                path.c_str());
        counts.clear();
    }
    return counts;
}

// On false the caller must keep its pending counts, since they exist nowhere else.
bool write_file(const std::string &path, const std::vector<uint64_t> &counts, ml_log *log) {
    const std::vector<uint8_t> image = bp_untold_repairs_image(counts);
    const ml::ErrorStackPtr e(bp_admin_file_save(nullptr, log, path.c_str(), image.data(), image.size()));
    if (e == nullptr) return true;
    if (log != nullptr)
        ml_log_printf_error(log, ml_log_level::Warning, e.get(), __FILE__, __func__, __LINE__,
                            "The record of repairs not yet told by a verify (%s) could not be written; it is "
                            "written with the next change.",
                            path.c_str());
    return false;
}

}  // namespace

std::string bp_untold_repairs_path(const std::string &pool_directory) {
    return pool_directory + "admin/untold_repairs.dat";
}

ml_error_stack *bp_untold_repairs_parse(const uint8_t *data, size_t size, std::vector<uint64_t> *counts) {
    counts->clear();
    // 20 bytes are the 4-byte count plus the 16-byte sum. Anything shorter would make the reads
    // and the size - 16 below run outside the data.
    if (size < 20)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Untold repairs record of %lu bytes is too short.",
                                     (unsigned long)size);
    const uint64_t n = ml_load_le_n(data, 4);
    // The size must match the count exactly: n = 2 needs 36 bytes, and 37 is refused. This also
    // keeps the loop below inside the data.
    if (n == 0 || n > BP_UNTOLD_MAX_KINDS || size != 8 * n + 20)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Untold repairs record of %lu bytes holds %lu counts.",
                                     (unsigned long)size, (unsigned long)n);
    uint8_t sum[16];
    md5(data, size - 16, sum);
    if (memcmp(sum, data + size - 16, 16) != 0)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Untold repairs record checksum mismatch.");
    // Counts are filled only after every check has passed, so a failed parse leaves the vector
    // empty.
    for (uint64_t i = 0; i < n; i++) counts->push_back(ml_load_le_n(data + 4 + 8 * i, 8));
    return nullptr;
}

std::vector<uint8_t> bp_untold_repairs_image(const std::vector<uint64_t> &counts) {
    // An empty vector still gives a valid 36-byte image of two zeros; counts past the 64th are
    // dropped.
    const size_t n = std::clamp<size_t>(counts.size(), BP_UNTOLD_KINDS, BP_UNTOLD_MAX_KINDS);
    std::vector<uint8_t> image(8 * n + 20, 0);
    ml_store_le32(image.data(), uint32_t(n));
    for (size_t i = 0; i < n && i < counts.size(); i++) ml_store_le64(image.data() + 4 + 8 * i, counts[i]);
    // The sum has to come last because it covers the count and all the values stored above.
    md5(image.data(), image.size() - 16, image.data() + image.size() - 16);
    return image;
}

void bp_untold_repairs_add(const std::string &key, bool stored, uint32_t kind, uint64_t n, ml_log *log) {
    if (kind >= BP_UNTOLD_KINDS || n == 0) return;
    std::lock_guard<std::mutex> g(g_mutex);
    std::vector<uint64_t> &p = pending()[key];
    if (p.size() < BP_UNTOLD_KINDS) p.resize(BP_UNTOLD_KINDS, 0);
    // The count is in memory before any file access, so a failed write loses nothing.
    p[kind] += n;
    if (!stored) return;
    std::vector<uint64_t> counts = read_file(key, log);
    // Merges all that is pending, including what earlier failed writes left. With {1, 0} left
    // over, adding 1 of kind 0 to a file of {3, 1} writes {5, 1}; that is why the whole entry can
    // then be erased.
    add_into(&counts, p);
    if (write_file(key, counts, log)) pending().erase(key);
}

uint64_t bp_untold_repairs_take(const std::string &key, bool stored, uint32_t kind, ml_log *log) {
    if (kind >= BP_UNTOLD_KINDS) return 0;
    std::lock_guard<std::mutex> g(g_mutex);
    std::vector<uint64_t> counts = stored ? read_file(key, log) : std::vector<uint64_t>{};
    auto it = pending().find(key);
    if (it != pending().end()) add_into(&counts, it->second);
    if (counts.size() < BP_UNTOLD_KINDS) counts.resize(BP_UNTOLD_KINDS, 0);
    const uint64_t taken = counts[kind];
    counts[kind] = 0;
    if (!stored) {
        // Replaces the entry instead of adding to it, because counts already includes what was
        // pending.
        pending()[key] = counts;
    } else if (taken != 0) {
        // What is told now is gone from the file first (unwritten counts of
        // the other kinds go out with it); a record that could not be
        // reduced keeps everything, file and memory, and nothing is taken,
        // so no count is told twice.
        if (!write_file(key, counts, log)) return 0;
        // The written record includes the pending counts, so keeping the entry would count them
        // twice. With {3, 0} in the file and {1, 1} pending, taking kind 0 writes {0, 1} and
        // returns 4.
        pending().erase(key);
    }
    // A stored key with nothing of this kind gets here without a write, and unwritten counts of
    // other kinds stay in memory.
    return taken;
}
