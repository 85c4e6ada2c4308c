// Server access: the registry of open Blockpools and mapped shared-memory
// segments, and the refusing stand-ins of the store seam.
#include "blockpool/protocol/bp_server_access.h"

#include <type_traits>

#include "blockpool/protocol/bp_config.h"
#include "common/runtime/ml_shared_memory.h"
#include "common/runtime/rope.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

constexpr int32_t kBusy = 10019;
constexpr int32_t kTooMany = 10009;
constexpr int32_t kNotFound = 50005;
constexpr int32_t kInvalidArgument = 8;
constexpr int32_t kUnsupported = 7;

// An operation the store does not offer.
template <typename F>
struct Refuse;
template <typename R, typename... A>
struct Refuse<R (*)(A...)> {
    static R call(A...) {
        if constexpr (std::is_same_v<R, ml_error_stack *>) {
            return ml_error_stack_create(kUnsupported, "Blockpool feature is not supported.");
        } else if constexpr (!std::is_void_v<R>) {
            return R{};
        }
    }
};

bp_server_access_entry_t *find(bp_server_access_t *a, const std::string &directory) {
    for (auto &e : a->open) {
        if (e.directory == directory) return &e;
    }
    return nullptr;
}

// Under the mutex.
ml_error_stack *open_locked(bp_server_access_t *a, const bp_config_vserver_t *v, uint32_t mode,
                            bp_store_handle_t **handle) {
    *handle = nullptr;
    const std::string &directory = v->bp_root_dir.text;
    if (bp_server_access_entry_t *e = find(a, directory)) {
        *handle = e->handle;
        return nullptr;
    }
    ML_LOG(a->log, ml_log_level::Information, "Opening Blockpool \"%s\" ...", directory.c_str());
    bp_store_handle_t *h = nullptr;
    ml_error_stack *error = a->seam.bp_handle_open(a->seam.context, directory.c_str(), mode, a->log, &h);
    ML_ASSERT((error == nullptr) != (h == nullptr), "Must either return an error stack or an access entry.");
    if (error != nullptr) return error;
    a->open.push_back({directory, h, 0});
    ML_LOG(a->log, ml_log_level::Information, "Opened Blockpool \"%s\".", directory.c_str());
    *handle = h;
    return nullptr;
}

}  // namespace

bp_server_access_t *bp_server_access_create(ml_log *log, const bp_store_seam_t *seam) {
    auto *a = new bp_server_access_t;
    a->magic1 = BP_SERVER_ACCESS_MAGIC1;
    a->log = log;
    a->seam = *seam;
    a->magic2 = BP_SERVER_ACCESS_MAGIC2;
    return a;
}

void bp_server_access_check(const bp_server_access_t *access) {
    ML_ASSERT(access != nullptr, "NULL server access object!");
    ML_ASSERT(access->magic1 == BP_SERVER_ACCESS_MAGIC1, "Invalid magic1!");
    ML_ASSERT(access->magic2 == BP_SERVER_ACCESS_MAGIC2, "Invalid magic2!");
}

void bp_server_access_destroy(bp_server_access_t *access) {
    if (access == nullptr) return;
    bp_server_access_check(access);
    access->magic1 = BP_SERVER_ACCESS_DEAD1;
    ML_ASSERT(access->open.empty(), "Destroying with active Blockpools!");
    for (auto &g : access->segments) {
        ML_ASSERT(g.references == 0, "Destroying a segment that is still referenced.");
        ml_error_stack *e = ml_shared_memory_detach(g.segment);
        if (e != nullptr) ml_error_stack_destroy(e);
        ml_shared_memory_destroy(g.segment);
    }
    access->segments.clear();
    access->magic2 = BP_SERVER_ACCESS_DEAD2;
    delete access;
}

ml_error_stack *bp_server_access_open_blockpool(bp_server_access_t *access,
                                                const bp_config_vserver_t *vserver,
                                                uint32_t recovery_mode, bp_store_handle_t **handle) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    return open_locked(access, vserver, recovery_mode, handle);
}

bool bp_server_access_is_open(bp_server_access_t *access, const bp_config_vserver_t *vserver) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    return find(access, vserver->bp_root_dir.text) != nullptr;
}

ml_error_stack *bp_server_access_get_blockpool(bp_server_access_t *access,
                                               const bp_config_vserver_t *vserver,
                                               bp_store_handle_t **handle) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    ml_error_stack *e = open_locked(access, vserver, BP_RECOVER_BACKGROUND, handle);
    if (e == nullptr) ++find(access, vserver->bp_root_dir.text)->references;
    return e;
}

void bp_server_access_release_blockpool(bp_server_access_t *access,
                                        const bp_config_vserver_t *vserver) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    bp_server_access_entry_t *e = find(access, vserver->bp_root_dir.text);
    if (e == nullptr) return;
    ML_ASSERT(e->references != 0, "Attempt to release Blockpool with zero reference count!");
    if (e->references != 0) --e->references;
}

