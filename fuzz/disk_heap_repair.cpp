// Fuzz harness: a repair over a heap file of any content. The scan, the
// chain reads and the rebuild of the free space must end in a usable heap
// or an error; a repaired heap must verify and read back every initial
// data list a range scan finds.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/disk/ml_disk_heap.h"
#include "common/disk/ml_disk_heap_repair.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_files.h"

namespace {
std::string heap_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    heap_path = fuzz_files::scratch_dir("disk_heap") + "/heap.dat";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (heap_path.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    if (size < 1 || size > (1u << 18)) return 0;
    const uint32_t bs = 84 + 4 * (data[0] % 4);
    fuzz_files::put(heap_path, data + 1, size - 1);
    ml_disk_heap *h = ml_disk_heap_new("fuzz", bs, 8, 2, nullptr, heap_path.c_str());
    ml_error_stack_drop(ml_disk_heap_change_state(h, nullptr));
    ml_disk_heap_repair *r = ml_disk_heap_repair_create(h, nullptr, nullptr, nullptr, nullptr);
    ml_error_stack *e = ml_disk_heap_repair_rebuild(r, true, nullptr);
    if (e == nullptr) {
        bool busy = false;
        for (int i = 0; i < 100000 && !ml_disk_heap_repair_scan(r, 7, nullptr, &busy); i++) {
        }
        e = ml_disk_heap_repair_finish(r, nullptr);
        if (e == nullptr) {
            if (!ml_disk_heap_is_writable(h)) abort();
            e = ml_disk_heap_verify(h, true, nullptr);
            if (e != nullptr) abort();
            std::vector<uint64_t> found;
            ml_error_stack_drop(ml_disk_heap_scan_range(h, nullptr, h->file_size, 124, h->file_size / bs, bs,
                                         false, nullptr, &found));
            for (uint64_t a : found) {
                uint8_t *d = nullptr;
                uint64_t n = 0;
                ml_error_stack *g = ml_disk_heap_get(h, nullptr, a, &d, &n);
                ml_error_stack_drop(g);
                delete[] d;
            }
        }
    }
    ml_error_stack_drop(e);
    ml_disk_heap_repair_destroy(r);
    ml_error_stack_drop(ml_disk_heap_close(h, nullptr));
    ml_disk_heap_destroy(h, nullptr);
    unlink(heap_path.c_str());
    unlink((heap_path + "_bitmap.dat").c_str());
    unlink((heap_path + "_bitmap_counts.dat").c_str());
    return 0;
}
