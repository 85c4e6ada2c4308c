// Test support for connections and transactions: two transactions joined
// through in-memory byte pairs with a pump in the middle that records (and
// may alter) what the client sends, and parcel splitting of a plain stream.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"

namespace transact_test {

// Takes every byte waiting on an in-memory end (never waits).
inline std::string take_all(cs_t *from) {
    std::string out;
    uint8_t buffer[65536];
    for (;;) {
        if (cs_poll_readable(from) <= 0) break;
        uint64_t got = 0;
        cs_read_timeout(from, buffer, sizeof buffer, 0, &got);
        if (got == 0) break;
        out.append(reinterpret_cast<char *>(buffer), got);
    }
    return out;
}

inline void put(cs_t *to, const std::string &bytes) {
    if (!bytes.empty()) cs_write(to, bytes.data(), int64_t(bytes.size()));
}

// client <-> [cx | pump | sy] <-> server
struct Link {
    cs_t *client_end = nullptr, *cx = nullptr, *sy = nullptr, *server_end = nullptr;
    transact_t *client = nullptr, *server = nullptr;
    std::string sent;  // everything the client sent, as it left the client

    Link() {
        cs_create_pair(&client_end, &cx);
        cs_create_pair(&sy, &server_end);
        client = tr_create(client_end);
        server = tr_create(server_end);
    }
    ~Link() {
        tr_destroy(client);
        tr_destroy(server);
        cs_destroy(client_end);
        cs_destroy(cx);
        cs_destroy(sy);
        cs_destroy(server_end);
    }
    // Client -> server bytes pass through (recorded); server -> client too.
    void pump() {
        std::string up = take_all(cx);
        sent += up;
        put(sy, up);
        put(cx, take_all(sy));
    }
    // Client -> server bytes are kept back (recorded only).
    std::string hold() {
        std::string up = take_all(cx);
        sent += up;
        return up;
    }
    void deliver(const std::string &bytes) { put(sy, bytes); }
    void close_to_server() { cs_pipe_close(sy); }
};

inline uint32_t be32(const std::string &s, size_t at) {
    return ml_load_be32(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

// Splits a plain (unencrypted) parcel stream into its parcels.
inline std::vector<std::string> split_parcels(const std::string &stream) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 24 <= stream.size()) {
        uint32_t L = be32(stream, at + 16);
        size_t total = 4 + 20 + L + (8 - (L + 4) % 8) % 8 + 4;
        if (at + total > stream.size()) break;
        out.push_back(stream.substr(at, total));
        at += total;
    }
    return out;
}

inline std::string text_of(ml_error_stack *e) {
    std::string s = e != nullptr ? ml_error_stack_text(e, 3) : "";
    if (e != nullptr) ml_error_stack_destroy(e);
    return s;
}

}  // namespace transact_test
