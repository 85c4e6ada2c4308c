// Test support for the StreamBLOB halves: a store in memory behind the
// store seam (BLOBs by tag, the MD5 of their bytes; retrieve and store
// streams; asynchronous requests completed at issue), a minimal dispatcher
// that serves StreamBLOB transactions on a server transaction, and the
// client's connection record for a transaction pair.
#pragma once

#include <string.h>

#include <deque>
#include <map>
#include <string>

#include "blockpool/store/base/bp_retrieve_stream_request.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_stream_buffer.h"
#include "blockpool/protocol/bp_trans_stream.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

namespace bp_test {

constexpr uint64_t kStreamTagWidth = 16;  // MD5, the default settings' tag

struct MemoryStore {
    std::map<std::string, std::string> blobs;  // tag bytes -> content
    bp_settings_t *settings = bp_settings_create();
    uint64_t next_token = 0x100;
    bool fail_store_writes = false;  // the store stream holds an error after a write
    bool scribble = false;           // a write changes its source's first byte (another writer)
    MemoryStore() = default;
    ~MemoryStore() { bp_settings_destroy(settings); }
    MemoryStore(const MemoryStore &) = delete;
    MemoryStore &operator=(const MemoryStore &) = delete;

    static std::string tag_of(const std::string &data) {
        uint8_t digest[16];
        signature_t *sg = sg_create(9);
        sg_digest(sg, data.data(), data.size(), digest);
        sg_destroy(sg);
        return std::string(reinterpret_cast<char *>(digest), 16);
    }
    std::string put(const std::string &data) {
        std::string tag = tag_of(data);
        blobs[tag] = data;
        return tag;
    }
};

struct MemoryRetrieve {
    MemoryStore *store = nullptr;
    const std::string *blob = nullptr;  // the stored bytes (BLOBs are never removed)
    const std::string &data() const { return *blob; }
    uint64_t position = 0;
    std::deque<bp_retrieve_stream_request_t *> done;
};

struct MemoryStoreStream {
    MemoryStore *store = nullptr;
    std::string data;
    uint64_t position = 0;
    bool done = false;
    bool cancelled = false;
    ml_error_stack *held = nullptr;
};

inline MemoryStore *store_of(void *context) { return static_cast<MemoryStore *>(context); }

inline void memory_store_seam(MemoryStore *store, bp_store_seam_t *seam) {
    bp_store_seam_init_unsupported(seam, store);
    seam->bp_session_handle_get_type = [](void *, bp_store_session_t *) { return BP_SESSION_HANDLE_TYPE_LOCAL; };
    seam->bp_session_handle_get_tag_length = [](void *, bp_store_session_t *) { return kStreamTagWidth; };
    seam->bp_session_handle_get_settings = [](void *c, bp_store_session_t *) {
        return static_cast<const bp_settings_t *>(store_of(c)->settings);
    };
    seam->bp_handle_retrieve_stream_create = [](void *c, bp_store_session_t *, ml_log *, const uint8_t *tag,
                                                uint64_t width, bool, bool, ml_observe *,
                                                bp_store_retrieve_stream_t **out) -> ml_error_stack * {
        auto found = store_of(c)->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
        if (found == store_of(c)->blobs.end()) return ml_error_stack_create(5, "Internal reference #0896D5CD.");
        auto *r = new MemoryRetrieve;
        r->store = store_of(c);
        r->blob = &found->second;
        *out = reinterpret_cast<bp_store_retrieve_stream_t *>(r);
        return nullptr;
    };
    seam->bp_handle_retrieve_stream_read = [](void *, bp_store_retrieve_stream_t *rs, ml_log *, void *buffer,
                                              uint64_t length, uint64_t *read) -> ml_error_stack * {
        auto *r = reinterpret_cast<MemoryRetrieve *>(rs);
        uint64_t left = r->position < r->data().size() ? r->data().size() - r->position : 0;
        *read = length < left ? length : left;
        memcpy(buffer, r->data().data() + r->position, *read);
        r->position += *read;
        return nullptr;
    };
    seam->bp_handle_retrieve_stream_seek = [](void *, bp_store_retrieve_stream_t *rs, ml_log *,
                                              uint64_t position) -> ml_error_stack * {
        auto *r = reinterpret_cast<MemoryRetrieve *>(rs);
        if (position > r->data().size()) return ml_error_stack_create(8, "Seek beyond the end of the BLOB.");
        r->position = position;
        return nullptr;
    };
    seam->bp_handle_retrieve_stream_get_length = [](void *, bp_store_retrieve_stream_t *rs) {
        return uint64_t(reinterpret_cast<MemoryRetrieve *>(rs)->data().size());
    };
    seam->bp_handle_retrieve_stream_is_at_end = [](void *, bp_store_retrieve_stream_t *rs) {
        auto *r = reinterpret_cast<MemoryRetrieve *>(rs);
        return r->position >= r->data().size();
    };
    seam->bp_handle_retrieve_stream_destroy = [](void *, bp_store_retrieve_stream_t *rs) {
        auto *r = reinterpret_cast<MemoryRetrieve *>(rs);
        for (auto *q : r->done) bp_retrieve_stream_request_destroy(q);
        delete r;
    };
    seam->bp_handle_retrieve_stream_buffer_create =
        [](void *, bp_store_retrieve_stream_t *, uint64_t end, uint64_t, uint32_t type, uint32_t kind,
           const rope *key, bp_stream_buffer_t **out) -> ml_error_stack * {
        if (end > (64u << 20)) return ml_error_stack_create(10006, "Retrieve buffer budget exceeded.");
        *out = type == BP_STREAM_BUFFER_MEMORY ? bp_stream_buffer_create_memory(end)
                                               : bp_stream_buffer_create_shared_memory(kind, key, end);
        return nullptr;
    };
    seam->bp_handle_retrieve_stream_buffer_release = [](void *, bp_store_retrieve_stream_t *,
                                                        bp_stream_buffer_t *b) { bp_stream_buffer_destroy(b); };
    seam->bp_handle_retrieve_stream_request_issue_list =
        [](void *c, bp_store_retrieve_stream_t *rs, bp_retrieve_stream_request_t **requests,
           uint64_t count) -> ml_error_stack * {
        auto *r = reinterpret_cast<MemoryRetrieve *>(rs);
        for (uint64_t i = 0; i < count; ++i) {
            bp_retrieve_stream_request_t *q = requests[i];
            bp_retrieve_stream_request_set_token(q, store_of(c)->next_token++);
            bp_stream_buffer_t *b = bp_retrieve_stream_request_get_buffer(q);
            uint64_t offset = bp_retrieve_stream_request_get_offset(q);
            uint64_t want = bp_retrieve_stream_request_get_length(q);
            if (want > bp_stream_buffer_get_available(b)) want = bp_stream_buffer_get_available(b);
            if (offset > r->data().size()) {
                bp_retrieve_stream_request_set_error(q, ml_error_stack_create(8, "Offset beyond the BLOB."));
            } else {
                uint64_t n = r->data().size() - offset < want ? r->data().size() - offset : want;
                uint8_t *data = nullptr;
                ml_error_stack *e = bp_stream_buffer_map(b, &data);
                if (e != nullptr) {
                    bp_retrieve_stream_request_set_error(q, e);
                } else {
                    memcpy(data + bp_stream_buffer_get_offset(b), r->data().data() + offset, n);
                    bp_retrieve_stream_request_set_result_length(q, n);
                }
            }
            r->done.push_back(q);
        }
        return nullptr;
    };
    seam->bp_handle_retrieve_stream_request_next = [](void *, bp_store_retrieve_stream_t *rs, uint32_t,
                                                      bp_retrieve_stream_request_t **out) -> ml_error_stack * {
        auto *r = reinterpret_cast<MemoryRetrieve *>(rs);
        if (r->done.empty()) return ml_error_stack_create(8, "No asynchronous retrieve request is outstanding.");
        *out = r->done.front();
        r->done.pop_front();
        return nullptr;
    };
    seam->bp_handle_retrieve_stream_request_cancel = [](void *, bp_store_retrieve_stream_t *rs,
                                                        uint64_t token) -> ml_error_stack * {
        auto *r = reinterpret_cast<MemoryRetrieve *>(rs);
        for (auto *q : r->done)
            if (bp_retrieve_stream_request_get_token(q) == token) return nullptr;
        return ml_error_stack_create(8, "Request token 0x%lx is invalid.", (unsigned long)token);
    };
    seam->bp_handle_store_stream_create = [](void *c, bp_store_session_t *, ml_log *, const bp_blob_store_params_t *,
                                             const bp_blob_store_flags_t *, bool, bool, uint32_t, ml_observe *,
                                             bp_store_store_stream_t **out) -> ml_error_stack * {
        auto *w = new MemoryStoreStream;
        w->store = store_of(c);
        *out = reinterpret_cast<bp_store_store_stream_t *>(w);
        return nullptr;
    };
    seam->bp_handle_store_stream_write = [](void *, bp_store_store_stream_t *ss, ml_log *, const void *data,
                                            uint64_t length, bool) -> ml_error_stack * {
        auto *w = reinterpret_cast<MemoryStoreStream *>(ss);
        if (w->data.size() < w->position + length) w->data.resize(w->position + length);
        memcpy(w->data.data() + w->position, data, length);
        if (w->store->scribble && length != 0) *static_cast<uint8_t *>(const_cast<void *>(data)) ^= 1;
        w->position += length;
        if (w->store->fail_store_writes && w->held == nullptr)
            w->held = ml_error_stack_create(10014, "The disk is full.");
        return nullptr;
    };
    seam->bp_handle_store_stream_write_from_blob =
        [](void *c, bp_store_store_stream_t *ss, ml_log *, const uint8_t *tag, uint64_t width, uint64_t offset,
           uint64_t length, bool, uint64_t *stored, bool *corrupt) -> ml_error_stack * {
        auto *w = reinterpret_cast<MemoryStoreStream *>(ss);
        *stored = 0;
        *corrupt = false;
        auto found = store_of(c)->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
        if (found == store_of(c)->blobs.end()) return ml_error_stack_create(5, "BLOB is not in the blockpool.");
        if (offset > found->second.size()) return ml_error_stack_create(15, "Offset beyond the source BLOB.");
        uint64_t n = found->second.size() - offset < length ? found->second.size() - offset : length;
        if (w->data.size() < w->position + n) w->data.resize(w->position + n);
        memcpy(w->data.data() + w->position, found->second.data() + offset, n);
        w->position += n;
        *stored = n;
        return nullptr;
    };
    seam->bp_handle_store_stream_seek = [](void *, bp_store_store_stream_t *ss, ml_log *,
                                           uint64_t position) -> ml_error_stack * {
        reinterpret_cast<MemoryStoreStream *>(ss)->position = position;
        return nullptr;
    };
    seam->bp_handle_store_stream_tag = [](void *, bp_store_store_stream_t *ss, ml_log *, uint8_t *tag,
                                          uint64_t width) -> ml_error_stack * {
        std::string t = MemoryStore::tag_of(reinterpret_cast<MemoryStoreStream *>(ss)->data);
        memcpy(tag, t.data(), width);
        return nullptr;
    };
    seam->bp_handle_store_stream_finish = [](void *, bp_store_store_stream_t *ss, ml_log *, uint8_t *tag,
                                             uint64_t width) -> ml_error_stack * {
        auto *w = reinterpret_cast<MemoryStoreStream *>(ss);
        std::string t = w->store->put(w->data);
        memcpy(tag, t.data(), width);
        w->done = true;
        return nullptr;
    };
    seam->bp_handle_store_stream_get_operation_statistics =
        [](void *, bp_store_store_stream_t *ss, bp_statistics_operation_t *st) -> ml_error_stack * {
        auto *w = reinterpret_cast<MemoryStoreStream *>(ss);
        bp_statistics_operation_set(st, w->data.size(), w->data.size(), w->data.size() / 2);
        st->valid = 1;
        return nullptr;
    };
    seam->bp_handle_store_stream_flush = [](void *, bp_store_store_stream_t *ss, ml_log *) -> ml_error_stack * {
        auto *w = reinterpret_cast<MemoryStoreStream *>(ss);
        return w->held == nullptr ? nullptr : ml_error_stack_copy(w->held);
    };
    seam->bp_handle_store_stream_is_done = [](void *, bp_store_store_stream_t *ss) {
        return reinterpret_cast<MemoryStoreStream *>(ss)->done;
    };
    seam->bp_handle_store_stream_cancel = [](void *, bp_store_store_stream_t *ss, ml_log *) -> ml_error_stack * {
        reinterpret_cast<MemoryStoreStream *>(ss)->cancelled = true;
        return nullptr;
    };
    seam->bp_handle_store_stream_destroy = [](void *, bp_store_store_stream_t *ss) {
        auto *w = reinterpret_cast<MemoryStoreStream *>(ss);
        if (w->held != nullptr) ml_error_stack_destroy(w->held);
        delete w;
    };
}

// Serves StreamBLOB transactions until the connection fails, the client
// names another transaction or a server half stops; the last result.
inline int serve_stream_blob(transact_t *t, bp_server_access_t *access,
                             const bp_trans_stream_server_options_t *options, int *served = nullptr) {
    int rc = 0;
    for (;;) {
        if (ml_error_stack *e = tr_wait_eoc(t, 0)) {
            ml_error_stack_destroy(e);
            return rc;
        }
        char name[32] = {};
        tr_read(t, 0, name, sizeof name - 1);
        if (strcmp(name, "StreamBLOB") != 0) return rc;
        rc = bp_trans_stream_blob_server(t, nullptr, reinterpret_cast<bp_store_session_t *>(access), access,
                                         options);
        if (served != nullptr) ++*served;
        if (rc != 0) return rc;
    }
}

}  // namespace bp_test
