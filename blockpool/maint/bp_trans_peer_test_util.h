// Test support for the maintenance transactions against a raw peer: a
// client half run against a raw server over a socket pair, and a raw
// client's scripts run on connections to a Blockpool server on loopback,
// with whether each connection still answers afterwards. Script text for
// big-endian numbers and reply errors.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/protocol/bp_raw_peer.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/test_wait.h"

namespace maint_peer_test {

using bp_test::text_of;

// Script text of a big-endian u32 / u64.
inline std::string be32(uint32_t v) {
    char b[20];
    snprintf(b, sizeof b, "\\x%02X\\x%02X\\x%02X\\x%02X", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    return b;
}
inline std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

// A server's reply error as script steps: code (escaped bytes) on
// code_channel, text (when not empty) on text_channel, both ended.
inline std::string reply_steps(const std::string &code, const std::string &text, uint16_t code_channel = 0,
                               uint16_t text_channel = 1) {
    const std::string cc = std::to_string(code_channel), tc = std::to_string(text_channel);
    std::string s = "write " + cc + " " + code + "\neoc " + cc + "\n";
    if (!text.empty()) s += "write " + tc + " " + text + "\n";
    return s + "eoc " + tc + "\n";
}

// What a raw peer saw and did.
struct Played {
    std::string error;               // the half's error text ("" for none)
    std::vector<std::string> reads;  // the peer's read steps
    std::string peer_error;          // the script's own failure
};

// Runs half as the client against a raw server playing script over a
// socket pair (read time-out timeout_ms: by default the long limit of a
// peer that answers); a close step ends the pipe.
inline Played against(const std::string &script, const std::function<ml_error_stack *(transact_t *)> &half,
                      uint64_t timeout_ms = test_wait::kPeerLimitMs) {
    bp_test::TransactPair p(timeout_ms);
    Played out;
    bp_raw_peer_result r;
    std::thread server([&] {
        out.peer_error = text_of(bp_raw_peer_run(p.server, script, &r));
        if (r.closed) cs_pipe_close(p.b);
    });
    out.error = text_of(half(p.client));
    server.join();
    out.reads = r.reads;
    return out;
}

// A server for raw clients' scripts: two small BLOBs in the pool, and the
// halves install offers.
inline bp_maint_test::DiskService::Options raw_client_service(std::function<void(bp_server_halves_t *)> install) {
    bp_maint_test::DiskService::Options o;
    o.install = std::move(install);
    o.blobs = 2;
    o.blob_bytes = 60000;
    return o;
}

// What a raw client's script got from the server.
struct Served {
    std::vector<std::string> reads;
    std::string peer_error;
    bool kept = false;  // the connection answered a Ping afterwards
};

// A raw client of the server on port: each script runs as the client on
// the current connection (inside TransactionStart), on a new one after the
// server ended the last; a close step aborts the connection.
class RawClient {
public:
    explicit RawClient(uint16_t port) : port_(port) {}
    Served run(const std::string &script) {
        Served out;
        if (s_.session == nullptr) {
            EXPECT_EQ(s_.open_remote(port_), "");
            if (s_.session == nullptr) return out;
        }
        transact_t *t = bp_client_get_transaction(bp_handle_get_client(s_.handle));
        bp_raw_peer_result r;
        out.peer_error = text_of(bp_raw_peer_run(t, script, &r));
        out.reads = r.reads;
        if (r.closed) {
            text_of(bp_handle_abort(s_.handle));
        } else if (out.peer_error.empty()) {
            out.kept = text_of(bp_trans_ping_client(t)).empty();
        }
        if (!out.kept) s_.close();
        return out;
    }

private:
    uint16_t port_;
    bp_maint_test::Session s_;
};

// "C:" and the bytes of a reply code as a read step records them.
inline std::string code_read(uint16_t channel, uint32_t code) {
    const char b[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    return std::to_string(channel) + ":" + std::string(b, 4);
}

}  // namespace maint_peer_test
