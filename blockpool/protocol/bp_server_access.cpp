// Server access: the registry of open Blockpools and mapped shared-memory
// segments.
#include "blockpool/protocol/bp_server_access.h"

#include "blockpool/protocol/bp_config.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_shared_memory.h"
#include "common/runtime/rope.h"

namespace {

// Keeps two vectors under one mutex, open Blockpools by directory and attached segments by key,
// and hands out borrowed pointers into them. Entries are found by linear search and carry a use
// count: getting or mapping raises it, releasing or unmapping lowers it, and reaching zero closes
// nothing by itself. An explicit close or remove call takes an entry out. Before the registry is
// destroyed, its Blockpools have to be closed and each segment count has to be back at zero.
constexpr int32_t kBusy = 10019;
constexpr int32_t kTooMany = 10009;
constexpr int32_t kNotFound = 50005;
constexpr int32_t kInvalidArgument = 8;

// Takes no lock, so the caller must hold the mutex. The returned pointer goes into the vector and
// is stale after an insertion or removal.
bp_server_access_entry_t *find(bp_server_access_t *a, const std::string &directory) {
    for (auto &e : a->open) {
        if (e.directory == directory) return &e;
    }
    return nullptr;
}

// Under the mutex.
ml_error_stack *open_locked(bp_server_access_t *a, const bp_config_vserver_t *v, uint32_t mode,
                            bp::PoolHandle **handle) {
    *handle = nullptr;
    const std::string &directory = v->bp_root_dir.text;
    // An open Blockpool is returned as it is, so mode matters only to the call that first opens
    // the directory.
    if (bp_server_access_entry_t *e = find(a, directory)) {
        *handle = e->handle.get();
        return nullptr;
    }
    ML_LOG(a->log, ml_log_level::Information, "Opening Blockpool \"%s\" ...", directory.c_str());
    std::unique_ptr<bp::PoolHandle> h;
    ml_error_stack *error = a->store->open(directory.c_str(), mode, a->log, &h).release();
    // Exactly one of the two must be set: an error together with a handle, or neither, breaks the
    // store's contract.
    ML_ASSERT((error == nullptr) != (h == nullptr), "Must either return an error stack or an access entry.");
    if (error != nullptr) return error;
    *handle = h.get();
    // The pointer given to the caller stays valid, because moving the unique_ptr, now or when the
    // vector grows, does not move the handle object. The count starts at 0; only
    // bp_server_access_get_blockpool raises it.
    a->open.push_back({directory, std::move(h), 0});
    ML_LOG(a->log, ml_log_level::Information, "Opened Blockpool \"%s\".", directory.c_str());
    return nullptr;
}

}  // namespace

bp_server_access_t *bp_server_access_create(ml_log *log, bp::Store &store) {
    auto *a = new bp_server_access_t;
    a->magic1 = BP_SERVER_ACCESS_MAGIC1;
    a->log = log;
    a->store = &store;
    a->magic2 = BP_SERVER_ACCESS_MAGIC2;
    return a;
}

// The two magics are the first and last members, so a destroyed or overwritten record is likely to
// fail one of the comparisons.
void bp_server_access_check(const bp_server_access_t *access) {
    ML_ASSERT(access != nullptr, "NULL server access object!");
    ML_ASSERT(access->magic1 == BP_SERVER_ACCESS_MAGIC1, "Invalid magic1!");
    ML_ASSERT(access->magic2 == BP_SERVER_ACCESS_MAGIC2, "Invalid magic2!");
}

// Null is accepted. Blockpools are not closed here, so bp_server_access_close_all or single closes
// must come first.
void bp_server_access_destroy(bp_server_access_t *access) {
    if (access == nullptr) return;
    bp_server_access_check(access);
    access->magic1 = BP_SERVER_ACCESS_DEAD1;
    ML_ASSERT(access->open.empty(), "Destroying with active Blockpools!");
    for (auto &g : access->segments) {
        ML_ASSERT(g.references == 0, "Destroying a segment that is still referenced.");
        // The temporary takes the error stack and frees it, so a failed detach does not stop the
        // teardown.
        ml::ErrorStackPtr(ml_shared_memory_detach(g.segment));
        ml_shared_memory_destroy(g.segment);
    }
    access->segments.clear();
    access->magic2 = BP_SERVER_ACCESS_DEAD2;
    delete access;
}

