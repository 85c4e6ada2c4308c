// Fuzz harness: the data-mover message codecs reading what a peer sent (the
// client reads the appliance's replies with them, the stand-in its
// requests). The first byte picks the message; a message that decodes
// encodes back to the very bytes it was read from, and a string never
// reaches past the bytes given.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "transport/dm.h"

namespace {

template <typename T, typename Dec, typename Enc>
void round_trip(const uint8_t *data, size_t size, Dec dec, Enc enc) {
    T v{};
    int n = dec(nullptr, data, size, &v);
    if (n < 0) return;
    if (size_t(n) > size) abort();
    std::vector<unsigned char> out(size_t(n) + 1);
    if (enc(nullptr, out.data(), out.size(), &v) != n) abort();
    if (memcmp(out.data(), data, size_t(n)) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t pick = data[0] % 6;
    data++;
    size--;
    switch (pick) {
    case 0: round_trip<dm_msg_hdr_t>(data, size, dm_dec_hdr, dm_enc_hdr); break;
    case 1: round_trip<dm_config_req_t>(data, size, dm_dec_config_req, dm_enc_config_req); break;
    case 2: round_trip<dm_open_req_t>(data, size, dm_dec_open_req, dm_enc_open_req); break;
    case 3: round_trip<dm_xattr_req_t>(data, size, dm_dec_xattr_req, dm_enc_xattr_req); break;
    case 4: round_trip<dm_close_req_t>(data, size, dm_dec_close_req, dm_enc_close_req); break;
    default: {
        const char *text = nullptr;
        int n = dm_dec_str(data, size, &text);
        if (n >= 0 && (size_t(n) >= size || text != reinterpret_cast<const char *>(data) || strlen(text) != size_t(n)))
            abort();
        break;
    }
    }
    return 0;
}
