// Test support for the cluster store: settings and states for a chosen
// configuration, a capturing log, deterministic hashes and data, and the
// recipe of the golden header entries that the Python reader also knows.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/signature.h"

namespace cluster_test {

// Prepares what a cluster store test needs. The fixture builds metrics, log and statistics once
// per test, while open_pool turns a Config into settings and states and may be called again to
// switch configuration. The digest and width helpers read those settings, so they need an open
// pool. The free functions derive their bytes from their arguments alone, so equal arguments give
// equal data on each run.
struct Config {
    int64_t hash_function = 0;  // 0 MD5, 11 SHA-256
    int64_t compression = 7;
    int64_t maximum = 32768;
};

class Fixture : public test_capture::BankTest, public test_capture::CollectedLines {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_metrics_initialise();
        log = ml_log_create(nullptr, "test", nullptr);
        // The cast picks the CollectedLines subobject, whose address can differ from that of the
        // Fixture under multiple inheritance.
        ml_log_set_callback(log, collect, static_cast<test_capture::CollectedLines *>(this));
        statistics = bp_statistics_create();
    }
    void TearDown() override {
        // Undoes SetUp in reverse order once the pool is gone; a test that never opened a pool
        // passes through close_pool unchanged.
        close_pool();
        bp_statistics_destroy(statistics);
        ml_log_destroy(log);
        ml_metrics_finalise();
        BankTest::TearDown();
    }
    void open_pool(const Config &c = Config()) {
        close_pool();
        settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, c.hash_function);
        bp_settings_set_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION, c.compression);
        bp_settings_set_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, c.maximum);
        states = bp_states_create();
    }
    void close_pool() {
        if (settings != nullptr) bp_settings_destroy(settings);
        if (states != nullptr) bp_states_destroy(states);
        // Cleared pointers let a close follow another close, as when TearDown runs after an
        // explicit one.
        settings = nullptr;
        states = nullptr;
    }
    uint32_t width() const { return static_cast<uint32_t>(bp_settings_get_hash_width(settings)); }
    // The digest of data under the pool's hash function.
    std::vector<uint8_t> digest(const std::vector<uint8_t> &data) const {
        // The buffer takes the full digest, which is then cut to the pool's hash width.
        std::vector<uint8_t> out(64);
        signature_t *sg = sg_create(bp_settings_get_signature_id(settings));
        sg_digest(sg, data.data(), data.size(), out.data());
        sg_destroy(sg);
        out.resize(width());
        return out;
    }
    static std::string text(ml_error_stack *e) {
        if (e == nullptr) return "";
        char buffer[8192];
        size_t length = 0;
        ml_error_stack_format(e, buffer, sizeof buffer, &length, 1);
        return buffer;
    }

    ml_log *log = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
};

// Compressible data of a given length, different for each seed.
inline std::vector<uint8_t> compressible(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> d(length);
    // A letter holds for 16 bytes with an offset of 0, 1 or 2 on top: with seed 0, byte 15 is 'a'
    // + 0 and byte 16 is 'b' + 1 = 'c'.
    for (uint32_t i = 0; i < length; i++) d[i] = static_cast<uint8_t>("abcdefgh"[(i / 16 + seed) % 8] + (i % 3));
    // Seeds that agree modulo 8, such as 1 and 9, give the same pattern; the seed in the first
    // four bytes keeps them apart. Shorter data goes without it.
    if (length >= 4) memcpy(d.data(), &seed, 4);
    return d;
}

// Random-looking (incompressible) data.
inline std::vector<uint8_t> noise(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> d(length);
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (uint32_t i = 0; i < length; i++) {
        // One xorshift step advances the 64-bit state, and its low byte becomes the output.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        d[i] = static_cast<uint8_t>(x);
    }
    return d;
}

// The golden recipe: hash byte j of slot i.
inline std::vector<uint8_t> golden_hash(uint32_t i, uint32_t width) {
    std::vector<uint8_t> h(width);
    // The sum wraps modulo 256: slot 8, byte 2 gives 248 + 14 + 1 = 263, stored as 7.
    for (uint32_t j = 0; j < width; j++) h[j] = static_cast<uint8_t>(i * 31 + j * 7 + 1);
    return h;
}

}  // namespace cluster_test
