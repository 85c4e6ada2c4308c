// How cluster bodies are stored: the Filesystem and Analysis strategies of
// the cluster body tree (see the header).
#include "blockpool/store/cluster/bp_cluster_body_tree_strategy.h"

#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_file.h"
#include "blockpool/store/cluster/bp_cluster_body_tree_path.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/file.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_string_helpers.h"
#include "common/runtime/o_stream.h"

namespace bp {

namespace {

// Keeps each cluster body in a file of its own and repairs what an interrupted replacement left
// behind. A write goes through write_file, then settles the size accounting, and for a temporary
// body removes the old file and renames the new one into place. Reading and committing both finish
// such a replacement if it stopped halfway. Directory syncs are put off: the last directory
// written to is remembered under the I/O mutex and synced when a write moves to another directory
// or on flush.
constexpr uint32_t LOG_WARNING = 6;
constexpr uint32_t STAT_CLUSTER_BODY_WRITE_COUNT = 52;
// Direct I/O is used only if length, file offset and buffer address are multiples of this.
constexpr uint64_t DIRECT_UNIT = 512;

void throw_if(ml_error_stack *e) {
    if (e != nullptr) throw ml::ErrorStack(e);
}

bool aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % DIRECT_UNIT == 0; }

}  // namespace

void ClusterBodyTreeStrategy::apply_settings(ml_log *, const bp_settings_t *) {}
void ClusterBodyTreeStrategy::new_cluster_directory(ml_log *, uint32_t) {}

FilesystemClusterBodyTreeStrategy::FilesystemClusterBodyTreeStrategy(const ClusterBodyTreePath *path,
                                                                     const bp_settings_t *settings,
                                                                     bp_statistics_t *statistics)
    : path_(path), statistics_(statistics) {
    body_size_ = bp_cluster_body_size(settings);
    direct_io_ = bp_settings_get_integer(settings, BP_SETTINGS_DIRECT_IO) == 1;
    preallocate_temporary_ = bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD) != 0;
    ml_named_mutex_construct(&io_mutex_, ML_MUTEX_NO_ORDER, "Cluster body tree filesystem I/O strategy mutex");
    // Held while preserve_copy fills and writes its buffer, so one strategy has at most one such
    // body-sized copy in memory at a time.
    ml_named_mutex_construct(&preserve_mutex_, 29, "cluster body tree preserve copy mutex");
}

FilesystemClusterBodyTreeStrategy::~FilesystemClusterBodyTreeStrategy() {
    magic1_ = DEAD1;
    magic2_ = DEAD2;
}

void FilesystemClusterBodyTreeStrategy::check() const {
    ML_ASSERT(magic1_ == MAGIC1, "Cluster body tree filesystem strategy MAG1.");
    ML_ASSERT(magic2_ == MAGIC2, "Cluster body tree filesystem strategy MAG2.");
}

// Returns a copy made under the mutex, because a write in another thread may replace the string at
// any moment.
std::string FilesystemClusterBodyTreeStrategy::pending_directory() {
    ml::NamedMutexLock hold(io_mutex_);
    return pending_sync_;
}