ml_error_stack *bp_server_access_close_blockpool(bp_server_access_t *access,
                                                 const bp_config_vserver_t *vserver) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    const std::string &directory = vserver->bp_root_dir.text;
    bp_server_access_entry_t *e = find(access, directory);
    if (e == nullptr) return nullptr;
    if (e->references != 0) {
        return ml_error_stack_create(kBusy,
                                     "Unable to close Blockpool \"%s\" due to active client "
                                     "connections.",
                                     directory.c_str());
    }
    ML_LOG(access->log, ml_log_level::Information, "Closing Blockpool \"%s\"...", directory.c_str());
    bp_store_handle_t *h = e->handle;
    access->open.erase(access->open.begin() + (e - access->open.data()));
    ml_error_stack *error = access->seam.bp_handle_close(access->seam.context, h, access->log);
    ML_LOG(access->log, ml_log_level::Information, "Closed Blockpool \"%s\".", directory.c_str());
    return error;
}

void bp_server_access_close_all(bp_server_access_t *access) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    for (auto &e : access->open) {
        ML_LOG(access->log, ml_log_level::Information, "Closing Blockpool \"%s\" ...", e.directory.c_str());
        ml_error_stack *error = access->seam.bp_handle_close(access->seam.context, e.handle, access->log);
        if (error != nullptr) {
            ML_LOG(access->log, ml_log_level::Severe, "%s", ml_error_stack_text(error, 3));
            ml_error_stack_destroy(error);
        }
    }
    access->open.clear();
}

const bp_store_seam_t *bp_server_access_get_seam(const bp_server_access_t *access) {
    bp_server_access_check(access);
    return &access->seam;
}

ml_error_stack *bp_server_access_map_shared_memory(bp_server_access_t *access, const char *key,
                                                   uint32_t kind, ml_shared_memory **segment) {
    bp_server_access_check(access);
    *segment = nullptr;
    std::lock_guard<std::mutex> hold(access->mutex);
    for (auto &g : access->segments) {
        if (g.key != key) continue;
        if (g.references == UINT64_MAX) {
            return ml_error_stack_create(kTooMany, "Too many shared memory segments mapped.");
        }
        ++g.references;
        *segment = g.segment;
        return nullptr;
    }
    if (kind != ML_SHM_POSIX && kind != ML_SHM_XSI) {
        return ml_error_stack_create(kInvalidArgument, "Unknown Shared Memory segment type received.");
    }
    rope *k = rope_create_cstr(key);
    ml_shared_memory *m = nullptr;
    ml_error_stack *e = ml_shared_memory_attach(k, kind, ML_SHM_READ_WRITE, &m);
    rope_destroy(k);
    if (e != nullptr) {
        ml_error_stack_set_code(e, kInvalidArgument);
        return e;
    }
    access->segments.push_back({key, m, 1});
    *segment = m;
    return nullptr;
}

void bp_server_access_unmap_shared_memory(bp_server_access_t *access, const char *key) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    for (auto &g : access->segments) {
        if (g.key != key) continue;
        ML_ASSERT(g.references != 0, "Releasing segment with no references.");
        if (g.references != 0) --g.references;
        return;
    }
    ML_FAIL("Releasing segment not found.");
}

ml_error_stack *bp_server_access_remove_shared_memory(bp_server_access_t *access, const char *key) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    for (size_t i = 0; i < access->segments.size(); ++i) {
        bp_server_access_segment_t &g = access->segments[i];
        if (g.key != key) continue;
        if (g.references != 0) {
            return ml_error_stack_create(kBusy, "The shared memory segment \"%s\" is currently in use.",
                                         key);
        }
        ml_error_stack *e = ml_shared_memory_detach(g.segment);
        if (e != nullptr) {
            ML_LOG(access->log, ml_log_level::Warning, "%s", ml_error_stack_text(e, 3));
            ml_error_stack_destroy(e);
        }
        ml_shared_memory_destroy(g.segment);
        access->segments.erase(access->segments.begin() + i);
        return nullptr;
    }
    return ml_error_stack_create(kNotFound, "The shared memory segment \"%s\" can not be found.", key);
}

