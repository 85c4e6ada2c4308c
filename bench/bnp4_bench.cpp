// BNP4 store at engine level: one client thread stores a synthetic RMAN
// stream (8 KiB blocks whose headers carry the pass number, data equal
// between passes) through the BLOB parser to the BNP4 store server over the
// stand-in store, the server on its own thread across an in-memory
// connection. Pass 1 is all new data with LZJB blocklets, pass 2 the same
// stream again, pass 3 with 5 % of the blocks changed. For each: MB/s,
// client CPU seconds and bytes on the wire, beside the BLOB parser alone,
// parser plus LZJB alone and memcpy on the same data in the same run. The
// passes run first with everything on the client's thread (pipeline mode 0,
// no compressing threads: the one-CPU path), then again into a fresh
// Blockpool with the helper threads the process's CPUs allow (wall MB/s
// against the first set; the client CPU figures count the client's thread
// only, so they are given for the first set).
//
//   bnp4_bench [MiB of stream, default 4096]
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/filter/bp_filter.h"
#include "blockpool/filter/bp_filter_test_util.h"
#include "blockpool/filter/bp_master_filter.h"
#include "blockpool/parse/bp_blob_parser.h"
#include "blockpool/protocol/bp_bnp4_client.h"
#include "blockpool/protocol/bp_bnp4_server.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/compress.h"

namespace {

constexpr uint64_t kBlock = 8192;
constexpr uint64_t kPiece = 1 << 20;  // bytes per write call

// The failure's text, "" for success; raw results adopt into the owner,
// which releases the stack.
std::string text_of(ml::Error e) {
    if (!e) return "";
    return ml_error_stack_text(e.get(), 2);
}

double thread_cpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Block k of a pass: data from the block's seed (changed blocks of pass 3
// take another), header fields with the block number and the pass.
void make_block(uint8_t *b, uint64_t k, uint32_t pass) {
    bool changed = pass == 3 && (k * 2654435761u) % 100 < 5;
    uint64_t x = (k + 1) * 0x9E3779B97F4A7C15ull ^ (changed ? 0x5555 : 0);
    for (uint64_t i = 0; i < kBlock; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(b + i, &x, 8);
    }
    // Some compressible runs so that LZJB has work that pays, and header
    // fields that are mostly zero as in a real backup piece.
    memset(b + 1024, int(k & 0xFF), 2048);
    memset(b, 0, 224);
    memcpy(b + 4, &k, 4);
    b[8] = uint8_t(pass);
    bp_filter_test::rman8k_block(b);
}

void make_piece(std::vector<uint8_t> &piece, uint64_t at, uint32_t pass) {
    for (uint64_t o = 0; o < piece.size(); o += kBlock) make_block(piece.data() + o, (at + o) / kBlock, pass);
}

struct Figures {
    double seconds = 0;  // in the measured calls only
    double finish = 0;   // of which in the finish (the store files the BLOB)
    double cpu = 0;
    uint64_t wire = 0;
    uint64_t requested = 0;
    std::string error;
};

Figures store_pass(bp::Store *store, bp::StoreSession *session, uint64_t total, uint32_t pass) {
    Figures f;
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    cs_set_read_timeout(a, 60000);
    cs_set_read_timeout(b, 60000);
    transact_t *client = tr_create(a), *server = tr_create(b);
    tr_set_channel_count(client, 32);
    tr_set_channel_count(server, 32);
    std::thread peer([&] {
        if (ml_error_stack *e = tr_wait_eoc(server, 0)) {
            ml_error_stack_destroy(e);
            return;
        }
        char name[64] = {};
        tr_read(server, 0, name, sizeof name - 1);
        bp_server_session_call_t call = {};
        call.transaction = server;
        call.store = store;
        call.session = session;
        call.bnp_version = 4;
        if (bp_bnp4_server_hello(&call) == 2) cs_pipe_close(b);
    });
    const bp_settings_t *settings = session->settings();
    bp_bnp4_client_connection_t c = {client, settings, 0};
    bp_bnp4_client_t *s = nullptr;
    f.error = text_of(bp_bnp4_client_create(&c, BP_FILTER_TYPE_RMAN8K, false, false, false, 0, nullptr,
                                            BP_BNP4_CLIENT_BUFFER_SIZE, &s));
    std::vector<uint8_t> piece(kPiece);
    uint64_t wire0 = cs_get_total_tx(a);
    for (uint64_t at = 0; at < total && f.error.empty(); at += kPiece) {
        make_piece(piece, at, pass);
        auto t0 = std::chrono::steady_clock::now();
        double c0 = thread_cpu();
        f.error = text_of(bp_bnp4_client_write(s, piece.data(), piece.size(), BP_BNP4_WRITE_DATA));
        f.cpu += thread_cpu() - c0;
        f.seconds += bench::seconds_since(t0);
    }
    if (s != nullptr) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = thread_cpu();
        if (f.error.empty()) f.error = text_of(bp_bnp4_client_finish(s));
        f.cpu += thread_cpu() - c0;
        f.finish = bench::seconds_since(t0);
        f.seconds += f.finish;
        bp_bnp4_client_counts_t counts;
        bp_bnp4_client_get_counts(s, &counts);
        f.requested = counts.blocklets_requested;
        if (bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_ACTIVE) text_of(bp_bnp4_client_abort(s));
        bp_bnp4_client_destroy(s);
    }
    f.wire = cs_get_total_tx(a) - wire0;
    ml_error_stack *e = tr_send_eot(client);
    if (e == nullptr) e = tr_wait_eot(client);
    if (e == nullptr) e = tr_next(client);
    text_of(e);
    peer.join();
    tr_destroy(client);
    tr_destroy(server);
    cs_destroy(a);
    cs_destroy(b);
    return f;
}

