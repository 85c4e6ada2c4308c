// The record of clusters whose references are to be recounted (see the
// header): its two slots, their decoding, and in-place writes.
#include "blockpool/store/blob/bp_remnant_clusters.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "blockpool/core/bp_error.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/sf_crc.h"

namespace {

// Keeps the set of clusters to recount in a small preallocated file that survives a kill. Adding
// and clearing share one path: under g_writing, read_file picks the current record, the caller
// changes its copy and raises the sequence, and write_slot puts it into the slot that does not
// hold the current record. Both need the file that the prepare step makes, since write_slot
// neither creates nor grows it. Changes ask the fences first, and failures that may have altered
// the store are reported back to them.
constexpr uint32_t VERSION = 1;
constexpr size_t HEADER = 24;  // magic, version, sequence, flags, count
constexpr size_t CRC_AT = BP_REMNANT_CLUSTERS_SLOT - 4;
constexpr uint64_t FILE_SIZE = 2 * BP_REMNANT_CLUSTERS_SLOT;
// With 1000 listed clusters the list ends at byte 24 + 4000 = 4024, short of the CRC at 4092. The
// bytes between stay zero and are covered by the CRC.
static_assert(HEADER + 4 * size_t(BP_REMNANT_CLUSTERS_LISTED) <= CRC_AT, "the listed clusters fit a slot");

// Without it two adds could read the same record, pick the same slot and the same next sequence,
// and one's clusters would be lost. Reads do not take it.
std::mutex g_writing;  // one read-modify-write of a record at a time

ml_error_stack *failure(int error, const char *what, const std::string &path) {
    ml_error_stack *e = ml_error_stack_create(error == ENOSPC || error == EDQUOT ? BP_ERROR_DISK_FULL : BP_ERROR_IO,
                                              "Error %s file \"%s\". %s.", what, path.c_str(), strerror(error));
    return e;
}

// A failed call that may have changed the file (a folder's path ends in
// '/'): reported to the fences.
ml_error_stack *changed(const char *call, int error, const char *what, const std::string &path) {
    ml_fence_failed(path.c_str(), call, error);
    return failure(error, what, path);
}

// The refusal of a change of a file under a fenced store; NULL else.
ml_error_stack *refused(const std::string &path) {
    ml_error_stack *e = ml_fence_check(path.c_str());
    // Only the code is replaced; the text still names the failure that fenced the store.
    if (e != nullptr) ml_error_stack_set_code(e, BP_ERROR_IO);
    return e;
}

// A slot's record; false when the slot is not a valid one.
bool decode_slot(const uint8_t *p, bp_remnant_clusters_t *out) {
    // An all-zero slot fails here, so a freshly prepared file holds no record.
    if (ml_load_le32(p) != BP_REMNANT_CLUSTERS_MAGIC || ml_load_le32(p + 4) != VERSION) return false;
    if (ml_load_le32(p + CRC_AT) != ml_crc32_update(0, p, CRC_AT)) return false;
    const uint32_t flags = ml_load_le32(p + 16), count = ml_load_le32(p + 20);
    // The bound on count must come before the loop: it keeps the last entry at bytes 4020 to 4023,
    // inside the slot.
    if ((flags & ~BP_REMNANT_CLUSTERS_EVERY) != 0 || count > BP_REMNANT_CLUSTERS_LISTED) return false;
    out->sequence = ml_load_le64(p + 8);
    out->every = (flags & BP_REMNANT_CLUSTERS_EVERY) != 0;
    out->clusters.clear();
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t n = ml_load_le32(p + HEADER + 4 * size_t(i));
        // Strictly ascending from 1 upwards, so a list such as 6, 5 or 5, 5 is refused. The
        // comparison in add and the set difference in clear rely on this order. On a refusal out
        // is partly filled, and callers drop it.
        if (n == 0 || (!out->clusters.empty() && n <= out->clusters.back())) return false;
        out->clusters.push_back(n);
    }
    return true;
}

// Reads the whole file (a missing one is all zero); *which the slot that
// holds the record (-1: none).
ml_error_stack *read_file(const std::string &path, bp_remnant_clusters_t *out, int *which) {
    *out = {};
    *which = -1;
    // Zeroed first, so whatever a short file does not fill reads as an invalid slot.
    uint8_t image[FILE_SIZE] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? nullptr : failure(errno, "opening", path);
    size_t got = 0;
    while (got < sizeof image) {
        const ssize_t n = pread(fd, image + got, sizeof image - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            const int error = errno;
            close(fd);
            return failure(error, "reading", path);
        }
        if (n == 0) break;
        got += size_t(n);
    }
    close(fd);
    for (int slot = 0; slot < 2; slot++) {
        bp_remnant_clusters_t r;
        // The first valid slot is taken whatever its sequence, even 0; the second must be strictly
        // newer to replace it.
        if (decode_slot(image + slot * BP_REMNANT_CLUSTERS_SLOT, &r) && (*which < 0 || r.sequence > out->sequence)) {
            *out = std::move(r);
            *which = slot;
        }
    }
    return nullptr;
}

