// Many BNP4 store sessions at once against the appliance process with its
// Blockpool on disk, the appliance killed (SIGKILL) while they store: once
// it is started again on the same files, every BLOB whose store was
// answered with its tag reads back byte for byte. Half of every BLOB's
// bytes are the same for all sessions (the same backup taken by many
// clients), so the kill meets stores that match each other's new blocklets.
#define BFST2_INTERNAL 1
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/appliance_process_test_util.h"
#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"

namespace {

using appliance_test::Appliance;

constexpr size_t kPiece = 65536;

// BLOB k of session t: 256 KiB shared by every session for the same k,
// then 256 KiB of its own.
std::vector<uint8_t> blob_bytes(int t, int k) {
    std::vector<uint8_t> out(8 * kPiece);
    std::mt19937_64 shared(uint64_t(k) * 7919 + 1), own(uint64_t(t) * 1000003 + uint64_t(k) + 77);
    for (size_t i = 0; i < out.size(); i += 8) {
        const uint64_t v = i < out.size() / 2 ? shared() : own();
        memcpy(out.data() + i, &v, 8);
    }
    return out;
}

struct Client {
    _bfst2_handle_t *handle = nullptr;
    _bfst2_session_t *session = nullptr;
    _bfst2_buffer_t *buffer = nullptr;
    int32_t width = 0;

    bool open(uint16_t port) {
        return bfst2_handle_create_remote("127.0.0.1", port, 0, BFST2_SECURITY_METHOD_NONE, "default", "", 0, &handle,
                                          nullptr) == BFST2_SUCCESS &&
               bfst2_connect(handle, 0, nullptr) == BFST2_SUCCESS && bfst2_open(handle, 0, nullptr) == BFST2_SUCCESS &&
               bfst2_get_tag_length(handle, &width, nullptr) == BFST2_SUCCESS &&
               bfst2_session_create(handle, 0, &session, nullptr) == BFST2_SUCCESS &&
               bfst2_session_start(session, 0, nullptr) == BFST2_SUCCESS &&
               bfst2_buffer_create(0, &buffer, nullptr) == BFST2_SUCCESS;
    }
    // Ends what was made; the calls fail harmlessly on a dead connection.
    ~Client() {
        if (buffer != nullptr) bfst2_buffer_destroy(buffer, 0, nullptr);
        if (session != nullptr) {
            bfst2_session_finish(session, 0, nullptr);
            bfst2_session_destroy(session, 0, nullptr);
        }
        if (handle != nullptr) {
            bfst2_close(handle, 0, nullptr);
            bfst2_disconnect(handle, 0, nullptr);
            bfst2_handle_destroy(handle, 0, nullptr);
        }
    }
    // The tag once the store is answered; empty when it failed.
    std::vector<uint8_t> store(const std::vector<uint8_t> &data) {
        _bfst2_store_t *s = nullptr;
        if (bfst2_store_create(session, 0, &s, nullptr) != BFST2_SUCCESS) return {};
        bool ok = bfst2_store_start(s, BFST2_FLAG_BNP, nullptr) == BFST2_SUCCESS;
        for (size_t at = 0; ok && at < data.size(); at += kPiece) {
            bfst2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data() + at), kPiece, 0, nullptr);
            ok = bfst2_store_buffer(s, buffer, 0, 0, nullptr) == BFST2_SUCCESS;
            bfst2_buffer_detach(buffer, 0, nullptr);
        }
        std::vector<uint8_t> out;
        _bfst2_tag_t *tag = nullptr;
        bfst2_tag_create(&tag, uint32_t(width), nullptr);
        if (ok && bfst2_store_finish(s, 0, nullptr) == BFST2_SUCCESS &&
            bfst2_store_tag(s, 0, tag, nullptr) == BFST2_SUCCESS)
            out.assign(tag->bytes, tag->bytes + tag->length);
        bfst2_tag_destroy(tag, nullptr);
        bfst2_store_destroy(s, 0, nullptr);
        return out;
    }
    bool read(const std::vector<uint8_t> &tag_bytes, std::vector<uint8_t> *out) {
        out->clear();
        std::vector<uint8_t> piece(kPiece);
        _bfst2_tag_t *tag = nullptr;
        bfst2_tag_create(&tag, uint32_t(width), nullptr);
        memcpy(tag->bytes, tag_bytes.data(), tag_bytes.size());
        _bfst2_retrieve_t *r = nullptr;
        bool ok = bfst2_retrieve_create(session, 0, &r, nullptr) == BFST2_SUCCESS &&
                  bfst2_retrieve_start(r, tag, 0, nullptr) == BFST2_SUCCESS;
        uint64_t got = 0, remaining = 1;
        while (ok && remaining > 0) {
            bfst2_buffer_attach_memory(buffer, piece.data(), piece.size(), 0, nullptr);
            ok = bfst2_retrieve_buffer(r, buffer, 0, 0, &got, &remaining, nullptr) == BFST2_SUCCESS;
            bfst2_buffer_detach(buffer, 0, nullptr);
            if (!ok || got == 0) break;
            out->insert(out->end(), piece.begin(), piece.begin() + int64_t(got));
        }
        if (r != nullptr) {
            bfst2_retrieve_finish(r, 0, nullptr);
            bfst2_retrieve_destroy(r, 0, nullptr);
        }
        bfst2_tag_destroy(tag, nullptr);
        return ok;
    }
};

class ConcurrentStoreKill : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(bfst2_initialize("concurrent_store_kill", nullptr), BFST2_SUCCESS); }
    static void TearDownTestSuite() { bfst2_finalize(nullptr); }
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("bp_concurrent_store_kill." + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ + "/store");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::vector<std::string> args() const {
        return {"--mi-port", "0", "--bp-port", "0", "--store", dir_ + "/store", "--bp-store", "disk",
                "--bp-root", dir_ + "/bp", "--bp-max-clients", "40"};
    }
    std::string dir_;
};

TEST_F(ConcurrentStoreKill, EveryAnsweredStoreReadsBackAfterAKillDuringManyStores) {
    constexpr int kSessions = 16;
    struct Answered {
        int t, k;
        std::vector<uint8_t> tag;
    };
    std::mutex m;
    std::vector<Answered> answered;
    {
        Appliance a(args(), dir_ + "/first.err");
        ASSERT_NE(a.port(), 0);
        std::vector<std::thread> sessions;
        for (int t = 0; t < kSessions; ++t)
            sessions.emplace_back([&, t] {
                Client c;
                if (!c.open(a.port())) return;
                for (int k = 0;; ++k) {
                    std::vector<uint8_t> tag = c.store(blob_bytes(t, k));
                    if (tag.empty()) return;  // the appliance is gone
                    std::lock_guard<std::mutex> g(m);
                    answered.push_back({t, k, tag});
                }
            });
        // Killed once a few stores of every kind were answered, while the
        // sessions are in the middle of their next ones.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(m);
                if (answered.size() >= size_t(2 * kSessions)) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the stores were not answered";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        a.kill_now();
        for (auto &s : sessions) s.join();
    }
    Appliance again(args(), dir_ + "/second.err");
    ASSERT_NE(again.port(), 0);
    Client c;
    ASSERT_TRUE(c.open(again.port()));
    for (const Answered &x : answered) {
        std::vector<uint8_t> back;
        EXPECT_TRUE(c.read(x.tag, &back)) << "BLOB " << x.t << "/" << x.k;
        EXPECT_TRUE(back == blob_bytes(x.t, x.k)) << "BLOB " << x.t << "/" << x.k << " reads back different bytes";
    }
    EXPECT_EQ(again.stop(), 0);
}

}  // namespace
