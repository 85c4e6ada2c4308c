// Test support for liberate through session handles: a small pool on disk
// of BLOCKLETS blocklets of which BLOBs hold every other one (blocklet i is
// held when i is even), the reference count of each afterwards, and a
// session handle in a transaction on a pool (local on its directory, or
// remote on a server at a port of 127.0.0.1). The runtime (memory banks,
// threads, metrics, the local store) is the caller's.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_local_store_test_util.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace liberate_test {

using bp_test::text_of;

constexpr uint32_t BLOCKLETS = 6;
constexpr uint32_t LENGTH = 3000;

inline std::vector<uint8_t> noise(uint32_t seed) { return cluster_test::noise(LENGTH, seed); }

// A session handle on a pool: local on its directory, or remote on a
// server, in a transaction.
struct Session {
    bp_handle_t *handle = nullptr;
    bp_session_handle_t *session = nullptr;
    std::string error;
    explicit Session(const std::string &directory) {
        handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "local", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_LOCAL;
        rope_set_cstr(info->root_directory, directory.c_str());
        open(info);
    }
    explicit Session(uint16_t port) {
        handle = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "remote", nullptr);
        bp_connect_info_t *info = bp_connect_info_create();
        info->handle_type = BP_HANDLE_TYPE_REMOTE;
        rope_set_cstr(info->host_name, "127.0.0.1");
        rope_set_cstr(info->server_id, "default");
        info->port = port;
        info->difference_protocol = BP_BNP_4;
        open(info);
        if (error.empty()) error = text_of(bp_session_handle_transaction_start(session));
    }
    void open(bp_connect_info_t *info) {
        error = text_of(bp_handle_connect(handle, info));
        bp_connect_info_destroy(info);
        if (error.empty()) error = text_of(bp_handle_open(handle, BP_RECOVER_BACKGROUND, nullptr, nullptr));
        if (error.empty()) error = text_of(bp_session_handle_create(handle, nullptr, &session));
    }
    bool remote() const { return bp_handle_get_type(handle) == BP_HANDLE_TYPE_REMOTE; }
    transact_t *transaction() const { return bp_client_get_transaction(bp_handle_get_client(handle)); }
    bp_blockpool_t *pool() const { return bp_session_handle_get_blockpool(session); }
    void *view() const { return bp_transaction_get_cluster_view(bp_session_handle_get_transaction(session)); }
    // The connection was dropped under the session: nothing more is sent.
    bool dropped = false;
    ~Session() {
        if (session != nullptr) {
            if (remote() && !dropped) {
                EXPECT_EQ(text_of(bp_session_handle_transaction_finish(session)), "");
            }
            EXPECT_EQ(text_of(bp_session_handle_destroy(session, nullptr)), "");
        }
        if (dropped) {
            ml_error_stack_drop(bp_handle_abort(handle));
        } else {
            EXPECT_EQ(text_of(bp_handle_close(handle, true, nullptr, nullptr)), "");
            if (remote()) {
                EXPECT_EQ(text_of(bp_handle_disconnect(handle)), "");
            }
        }
        bp_handle_destroy(handle);
    }
};

// Makes the pool (small caches, so that it opens quickly) and fills it;
// clusters[i] is where blocklet i went. "" or what failed.
inline std::string make_pool(const std::string &directory, int64_t reference_counting,
                             std::vector<uint32_t> *clusters) {
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNTING, reference_counting);
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
    bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 4 << 20);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 16 << 20);
    std::string e = text_of(bp_handle_create_blockpool(directory.c_str(), settings, nullptr));
    bp_settings_destroy(settings);
    if (!e.empty()) return e;
    Session s(directory);
    if (!s.error.empty()) return s.error;
    clusters->assign(BLOCKLETS, 0);
    for (uint32_t i = 0; i < BLOCKLETS && e.empty(); i++) {
        e = text_of(local_store_test::store_blocklet(s.pool(), s.view(), nullptr, noise(i), &(*clusters)[i]));
        if (e.empty() && i % 2 == 0) {
            std::vector<uint8_t> tag(bp_blockpool_get_tag_width(s.pool()), uint8_t(i));
            e = text_of(local_store_test::store_blob_rows(s.pool(), nullptr, tag, {{(*clusters)[i], noise(i)}}, 0));
        }
    }
    return e;
}

// The reference count of every blocklet of the pool (-1: gone).
inline std::vector<int64_t> counts(const std::string &directory, const std::vector<uint32_t> &clusters) {
    Session s(directory);
    EXPECT_EQ(s.error, "");
    std::vector<int64_t> out(BLOCKLETS, -2);
    for (uint32_t i = 0; i < BLOCKLETS && s.error.empty(); i++) {
        EXPECT_EQ(text_of(local_store_test::slot_count(s.view(), nullptr, clusters[i],
                                                       local_store_test::digest(s.pool(), noise(i)), &out[i])),
                  "");
    }
    return out;
}

}  // namespace liberate_test
