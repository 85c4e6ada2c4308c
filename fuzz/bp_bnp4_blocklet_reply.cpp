// Fuzz harness: the BNP4 blocklet reply reader (202 and 204). Accepted
// data never exceeds the receiver's buffer.
#include "blockpool/protocol/bp_bnp4_blocklet_reply.h"

#include <vector>

#include "fuzz/bp_bnp4_fuzz.h"

// Reads a run of replies into one shared 4096-byte buffer and aborts if an accepted blocklet does
// not start at its beginning or overruns it.
extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bnp4_fuzz::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> buffer(4096);
    bnp4_fuzz::run(BP_BNP4_CHANNEL_BLOCKLET, data, size, [&](transact_t *t, const bp_bnp4_header_t *h) {
        bp_bnp4_blocklet_reply_t r;
        bp_bnp4_blocklet_reply_initialise(&r);
        ml_error_stack *e = bp_bnp4_blocklet_reply_read(t, h, &bnp4_fuzz::kLimits, buffer.data(), buffer.size(), &r,
                                                        nullptr);
        bool ok = e == nullptr;
        // An accepted reply may carry an error instead of a blocklet, so its blocklet fields are
        // then left unchecked.
        if (ok && r.error == nullptr) {
            // For a compressed blocklet the buffer holds compressed_length bytes, so length may
            // rightly exceed 4096.
            uint64_t n = (r.blocklet.flags & BP_PARSED_BLOCKLET_COMPRESSED) ? r.blocklet.compressed_length
                                                                            : r.blocklet.length;
            if (n > buffer.size() || r.blocklet.data != buffer.data()) abort();
        }
        ml_error_stack_drop(e);
        bp_bnp4_blocklet_reply_finalise(&r);
        return ok;
    });
    return 0;
}