void bp_store_seam_init_unsupported(bp_store_seam_t *seam, void *context) {
#define BP_REFUSE(name) seam->name = &Refuse<decltype(seam->name)>::call
    seam->context = context;
    BP_REFUSE(bp_handle_open);
    BP_REFUSE(bp_handle_close);
    BP_REFUSE(bp_handle_get_settings);
    BP_REFUSE(bp_handle_get_directory);
    BP_REFUSE(bp_session_handle_create);
    BP_REFUSE(bp_session_handle_destroy);
    BP_REFUSE(bp_session_handle_get_type);
    BP_REFUSE(bp_session_handle_get_settings);
    BP_REFUSE(bp_session_handle_get_tag_length);
    BP_REFUSE(bp_session_handle_get_handle);
    BP_REFUSE(bp_session_handle_get_blockpool);
    BP_REFUSE(bp_session_handle_get_transaction);
    BP_REFUSE(bp_session_handle_add_statistics);
    BP_REFUSE(bp_session_handle_attach_observe);
    BP_REFUSE(bp_session_handle_start_operation);
    BP_REFUSE(bp_session_handle_finish_operation);
    BP_REFUSE(bp_session_handle_query_blob);
    BP_REFUSE(bp_session_handle_query_blob_length);
    BP_REFUSE(bp_handle_store_parsed_increment_references);
    BP_REFUSE(bp_flush_transaction);
    BP_REFUSE(bp_blockpool_apply_settings);
    BP_REFUSE(bp_handle_retrieve_stream_create);
    BP_REFUSE(bp_handle_retrieve_stream_read);
    BP_REFUSE(bp_handle_retrieve_stream_seek);
    BP_REFUSE(bp_handle_retrieve_stream_get_length);
    BP_REFUSE(bp_handle_retrieve_stream_is_at_end);
    BP_REFUSE(bp_handle_retrieve_stream_destroy);
    BP_REFUSE(bp_handle_retrieve_stream_buffer_create);
    BP_REFUSE(bp_handle_retrieve_stream_buffer_release);
    BP_REFUSE(bp_handle_retrieve_stream_request_issue_list);
    BP_REFUSE(bp_handle_retrieve_stream_request_next);
    BP_REFUSE(bp_handle_retrieve_stream_request_cancel);
    BP_REFUSE(bp_handle_store_stream_create);
    BP_REFUSE(bp_handle_store_stream_write);
    BP_REFUSE(bp_handle_store_stream_write_from_blob);
    BP_REFUSE(bp_handle_store_stream_seek);
    BP_REFUSE(bp_handle_store_stream_tag);
    BP_REFUSE(bp_handle_store_stream_finish);
    BP_REFUSE(bp_handle_store_stream_get_operation_statistics);
    BP_REFUSE(bp_handle_store_stream_flush);
    BP_REFUSE(bp_handle_store_stream_tell);
    BP_REFUSE(bp_handle_store_stream_get_length);
    BP_REFUSE(bp_handle_store_stream_is_done);
    BP_REFUSE(bp_handle_store_stream_cancel);
    BP_REFUSE(bp_handle_store_stream_destroy);
    BP_REFUSE(bp_handle_store_parsed_create);
    BP_REFUSE(bp_handle_store_parsed_at_cluster);
    BP_REFUSE(bp_handle_store_parsed_hash);
    BP_REFUSE(bp_handle_store_parsed_data);
    BP_REFUSE(bp_handle_store_parsed_data_locked);
    BP_REFUSE(bp_handle_store_parsed_flush_clusters);
    BP_REFUSE(bp_handle_store_parsed_finish);
    BP_REFUSE(bp_handle_store_parsed_cancel);
    BP_REFUSE(bp_handle_store_parsed_destroy);
    BP_REFUSE(bp_handle_store_parsed_get_offset);
    BP_REFUSE(bp_handle_store_parsed_get_length);
    BP_REFUSE(bp_handle_store_parsed_is_done);
    BP_REFUSE(bp_handle_store_parsed_get_operation_statistics);
    BP_REFUSE(bp_handle_store_parsed_get_counts);
    BP_REFUSE(bp_handle_store_parsed_get_digest);
    BP_REFUSE(bp_stitch_master_create);
    BP_REFUSE(bp_stitch_master_write_from_blob);
    BP_REFUSE(bp_stitch_master_cancel);
    BP_REFUSE(bp_stitch_master_get_counters);
    BP_REFUSE(bp_stitch_master_destroy);
    BP_REFUSE(bp_tag_calculator_create);
    BP_REFUSE(bp_tag_calculator_add_blocklet_hash);
    BP_REFUSE(bp_tag_calculator_get_tag);
    BP_REFUSE(bp_tag_calculator_destroy);
    BP_REFUSE(bp_blob_budget_create);
    BP_REFUSE(bp_blob_budget_record_header_write);
    BP_REFUSE(bp_blob_budget_credit);
    BP_REFUSE(bp_blob_budget_destroy);
    BP_REFUSE(bp_transaction_get_cluster_view);
    BP_REFUSE(bp_blocklet_matcher_match_hash);
    BP_REFUSE(bp_cluster_view_get_cluster);
    BP_REFUSE(bp_cluster_view_put_cluster);
    BP_REFUSE(bp_cluster_get_number);
    BP_REFUSE(bp_cluster_get_blocklets);
    BP_REFUSE(bp_cluster_blocklets_get_flags);
    BP_REFUSE(bp_blockpool_logs_blob_operations);
    BP_REFUSE(bp_session_handle_retrieve_local_file);
    BP_REFUSE(bp_session_handle_store_local_file);
#undef BP_REFUSE
}