// Writes the file only; truncation, renaming and directory syncs are left to the caller. The
// written count is set to 0 first, so the caller can do its accounting even after a throw.
void FilesystemClusterBodyTreeStrategy::write_file(ml_log *log, uint32_t cluster, bool temporary,
                                                   const uint8_t *data, uint64_t length, uint64_t *written) {
    *written = 0;
    std::string path = path_->file_path(cluster, temporary);
    // A length that is not a multiple of 512 quietly selects buffered I/O: 1000 bytes go buffered,
    // 1024 may go direct. A misaligned buffer, by contrast, is reported as a caller's mistake.
    bool direct = direct_io_ && length % DIRECT_UNIT == 0;
    if (direct && length > 0 && !aligned(data)) {
        ML_FAIL("Cluster body data is not aligned for a direct I/O.");
        direct = false;
    }
    bool missing = false;
    ml_error_stack *e = nullptr;
    bool allocated = false;
    if (temporary && preallocate_temporary_) {
        // Allocation empties the file, so no tail of an earlier temporary
        // body survives.
        e = bp_cluster_body_file_allocate(statistics_, log, path, body_size_, &missing);
        allocated = e == nullptr;
    }
    if (e == nullptr)
        e = bp_cluster_body_file_save(statistics_, log, path, data, length, direct, temporary && !allocated, written,
                                      &missing);
    // The leaf directory may have vanished since it was made. It is rebuilt and the save tried
    // once more; a second failure is thrown.
    if (e != nullptr && missing) {
        ml_error_stack_destroy(e);
        std::string directory = path_->directory_path(cluster);
        if (log != nullptr)
            ML_LOG(log, LOG_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                   directory.c_str(), "50FF6D26");
        path_->recreate_cluster_directories(log, cluster);
        // The allocation is not repeated here, so the flag depends on temporary alone.
        e = bp_cluster_body_file_save(statistics_, log, path, data, length, direct, temporary, written, nullptr);
    }
    throw_if(e);
}

// On entry pending is the size change not yet on disk, and disk_delta returns the part this call
// settled. Their sum on return equals the pending passed in. With pending 4096 and length 10240, a
// full write gives delta 4096 and pending 0; if only 8192 bytes were written, both are 2048.
void FilesystemClusterBodyTreeStrategy::write_body(ml_log *log, uint32_t cluster, bool temporary,
                                                   const bp_cluster_body_t *body, int64_t *pending,
                                                   int64_t *disk_delta) {
    check();
    uint64_t length = bp_cluster_body_get_length(body);
    const uint8_t *data = length == 0 ? nullptr : bp_cluster_body_get_data(body);
    uint64_t written = 0;
    std::string path = path_->file_path(cluster, temporary);
    try {
        write_file(log, cluster, temporary, data, length, &written);
    } catch (ml::ErrorStack &) {
        *disk_delta = *pending + int64_t(written) - int64_t(length);
        // After a failed write of a shrinking body the old tail is still on disk, so no change is
        // reported and pending keeps its negative value.
        if (*disk_delta < 0) *disk_delta = 0;
        else *pending = int64_t(length) - int64_t(written);
        throw;
    }
    bool shrink = *pending < 0;
    *disk_delta = *pending + int64_t(written) - int64_t(length);
    // A shorter body overwrites only the start of the file. Going from 10000 to 9000 bytes,
    // pending is -1000 and the file must be cut at 9000, or the next read would return the old
    // tail as well.
    if (shrink) {
        ml_error_stack *e = bp_cluster_body_file_truncate(statistics_, log, path, written, nullptr);
        if (e != nullptr) {
            // The same rule as for a failed write: the shrink stays pending, so a later call given
            // that value tries the cut again.
            if (*disk_delta < 0) *disk_delta = 0;
            else *pending = int64_t(length) - int64_t(written);
            throw ml::ErrorStack(e);
        }
    }
    *pending = int64_t(length) - int64_t(written);
    // The new body is complete before the old one is touched. From the delete until the rename
    // only the temporary file exists, and that state is what read_body and commit_temporary_body
    // recognise and finish.
    if (temporary) {
        std::string body_path = path_->file_path(cluster, false);
        bool missing = false;
        ml_error_stack *e = bp_cluster_body_file_delete(statistics_, log, body_path, &missing);
        if (e != nullptr && missing) {
            ml_error_stack_destroy(e);
            if (log != nullptr)
                ML_LOG(log, LOG_WARNING, "Cluster body file %s is missing. Ignored.", body_path.c_str());
        } else {
            // If the old body cannot be deleted, the rename is not tried; the old body stays valid
            // beside the temporary one.
            throw_if(e);
        }
        e = bp_cluster_body_file_rename(statistics_, log, path, body_path, nullptr);
        if (e != nullptr) {
            // The new body stays complete under the temporary name; the next
            // read or commit puts it in place.
            if (log != nullptr) ML_LOG(log, LOG_WARNING, "%s", ml_error_stack_text(e, 1));
            ml_error_stack_destroy(e);
        }
    }
    std::string directory = path_->directory_path(cluster);
    ml_error_stack *e = nullptr;
    {
        ml::NamedMutexLock hold(io_mutex_);
        // Writes to one leaf directory share a sync. With F = 100 and at least two levels,
        // clusters 101 to 200 need none between them, and writing cluster 201 syncs their
        // directory.
        if (!pending_sync_.empty() && pending_sync_ != directory)
            e = bp_cluster_body_directory_sync(statistics_, log, pending_sync_, nullptr);
        pending_sync_ = directory;
    }
    throw_if(e);
}

