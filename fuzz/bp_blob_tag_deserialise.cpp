// Fuzz harness: serialised BLOB tags as records and messages carry them.
// Tags are read one after another until one is refused; every tag read
// serialises back to exactly the bytes it was read from.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/engine/bp_blob_tag.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return fuzz_banks::start() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LLVMFuzzerInitialize(nullptr, nullptr);
    size_t at = 0;
    while (at < size) {
        bp_blob_tag_t tag;
        bp_blob_tag_initialise(&tag, nullptr, 0);
        uint64_t used = 0;
        ml_error_stack *e = bp_blob_tag_deserialise(&tag, data + at, size - at, &used);
        if (e != nullptr) {
            ml_error_stack_destroy(e);
            if (used != 0 || bp_blob_tag_get_width(&tag) != 0) abort();
            bp_blob_tag_finalise(&tag);
            break;
        }
        if (used == 0 || used > size - at || bp_blob_tag_get_width(&tag) > BP_BLOB_TAG_MAX_WIDTH) abort();
        uint8_t out[BP_BLOB_TAG_MAX_WIDTH + 1];
        uint64_t written = 0;
        bp_blob_tag_serialise(&tag, out, bp_blob_tag_get_serialised_length(&tag), &written);
        if (written != used || memcmp(out, data + at, used) != 0) abort();
        char text[2 * BP_BLOB_TAG_MAX_WIDTH + 1];
        bp_blob_tag_to_ascii(&tag, text);
        if (strlen(text) != 2 * bp_blob_tag_get_width(&tag)) abort();
        bp_blob_tag_finalise(&tag);
        at += used;
    }
    return 0;
}
