// Test support for the StreamBLOB halves: a store in memory behind the
// bp::Store interface (BLOBs by tag, the MD5 of their bytes; retrieve and store
// streams; asynchronous requests completed at issue), a minimal dispatcher
// that serves StreamBLOB transactions on a server transaction, and the
// client's connection record for a transaction pair.
#pragma once

#include <string.h>

#include <deque>
#include <map>
#include <memory>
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

// The streams and the session keep plain pointers to this object, so it has to outlive them. It
// owns only the settings, the BLOB bytes and the token counter.
struct MemoryStore {
    std::map<std::string, std::string> blobs;  // tag bytes -> content
    bp_settings_t *settings = bp_settings_create();
    // One counter serves every retrieve stream over this store, so tokens stay distinct across
    // streams: the first request issued gets 0x100, the next 0x101, whichever stream it came from.
    uint64_t next_token = 0x100;
    bool fail_store_writes = false;  // the store stream holds an error after a write
    bool scribble = false;           // a write changes its source's first byte (another writer)
    MemoryStore() = default;
    ~MemoryStore() { bp_settings_destroy(settings); }
    // A copy would share the settings pointer, and both destructors would then destroy the same
    // settings.
    MemoryStore(const MemoryStore &) = delete;
    MemoryStore &operator=(const MemoryStore &) = delete;

    // Static, so a test can work out the tag of bytes it has not stored. The result is raw digest
    // bytes that may contain zeros, which is why the string is built with an explicit length of 16
    // and must not be treated as C text.
    static std::string tag_of(const std::string &data) {
        uint8_t digest[16];
        signature_t *sg = sg_create(9);
        sg_digest(sg, data.data(), data.size(), digest);
        sg_destroy(sg);
        return std::string(reinterpret_cast<char *>(digest), 16);
    }
    // Storing the same content twice lands on the same key and leaves a single entry. The map node
    // stays where it is, so a retrieve stream already open on that BLOB keeps a valid pointer.
    std::string put(const std::string &data) {
        std::string tag = tag_of(data);
        blobs[tag] = data;
        return tag;
    }
};

// What the test store does not offer.
inline ml_error_stack *refused() { return ml_error_stack_create(7, "Blockpool feature is not supported."); }

// Offers two independent ways to read. The calls read and seek move the cursor, while issue and
// next work from the offset in each request and leave the cursor alone.
struct MemoryRetrieve final : bp::RetrieveStream {
    MemoryStore *store = nullptr;
    // Points into the map of the store. Inserting into a std::map does not move existing entries,
    // so the pointer survives later stores for as long as the store itself lives.
    const std::string *blob = nullptr;  // the stored bytes (BLOBs are never removed)
    const std::string &data() const { return *blob; }
    uint64_t at = 0;
    std::deque<bp_retrieve_stream_request_t *> done;