// Opens without counting a user, so a later close is not refused on account of this call.
ml_error_stack *bp_server_access_open_blockpool(bp_server_access_t *access,
                                                const bp_config_vserver_t *vserver,
                                                uint32_t recovery_mode, bp::PoolHandle **handle) {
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
                                               bp::PoolHandle **handle) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    ml_error_stack *e = open_locked(access, vserver, BP_RECOVER_BACKGROUND, handle);
    // The entry is looked up again because open_locked may just have appended it. A failed open
    // leaves no entry and no count, so only a successful call needs a matching release.
    if (e == nullptr) ++find(access, vserver->bp_root_dir.text)->references;
    return e;
}

// A directory that is not open is ignored. At zero the Blockpool stays open for the next
// connection.
void bp_server_access_release_blockpool(bp_server_access_t *access,
                                        const bp_config_vserver_t *vserver) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    bp_server_access_entry_t *e = find(access, vserver->bp_root_dir.text);
    if (e == nullptr) return;
    ML_ASSERT(e->references != 0, "Attempt to release Blockpool with zero reference count!");
    // Testing again keeps the unsigned count from wrapping to its maximum should execution
    // continue past the assertion.
    if (e->references != 0) --e->references;
}

ml_error_stack *bp_server_access_close_blockpool(bp_server_access_t *access,
                                                 const bp_config_vserver_t *vserver) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    // Refers to the configuration's string, not the entry's, so it is still valid for the last log
    // line after the entry is erased.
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
    // The handle is moved out first so that it survives the erase and can still be closed. The
    // entry is gone even if the close then fails; the caller gets that error.
    std::unique_ptr<bp::PoolHandle> h = std::move(e->handle);
    // Pointer difference gives the index: for the third entry it is 2, so begin() + 2 is erased.
    access->open.erase(access->open.begin() + (e - access->open.data()));
    ml_error_stack *error = h->close(access->log).release();
    h.reset();
    ML_LOG(access->log, ml_log_level::Information, "Closed Blockpool \"%s\".", directory.c_str());
    return error;
}

// Use counts are not consulted, so handles given out earlier are dangling afterwards. A failed
// close is logged and the loop goes on to the next Blockpool.
void bp_server_access_close_all(bp_server_access_t *access) {
    bp_server_access_check(access);
    std::lock_guard<std::mutex> hold(access->mutex);
    for (auto &e : access->open) {
        ML_LOG(access->log, ml_log_level::Information, "Closing Blockpool \"%s\" ...", e.directory.c_str());
        const ml::Error error = e.handle->close(access->log);
        e.handle.reset();
        if (error != nullptr) ML_LOG(access->log, ml_log_level::Severe, "%s", ml_error_stack_text(error.get(), 3));
    }
    access->open.clear();
}

bp::Store &bp_server_access_get_store(const bp_server_access_t *access) {
    bp_server_access_check(access);
    return *access->store;
}

ml_error_stack *bp_server_access_map_shared_memory(bp_server_access_t *access, const char *key,
                                                   uint32_t kind, ml_shared_memory **segment) {
    bp_server_access_check(access);
    *segment = nullptr;
    std::lock_guard<std::mutex> hold(access->mutex);
    // A key that is already mapped shares its one attachment, and kind is not looked at in that
    // case.
    for (auto &g : access->segments) {
        if (g.key != key) continue;
        // One more increment would wrap the count to 0, and the segment would then look unused to
        // the remove call.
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
    // Freed before the error is examined, so both outcomes release it.
    rope_destroy(k);
    if (e != nullptr) {
        // Replaces whatever code the attach reported, so callers see 8 for any failed attach.
        ml_error_stack_set_code(e, kInvalidArgument);
        return e;
    }
    // Starts at 1, counting the caller that caused the attach.
    access->segments.push_back({key, m, 1});
    *segment = m;
    return nullptr;
}

// Must pair with a successful map. The segment stays attached at zero, so mapping it again needs
// no new attach.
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
        // A failed detach is only logged; the entry is still dropped and the call succeeds.
        if (const ml::ErrorStackPtr e{ml_shared_memory_detach(g.segment)})
            ML_LOG(access->log, ml_log_level::Warning, "%s", ml_error_stack_text(e.get(), 3));
        ml_shared_memory_destroy(g.segment);
        // Erasing leaves g referring to a shifted or ended element, so the function returns at
        // once instead of continuing the loop.
        access->segments.erase(access->segments.begin() + i);
        return nullptr;
    }
    return ml_error_stack_create(kNotFound, "The shared memory segment \"%s\" can not be found.", key);
}
