// The cluster body tree (see the header).
#include "blockpool/store/cluster/bp_cluster_body_tree.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_file.h"
#include "blockpool/store/cluster/bp_cluster_body_tree_path.h"
#include "blockpool/store/cluster/bp_cluster_body_tree_strategy.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/array.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/rope.h"

struct bp_cluster_body_tree_t {
    uint32_t magic1;
    bp_statistics_t *statistics;
    const bp_settings_t *settings;
    bp_states_t *states;
    ml_mutex *mutex;
    std::unordered_set<uint32_t> preallocated;
    uint32_t body_count;
    ml_quarantine *quarantine;
    std::unique_ptr<bp::ClusterBodyTreeStrategy> strategy;
    std::unique_ptr<bp::ClusterBodyTreePath> path;
    uint32_t magic2;
};

namespace {

constexpr uint32_t LOG_DEBUG = 3;
constexpr uint32_t LOG_WARNING = 6;
constexpr uint32_t STAT_CLUSTER_BODY_READ_COUNT = 51;
constexpr uint32_t STAT_CLUSTER_BODY_WRITE_COUNT = 52;
constexpr uint32_t STAT_CLUSTER_BODY_RANDOM_READ_COUNT = 53;
constexpr uint32_t STAT_CLUSTER_BODY_TRUNCATE_COUNT = 65;
constexpr uint32_t STAT_QUARANTINE_DISK = 447;

using Lock = ml_mutex_hold;

// Runs a piece of class-based code and hands back what it threw.
template <class F>
ml_error_stack *catching(F &&f) {
    try {
        f();
    } catch (ml::ErrorStack &e) {
        return e.take();
    }
    return nullptr;
}

void add(bp_cluster_body_tree_t *t, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2) {
    if (t->statistics != nullptr) bp_statistics_add2(t->statistics, log, n1, a1, n2, a2);
}

void check_cluster(uint32_t cluster) { ML_ASSERT(cluster != 0, "Cluster is zero."); }

// Creates the files of a batch at length bytes each; on failure the ones
// made are deleted again.
ml_error_stack *allocate_batch(bp_cluster_body_tree_t *t, ml_log *log, const std::vector<std::string> &paths,
                               uint64_t length, bool *missing) {
    *missing = false;
    ml_error_stack *e = nullptr;
    size_t made = 0;
    for (; made < paths.size(); made++) {
        e = bp_cluster_body_file_allocate(t->statistics, log, paths[made], length, missing);
        if (e != nullptr) break;
    }
    if (t->statistics != nullptr) {
        bp_statistics_add2(t->statistics, log, BP_STAT_BULK_ALLOC_COUNT, 1, BP_STAT_BULK_ALLOC_FILES_COUNT,
                           int64_t(paths.size()));
    }
    if (e == nullptr) return nullptr;
    for (size_t i = made; i-- > 0;) {
        ml_error_stack *d = bp_cluster_body_file_delete(t->statistics, log, paths[i], nullptr);
        if (d != nullptr) ml_error_stack_destroy(d);
    }
    ml_error_stack_push(e, "Bulk file allocation failed.");
    return e;
}

// An unexpected file stood where a body was to be allocated: it goes into
// a forensics event (failures of that are only logged), then is deleted.
ml_error_stack *clear_unexpected_file(bp_cluster_body_tree_t *t, ml_log *log, const std::string &path) {
    ml_error_stack *e = nullptr;
    if (t->quarantine != nullptr) {
        std::string description = "Bulk file allocation failed on file \"" + path + "\".";
        ml_quarantine_event *event = nullptr;
        e = ml_quarantine_event_create(t->quarantine, log, nullptr, description.c_str(), &event);
        if (e == nullptr) {
            e = bp_settings_quarantine(t->settings, event, log);
            if (e == nullptr && t->states != nullptr) e = bp_states_quarantine(t->states, event, log);
            if (e == nullptr && t->statistics != nullptr) e = bp_statistics_quarantine(t->statistics, event, log);
            if (e == nullptr) e = ml_quarantine_event_preserve(event, log, nullptr, "Unexpected file", path.c_str());
            int64_t used = 0;
            e = ml_error_stack_keep_first(e, ml_quarantine_event_close(event, log, &used));
            add(t, log, STAT_QUARANTINE_DISK, used, BP_STAT_DISK, used);
        }
        if (e != nullptr) {
            ml_error_stack_push(e, "Error collecting corruption forensics for unexpected file \"%s\".", path.c_str());
            if (log != nullptr) ml_log_error_stack(log, LOG_WARNING, __FILE__, __func__, __LINE__, e);
            ml_error_stack_destroy(e);
            e = nullptr;
        }
    }
    bool missing = false;
    e = bp_cluster_body_file_delete(t->statistics, log, path, &missing);
    if (e != nullptr && missing) {  // the forensics took it away
        ml_error_stack_destroy(e);
        return nullptr;
    }
    if (e != nullptr) ml_error_stack_push(e, "Error deleting unexpected file \"%s\".", path.c_str());
    return e;
}

ml_error_stack *make_directories_locked(bp_cluster_body_tree_t *t, ml_log *log, uint32_t up_to) {
    if (t->body_count >= up_to) return nullptr;
    return catching([&] {
        for (uint64_t n = uint64_t(t->body_count) + 1; n <= up_to; n++) {
            uint32_t cluster = uint32_t(n);
            t->path->create_cluster_directory(log, cluster);
            if (t->strategy->overrides_new_cluster_directory()) t->strategy->new_cluster_directory(log, cluster);
            t->body_count = cluster;
        }
    });
}

}  // namespace

