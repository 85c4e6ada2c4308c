// Fuzz harness: a disk stash's data file and journal taken from the input,
// opened (with and without the journal repair), the journal applied, and
// every block read; then a few allocations, frees and a write-back. Every
// step either succeeds or returns an error.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/disk/ml_disk_stash.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_files.h"

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = fuzz_files::scratch_dir("disk_stash");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    size_t split = 3 + ((size_t(data[1]) << 8 | data[2]) % (size - 2));
    if (split > size) split = size;
    std::string name = g_dir + "/s";
    fuzz_files::put(name + ".dat", data + 3, split - 3);
    fuzz_files::put(name + "_journal.dat", data + split, size - split);
    ml_disk_stash *s = nullptr;
    std::vector<uint8_t> user, juser;
    bool existed = false, used = false;
    ml_error_stack *e = ml_disk_stash_open(nullptr, name.c_str(), data[0] & 1, 4, 0, "fuzz",
                                           nullptr, nullptr, &s, &user, &existed, &used, &juser);
    if (e != nullptr) {
        if (s != nullptr) abort();
        ml_error_stack_drop(e);
        return 0;
    }
    if (data[0] & 2) ml_error_stack_drop(ml_disk_stash_apply_journal(s, nullptr, nullptr));
    std::vector<uint8_t> block(ml_disk_stash_get_block_size(s));
    uint64_t n = ml_disk_stash_get_block_count(s);
    for (uint64_t i = 0; i < n && i < 64; i++)
        ml_error_stack_drop(ml_disk_stash_read_block(s, nullptr, i, block.data(), block.size()));
    ml_error_stack_drop(ml_disk_stash_read_block(s, nullptr, n, block.data(), block.size()));
    if ((data[0] & 4) && n < 100000) {
        // Allocate a few blocks, free them, write back.
        uint64_t got[8];
        int k = 0;
        for (; k < 8; k++) {
            e = ml_disk_stash_allocate_block(s, &got[k]);
            if (e != nullptr) {
                ml_error_stack_drop(e);
                break;
            }
        }
        for (int i = 0; i < k; i++) ml_error_stack_drop(ml_disk_stash_free_block(s, got[i]));
        e = ml_disk_stash_begin_write(s, 0);
        if (e == nullptr) e = ml_disk_stash_write_back(s, nullptr, nullptr);
        ml_error_stack_drop(e);
    }
    ml_disk_stash_close(s, nullptr, nullptr);
    return 0;
}
