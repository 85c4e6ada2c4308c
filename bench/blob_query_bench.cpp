// Listing BLOBs: the QueryAllBLOBs handle iterator of a remote session
// through the engine's server on loopback beside the query iterator of a
// local session over the same pool (the baseline), records per second.
//
//   blob_query_bench [DIRECTORY] [COUNT]
//
// COUNT BLOBs (default 100,000, or BLOB_QUERY_BENCH_COUNT) of one to three
// rows over one stored blocklet are put straight into the BLOB tree of a
// fresh pool in DIRECTORY (default /var/tmp); the pool is removed at the
// end.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_local_store_test_util.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/engine/bp_blob_query.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/server.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"

namespace {

// Times the same BLOB listing twice over a pool it builds itself. main fills the pool through a
// local session and lists it there, closes that session, then starts a server thread on a free
// port and lists the same pool through a remote session. Both passes go through open_session, list
// and close_session, so the two timings cover the same loop. The BLOBs must be stored before the
// first listing, and the server thread joined before its objects are destroyed.
const char NAME[] = "blob_query";

void open_session(bp_handle_t **handle, bp_session_handle_t **session, const std::string &pool, uint16_t port) {
    *handle = bp_handle_create(port == 0 ? BP_HANDLE_TYPE_LOCAL : BP_HANDLE_TYPE_REMOTE, nullptr, "bench", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = port == 0 ? BP_HANDLE_TYPE_LOCAL : BP_HANDLE_TYPE_REMOTE;
    if (port == 0) {
        rope_set_cstr(info->root_directory, pool.c_str());
    } else {
        rope_set_cstr(info->host_name, "127.0.0.1");
        rope_set_cstr(info->server_id, "default");
        info->port = port;
        info->difference_protocol = BP_BNP_4;
    }
    bench::ok(bp_handle_connect(*handle, info));
    bp_connect_info_destroy(info);
    bench::ok(bp_handle_open(*handle, BP_RECOVERY_BACKGROUND, nullptr, nullptr));
    bench::ok(bp_session_handle_create(*handle, nullptr, session));
    // Only the remote session has its transaction started here; main takes the transaction of the
    // local one without such a call.
    if (port != 0) bench::ok(bp_session_handle_transaction_start(*session));
}

// Undoes open_session in reverse order: transaction, session, open handle, connection. The types
// are asked from the objects themselves, so the port need not be passed again.
void close_session(bp_handle_t *handle, bp_session_handle_t *session) {
    if (bp_session_handle_get_type(session) == BP_SESSION_HANDLE_TYPE_REMOTE)
        bench::ok(bp_session_handle_transaction_finish(session));
    bench::ok(bp_session_handle_destroy(session, nullptr));
    bench::ok(bp_handle_close(handle, true, nullptr, nullptr));
    if (bp_handle_get_type(handle) == BP_HANDLE_TYPE_REMOTE) bench::ok(bp_handle_disconnect(handle));
    bp_handle_destroy(handle);
}

// Lists every BLOB; the count.
uint64_t list(bp_session_handle_t *session) {
    bp_handle_query_iterator_t *it = nullptr;
    bench::ok(bp_handle_query_iterator_create(session, nullptr, &it));
    rope *tag = rope_create_cstr("");
    uint64_t n = 0;
    for (;;) {
        bp_blob_query_record_t r{tag, 0, 0, 0, 0, 0, 0, 0};
        bench::ok(bp_handle_query_iterator_next(it, nullptr, &r));
        // The end of the listing arrives as a record with an empty tag and not as an error, so the
        // test stands between the call and the count: three BLOBs take four calls and give 3.
        if (rope_length(tag) == 0) break;
        ++n;
    }
    rope_destroy(tag);
    bp_handle_query_iterator_destroy(it);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const char *env = getenv("BLOB_QUERY_BENCH_COUNT");
    // The second argument wins over the environment variable, which wins over the default.
    const uint64_t count = argc > 2 ? strtoull(argv[2], nullptr, 10) : env != nullptr ? strtoull(env, nullptr, 10) : 100000;
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    ml_thread_package_init();
    ml_metrics_initialise();
    ml_param p;
    param_initialise(&p);
    p.program_name = "blockpool";
    p.version = 3u << 16 | 5u << 8 | 6u;
    p.version_separator = '.';
    p.build_date = dt_now();
    param_apply(&p);
    std::string dir = base + "/blob_query_XXXXXX";
    // mkdtemp replaces the six X characters in place and needs them at the end of the string, so
    // the slash is added only afterwards.
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    dir += "/";
    const std::string pool = dir + "pool/";

    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
    bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE, 4096);
    bool created = false;
    bench::ok(bp::LocalStore::ensure_pool(pool.c_str(), settings, nullptr, &created));
    bp_settings_destroy(settings);

    // The pool's BLOBs, then the local listing.
    bp_handle_t *handle = nullptr;
    bp_session_handle_t *session = nullptr;
    open_session(&handle, &session, pool, 0);
    bp_blockpool_t *blockpool = bp_session_handle_get_blockpool(session);
    std::vector<uint8_t> data(4096);
    // The i / 13 term keeps the pattern from repeating every 256 bytes: data[0] is 0, but
    // data[256] is 1792 + 19, which is 19 in a byte.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 13);
    uint32_t cluster = 0;
    // The blocklet is stored once, and the cluster reported here goes into every row below.
    bench::ok(local_store_test::store_blocklet(
        blockpool, bp_transaction_get_cluster_view(bp_session_handle_get_transaction(session)), nullptr, data,
        &cluster));
    const uint64_t width = bp_session_handle_get_tag_length(session);
    for (uint64_t i = 0; i < count; ++i) {
        std::vector<uint8_t> tag(width);
        uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
        // The multiplier is odd, so each i gives a different x, and 8 tag bytes are enough to tell
        // the BLOBs apart. Longer tags repeat the bytes of x under another mask: for i = 0, byte 0
        // is 0x15 and byte 8 is 0x15 ^ 0xF8 = 0xED.
        for (size_t k = 0; k < width; ++k) tag[k] = uint8_t(x >> (8 * (k % 8))) ^ uint8_t(k * 31);
        // Row counts run 1, 2, 3, 1 and so on, so the default 100,000 BLOBs hold 199,999 rows.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rows(1 + i % 3, {cluster, data});
        bench::ok(local_store_test::store_blob_rows(blockpool, nullptr, tag, rows));
    }
    auto t0 = std::chrono::steady_clock::now();
    const uint64_t local_count = list(session);
    const double local = bench::seconds_since(t0);
    close_session(handle, session);

    // The server over the same pool and the remote listing.
    std::string text =
        "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
        "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir " + dir +
        "\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 600000\nNeedsSuper No\n"
        "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\nEnabled Yes\n"
        "ServerIP *\nClientIP *\nDomain None\nDomainAlias None\nSecurity None\nCompression *\n"
        "User *\nGroup *\nTimeoutMillisecs 600000\nAdminEmail a@b\nFileWriteRoot " + dir + "files/\n"
        "AdminWithoutSecurity Yes\n"  // the listing runs without security
        "-----(EndDefaultSettings)-----\n-----(BeginVirtualServer)-----\nID default\nDesc d\n"
        "BPRootDir " + pool + "\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n";
    bp_config_t *config = nullptr;
    bench::ok(bp_config_load_text("bench.conf", text.c_str(), 0600, nullptr, &config));
    static bp::LocalStore local_store;  // outlives every server
    bp_server_access_t *access = bp_server_access_create(nullptr, local_store);
    bp_server_t *server = bp_server_create(config, nullptr, nullptr, access);
    server->halves.maintenance = &bp::local_maintenance();
    server->halves.by_id[BP_TRANSACTION_QUERY_ALL_BLOBS] = bp_trans_query_all_blobs_half;
    server_t *master = server_create();
    bp_server_configure_master(server, master, "127.0.0.1");
    // Port 0 lets the system pick a free port. It has to be set after bp_server_configure_master,
    // which is given the configuration with its own port.
    master->port = 0;
    master->log = nullptr;
    bp_server_add_master(server, master);
    std::thread serving([master] {
        ml_error_stack *e = server_start(master);
        if (e != nullptr) ml_error_stack_destroy(e);
    });
    // The port is known only once the serving thread has bound it, so it is polled every 10 ms for
    // at most 10 seconds.
    for (int i = 0; i < 1000 && master->bound_port.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open_session(&handle, &session, pool, uint16_t(master->bound_port.load()));
    // The clock starts with the session already open, so connecting and starting the transaction
    // stay out of the remote time, just as opening stays out of the local one.
    t0 = std::chrono::steady_clock::now();
    const uint64_t remote_count = list(session);
    const double remote = bench::seconds_since(t0);
    close_session(handle, session);
    server_request_stop(master);
    // The join comes before server_destroy because the thread works on master until server_start
    // returns.
    serving.join();
    bp_server_remove_master(server, master);
    server_destroy(master);
    bp_server_access_close_all(access);
    bp_server_destroy(server);
    bp_server_access_destroy(access);
    bp_config_destroy(config);

    // A listing that lost or repeated records would make the rates meaningless, so both counts
    // must match before a row is printed.
    if (local_count != count || remote_count != count) {
        fprintf(stderr, "listed %llu locally and %llu remotely of %llu BLOBs\n",
                static_cast<unsigned long long>(local_count), static_cast<unsigned long long>(remote_count),
                static_cast<unsigned long long>(count));
        return 1;
    }
    const std::string size = std::to_string(count) + " BLOBs";
    const double local_rate = double(count) / std::max(1e-9, local);
    const double remote_rate = double(count) / std::max(1e-9, remote);
    bench::row(NAME, "Local query iterator, " + size, local_rate, "BLOBs/s");
    bench::row(NAME, "QueryAllBLOBs over loopback, " + size, remote_rate, "BLOBs/s", remote_rate / local_rate,
               "local query iterator (target >= 0.50)");
    std::filesystem::remove_all(dir);
    ml_metrics_finalise();
    ml_thread_package_fini();
    return 0;
}
