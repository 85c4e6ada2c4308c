// Fuzz harness: a B+ tree's data file and journal taken from the input,
// opened (reconciling the header with the journal), verified, counted,
// dumped with its node list and searched. Every step either succeeds or
// returns an error; a verified tree counts the same elements as the leaf
// walk.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/disk/bplustree.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "fuzz/fuzz_files.h"

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = fuzz_files::scratch_dir("bplustree_open");
    return 0;
}

static void discard(void *, const void *, uint64_t) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    size_t split = 3 + ((size_t(data[1]) << 8 | data[2]) % (size - 2));
    if (split > size) split = size;
    std::string name = g_dir + "/t";
    fuzz_files::put(name + ".dat", data + 3, split - 3);
    fuzz_files::put(name + "_journal.dat", data + split, size - split);
    bplustree_t *t = nullptr;
    ml_error_stack *e = bplustree_open(&t, nullptr, nullptr, name.c_str(), 0, 3, 5, "fuzz", nullptr);
    if (e != nullptr) {
        if (t != nullptr) abort();
        ml_error_stack_drop(e);
        return 0;
    }
    uint64_t verified = 0, counted = 0;
    e = bplustree_verify(t, nullptr, &verified);
    bool ok = e == nullptr;
    ml_error_stack_drop(e);
    e = bplustree_count_elements(t, nullptr, &counted);
    if (ok && (e != nullptr || counted != verified)) abort();
    ml_error_stack_drop(e);
    o_stream *os = os_create();
    os_att(os, nullptr, discard, nullptr);
    ml_error_stack_drop(bplustree_dump(t, nullptr, os, (data[0] & 1) != 0));
    os_flush(os);
    os_destroy(os);
    uint32_t K = bplustree_get_key_width(t), U = bplustree_get_user_data_length(t);
    std::vector<uint8_t> key(K, data[0]), user(U);
    std::vector<uint8_t> last;
    bool has = false, found = false;
    ml_error_stack_drop(bplustree_get_last_key(t, nullptr, &last, &has));
    uint32_t serial = 0;
    uint64_t value = 0;
    ml_error_stack_drop(bplustree_lookup(t, key.data(), K, nullptr, &serial, &value, user.data(), U, &found));
    if (has) ml_error_stack_drop(bplustree_lookup(t, last.data(), K, nullptr, &serial, &value, user.data(), U, &found));
    ml_error_stack_drop(bplustree_close(t, nullptr, nullptr));
    return 0;
}