// Writes a record to a slot of the existing file in place, and syncs it.
ml_error_stack *write_slot(const std::string &path, int slot, const bp_remnant_clusters_t &record) {
    uint8_t image[BP_REMNANT_CLUSTERS_SLOT];
    bp_remnant_clusters_encode(record, image);
    if (ml_error_stack *e = refused(path)) return e;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failure(errno, "opening", path);
    struct stat st {};
    // A write past the end of a short file would need new space, which a full disk may refuse, so
    // the file must already have its full size.
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < FILE_SIZE) {
        close(fd);
        return ml_error_stack_create(BP_ERROR_IO, "The file \"%s\" is not prepared.", path.c_str());
    }
    const off_t at = off_t(slot) * off_t(BP_REMNANT_CLUSTERS_SLOT);
    size_t done = 0;
    // A torn write leaves the other slot, which holds the record before it.
    const uint64_t torn = ml_disk_kill_point("write", path.c_str(), 2);
    // A simulated tear writes only the first 2048 bytes, leaving the CRC at the slot's end as it
    // was, and the process is then killed below.
    const size_t limit = torn != 0 ? sizeof image / 2 : sizeof image;
    while (done < limit) {
        const ssize_t n = pwrite(fd, image + done, limit - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno; it counts as a full disk, as retrying could
            // loop forever.
            const int error = n < 0 ? errno : ENOSPC;
            close(fd);
            // Refused for space before a byte was written: nothing changed.
            if (ml_fence_changed_nothing(error, done)) return failure(error, "writing", path);
            return changed("pwrite", error, "writing", path);
        }
        done += size_t(n);
    }
    if (torn != 0) ml_disk_kill_now();
    ml_disk_kill_point("sync", path.c_str(), 0);
    // After a failed sync it is unknown which bytes reached the disk, so the fences are told even
    // though every write succeeded.
    if (fdatasync(fd) != 0) {
        const int error = errno;
        close(fd);
        return changed("fdatasync", error, "syncing", path);
    }
    close(fd);
    return nullptr;
}

}  // namespace

std::string bp_remnant_clusters_path(const char *root) {
    std::string path = root;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "blobs/remnant_clusters.dat";
}

bp_remnant_clusters_t bp_remnant_clusters_decode(const uint8_t *data, size_t size) {
    bp_remnant_clusters_t best;
    bool found = false;
    // Only slots that lie whole within size are looked at: 100 bytes hold none, 4096 one. The
    // choice between two valid slots is the same as in read_file.
    for (size_t slot = 0; slot < 2 && (slot + 1) * BP_REMNANT_CLUSTERS_SLOT <= size; slot++) {
        bp_remnant_clusters_t r;
        if (decode_slot(data + slot * BP_REMNANT_CLUSTERS_SLOT, &r) && (!found || r.sequence > best.sequence)) {
            best = std::move(r);
            found = true;
        }
    }
    return best;
}

void bp_remnant_clusters_encode(const bp_remnant_clusters_t &record, uint8_t slot[BP_REMNANT_CLUSTERS_SLOT]) {
    memset(slot, 0, BP_REMNANT_CLUSTERS_SLOT);
    // A list of 1001 clusters is stored as the flag with count 0. The order of a shorter list is
    // not checked here, but decode_slot refuses one that is not ascending.
    const bool every = record.every || record.clusters.size() > BP_REMNANT_CLUSTERS_LISTED;
    const uint32_t count = every ? 0 : uint32_t(record.clusters.size());
    ml_store_le32(slot, BP_REMNANT_CLUSTERS_MAGIC);
    ml_store_le32(slot + 4, VERSION);
    ml_store_le64(slot + 8, record.sequence);
    ml_store_le32(slot + 16, every ? BP_REMNANT_CLUSTERS_EVERY : 0);
    ml_store_le32(slot + 20, count);
    for (uint32_t i = 0; i < count; i++) ml_store_le32(slot + HEADER + 4 * size_t(i), record.clusters[i]);
    // Comes last, as it covers every byte before it, the zero filler included.
    ml_store_le32(slot + CRC_AT, ml_crc32_update(0, slot, CRC_AT));
}