    // Requests that next has not handed out still belong to the stream and are destroyed here.
    // Those already popped are the caller's.
    ~MemoryRetrieve() override {
        for (auto *q : done) bp_retrieve_stream_request_destroy(q);
    }
    ml::Error read(ml_log *, void *buffer, uint64_t length, uint64_t *read) override {
        // The comparison comes first because the subtraction is unsigned and would wrap if the
        // cursor were past the end. With 10 bytes and the cursor at 8, a read of 5 copies 2 and
        // succeeds; the following read returns 0 bytes, also without an error.
        uint64_t left = at < data().size() ? data().size() - at : 0;
        *read = length < left ? length : left;
        memcpy(buffer, data().data() + at, *read);
        at += *read;
        return nullptr;
    }
    ml::Error seek(ml_log *, uint64_t position) override {
        // A position equal to the length is allowed: at_end is then true and a read yields 0
        // bytes.
        if (position > data().size()) return ml_error_stack_create(8, "Seek beyond the end of the BLOB.");
        at = position;
        return nullptr;
    }
    uint64_t length() override { return uint64_t(data().size()); }
    bool at_end() override { return at >= data().size(); }
    ml::Error make_buffer(uint64_t end, uint64_t, uint32_t type, uint32_t kind, const rope *key,
                          bp_stream_buffer_t **out) override {
        // Exactly 64 MiB passes; one byte more fails with 10006 before any buffer is created. The
        // kind and key arguments matter only for shared memory.
        if (end > (64u << 20)) return ml_error_stack_create(10006, "Retrieve buffer budget exceeded.");
        *out = type == BP_STREAM_BUFFER_MEMORY ? bp_stream_buffer_create_memory(end)
                                               : bp_stream_buffer_create_shared_memory(kind, key, end);
        return nullptr;
    }
    void release_buffer(bp_stream_buffer_t *b) override { bp_stream_buffer_destroy(b); }
    // Does all the copying before it returns. A failure of a single request is recorded in that
    // request and the call still returns null, so callers have to look at each request they get
    // from next.
    ml::Error issue(bp_retrieve_stream_request_t **requests, uint64_t count) override {
        for (uint64_t i = 0; i < count; ++i) {
            bp_retrieve_stream_request_t *q = requests[i];
            // Set before anything can fail, so a request that ends in an error has a token as
            // well.
            bp_retrieve_stream_request_set_token(q, store->next_token++);
            bp_stream_buffer_t *b = bp_retrieve_stream_request_get_buffer(q);
            uint64_t offset = bp_retrieve_stream_request_get_offset(q);
            uint64_t want = bp_retrieve_stream_request_get_length(q);
            // The length is cut twice, first to the room in the buffer and then to what the BLOB
            // holds after the offset. Asking for 100 bytes with 64 available and 40 left in the
            // BLOB gives 40.
            if (want > bp_stream_buffer_get_available(b)) want = bp_stream_buffer_get_available(b);
            // An offset equal to the BLOB's length is no error and completes with a result length
            // of 0.
            if (offset > data().size()) {
                bp_retrieve_stream_request_set_error(q, ml_error_stack_create(8, "Offset beyond the BLOB."));
            } else {
                uint64_t n = data().size() - offset < want ? data().size() - offset : want;
                uint8_t *bytes = nullptr;
                ml_error_stack *e = bp_stream_buffer_map(b, &bytes);
                if (e != nullptr) {
                    bp_retrieve_stream_request_set_error(q, e);
                } else {
                    // The mapping begins at the start of the buffer, so the buffer's own offset is
                    // added to reach the place where the result goes.
                    memcpy(bytes + bp_stream_buffer_get_offset(b), data().data() + offset, n);
                    bp_retrieve_stream_request_set_result_length(q, n);
                }
            }
            // Failed requests are queued too, so next returns one request for each one issued, in
            // the order of issue.
            done.push_back(q);
        }
        return nullptr;
    }
    // Never waits, since every request is complete once issued; an empty queue is therefore an
    // error instead of a timeout.
    ml::Error next(uint32_t, bp_retrieve_stream_request_t **out) override {
        if (done.empty()) return ml_error_stack_create(8, "No asynchronous retrieve request is outstanding.");
        *out = done.front();
        done.pop_front();
        return nullptr;
    }
    // Only confirms that the token is still queued. The request stays in the queue with its result
    // and has to be collected through next; after that its token counts as invalid.
    ml::Error cancel(uint64_t token) override {
        for (auto *q : done)
            if (bp_retrieve_stream_request_get_token(q) == token) return nullptr;
        return ml_error_stack_create(8, "Request token 0x%lx is invalid.", (unsigned long)token);
    }
};

// Collects the content in memory and touches the store only in finish. A stream that is cancelled
// or destroyed before that leaves no BLOB behind.
struct MemoryStoreStream final : bp::StoreStream {
    MemoryStore *store = nullptr;
    std::string data;
    uint64_t at = 0;
    bool finished = false;
    bool cancelled = false;
    // Created by a write and reported by flush, which hands out copies so that this one stays
    // owned here until the destructor.
    ml_error_stack *held = nullptr;

