// Fuzz harness: a B+ tree from the input (data file and journal) opened
// without verification and walked by iterators of every style, forward and
// back, then changed (inserts, deletes through an iterator and by key) in
// the flush mode the first byte selects. Every step either succeeds or
// returns an error; walks end.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/disk/bplustree.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/fuzz_files.h"

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = fuzz_files::scratch_dir("bplustree_iterate");
    return 0;
}

static bool failed(ml_error_stack *e) {
    if (e == nullptr) return false;
    ml_error_stack_destroy(e);
    return true;
}

// Walks at most limit steps; the iterator is destroyed.
static void walk(bplustree_iterator_t *it, bool back, uint64_t limit) {
    for (uint64_t i = 0; i < limit && !bplustree_iterator_is_at_end(it); i++) {
        if (failed(back ? bplustree_iterator_previous(it, nullptr) : bplustree_iterator_next(it, nullptr)))
            break;
    }
    bplustree_iterator_destroy(it);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    size_t split = 3 + ((size_t(data[1]) << 8 | data[2]) % (size - 2));
    if (split > size) split = size;
    std::string name = g_dir + "/t";
    fuzz_files::put(name + ".dat", data + 3, split - 3);
    fuzz_files::put(name + "_journal.dat", data + split, size - split);
    bplustree_t *t = nullptr;
    if (failed(bplustree_open(&t, nullptr, nullptr, name.c_str(), 0, 3, 5, "fuzz", nullptr))) return 0;
    if (data[0] & 1) bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_BATCHED);
    uint32_t K = bplustree_get_key_width(t), U = bplustree_get_user_data_length(t);
    const uint64_t limit = 4096;
    std::vector<uint8_t> first;
    bplustree_iterator_t *it = nullptr;
    for (uint32_t style : {BPLUSTREE_STYLE_ALL, BPLUSTREE_STYLE_NEXT_KEY}) {
        if (failed(bplustree_iterator_create(t, style, BPLUSTREE_FORWARD, nullptr, 0, nullptr, &it)))
            continue;
        if (!bplustree_iterator_is_at_end(it) && first.empty())
            first.assign(bplustree_iterator_get_key(it), bplustree_iterator_get_key(it) + K);
        walk(it, false, limit);
    }
    std::vector<uint8_t> key = first.empty() ? std::vector<uint8_t>(K, data[0]) : first;
    for (uint32_t direction : {BPLUSTREE_FORWARD, BPLUSTREE_REVERSE}) {
        if (!failed(bplustree_iterator_create(t, BPLUSTREE_STYLE_ONE_KEY, direction, key.data(), K,
                                              nullptr, &it)))
            walk(it, false, limit);
    }
    if (!failed(bplustree_iterator_create(t, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, key.data(), K,
                                          nullptr, &it))) {
        if (!bplustree_iterator_is_at_end(it)) failed(bplustree_iterator_next(it, nullptr));
        walk(it, true, limit);
    }
    // Changes: inserts, a delete through an iterator, deletes by key.
    std::vector<uint8_t> user(U, 0x5A);
    for (int i = 0; i < 6; i++) {
        uint32_t serial = 0;
        key[0] = static_cast<uint8_t>(data[0] + i * 37);
        if (failed(bplustree_insert(t, key.data(), K, user.data(), U, i, nullptr, &serial))) break;
    }
    if (!failed(bplustree_iterator_create(t, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, 0,
                                          nullptr, &it))) {
        uint64_t value = 0;
        for (int i = 0; i < 3 && !bplustree_iterator_is_at_end(it); i++)
            if (failed(bplustree_iterator_delete(it, true, nullptr, &value))) break;
        bplustree_iterator_destroy(it);
    }
    for (int i = 0; i < 6; i++) {
        uint64_t value = 0;
        key[0] = static_cast<uint8_t>(data[0] + i * 37);
        if (failed(bplustree_delete(t, key.data(), K, 0, nullptr, &value))) break;
    }
    failed(bplustree_close(t, nullptr, nullptr));
    return 0;
}