ml_error_stack *bp_remnant_clusters_prepare(const std::string &path) {
    std::lock_guard<std::mutex> hold(g_writing);
    struct stat st {};
    // A file of full size is left alone, so preparing again at a later open keeps its record.
    if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) >= FILE_SIZE) return nullptr;
    // Made beside and renamed, so that the file is whole or missing.
    const std::string temporary = path + ".tmp";
    if (ml_error_stack *e = refused(path)) return e;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failure(errno, "creating", temporary);
    // Real zeros are written rather than the size merely set, because a hole would still need disk
    // space at the first in-place write.
    static const uint8_t zeros[FILE_SIZE] = {};
    size_t done = 0;
    ml_error_stack *e = nullptr;
    // A failed write or sync of the temporary file fences nothing: it is
    // no part of the store until renamed into place, and it is removed.
    ml_disk_kill_point("write", temporary.c_str(), 0);
    while (e == nullptr && done < sizeof zeros) {
        const ssize_t n = pwrite(fd, zeros + done, sizeof zeros - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) e = failure(n < 0 ? errno : ENOSPC, "writing", temporary);
        else done += size_t(n);
    }
    if (e == nullptr) {
        ml_disk_kill_point("sync", temporary.c_str(), 0);
        // Synced before the rename, or a crash could leave the final name on a file whose contents
        // never reached the disk.
        if (fsync(fd) != 0) e = failure(errno, "syncing", temporary);
    }
    close(fd);
    if (e == nullptr) {
        ml_disk_kill_point("rename", path.c_str(), 0);
        // A rename refused for space changed no directory; any other
        // failed rename may have put the file in place.
        if (rename(temporary.c_str(), path.c_str()) != 0) {
            const int error = errno;
            e = ml_fence_changed_nothing(error, 0) ? failure(error, "renaming", path)
                                                   : changed("rename", error, "renaming", path);
        }
    }
    if (e != nullptr) {
        unlink(temporary.c_str());
        return e;
    }
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash, which marks a folder's path for the fences; a path without a slash
    // means the current directory.
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int d = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return failure(errno, "opening", directory);
    ml_disk_kill_point("sync", directory.c_str(), 0);
    // The rename itself lasts through a crash only once the directory is synced.
    if (fsync(d) != 0) e = changed("fsync", errno, "syncing", directory);
    close(d);
    return e;
}

ml_error_stack *bp_remnant_clusters_read(const std::string &path, bp_remnant_clusters_t *out) {
    int which = -1;
    return read_file(path, out, &which);
}

ml_error_stack *bp_remnant_clusters_add(const std::string &path, const std::vector<uint32_t> &clusters) {
    std::lock_guard<std::mutex> hold(g_writing);
    bp_remnant_clusters_t record;
    int which = -1;
    if (ml_error_stack *e = read_file(path, &record, &which)) return e;
    std::vector<uint32_t> all = record.clusters;
    for (uint32_t n : clusters)
        if (n != 0) all.push_back(n);
    // The input may be unsorted and hold duplicates: adding 9, 0, 2 to the record 4, 9 gives 2, 4,
    // 9.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // Nothing new means no write. A record that already names every cluster is still rewritten, so
    // that its sequence moves on and a clear based on an earlier read does not empty it. Without a
    // valid slot even an empty add writes, and so fails on a missing file.
    if (!record.every && all == record.clusters && which >= 0) return nullptr;
    record.every = record.every || all.size() > BP_REMNANT_CLUSTERS_LISTED;
    record.clusters = record.every ? std::vector<uint32_t>() : std::move(all);
    record.sequence++;
    // Slot 0 is followed by 1 and 1 by 0; with no valid slot the first write goes to 0.
    return write_slot(path, which == 0 ? 1 : 0, record);
}

ml_error_stack *bp_remnant_clusters_clear(const std::string &path, const bp_remnant_clusters_t &seen) {
    std::lock_guard<std::mutex> hold(g_writing);
    bp_remnant_clusters_t record;
    int which = -1;
    if (ml_error_stack *e = read_file(path, &record, &which)) return e;
    if (which < 0 || record.empty()) return nullptr;
    // An equal sequence means nothing was written since the caller's read, so everything can go.
    if (record.sequence == seen.sequence) {
        record.every = false;
        record.clusters.clear();
    } else {
        // With 2, 4, 9 seen and 2, 4, 7, 9 now recorded, 7 stays. The every flag is left as it is,
        // so a record that came to name every cluster after the read still does. Both lists must
        // be sorted.
        std::vector<uint32_t> left;
        std::set_difference(record.clusters.begin(), record.clusters.end(), seen.clusters.begin(), seen.clusters.end(),
                            std::back_inserter(left));
        record.clusters = std::move(left);
    }
    // The emptied record is a write like any other: it needs the higher sequence to win over the
    // old one, which stays in the other slot.
    record.sequence++;
    return write_slot(path, which == 0 ? 1 : 0, record);
}
