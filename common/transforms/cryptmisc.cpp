// Iterated and file digests through the signature registry.
#include "common/transforms/cryptmisc.h"

#include "common/containers/file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/signature.h"

// Hashes a memory range repeatedly, or a file once, through signature objects made from an id. The
// iterated form hashes the data, then feeds each digest back in as the next round's input, with a
// new signature object per round. The file form streams pieces into one object and retrieves the
// digest only after reading and closing have both succeeded.
void crypt_iterated_digest(uint32_t id, const void *data, uint64_t length, uint64_t times,
                           uint8_t *output) {
    if (times < 1) {
        ML_FAIL("\"times\" parameter must be greater than 0.");
        return;
    }
    signature_t *sg = sg_create(id);
    sg_digest(sg, data, length, output);
    uint64_t width = sg_width(sg);
    sg_destroy(sg);
    uint8_t previous[SG_MAX_WIDTH];
    for (uint64_t i = 1; i < times; ++i) {
        // The last digest leaves output first, so no round has its input and output in the same
        // buffer. With times 3 this loop runs twice, after the one digest above.
        for (uint64_t k = 0; k < width; ++k) previous[k] = output[k];
        sg = sg_create(id);
        sg_digest(sg, previous, width, output);
        sg_destroy(sg);
    }
}

void crypt_iterated_sha1(const void *data, uint64_t length, uint64_t times, uint8_t *output) {
    crypt_iterated_digest(SG_SHA1, data, length, times, output);
}

void crypt_iterated_sha256(const void *data, uint64_t length, uint64_t times, uint8_t *output) {
    crypt_iterated_digest(SG_SHA256, data, length, times, output);
}

ml_error_stack *crypt_file_digest(const char *path, uint32_t id, uint8_t *output) {
    constexpr uint64_t kPiece = 0x200000;
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, path, FILE_RDONLY | FILE_BINARY);
    if (e != nullptr) return e;
    signature_t *sg = sg_create(id);
    uint8_t *buffer = static_cast<uint8_t *>(mb_allocate(kPiece));
    for (;;) {
        int64_t count = 0;
        e = file_read(f, buffer, kPiece, &count);
        // End of file leaves by the same break as an error, but with e still null.
        if (e != nullptr || count <= 0) break;
        sg_block(sg, buffer, static_cast<uint64_t>(count));
    }
    mb_free(buffer);
    // The close runs even after a failed read, so the handle is given back on both paths.
    e = ml_error_stack_keep_first(e, file_close(f));
    if (e == nullptr) sg_retrieve(sg, output);
    sg_destroy(sg);
    return e;
}