    ~MemoryStoreStream() override {
        if (held != nullptr) ml_error_stack_destroy(held);
    }
    ml::Error write(ml_log *, const void *bytes, uint64_t length, bool) override {
        // Writing overwrites from the cursor and grows the data only when needed: with 10 bytes
        // and the cursor at 8, a write of 5 replaces two bytes and extends the data to 13. A gap
        // left by a seek past the end is filled with zeros.
        if (data.size() < at + length) data.resize(at + length);
        memcpy(data.data() + at, bytes, length);
        // Happens after the copy, so the stream keeps the original bytes while the caller's memory
        // now differs in one bit. The source must be writable memory when this switch is on.
        if (store->scribble && length != 0) *static_cast<uint8_t *>(const_cast<void *>(bytes)) ^= 1;
        at += length;
        // The write still succeeds and its bytes are kept; the error first shows when flush is
        // called. Only the first such write creates it.
        if (store->fail_store_writes && held == nullptr) held = ml_error_stack_create(10014, "The disk is full.");
        return nullptr;
    }
    ml::Error write_from_blob(ml_log *, const uint8_t *tag, uint64_t width, uint64_t offset, uint64_t length, bool,
                              uint64_t *stored, bool *corrupt) override {
        *stored = 0;
        *corrupt = false;
        auto found = store->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
        if (found == store->blobs.end()) return ml_error_stack_create(5, "BLOB is not in the blockpool.");
        if (offset > found->second.size()) return ml_error_stack_create(15, "Offset beyond the source BLOB.");
        // A length past the end of the source is shortened, not refused. From a source of 10
        // bytes, offset 6 and length 8 copy 4, and the caller learns this from the stored count.
        uint64_t n = found->second.size() - offset < length ? found->second.size() - offset : length;
        if (data.size() < at + n) data.resize(at + n);
        memcpy(data.data() + at, found->second.data() + offset, n);
        at += n;
        *stored = n;
        return nullptr;
    }
    // Accepts positions beyond the current data; nothing grows until the next write.
    ml::Error seek(ml_log *, uint64_t position) override {
        at = position;
        return nullptr;
    }
    // Covers all the data collected so far and changes nothing, so it can be asked for between
    // writes. The width must not exceed the 16 bytes that tag_of returns.
    ml::Error tag(ml_log *, uint8_t *tag, uint64_t width) override {
        std::string t = MemoryStore::tag_of(data);
        memcpy(tag, t.data(), width);
        return nullptr;
    }
    // Puts the content into the store, where open_retrieve can find it under the tag returned
    // here.
    ml::Error finish(ml_log *, uint8_t *tag, uint64_t width) override {
        std::string t = store->put(data);
        memcpy(tag, t.data(), width);
        finished = true;
        return nullptr;
    }
    ml::Error statistics(bp_statistics_operation_t *st) override {
        // Computed from the size alone so that a test can predict it: 1000 bytes of data give
        // 1000, 1000 and 500.
        bp_statistics_operation_set(st, data.size(), data.size(), data.size() / 2);
        st->valid = 1;
        return nullptr;
    }
    ml::Error flush(ml_log *) override { return held == nullptr ? nullptr : ml_error_stack_copy(held); }
    uint64_t position() override { return 0; }
    uint64_t length() override { return 0; }
    bool done() override { return finished; }
    ml::Error cancel(ml_log *) override {
        cancelled = true;
        return nullptr;
    }
};

// The store's one session: the streams; everything else is refused.
struct MemorySession final : bp::StoreSession {
    MemoryStore *store = nullptr;
    bool operations = false;  // operations are bracketed (refused when not)

