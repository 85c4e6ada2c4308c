// Fuzz harness: tag texts as the appliance hands them back, turned into API
// tags of every length the first byte picks. A text that is accepted reads
// back as the same digits in upper case.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/api/bfst2.h"

static bool g_started = false;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (g_started) return 0;
    g_started = true;
    if (bfst2_initialize("fuzz", nullptr) != BFST2_SUCCESS) abort();
    atexit([] { bfst2_finalize(nullptr); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LLVMFuzzerInitialize(nullptr, nullptr);
    if (size == 0) return 0;
    uint32_t length = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    uint32_t text_length = static_cast<uint32_t>(size - 1);
    _bfst2_tag_t *tag = nullptr;
    if (bfst2_tag_create(&tag, length, nullptr) != BFST2_SUCCESS) abort();
    memset(tag->bytes, 0x5A, length);
    char *error = nullptr;
    bfst2_error_t r = bfst2_ascii_to_tag(text, text_length, tag, &error);
    if (r == BFST2_SUCCESS) {
        if (text_length != 2 * length || error != nullptr) abort();
        char out[510];
        if (bfst2_tag_to_ascii(tag, out, sizeof out, nullptr) != BFST2_SUCCESS) abort();
        for (uint32_t i = 0; i < text_length; i++)
            if (out[i] != toupper(static_cast<unsigned char>(text[i]))) abort();
    } else {
        if (r != BFST2_ERROR_INVALID_ARGUMENT || error == nullptr) abort();
        bfst2_free_error_string(error);
        for (uint32_t i = 0; i < length; i++)
            if (tag->bytes[i] != 0x5A) abort();  // refused texts write nothing
    }
    bfst2_tag_destroy(tag, nullptr);
    return 0;
}
