// Fuzz harness: mock blocklets and playback element containers as they come
// from a stored or received stream. The first input byte picks the decoder;
// the rest is its input. Readers must stay inside the input; a container
// that compresses must decompress back to exactly its input.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/transforms/ml_mocklet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    // A copy of exactly the input's size, so any read past it is caught.
    std::vector<uint8_t> in(data + 1, data + size);
    const uint8_t *p = in.empty() ? nullptr : in.data();
    size_t n = in.size();
    uint8_t scratch = 0;
    if (p == nullptr) p = &scratch;

    // The readers.
    ml_mocklet_header h;
    if (ml_mocklet_read_header(&h, p, n) && ml_mocklet_header_size(h.name_length) > n) abort();
    bool is_mock = false;
    if (ml_mocklet_length(p, n, &is_mock) > n) abort();
    uint8_t name[32];
    if (ml_mocklet_match(p, n, name, mode % 33) && n < 14u + mode % 33) abort();
    ml_mocklet_is_genuine(p, n);

    // The transform, with a capacity chosen by the input.
    size_t capacity = (mode & 0x80) ? n + 64 : (static_cast<size_t>(mode) * 61) % 70000;
    std::vector<uint8_t> out(capacity + 1);
    uint64_t used = 0;
    if (ml_mocklet_transform(p, n, out.data(), capacity, false, &used) && used > capacity) abort();
    if (ml_mocklet_transform(p, n, out.data(), capacity, true, &used)) {
        if (used > capacity) abort();
        std::vector<uint8_t> back(n + 1);
        uint64_t restored = 0;
        if (!ml_mocklet_transform(out.data(), used, back.data(), n, false, &restored)) abort();
        if (restored != n || memcmp(back.data(), p, n) != 0) abort();
    }
    return 0;
}