void bp_cluster_body_tree_check(const bp_cluster_body_tree_t *t, uint32_t strength) {
    if (t == nullptr) {
        ML_FAIL("Cluster body tree is NULL.");
        return;
    }
    ML_ASSERT(t->magic1 == BP_CLUSTER_BODY_TREE_MAGIC1, "Mag1.");
    ML_ASSERT(t->magic2 == BP_CLUSTER_BODY_TREE_MAGIC2, "Mag2.");
    if (strength >= ML_CHECK_NORMAL) {
        ML_ASSERT(t->statistics != nullptr, "Stats is NULL.");
        ML_ASSERT(t->path != nullptr && !t->path->tree_directory().empty(), "Cluster bodies directory.");
    }
}

ml_error_stack *bp_cluster_body_tree_create(bp_cluster_body_tree_t **out, ml_quarantine *quarantine, ml_log *log,
                                            const bp_settings_t *settings, bp_states_t *states,
                                            bp_statistics_t *statistics, const char *directory) {
    *out = nullptr;
    ML_ASSERT(directory != nullptr && directory[0] != '\0', "Directory is empty.");
    auto t = std::make_unique<bp_cluster_body_tree_t>();
    t->magic1 = BP_CLUSTER_BODY_TREE_MAGIC1;
    t->statistics = statistics;
    t->settings = settings;
    t->states = states;
    t->quarantine = quarantine;
    t->body_count = 0;
    t->magic2 = BP_CLUSTER_BODY_TREE_MAGIC2;
    t->path = std::make_unique<bp::ClusterBodyTreePath>(directory != nullptr ? directory : "", statistics, settings);
    t->preallocated.reserve(1024);
    ml_error_stack *e = bp_wrap_mutex_create(&t->mutex, 30, "cluster body tree mutex");
    if (e != nullptr) return e;
    e = catching([&] {
        t->path->ensure_base_directories(log);
        t->body_count = t->path->find_highest_cluster_number(log);
    });
    if (e == nullptr) {
        int64_t type = bp_settings_get_integer(settings, BP_SETTINGS_POOL_TYPE);
        if (type == 0) {
            t->strategy = std::make_unique<bp::FilesystemClusterBodyTreeStrategy>(t->path.get(), settings, statistics);
        } else if (type == 1) {
            t->strategy = std::make_unique<bp::AnalysisClusterBodyTreeStrategy>(bp_cluster_body_size(settings));
        } else {
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Pool type must be one of \"Normal\" or \"Analysis\".");
        }
    }
    if (e != nullptr) {
        ml_mutex_destroy(t->mutex);
        t->magic1 = BP_CLUSTER_BODY_TREE_DEAD1;
        t->magic2 = BP_CLUSTER_BODY_TREE_DEAD2;
        return e;
    }
    *out = t.release();
    return nullptr;
}

