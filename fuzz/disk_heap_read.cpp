// Fuzz harness: data-list reads over blocks of any content behind a valid
// header. The first input byte picks the block size; every block address
// is read as a data list, and as the start of a chain delete's walk.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/disk/ml_disk_heap.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_files.h"
#include "common/transforms/sf_md5.h"

namespace {
// Empty until the initialiser has run, which is what the per-input function tests before using it.
std::string heap_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    heap_path = fuzz_files::scratch_dir("disk_heap") + "/heap.dat";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (heap_path.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    if (size < 1 || size > (1u << 18)) return 0;
    // Gives 84, 88, 92 or 96: a first byte of 6 leaves remainder 2, so 92.
    const uint32_t bs = 84 + 4 * (data[0] % 4);
    std::vector<uint8_t> blocks(data + 1, data + size);
    // Rounds up to whole blocks, padding with zeros: 100 bytes at block size 84 become 168. An
    // input of one byte still gets one zero block.
    blocks.resize((blocks.size() + bs - 1) / bs * bs);
    if (blocks.empty()) blocks.resize(bs);
    std::vector<uint8_t> file(124 + blocks.size(), 0);
    uint8_t *h = file.data();
    ml_store_be32(h, ML_DISK_HEAP_MAGIC1);
    ml_store_be32(h + 4, 2);
    ml_store_be32(h + 8, bs);
    ml_store_be32(h + 12, 8);
    ml_store_be64(h + 16, file.size());
    ml_store_be64(h + 32, 124);
    ml_store_be32(h + 88, ML_DISK_HEAP_MAGIC2);
    // Must follow every header store, since the digest covers bytes 0 to 107. Its 16 bytes fill
    // 108 to 123, right up to the first block at 124.
    sf_md5_digest(h, 108, h + 108);
    memcpy(h + 124, blocks.data(), blocks.size());
    fuzz_files::put(heap_path, file.data(), file.size());
    // The block size, 8 and 2 repeat what the header holds at offsets 8, 12 and 4; change them
    // together.
    ml_disk_heap *heap = ml_disk_heap_new("fuzz", bs, 8, 2, nullptr, heap_path.c_str());
    ml_error_stack_drop(ml_disk_heap_change_state(heap, nullptr));
    if (ml_disk_heap_is_open(heap)) {
        for (uint64_t a = 124; a < file.size(); a += bs) {
            uint8_t *d = nullptr;
            uint64_t n = 0, linked = 0;
            ml_error_stack *e = ml_disk_heap_get_linked(heap, nullptr, a, &d, &n, &linked, nullptr);
            // A successful read may not link to itself, which would make a chain walk endless, nor
            // claim more bytes than the file has.
            if (e == nullptr && (linked == a || n > file.size())) abort();
            ml_error_stack_drop(e);
            delete[] d;
            ml_error_stack_drop(ml_disk_heap_verify_data_list_start(heap, nullptr, a));
        }
        // Runs after the loop because a delete may alter blocks the reads use. It starts at the
        // second block; with a single block, that address is the end of the file.
        if (ml_disk_heap_is_writable(heap)) {
            bool deleted = false;
            ml_error_stack_drop(ml_disk_heap_delete_incremental(heap, nullptr, 124 + bs, &deleted));
        }
    }
    ml_error_stack_drop(ml_disk_heap_close(heap, nullptr));
    ml_disk_heap_destroy(heap, nullptr);
    unlink(heap_path.c_str());
    return 0;
}
