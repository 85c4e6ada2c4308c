// Fuzz harness: the BNP4 client store stream against a server whose whole
// side of the conversation is the input. The first byte chooses the store:
// bits 0-1 the BLOBTag setting (0 the default, HashOfHashes; 1 HashOfHashes;
// 2 a tag the server assigns; 3 Hash), bit 2 a tag before the finish, bit 3
// an empty BLOB (else 64 KiB are written). The rest is a list of channel
// writes (channel byte modulo 8, length byte, bytes; a zero length ends the
// channel) sent before the server's end of transaction. Whatever the server
// says, the client ends with a result, never an assertion or a wait beyond
// the connection's read time-out, and a store it reports finished holds a
// tag.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/protocol/bp_bnp4_client.h"
#include "blockpool/core/bp_settings.h"
#include "fuzz/bp_bnp4_fuzz.h"

namespace {
bp_settings_t *g_settings = nullptr;
int64_t g_default_tag = 0;
std::vector<uint8_t> g_data;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (int r = bnp4_fuzz::initialise()) return r;
    g_settings = bp_settings_create();
    bp_settings_set_integer(g_settings, BP_SETTINGS_BLOCKLET_PARSER, 0);
    bp_settings_set_integer(g_settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 8192);
    bp_settings_set_integer(g_settings, BP_SETTINGS_COMPRESSION_FUNCTION, 7);
    g_default_tag = bp_settings_get_integer(g_settings, BP_SETTINGS_BLOB_TAG);
    g_data.resize(65536);
    uint32_t x = 1;
    for (auto &b : g_data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    const int64_t tags[] = {g_default_tag, 1, 2, 0};
    bp_settings_set_integer(g_settings, BP_SETTINGS_BLOB_TAG, tags[options & 3]);
    bnp4_fuzz::PlayedPair pair(data + 1, size - 1);
    transact_t *me = pair.me;
    bp_bnp4_client_connection_t c = {me, g_settings, 0};
    bp_bnp4_client_t *s = nullptr;
    ml_error_stack *e = bp_bnp4_client_create(&c, BP_FILTER_TYPE_NONE, false, false, false, 0, nullptr, 4096, &s);
    if (e == nullptr) {
        if ((options & 8) == 0) e = bp_bnp4_client_write(s, g_data.data(), g_data.size(), BP_BNP4_WRITE_DATA);
        if (e == nullptr && (options & 4) != 0) {
            e = bp_bnp4_client_tag(s);
            if (e == nullptr && bp_bnp4_client_get_state(s) != BP_BNP4_CLIENT_TAGGED) abort();
        }
        if (e == nullptr) e = bp_bnp4_client_finish(s);
        if (e == nullptr) {
            if (bp_bnp4_client_get_state(s) != BP_BNP4_CLIENT_FINISHED) abort();
            uint8_t tag[32];
            bp_bnp4_client_get_tag(s, tag);  // an assertion when there is none
        }
        if (bp_bnp4_client_get_state(s) == BP_BNP4_CLIENT_ACTIVE) ml_error_stack_drop(bp_bnp4_client_abort(s));
        bp_bnp4_client_destroy(s);
    }
    ml_error_stack_drop(e);
    return 0;
}