// The BLOB parser alone (and, with lzjb, every blocklet compressed) over
// the same stream in the same pieces; seconds in the measured calls.
uint64_t g_metadata = 0;

double parser_alone(const bp_settings_t *settings, uint64_t total, uint32_t pass, bool lzjb) {
    blocklet_parser *parser = bp_settings_create_parser(settings);
    bp_blob_parser *p = nullptr;
    if (ml_error_stack *e = bp_blob_parser_create(settings, parser, nullptr, 0, nullptr, nullptr,
                                                  BP_FILTER_TYPE_RMAN8K, nullptr, &p)) {
        text_of(e);
        return 0;
    }
    uint64_t maximum = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
    std::vector<uint8_t> work(maximum + 64), out(maximum + 64);
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> piece(kPiece);
    double seconds = 0;
    for (uint64_t at = 0; at < total; at += kPiece) {
        make_piece(piece, at, pass);
        auto t0 = std::chrono::steady_clock::now();
        uint64_t held = buffer.size();
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        bool final = at + kPiece >= total;
        text_of(bp_blob_parser_parse(p, buffer.data(), held, piece.size(), final));
        bp_parsed_blocklet b;
        while (bp_blob_parser_next_blocklet(p, &b)) {
            if (b.flags & BP_PARSED_BLOCKLET_META_DATA) g_metadata++;
            if (lzjb && b.length != 0)
                text_of(bp_parsed_blocklet_compress(&b, 7, 2, work.data(), work.size(), out.data(), out.size()));
        }
        buffer.erase(buffer.begin(), buffer.begin() + long(bp_blob_parser_consumed(p)));
        seconds += bench::seconds_since(t0);
    }
    bp_blob_parser_destroy(p);
    blocklet_parser_destroy(parser);
    return seconds;
}