// Reads up to body_size_ bytes straight into the body's buffer, which must have that capacity. A
// missing file is not thrown but left to the caller through the flag.
void FilesystemClusterBodyTreeStrategy::load(ml_log *log, const std::string &path, bp_cluster_body_t *body,
                                             uint64_t *length, bool *missing) {
    int64_t got = 0;
    ml_error_stack *e = bp_wrap_load_file(statistics_, log, true, path.c_str(), bp_cluster_body_get_data(body),
                                          body_size_, direct_io_ ? uint32_t(FILE_DIRECT) : 0u, &got, missing);
    *length = got > 0 ? uint64_t(got) : 0;
    if (e != nullptr && *missing) {
        ml_error_stack_destroy(e);
        return;
    }
    throw_if(e);
}

// Succeeds with an empty body when neither file exists. Otherwise the body file is preferred, and
// a temporary one is used only if the body file is missing.
void FilesystemClusterBodyTreeStrategy::read_body(ml_log *log, uint32_t cluster, bp_cluster_body_t *body,
                                                  uint64_t *length) {
    check();
    *length = 0;
    std::string body_path = path_->file_path(cluster, false);
    bool missing = false;
    load(log, body_path, body, length, &missing);
    if (missing) {
        if (log != nullptr)
            ML_LOG(log, LOG_WARNING, "Cluster body \"%s\" is missing. Checking temporary cluster.", body_path.c_str());
        ml_error_stack *e =
            bp_cluster_body_file_rename(statistics_, log, path_->file_path(cluster, true), body_path, nullptr);
        // The rename fails whenever there is no temporary body, which is no error here; the second
        // load decides the outcome.
        if (e != nullptr) ml_error_stack_destroy(e);
        load(log, body_path, body, length, &missing);
        if (missing) {
            if (log != nullptr) ML_LOG(log, LOG_WARNING, "Cluster file \"%s\" is missing.", body_path.c_str());
            *length = 0;
        }
    }
    // The load filled the buffer behind the body's back, so its length is set only now, to the
    // bytes really read.
    throw_if(bp_cluster_body_resize_checked(body, "CED36E57", *length));
}

// Unlike read_body, this neither looks for a temporary body nor treats a missing file as empty.
void FilesystemClusterBodyTreeStrategy::read_range(ml_log *log, uint32_t cluster, uint64_t offset, uint64_t length,
                                                   void *buffer, uint64_t *read) {
    check();
    *read = 0;
    bool direct = direct_io_ && length % DIRECT_UNIT == 0;
    // Reached only when the length suits direct I/O: 1024 bytes at offset 100 is reported, while
    // 1000 bytes at offset 100 is simply read buffered.
    if (direct && offset % DIRECT_UNIT != 0) {
        ML_FAIL("Offset is not aligned for a direct I/O random cluster body read.");
        direct = false;
    }
    if (direct && !aligned(buffer)) {
        ML_FAIL("Buffer is not aligned for a direct I/O.");
        direct = false;
    }
    std::string path = path_->file_path(cluster, false);
    throw_if(bp_wrap_file_read_range(statistics_, log, true, path.c_str(), offset, length, direct ? uint32_t(FILE_DIRECT) : 0u,
                                     buffer, read));
}

// A missing file is reported through the flag and not thrown, so the caller chooses how serious it
// is.
void FilesystemClusterBodyTreeStrategy::truncate_body(ml_log *log, uint32_t cluster, uint64_t length,
                                                      bool *missing) {
    check();
    *missing = false;
    ml_error_stack *e =
        bp_cluster_body_file_truncate(statistics_, log, path_->file_path(cluster, false), length, missing);
    if (e != nullptr && *missing) {
        ml_error_stack_destroy(e);
        return;
    }
    throw_if(e);
}

