// Fuzz harness: the small BNP4 readers. The first input byte chooses the
// channel (modulo 3: 0 control for open 402 and configuration 401, 1 menus
// for stitch request 501 and reply 502, 2 tags for tag request 1 and reply
// 2); the rest are the channel's bytes, each message read by the reader
// its header names.
#include "blockpool/protocol/bp_bnp4_stitch.h"
#include "blockpool/protocol/bp_bnp4_tag_request.h"

#include "fuzz/bp_bnp4_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bnp4_fuzz::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const uint16_t channels[3] = {BP_BNP4_CHANNEL_CONTROL, BP_BNP4_CHANNEL_MENU, BP_BNP4_CHANNEL_TAG};
    bnp4_fuzz::run(channels[data[0] % 3], data + 1, size - 1, [](transact_t *t, const bp_bnp4_header_t *h) {
        ml_error_stack *e = nullptr;
        switch (h->command) {
        case BP_BNP4_OPEN: {
            uint32_t flags;
            uint16_t version;
            e = bp_bnp4_read_open(t, h, &flags, &version);
            break;
        }
        case BP_BNP4_CONFIG: {
            uint32_t pending, menu = 1024, format = 2;
            e = bp_bnp4_read_config(t, h, &pending, &menu, &format);
            if (e == nullptr && (menu == 0 || menu > BP_BNP4_MENU_SIZE_LIMIT || (format != 2 && format != 3))) abort();
            break;
        }
        case BP_BNP4_STITCH_REQUEST: {
            bp_bnp4_stitch_request_t r;
            e = bp_bnp4_stitch_request_read(t, h, &r);
            if (e == nullptr && r.tag.width > 32) abort();
            break;
        }
        case BP_BNP4_STITCH_REPLY: {
            bp_bnp4_stitch_reply_t r;
            e = bp_bnp4_stitch_reply_read(t, h, &r);
            if (e == nullptr) ml_error_stack_drop(r.error);
            break;
        }
        case BP_BNP4_TAG_REQUEST: {
            bp_bnp4_tag_request_t r;
            e = bp_bnp4_tag_request_read(t, h, &r);
            if (e == nullptr && r.tag.width > 32) abort();
            break;
        }
        case BP_BNP4_TAG_REPLY: {
            bp_bnp4_tag_reply_t r;
            e = bp_bnp4_tag_reply_read(t, h, &r);
            if (e == nullptr) ml_error_stack_drop(r.error);
            break;
        }
        default:
            return false;
        }
        bool ok = e == nullptr;
        ml_error_stack_drop(e);
        return ok;
    });
    return 0;
}
