// Fuzz harness: a disk heap file of any content opened, verified, dumped
// and then used for a few stores and deletes, which walk and rewrite the
// free-list chain. Every failure must come back as an error.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/disk/ml_disk_heap.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_files.h"
#include "common/transforms/sf_md5.h"

namespace {
std::string heap_path;
void discard(void *, const void *, uint64_t) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    heap_path = fuzz_files::scratch_dir("disk_heap") + "/heap.dat";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (heap_path.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    if (size > (1u << 20)) return 0;
    // The last byte may ask for a sealed header (recorded size and MD5 made
    // right) so that the free-list chain behind it is reached.
    std::vector<uint8_t> file(data, data + size);
    if (size >= 125 && (data[size - 1] & 1)) {
        for (int i = 0; i < 8; i++) file[16 + i] = static_cast<uint8_t>(uint64_t(size) >> (56 - 8 * i));
        sf_md5_digest(file.data(), 108, file.data() + 108);
    }
    fuzz_files::put(heap_path, file.data(), size);
    // The block size the owner expects: the stored one when it is usable.
    uint32_t bs = 84;
    if (size >= 12) {
        uint32_t v = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) |
                     (uint32_t(data[10]) << 8) | data[11];
        if (v >= 84 && v % 4 == 0 && v <= 65536) bs = v;
    }
    ml_disk_heap *h = ml_disk_heap_new("fuzz", bs, 8, 2, nullptr, heap_path.c_str());
    ml_error_stack *e = ml_disk_heap_change_state(h, nullptr);
    ml_error_stack_drop(e);
    if (ml_disk_heap_is_writable(h)) {
        ml_error_stack_drop(ml_disk_heap_verify(h, true, nullptr));
        o_stream *os = os_create();
        os_att(os, nullptr, discard, nullptr);
        ml_error_stack_drop(ml_disk_heap_dump(h, nullptr, os));
        os_destroy(os);
        uint64_t first = 0;
        std::string item(300, 'x');
        for (int i = 0; i < 6 && ml_disk_heap_is_writable(h); i++) {
            uint64_t a = 0;
            e = ml_disk_heap_store(h, nullptr, item.data(), item.size() / (i + 1), 0, &a);
            if (e != nullptr) {
                ml_error_stack_drop(e);
                break;
            }
            if (i == 0) first = a;
            if (i % 2 == 1) ml_error_stack_drop(ml_disk_heap_delete(h, nullptr, a));
            if (h->file_size > (64u << 20)) break;
        }
        if (first != 0) {
            uint8_t *d = nullptr;
            uint64_t n = 0;
            e = ml_disk_heap_get(h, nullptr, first, &d, &n);
            if (e == nullptr && n != item.size()) abort();
            ml_error_stack_drop(e);
            delete[] d;
        }
    }
    ml_error_stack_drop(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    unlink(heap_path.c_str());
    return 0;
}