ml_error_stack *bp_cluster_body_tree_destroy(bp_cluster_body_tree_t *t, ml_log *log, bool flush_first) {
    bp_cluster_body_tree_check(t, ML_CHECK_QUICK);
    ml_error_stack *e = flush_first ? bp_cluster_body_tree_flush(t, log) : nullptr;
    ml_mutex_destroy(t->mutex);
    t->strategy.reset();
    t->path.reset();
    t->magic1 = BP_CLUSTER_BODY_TREE_DEAD1;
    t->magic2 = BP_CLUSTER_BODY_TREE_DEAD2;
    delete t;
    return e;
}

ml_error_stack *bp_cluster_body_tree_flush(bp_cluster_body_tree_t *t, ml_log *log) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    Lock hold(t->mutex);
    return catching([&] { t->strategy->flush(log); });
}

ml_error_stack *bp_cluster_body_tree_read(bp_cluster_body_tree_t *t, ml_log *log, uint32_t cluster,
                                          bp_cluster_body_t *body) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    ML_ASSERT(bp_cluster_body_get_length(body) == 0, "Cluster body should be empty.");
    ml_error_stack *e = bp_cluster_body_resize_checked(body, "AC226B15", t->strategy->body_size());
    if (e != nullptr) return e;
    if (t->statistics != nullptr) bp_statistics_add(t->statistics, log, STAT_CLUSTER_BODY_READ_COUNT, 1);
    uint64_t length = 0;
    e = catching([&] { t->strategy->read_body(log, cluster, body, &length); });
    if (e == nullptr) e = bp_cluster_body_resize_checked(body, "CED36E57", length);
    return e;
}

ml_error_stack *bp_cluster_body_tree_read_range(bp_cluster_body_tree_t *t, ml_log *log, uint32_t cluster,
                                                uint64_t offset, uint64_t length, void *buffer, uint64_t *read) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    uint64_t start = ml_metrics_now();
    *read = 0;
    if (t->statistics != nullptr) bp_statistics_add(t->statistics, log, STAT_CLUSTER_BODY_RANDOM_READ_COUNT, 1);
    ml_error_stack *e = catching([&] { t->strategy->read_range(log, cluster, offset, length, buffer, read); });
    if (e == nullptr && *read < length) memset(static_cast<uint8_t *>(buffer) + *read, 0xFE, length - *read);
    ml_metrics_record("cluster body random read", start);
    return e;
}

ml_error_stack *bp_cluster_body_tree_write(bp_cluster_body_tree_t *t, ml_log *log, uint32_t cluster,
                                           const bp_cluster_body_t *body, bool temporary, int64_t *pending) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    {
        Lock hold(t->mutex);
        t->preallocated.erase(cluster);
    }
    int64_t disk_delta = *pending;
    ml_error_stack *e =
        catching([&] { t->strategy->write_body(log, cluster, temporary, body, pending, &disk_delta); });
    add(t, log, STAT_CLUSTER_BODY_WRITE_COUNT, 1, BP_STAT_DISK, disk_delta);
    return e;
}

ml_error_stack *bp_cluster_body_tree_truncate(bp_cluster_body_tree_t *t, ml_log *log, uint32_t cluster,
                                              uint64_t length, int64_t disk_delta) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    if (!t->strategy->supports_truncation())
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Truncation is not supported.");
    add(t, log, STAT_CLUSTER_BODY_TRUNCATE_COUNT, 1, BP_STAT_DISK, disk_delta);
    bool missing = false;
    ml_error_stack *e = catching([&] { t->strategy->truncate_body(log, cluster, length, &missing); });
    if (e == nullptr && !missing) return nullptr;
    if (t->statistics != nullptr) bp_statistics_add(t->statistics, log, BP_STAT_DISK, -disk_delta);
    if (e == nullptr) {
        if (log != nullptr) ML_LOG(log, LOG_WARNING, "Cluster body %u not found for truncation. Ignored.", cluster);
        return nullptr;
    }
    return e;
}

ml_error_stack *bp_cluster_body_tree_commit_temporary(bp_cluster_body_tree_t *t, ml_log *log, uint32_t cluster) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    return catching([&] { t->strategy->commit_temporary_body(log, cluster); });
}

ml_error_stack *bp_cluster_body_tree_preserve(bp_cluster_body_tree_t *t, ml_quarantine_event *event, ml_log *log,
                                              uint32_t cluster) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    return catching([&] { t->strategy->preserve_copy(event, log, cluster); });
}