    ml::Error end(ml_log *) override { return nullptr; }
    uint32_t type() override { return BP_SESSION_HANDLE_TYPE_LOCAL; }
    const bp_settings_t *settings() override { return store->settings; }
    uint64_t tag_length() override { return kStreamTagWidth; }
    void add_statistics(ml_log *, uint32_t, int64_t) override {}
    void observe(ml_observe *) override {}
    // With the default setting a caller sees the start of an operation refused; a test that needs
    // operations has to set the flag first.
    ml::Error start_operation(ml_log *) override { return operations ? nullptr : refused(); }
    void finish_operation(ml_log *) override {}
    bool logs_blob_operations() override { return false; }
    ml::Error query_blob(ml_log *, const uint8_t *, uint64_t, bp_blob_query_t *) override { return refused(); }
    ml::Error query_blob_length(ml_log *, const uint8_t *, uint64_t, bool *, uint64_t *) override { return refused(); }
    ml::Error add_references(ml_log *, const uint8_t *, uint64_t, uint32_t, bool, bool, bool,
                             bp_statistics_operation_t *) override {
        return refused();
    }
    ml::Error flush(ml_log *, uint32_t, bool) override { return refused(); }
    ml::Error open_retrieve(ml_log *, const uint8_t *tag, uint64_t width, bool, bool, ml_observe *,
                            std::unique_ptr<bp::RetrieveStream> *out) override {
        auto found = store->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
        if (found == store->blobs.end()) return ml_error_stack_create(5, "Internal reference #0896D5CD.");
        auto r = std::make_unique<MemoryRetrieve>();
        r->store = store;
        // The stream borrows the string in the map and makes no copy.
        r->blob = &found->second;
        *out = std::move(r);
        return nullptr;
    }
    // Parameters and flags are ignored: each stream starts empty, and nothing is visible in the
    // store until its finish.
    ml::Error create_store_stream(ml_log *, const bp_blob_store_params_t *, const bp_blob_store_flags_t *, bool, bool,
                                  uint32_t, ml_observe *, std::unique_ptr<bp::StoreStream> *out) override {
        auto w = std::make_unique<MemoryStoreStream>();
        w->store = store;
        *out = std::move(w);
        return nullptr;
    }
    ml::Error create_parsed_store(ml_log *, const bp_store_parsed_options_t *,
                                  std::unique_ptr<bp::ParsedStore> *) override {
        return refused();
    }
    ml::Error create_stitch_master(ml_log *, std::unique_ptr<bp::StitchMaster> *) override { return refused(); }
    ml::Error create_tag_calculator(uint32_t, std::unique_ptr<bp::TagCalculator> *) override { return refused(); }
    ml::Error create_blob_budget(std::unique_ptr<bp::BlobBudget> *) override { return refused(); }
    bp::ClusterView *cluster_view() override { return nullptr; }
    ml::Error retrieve_to_file(ml_log *, const uint8_t *, uint64_t, const bp_store_local_file_t *, bool, uint64_t,
                               uint64_t, bool, ml_observe *) override {
        return refused();
    }
    ml::Error store_from_file(ml_log *, const bp_store_local_file_t *, const bp_blob_store_params_t *,
                              const bp_blob_store_flags_t *, uint8_t *, uint64_t, bp_statistics_operation_t *,
                              ml_observe *) override {
        return refused();
    }
    ml::Error open_parsed_retrieve(ml_log *, const uint8_t *, uint64_t, bool, std::unique_ptr<bp::ParsedRetrieve> *,
                                   bool *partial) override {
        *partial = false;
        return refused();
    }
};

// The store behind a server access: StreamBLOB transactions run on its one
// session; no Blockpool is opened.
struct MemoryStoreFace final : bp::Store {
    // Held by value, so all transactions served through this face share one session and its
    // operations flag, and the session ends with the face.
    MemorySession session;
    explicit MemoryStoreFace(MemoryStore *store) { session.store = store; }
    ml::Error open(const char *, uint32_t, ml_log *, std::unique_ptr<bp::PoolHandle> *) override { return refused(); }
};

// Serves StreamBLOB transactions until the connection fails, the client
// names another transaction or a server half stops; the last result.
inline int serve_stream_blob(transact_t *t, bp_server_access_t *access,
                             const bp_trans_stream_server_options_t *options, int *served = nullptr) {
    // Any non-zero result returns at once below, so leaving through a failed wait or another
    // transaction name always gives 0.
    int rc = 0;
    for (;;) {
        // Waiting for the end of channel 0 makes sure the whole name has arrived before it is
        // read. A failed wait is the ordinary way out once the client is gone, so its error is
        // dropped.
        if (ml_error_stack *e = tr_wait_eoc(t, 0)) {
            ml_error_stack_destroy(e);
            return rc;
        }
        char name[32] = {};
        // Reading one byte less than the zeroed array holds keeps the name terminated. A longer
        // name is cut to 31 characters and cannot match.
        tr_read(t, 0, name, sizeof name - 1);
        if (strcmp(name, "StreamBLOB") != 0) return rc;
        // The cast is unchecked: the access must have been built over a MemoryStoreFace, or the
        // session reference is meaningless.
        rc = bp_trans_stream_blob_server(t, nullptr, &static_cast<MemoryStoreFace &>(bp_server_access_get_store(access)).session,
                                         access, options);
        // Counted before the result is looked at, so a transaction whose server half failed is
        // included.
        if (served != nullptr) ++*served;
        if (rc != 0) return rc;
    }
}

}  // namespace bp_test
