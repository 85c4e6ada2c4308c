// Test support for the server halves over Blockpools on disk: a Blockpool
// made in a temporary directory from "Name=Value" settings, opened through
// the local store with one session on it, the bytes its cluster bodies
// hold (what a store of new data adds), and a BLOB stored and read back
// whole through a store session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"

namespace bp_test {

// Bytes of the cluster body files of the Blockpool at directory.
inline uint64_t cluster_body_bytes(const std::string &directory) {
    bp_blockpool_t *p = bp_blockpool_create(directory.c_str());
    uint64_t total = 0;
    std::error_code ec;
    for (const auto &f : std::filesystem::recursive_directory_iterator(p->clusters_directory + "cluster_bodies", ec))
        if (f.is_regular_file()) total += f.file_size();
    bp_blockpool_destroy(p);
    return total;
}

// Stores bytes as one BLOB through session: "" and its tag, or the error
// (its code in *code).
inline std::string store_blob(bp::StoreSession *session, const std::string &bytes, std::string *tag,
                              int32_t *code = nullptr) {
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;  // one reference per store
    std::unique_ptr<bp::StoreStream> w;
    ml_error_stack *e = session->create_store_stream(nullptr, &params, &flags, false, false, 0, nullptr, &w).release();
    if (e == nullptr) e = w->write(nullptr, bytes.data(), bytes.size(), false).release();
    tag->assign(session->tag_length(), '\0');
    if (e == nullptr) e = w->finish(nullptr, reinterpret_cast<uint8_t *>(tag->data()), tag->size()).release();
    if (code != nullptr) *code = e != nullptr ? ml_error_stack_code(e) : 0;
    return text_of(e);
}

// The whole BLOB of tag read through session, or "error: " and the error.
inline std::string restore_blob(bp::StoreSession *session, const std::string &tag) {
    std::unique_ptr<bp::RetrieveStream> r;
    const auto *t = reinterpret_cast<const uint8_t *>(tag.data());
    std::string e = text_of(session->open_retrieve(nullptr, t, tag.size(), false, false, nullptr, &r).release());
    if (!e.empty()) return "error: " + e;
    std::string out(r->length(), '\0');
    uint64_t got = 0;
    while (e.empty() && got < out.size()) {
        uint64_t n = 0;
        e = text_of(r->read(nullptr, out.data() + got, out.size() - got, &n).release());
        if (n == 0) break;
        got += n;
    }
    return e.empty() ? out.substr(0, got) : "error: " + e;
}

// A Blockpool on disk behind the local store, with a handle and a session.
// Starts and stops the runtime parts the store's threads need.
struct DiskPool {
    std::string dir, pool;
    std::unique_ptr<bp::LocalStore> store;
    std::unique_ptr<bp::PoolHandle> handle;
    std::unique_ptr<bp::StoreSession> session;

    explicit DiskPool(const std::vector<std::string> &settings) {
        ml_thread_package_init();
        ml_metrics_initialise();
        dir = make_temp_dir("bp_disk_pool");
        pool = dir + "/pool/";
        bp_settings_t *s = bp_settings_create();
        std::string text = "=====(BeginBlockpoolSettingsV2)=====\n";
        for (std::string line : settings) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) line[eq] = ' ';
            text += line + "\n";
        }
        text += "=====(EndBlockpoolSettingsV2)=====\n";
        rope *r = rope_create_cstr(text.c_str());
        EXPECT_EQ(text_of(bp_settings_parse_text(r, s, bp_settings_set_integer_callback,
                                                 bp_settings_set_string_callback)),
                  "");
        rope_destroy(r);
        bool created = false;
        EXPECT_EQ(text_of(bp::LocalStore::ensure_pool(pool.c_str(), s, nullptr, &created)), "");
        bp_settings_destroy(s);
        store = std::make_unique<bp::LocalStore>();
        open();
    }
    ~DiskPool() {
        close();
        std::filesystem::remove_all(dir);
        ml_metrics_finalise();
        ml_thread_package_fini();
    }
    void open() {
        EXPECT_EQ(text_of(store->open(pool.c_str(), BP_RECOVER_BACKGROUND, nullptr, &handle).release()), "");
        if (handle != nullptr) {
            EXPECT_EQ(text_of(handle->start_session(nullptr, &session).release()), "");
        }
    }
    // Ends the session (its transaction commits) and closes the Blockpool.
    void close() {
        if (session != nullptr) {
            EXPECT_EQ(text_of(session->end(nullptr).release()), "");
        }
        if (handle != nullptr) {
            EXPECT_EQ(text_of(handle->close(nullptr).release()), "");
        }
        session.reset();
        handle.reset();
    }
    // Ends the session, committing its transaction, and starts another.
    void commit() {
        if (session != nullptr) {
            EXPECT_EQ(text_of(session->end(nullptr).release()), "");
        }
        session.reset();
        EXPECT_EQ(text_of(handle->start_session(nullptr, &session).release()), "");
    }
    uint64_t cluster_bytes() const { return cluster_body_bytes(pool); }
};

}  // namespace bp_test