bool bp_cluster_body_tree_supports_truncation(const bp_cluster_body_tree_t *t) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    return t->strategy->supports_truncation();
}

uint64_t bp_cluster_body_tree_get_body_size(const bp_cluster_body_tree_t *t) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    return t->strategy->body_size();
}

uint32_t bp_cluster_body_tree_get_body_count(bp_cluster_body_tree_t *t) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    Lock hold(t->mutex);
    return t->body_count;
}

void bp_cluster_body_tree_set_body_count(bp_cluster_body_tree_t *t, uint32_t count) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    Lock hold(t->mutex);
    t->body_count = count;
}

ml_error_stack *bp_cluster_body_tree_make_directories(bp_cluster_body_tree_t *t, ml_log *log, uint32_t up_to) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    Lock hold(t->mutex);
    return make_directories_locked(t, log, up_to);
}

ml_error_stack *bp_cluster_body_tree_body_exists(bp_cluster_body_tree_t *t, ml_log *log, uint32_t cluster,
                                                 bool count_preallocated, bool *exists) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    *exists = false;
    uint64_t allocated = 0, size = 0;
    bool present = false;
    for (bool temporary : {false, true}) {
        std::string path = t->path->file_path(cluster, temporary);
        ml_error_stack *e = bp_wrap_file_get_sizes(path.c_str(), true, &allocated, &size, &present);
        if (e != nullptr && present) return e;
        if (e != nullptr) ml_error_stack_destroy(e);
        if (present) break;
    }
    *exists = present;
    if (present && !count_preallocated && size == 0 && allocated == t->strategy->body_size()) *exists = false;
    return nullptr;
}

ml_error_stack *bp_cluster_body_tree_preallocate(bp_cluster_body_tree_t *t, ml_log *log, uint32_t first,
                                                 uint32_t count, uint64_t length) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(first);
    if (count == 0) return nullptr;
    uint64_t last = uint64_t(first) + count - 1;
    if (last > 0xFFFFFFFFull) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Too many clusters to pre-allocate.");
    ml_error_stack *e = bp_cluster_body_tree_make_directories(t, log, uint32_t(last));
    if (e != nullptr) return e;
    uint32_t furcation = t->path->furcation();
    uint32_t done = 0;
    while (done < count && e == nullptr) {
        uint32_t batch_first = first + done;
        std::string directory = t->path->directory_path(batch_first);
        std::vector<std::string> paths;
        for (uint32_t n = batch_first; done + paths.size() < count; n++) {
            if (n != batch_first && t->path->directory_path(n) != directory) break;
            if (paths.size() >= furcation) {
                ML_FAIL("Attempt to store too many cluster allocations in p_bulks.");
                break;
            }
            paths.push_back(t->path->file_path(n, false));
        }
        bool missing = false;
        e = allocate_batch(t, log, paths, length, &missing);
        if (e != nullptr && missing) {
            if (log != nullptr)
                ML_LOG(log, LOG_WARNING,
                       "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...", directory.c_str(),
                       "54E57CAC");
            ml_error_stack_destroy(e);
            {
                Lock hold(t->mutex);
                e = catching([&] { t->path->recreate_cluster_directories(log, batch_first); });
            }
            if (e != nullptr) break;
            e = allocate_batch(t, log, paths, length, &missing);
        }
        if (e != nullptr) {
            // One file at a time: a full disk ends the pre-allocation; any
            // other failure is an unexpected file in the way.
            ml_error_stack_destroy(e);
            e = nullptr;
            size_t made = 0;
            for (; made < paths.size() && e == nullptr; made++) {
                e = bp_cluster_body_file_allocate(t->statistics, log, paths[made], length, nullptr);
                if (e == nullptr || ml_error_stack_code(e) == BP_ERROR_DISK_FULL) continue;
                ml_error_stack_destroy(e);
                e = clear_unexpected_file(t, log, paths[made]);
                if (e == nullptr) e = bp_cluster_body_file_allocate(t->statistics, log, paths[made], length, nullptr);
            }
            if (e != nullptr) {
                for (size_t i = made - 1; i-- > 0;) {
                    ml_error_stack *d = bp_cluster_body_file_delete(t->statistics, log, paths[i], nullptr);
                    if (d != nullptr) ml_error_stack_destroy(d);
                }
                break;
            }
        }
        Lock hold(t->mutex);
        for (uint32_t i = 0; i < paths.size(); i++) t->preallocated.insert(batch_first + i);
        done += uint32_t(paths.size());
    }
    if (e != nullptr) {
        for (uint32_t n = first + done; n-- > first;) {
            ml_error_stack *r = bp_cluster_body_tree_remove_preallocated(t, log, n);
            if (r != nullptr) ml_error_stack_destroy(r);
        }
    }
    return e;
}

