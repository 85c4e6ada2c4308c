// Playback LZJB: the mock-blocklet container when the source is one mock
// blocklet, LZJB otherwise. While the real-work switch is on, every
// compression also runs LZJB, so a playback run costs what a real one does.
#include "common/transforms/cf_playback.h"

#include "common/runtime/ml_assertion.h"
#include "common/transforms/cf_lzjb.h"
#include "common/transforms/ml_mocklet.h"

bool cf_playback_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                          uint64_t *body_length) {
    uint64_t n = 0;
    if (ml_mocklet_real_work()) cf_lzjb_compress(source, length, destination, room, &n);
    if (ml_mocklet_transform(source, length, destination, room, true, &n)) {
        *body_length = n;
        return true;
    }
    // A mock blocklet behind a 4-byte prefix that the container refused is
    // left stored rather than compressed as data.
    if (length > 12 && ml_mocklet_is_mock(static_cast<const uint8_t *>(source) + 4, length - 4))
        return false;
    return cf_lzjb_compress(source, length, destination, room, body_length);
}

bool cf_playback_decompress(const void *body, uint64_t length, void *destination,
                            uint64_t uncompressed_length) {
    uint64_t n = 0;
    if (ml_mocklet_transform(body, length, destination, uncompressed_length, false, &n))
        return n == uncompressed_length;
    return cf_lzjb_decompress(body, length, destination, uncompressed_length);
}

const char *cf_playback_name(uint32_t id) {
    if (id == 8) return "Playback LZ";
    if (id == 10) return "Playback LZJB";
    ML_FAIL("Unknown playback compression type specified.");
    return nullptr;
}
