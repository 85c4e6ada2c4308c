// Playback LZJB: the mock-blocklet container when the source is a mock
// blocklet, LZJB otherwise.
#include "common/transforms/cf_playback.h"

#include "common/runtime/ml_assertion.h"
#include "common/transforms/cf_lzjb.h"

bool cf_playback_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                          uint64_t *body_length) {
    return cf_lzjb_compress(source, length, destination, room, body_length);
}

bool cf_playback_decompress(const void *body, uint64_t length, void *destination,
                            uint64_t uncompressed_length) {
    return cf_lzjb_decompress(body, length, destination, uncompressed_length);
}

const char *cf_playback_name(uint32_t id) {
    if (id == 8) return "Playback LZ";
    if (id == 10) return "Playback LZJB";
    ML_FAIL("Unknown playback compression type specified.");
    return nullptr;
}