ml_error_stack *bp_cluster_body_tree_remove_preallocated(bp_cluster_body_tree_t *t, ml_log *log, uint32_t cluster) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    {
        Lock hold(t->mutex);
        t->preallocated.erase(cluster);
    }
    std::string path = t->path->file_path(cluster, false);
    uint64_t allocated = 0, size = 0;
    bool present = false;
    ml_error_stack *e = bp_wrap_file_get_sizes(path.c_str(), true, &allocated, &size, &present);
    if (e != nullptr && !present) {
        ml_error_stack_destroy(e);
        if (log != nullptr) ML_LOG(log, LOG_DEBUG, "Pre-allocated cluster body file %s is missing.", path.c_str());
        return nullptr;
    }
    if (e != nullptr) return e;
    if (size != 0) {
        if (log != nullptr)
            ML_LOG(log, LOG_DEBUG, "Pre-allocated cluster body file %s is unexpectedly not empty.", path.c_str());
        return nullptr;
    }
    bool missing = false;
    e = bp_cluster_body_file_delete(t->statistics, log, path, &missing);
    if (e != nullptr && missing) {
        ml_error_stack_destroy(e);
        if (log != nullptr)
            ML_LOG(log, LOG_DEBUG, "Pre-allocated cluster body file %s is missing. It was here a moment ago!",
                   path.c_str());
        return nullptr;
    }
    return e;
}

ml_error_stack *bp_cluster_body_tree_release_unused(bp_cluster_body_tree_t *t, ml_log *log, uint32_t cluster) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    std::string path = t->path->file_path(cluster, false);
    uint64_t bytes = 0;
    bool exists = true;
    ml_error_stack *e = bp_wrap_file_unallocate(t->statistics, log, true, path.c_str(), &bytes, &exists);
    if (e != nullptr && !exists) {
        ml_error_stack_destroy(e);
        if (log != nullptr) ML_LOG(log, LOG_WARNING, "Attempt to shrink missing cluster at \"%s\".", path.c_str());
        return nullptr;
    }
    return e;
}

array *bp_cluster_body_tree_get_preallocated(bp_cluster_body_tree_t *t) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    array *a = array_create(sizeof(uint32_t));
    Lock hold(t->mutex);
    for (uint32_t n : t->preallocated) array_append(a, &n);
    return a;
}

rope *bp_cluster_body_tree_get_body_path(bp_cluster_body_tree_t *t, uint32_t cluster) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    ML_ASSERT(cluster != 0, "Invalid cluster number.");
    if (cluster == 0) return rope_create_cstr(nullptr);
    return rope_create_cstr(t->path->file_path(cluster, false).c_str());
}

ml_error_stack *bp_cluster_body_tree_print(bp_cluster_body_tree_t *t, ml_log *log, uint32_t cluster, o_stream *out) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    check_cluster(cluster);
    return catching([&] { t->strategy->print(log, cluster, out); });
}

void bp_cluster_body_tree_apply_settings(bp_cluster_body_tree_t *t, ml_log *log, const bp_settings_t *settings) {
    bp_cluster_body_tree_check(t, ML_CHECK_NORMAL);
    if (t->strategy->overrides_apply_settings()) t->strategy->apply_settings(log, settings);
}

ml_error_stack *bp_cluster_body_tree_create_directory(bp_statistics_t *statistics, ml_log *log,
                                                      const char *directory) {
    std::string path = std::string(directory);
    if (!path.empty() && path.back() != '/') path += '/';
    path += "cluster_bodies";
    ml_error_stack *e = bp_cluster_body_directory_make(statistics, log, path, nullptr);
    if (e != nullptr) {
        ml_error_stack_push(e, "Internal reference #%s.", "34BF8409");
        ml_error_stack_push(e, "Error creating directory \"%s\".", path.c_str());
    }
    return e;
}
