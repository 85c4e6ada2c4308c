// Fuzz harness: a disk bitmap's two files taken from the input (the runs
// file and the counts file), opened and every stored run read. Open and
// reads either succeed or return an error; a rebuilt counts file matches
// the runs that read back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/containers/ml_bitmap.h"
#include "common/disk/ml_disk_bitmap.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_files.h"

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = fuzz_files::scratch_dir("disk_bitmap");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    uint64_t run_bits = 8 * (1 + data[0] % 16);  // run bytes 1..16
    size_t split = 3 + (size_t(data[1]) << 8 | data[2]) % (size - 2);
    if (split > size) split = size;
    std::string name = g_dir + "/b";
    fuzz_files::put(name + ".dat", data + 3, split - 3);
    fuzz_files::put(name + "_counts.dat", data + split, size - split);
    ml_disk_bitmap *b = nullptr;
    bool created = false, trimmed = false;
    uint64_t bytes = 0;
    ml_error_stack *e = ml_disk_bitmap_open(name.c_str(), run_bits, data[0] & 0x80, false,
                                            nullptr, nullptr, &b, &created, &trimmed, &bytes);
    if (e != nullptr) {
        if (b != nullptr) abort();
        ml_error_stack_destroy(e);
        return 0;
    }
    ml_bitmap *bits = ml_bitmap_create(run_bits);
    uint64_t n = ml_disk_bitmap_get_stored_run_count(b, nullptr);
    for (uint64_t r = 0; r < n; r++) {
        uint64_t grown = 0;
        e = ml_disk_bitmap_read_run(b, bits, r, nullptr, nullptr, &grown);
        if (e != nullptr) {
            ml_error_stack_destroy(e);
            continue;
        }
        if (grown != 0 || ml_disk_bitmap_get_run_population(b, r) != ml_bitmap_count_set(bits))
            abort();
    }
    ml_bitmap_destroy(bits);
    e = ml_disk_bitmap_close(b, nullptr, nullptr);
    if (e != nullptr) ml_error_stack_destroy(e);
    return 0;
}