double memcpy_alone(uint64_t total) {
    std::vector<uint8_t> piece(kPiece), copy(kPiece);
    double seconds = 0;
    for (uint64_t at = 0; at < total; at += kPiece) {
        make_piece(piece, at, 1);
        auto t0 = std::chrono::steady_clock::now();
        memcpy(copy.data(), piece.data(), piece.size());
        seconds += bench::seconds_since(t0);
        if (copy[5] == 0xEE && copy[6] == 0xEE) printf(" ");
    }
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 4096;
    uint64_t total = mib << 20;
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    if (ml_error_stack *e = bp_master_filter_library_initialise()) {
        fprintf(stderr, "bnp4_bench: %s\n", text_of(e).c_str());
        return 1;
    }
    bp_memory_store_t *store = nullptr;
    std::unique_ptr<bp::PoolHandle> handle;
    std::unique_ptr<bp::StoreSession> session;
    std::string e = text_of(bp_memory_store_create("/tmp", &store));
    for (const char *s : {"CompressionFunction=LZJB", "BNP4MenuCount_=1024"})
        if (e.empty()) e = text_of(bp_memory_store_set_setting(store, s));
    if (e.empty()) {
        e = text_of(bp_memory_store_store(store).open("/bench", BP_RECOVER_BACKGROUND, nullptr, &handle));
    }
    if (e.empty()) e = text_of(handle->start_session(nullptr, &session));
    if (!e.empty()) {
        fprintf(stderr, "bnp4_bench: %s\n", e.c_str());
        return 1;
    }
    const bp_settings_t *settings = session->settings();
    double mb = double(total) / 1e6;

    double copy = memcpy_alone(total);
    double parse = parser_alone(settings, total, 2, false);
    double parse_lzjb = parser_alone(settings, total, 1, true);
    printf("BNP4 store of a %lu MiB RMAN stream (8 KiB blocks, rman8K filter, 1 MiB writes)\n",
           static_cast<unsigned long>(mib));
    printf("%-28s %10s %10s %14s %8s %12s %14s\n", "", "MB/s", "CPU s", "wire bytes", "wire %", "finish s",
           "client CPU MB/s");
    printf("(MB/s is the client's wall rate with the server's work; finish s the store filing the BLOB)\n");
    printf("%-28s %10.0f   (%lu metadata blocklets)\n", "memcpy", mb / copy, static_cast<unsigned long>(g_metadata));
    printf("%-28s %10.0f\n", "BLOB parser alone", mb / parse);
    printf("%-28s %10.0f\n", "BLOB parser + LZJB alone", mb / parse_lzjb);
    ml_thread_package_init();
    bp_blob_parser_force_pipeline(0, 1);
    bp_bnp4_client_force_compressors(0);
    bench::row("bnp4", "memcpy", mb / copy, "MB/s");
    bench::row("bnp4", "BLOB parser alone", mb / parse, "MB/s", (mb / parse) / (mb / copy), "memcpy");
    const char *names[3] = {"pass 1 (new, LZJB)", "pass 2 (same stream)", "pass 3 (5 % changed)"};
    int status = 0;
    double one_cpu_rate[3] = {0, 0, 0};
    for (uint32_t pass = 1; pass <= 3; ++pass) {
        Figures f = store_pass(&bp_memory_store_store(store), session.get(), total, pass);
        if (!f.error.empty()) {
            fprintf(stderr, "bnp4_bench pass %u: %s\n", pass, f.error.c_str());
            status = 1;
            continue;
        }
        double rate = mb / f.seconds;
        one_cpu_rate[pass - 1] = rate;
        printf("%-28s %10.0f %10.2f %14lu %7.2f%% %12.2f %14.0f  (%lu blocklets sent)\n", names[pass - 1], rate,
               f.cpu, static_cast<unsigned long>(f.wire), 100.0 * double(f.wire) / double(total), f.finish,
               mb / f.cpu, static_cast<unsigned long>(f.requested));
        if (pass == 1) {
            bench::row("bnp4", "pass 1 store MB/s", rate, "MB/s", rate / (mb / parse_lzjb), "parser+LZJB (target 0.85)");
        }
        bench::row("bnp4", std::string("pass ") + std::to_string(pass) + " MB/s before finish",
                   mb / (f.seconds - f.finish), "MB/s", (mb / (f.seconds - f.finish)) / (mb / (pass == 1 ? parse_lzjb : parse)),
                   pass == 1 ? "parser+LZJB" : "parser alone");
        if (pass == 1) {
        } else if (pass == 2) {
            bench::row("bnp4", "pass 2 store MB/s", rate, "MB/s", rate / (mb / parse), "parser alone (target 0.90)");
            bench::row("bnp4", "pass 2 wire bytes", double(f.wire) / double(total) * 100, "%", -1,
                       "of the stream (target 3)");
        } else {
            bench::row("bnp4", "pass 3 store MB/s", rate, "MB/s", rate / (mb / parse), "parser alone");
        }
        bench::row("bnp4", std::string("pass ") + std::to_string(pass) + " client CPU", f.cpu, "s");
        bench::row("bnp4", std::string("pass ") + std::to_string(pass) + " client CPU rate", mb / f.cpu, "MB/s",
                   (mb / f.cpu) / (mb / (pass == 1 ? parse_lzjb : parse)), pass == 1 ? "parser+LZJB" : "parser alone");
    }
    text_of(session->end(nullptr));
    session.reset();
    text_of(handle->close(nullptr));
    handle.reset();

    // The same passes with the helper threads, into a Blockpool of their own.
    // BNP4_BENCH_MODE, _THREADS and _COMPRESSORS force the helpers' choice.
    const char *mode_env = getenv("BNP4_BENCH_MODE"), *threads_env = getenv("BNP4_BENCH_THREADS");
    const char *compressors_env = getenv("BNP4_BENCH_COMPRESSORS");
    bp_blob_parser_force_pipeline(mode_env ? atoi(mode_env) : -1, threads_env ? uint32_t(atoi(threads_env)) : 1);
    bp_bnp4_client_force_compressors(compressors_env ? atoi(compressors_env) : -1);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int ncpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    handle = nullptr;
    session = nullptr;
    e = text_of(bp_memory_store_store(store).open("/bench_helpers", BP_RECOVER_BACKGROUND, nullptr, &handle));
    if (e.empty()) e = text_of(handle->start_session(nullptr, &session));
    if (!e.empty()) {
        fprintf(stderr, "bnp4_bench: %s\n", e.c_str());
        status = 1;
    } else {
        printf("with helper threads (%d CPUs)\n", ncpu);
        for (uint32_t pass = 1; pass <= 3; ++pass) {
            Figures f = store_pass(&bp_memory_store_store(store), session.get(), total, pass);
            if (!f.error.empty()) {
                fprintf(stderr, "bnp4_bench pass %u with helpers: %s\n", pass, f.error.c_str());
                status = 1;
                continue;
            }
            const double rate = mb / f.seconds;
            printf("%-28s %10.0f %10s %14lu %7.2f%% %12.2f\n", names[pass - 1], rate, "-",
                   static_cast<unsigned long>(f.wire), 100.0 * double(f.wire) / double(total), f.finish);
            const double alone = mb / (pass == 1 ? parse_lzjb : parse);
            bench::row("bnp4", std::string("pass ") + std::to_string(pass) + " store MB/s, helpers", rate, "MB/s",
                       rate / alone, pass == 1 ? "parser+LZJB alone" : "parser alone");
            if (one_cpu_rate[pass - 1] > 0)
                bench::row("bnp4", std::string("pass ") + std::to_string(pass) + " helpers / one thread", rate / one_cpu_rate[pass - 1],
                           "x", -1, pass == 1 ? "target at least 2 on four CPUs" : "");
        }
        text_of(session->end(nullptr));
        session.reset();
        text_of(handle->close(nullptr));
        handle.reset();
    }
    bp_memory_store_destroy(store);
    ml_thread_package_fini();
    usebanks_finalise();
    return status;
}