// The body file decides. If it exists, the old body was never deleted and the temporary one is
// dropped; if not, the replacement had passed that point and the temporary body takes its place.
void FilesystemClusterBodyTreeStrategy::commit_temporary_body(ml_log *log, uint32_t cluster) {
    check();
    std::string body_path = path_->file_path(cluster, false), temporary = path_->file_path(cluster, true);
    bool exists = false;
    ml_error_stack *e = bp_wrap_file_exists(statistics_, log, true, body_path.c_str(), &exists);
    bool missing = false;
    if (e == nullptr) {
        e = exists ? bp_cluster_body_file_delete(statistics_, log, temporary, &missing)
                   : bp_cluster_body_file_rename(statistics_, log, temporary, body_path, &missing);
    }
    // Without a temporary file there is nothing to finish, so calling this again after a success
    // does no harm.
    if (e != nullptr && missing) {
        ml_error_stack_destroy(e);
        return;
    }
    throw_if(e);
}

void FilesystemClusterBodyTreeStrategy::flush(ml_log *log) {
    check();
    ml::NamedMutexLock hold(io_mutex_);
    if (pending_sync_.empty()) return;
    throw_if(bp_cluster_body_directory_sync(statistics_, log, pending_sync_, nullptr));
    // Reached only after a successful sync; after a failure the directory stays remembered and the
    // next flush tries it again.
    pending_sync_.clear();
}

// Puts a copy under the temporary name, hands the original file to the quarantine, and then gives
// the copy the body's name. The cluster thus stays readable while the original file itself is kept
// as evidence.
void FilesystemClusterBodyTreeStrategy::preserve_copy(ml_quarantine_event *event, ml_log *log, uint32_t cluster) {
    check();
    ml_error_stack *e = nullptr;
    {
        ml::NamedMutexLock hold(preserve_mutex_);
        bp_cluster_body_t *copy = nullptr;
        e = bp_cluster_body_create_sized("AC226B15", body_size_, &copy);
        if (e == nullptr) {
            try {
                uint64_t length = 0;
                read_body(log, cluster, copy, &length);
                uint64_t written = 0;
                // Calls write_file and not write_body, which would delete the original before the
                // quarantine could get it.
                write_file(log, cluster, true, bp_cluster_body_get_data(copy), bp_cluster_body_get_length(copy),
                           &written);
            } catch (ml::ErrorStack &thrown) {
                // The exception is turned back into an error pointer so that the copy is destroyed
                // and all failures share the message added at the end.
                e = thrown.take();
            }
            bp_cluster_body_destroy(copy);
        }
    }
    // The original is handed over only once its copy has been written; a failed read or write
    // leaves it where it was.
    if (e == nullptr) {
        if (statistics_ != nullptr) bp_statistics_add(statistics_, log, STAT_CLUSTER_BODY_WRITE_COUNT, 1);
        std::string body_path = path_->file_path(cluster, false);
        std::string description = ml::string::format("original cluster body %u", cluster);
        e = ml_quarantine_event_preserve(event, log, nullptr, description.c_str(), body_path.c_str());
        if (e == nullptr)
            e = bp_cluster_body_file_rename(statistics_, log, path_->file_path(cluster, true), body_path, nullptr);
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error preserving cluster body %u.", cluster);
        throw ml::ErrorStack(e);
    }
}

// Shows where the body belongs, without checking that the file exists.
void FilesystemClusterBodyTreeStrategy::print(ml_log *, uint32_t cluster, o_stream *out) {
    check();
    os_printf(out, "  Strategy     : File system\n  Body location: %s\n", path_->file_path(cluster, false).c_str());
}

void AnalysisClusterBodyTreeStrategy::print(ml_log *, uint32_t, o_stream *out) { os_printf(out, "  Strategy: Analysis\n"); }

}  // namespace bp
