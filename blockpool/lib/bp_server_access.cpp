// Server access: the registry of open Blockpools.
#include "blockpool/lib/bp_server_access.h"

#include "blockpool/lib/bp_config.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Keeps a list of open Blockpools keyed by root directory and hands out their store handles. Open
// and get share open_locked, which reuses an entry or opens through the seam and adds one. Get
// also counts a reference, which release gives back and close checks before it drops the entry.
// The helpers take no lock themselves and rely on their callers for it. Destroy demands an empty
// list, so whatever is still open must be closed first.
constexpr int32_t kBusy = 10019;

// Linear search; null when the directory is not listed. The pointer goes into the vector's
// storage, so adding or erasing an entry can invalidate it.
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
    // An open Blockpool is handed out as it is; the recovery mode asked for counts only on the
    // first open.
    if (bp_server_access_entry_t *e = find(a, directory)) {
        *handle = e->handle;
        return nullptr;
    }
    ML_LOG(a->log, ml_log_level::Information, "Opening Blockpool \"%s\" ...", directory.c_str());
    bp_store_handle_t *h = nullptr;
    ml_error_stack *error = a->seam.bp_handle_open(a->seam.context, directory.c_str(), mode, a->log, &h);
    ML_ASSERT((error == nullptr) != (h == nullptr), "Must either return an error stack or an access entry.");
    if (error != nullptr) return error;
    // Added only after a successful open, so a failed one leaves no entry and the next call tries
    // again. The count starts at 0: opening alone claims nothing.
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
    // The function table is copied, so the caller's need not outlive this call, but what its
    // context points to must.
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
    // Searched again because open_locked may have grown the vector; success guarantees an entry,
    // so the result is not null.
    if (e == nullptr) ++find(access, vserver->bp_root_dir.text)->references;
    return e;
}

void bp_server_access_release_blockpool(bp_server_access_t *access,
                                        const bp_config_vserver_t *vserver) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    bp_server_access_entry_t *e = find(access, vserver->bp_root_dir.text);
    // Releasing a directory that is not open does nothing.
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
    // The entry goes before the store closes, since the handle is destroyed even when closing
    // fails; a kept entry would hand out a dead handle. The pointer difference is the index, and h
    // was saved because e is invalid from here on.
    access->open.erase(access->open.begin() + (e - access->open.data()));
    ml_error_stack *error = access->seam.bp_handle_close(access->seam.context, h, access->log);
    ML_LOG(access->log, ml_log_level::Information, "Closed Blockpool \"%s\".", directory.c_str());
    return error;
}

void bp_server_access_close_all(bp_server_access_t *access) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    // Reference counts are not looked at here. An error is logged and destroyed, so one failed
    // close does not keep the others open.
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
