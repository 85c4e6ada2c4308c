// Throughput of the client API: one client thread storing and retrieving
// through bfst2_* against the Blockpool server over the stand-in store on
// loopback (in this process). A synthetic backup stream of MiB megabytes
// (default 256) is stored with BNP4 twice, the second pass with 2 % of its
// 64 KiB pieces changed, a stream of new data is stored (the server's
// blocklet compression, LZJB by default) and one stream is read back by its
// tag. Beside them, in the same run: memcpy of the same bytes, raw loopback
// TCP, and the engine-level BNP4 store of the second pass without the API.
// Client CPU seconds are those of the calling thread.
//
//   bfst2_bench [MiB]
#define BFST2_INTERNAL 1
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_remote_util.h"
#include "bench/bench_util.h"
#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"
#include "blockpool/engine/bp_engine_service_test_util.h"
#include "blockpool/engine/bp_handle_store.h"

namespace {

constexpr size_t kPiece = 65536;  // the plug-in hands over 64 KiB pieces

double thread_cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Pass {
    double mbps = 0, cpu = 0;
    _bfst2_link_stat_t link{};
    std::vector<uint8_t> tag;
};

struct Client : bench::RemoteClient {
    // The stream is `size` bytes of 64 KiB pieces; piece(i) gives each one.
    template <class Piece>
    Pass store(size_t size, Piece piece, uint64_t flags) {
        Pass p;
        _bfst2_store_t *s = nullptr;
        char *e = nullptr;
        double c0 = thread_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        if (bfst2_store_create(session, 0, &s, &e) || bfst2_store_start(s, flags, &e)) {
            fprintf(stderr, "bfst2_bench: %s\n", e ? e : "failed");
            exit(1);
        }
        for (size_t at = 0; at < size; at += kPiece) {
            bfst2_buffer_attach_memory(buffer, const_cast<uint8_t *>(piece(at / kPiece)),
                                       std::min(kPiece, size - at), 0, nullptr);
            if (bfst2_store_buffer(s, buffer, 0, 0, &e) != BFST2_SUCCESS) {
                fprintf(stderr, "bfst2_bench: %s\n", e ? e : "failed");
                exit(1);
            }
            bfst2_buffer_detach(buffer, 0, nullptr);
        }
        _bfst2_tag_t *tag = nullptr;
        bfst2_tag_create(&tag, static_cast<uint32_t>(width), nullptr);
        if (bfst2_store_finish(s, 0, &e) || bfst2_store_tag(s, 0, tag, &e)) {
            fprintf(stderr, "bfst2_bench: %s\n", e ? e : "failed");
            exit(1);
        }
        p.mbps = double(size) / bench::seconds_since(t0) / 1e6;
        p.cpu = thread_cpu_seconds() - c0;
        bfst2_store_get_link_statistics(s, 0, &p.link, nullptr);
        p.tag.assign(tag->bytes, tag->bytes + tag->length);
        bfst2_tag_destroy(tag, nullptr);
        bfst2_store_destroy(s, 0, nullptr);
        return p;
    }
    double retrieve(const std::vector<uint8_t> &tag_bytes, size_t length) {
        std::vector<uint8_t> out(kPiece);
        _bfst2_retrieve_t *r = nullptr;
        _bfst2_tag_t *tag = nullptr;
        bfst2_tag_create(&tag, static_cast<uint32_t>(width), nullptr);
        memcpy(tag->bytes, tag_bytes.data(), width);
        auto t0 = std::chrono::steady_clock::now();
        bfst2_retrieve_create(session, 0, &r, nullptr);
        if (bfst2_retrieve_start(r, tag, 0, nullptr) != BFST2_SUCCESS) exit(1);
        uint64_t total = 0, got = 0, remaining = 1;
        while (remaining > 0) {
            bfst2_buffer_attach_memory(buffer, out.data(), out.size(), 0, nullptr);
            if (bfst2_retrieve_buffer(r, buffer, 0, 0, &got, &remaining, nullptr) != BFST2_SUCCESS || got == 0) break;
            bfst2_buffer_detach(buffer, 0, nullptr);
            total += got;
        }
        bfst2_buffer_detach(buffer, 0, nullptr);
        bfst2_retrieve_finish(r, 0, nullptr);
        bfst2_retrieve_destroy(r, 0, nullptr);
        bfst2_tag_destroy(tag, nullptr);
        if (total != length) {
            fprintf(stderr, "bfst2_bench: read %llu of %zu bytes\n", (unsigned long long)total, length);
            exit(1);
        }
        return double(length) / bench::seconds_since(t0) / 1e6;
    }
    // The same store below the API: the engine's store stream handle.
    template <class Piece>
    double engine_store(size_t size, Piece piece) {
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        flags.bnp = 1;
        bp_store_stream_handle_t *s = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        if (bp_handle_store_stream_create(session->session, nullptr, &params, &flags, false, false, true, nullptr, &s))
            exit(1);
        for (size_t at = 0; at < size; at += kPiece)
            if (bp_handle_store_stream_write(s, nullptr, piece(at / kPiece), std::min(kPiece, size - at), false))
                exit(1);
        std::vector<uint8_t> tag(width);
        if (bp_handle_store_stream_finish(s, nullptr, tag.data())) exit(1);
        double mbps = double(size) / bench::seconds_since(t0) / 1e6;
        bp_handle_store_stream_destroy(s, nullptr);
        return mbps;
    }
};

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
    size_t size = mib << 20;
    if (bfst2_initialize("bfst2_bench", nullptr) != BFST2_SUCCESS) return 1;
    int rc = 0;
    {
        bp_test::StandinService service;
        Client client;
        if (!client.open(service.port(), "bfst2_bench")) return 1;

        // One stream in memory; the second passes differ from it in 2 % of
        // their pieces (each pass its own new pieces), so memory stays at
        // one stream and 4 % more.
        size_t pieces = (size + kPiece - 1) / kPiece, per_pass = pieces / 50 + 1;
        std::vector<uint8_t> first(size), changed(2 * per_pass * kPiece);
        for (size_t i = 0; i < pieces; i++)
            bench::fill(first.data() + i * kPiece, std::min(kPiece, size - i * kPiece), i);
        for (size_t j = 0; j < 2 * per_pass; j++) bench::fill(changed.data() + j * kPiece, kPiece, 1000000 + j);
        auto pass1 = [&](size_t i) -> const uint8_t * { return first.data() + i * kPiece; };
        auto pass2 = [&](size_t i) -> const uint8_t * {
            return i % 50 == 7 ? changed.data() + (i / 50) * kPiece : first.data() + i * kPiece;
        };
        auto pass2b = [&](size_t i) -> const uint8_t * {
            return i % 50 == 31 ? changed.data() + (per_pass + i / 50) * kPiece : first.data() + i * kPiece;
        };

        std::vector<uint8_t> copy(std::min<size_t>(size, 64 << 20));
        auto t0 = std::chrono::steady_clock::now();
        for (size_t at = 0; at < size; at += copy.size())
            memcpy(copy.data(), first.data() + at, std::min(copy.size(), size - at));
        double memcpy_mbps = double(size) / bench::seconds_since(t0) / 1e6;
        double tcp_mbps = bench::raw_tcp_mbps(kPiece, size);

        Pass p1 = client.store(size, pass1, BFST2_FLAG_BNP);
        Pass p2 = client.store(size, pass2, BFST2_FLAG_BNP);
        double engine2 = client.engine_store(size, pass2b);
        double read_mbps = client.retrieve(p1.tag, size);
        // New data: the stream's memory refilled with pieces never stored.
        for (size_t i = 0; i < pieces; i++)
            bench::fill(first.data() + i * kPiece, std::min(kPiece, size - i * kPiece), 5000000 + i);
        Pass p3 = client.store(size, pass1, BFST2_FLAG_BNP);
        client.close();

        bench::row("bfst2", "memcpy", memcpy_mbps, "MB/s");
        bench::row("bfst2", "raw loopback TCP", tcp_mbps, "MB/s");
        bench::row("bfst2", "BNP4 store, first pass", p1.mbps, "MB/s", p1.mbps / tcp_mbps, "raw TCP");
        bench::row("bfst2", "BNP4 store, first pass client CPU", p1.cpu, "s");
        bench::row("bfst2", "BNP4 store, first pass bytes sent", double(p1.link.actual_tx) / 1e6, "MB");
        bench::row("bfst2", "BNP4 store, 98% duplicate", p2.mbps, "MB/s", p2.mbps / engine2, "engine store");
        bench::row("bfst2", "BNP4 store, 98% duplicate client CPU", p2.cpu, "s");
        bench::row("bfst2", "BNP4 store, 98% duplicate bytes sent", double(p2.link.actual_tx) / 1e6, "MB",
                   double(p2.link.actual_tx) / double(p1.link.actual_tx ? p1.link.actual_tx : 1), "first pass");
        bench::row("bfst2", "engine BNP4 store, 98% duplicate", engine2, "MB/s", engine2 / memcpy_mbps, "memcpy");
        bench::row("bfst2", "BNP4 store, new data (LZJB)", p3.mbps, "MB/s", p3.mbps / tcp_mbps, "raw TCP");
        bench::row("bfst2", "BNP4 store, new data client CPU", p3.cpu, "s");
        bench::row("bfst2", "retrieve by tag", read_mbps, "MB/s", read_mbps / tcp_mbps, "raw TCP");
    }
    if (bfst2_finalize(nullptr) != BFST2_SUCCESS) rc = 1;
    return rc;
}
