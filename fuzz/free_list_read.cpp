// Fuzz harness: stored free lists read back against an owner's bounds, and
// an overflow list balanced against a head. A read either fails or gives a
// list within its bounds whose stored form reads back the same.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/disk/ml_free_list.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    uint64_t minimum = 1 + data[0];
    uint64_t maximum = minimum + (uint64_t(data[1]) << 8 | data[2]) * 16;
    bool balance = data[3] & 1;
    std::vector<uint8_t> block(data + 4, data + size);
    ml_free_list *l = nullptr;
    ml_error_stack *e = ml_free_list_deserialise(&l, block.data(), block.size(), minimum, maximum);
    if (e != nullptr) {
        if (l != nullptr) abort();
        ml_error_stack_destroy(e);
    } else {
        if (l->count > l->capacity || l->overflow_count > l->overflow_capacity) abort();
        for (uint32_t i = 0; i < l->count; i++)
            if (l->entries[i] < minimum || l->entries[i] > maximum) abort();
        std::vector<uint8_t> again(block.size());
        ml_free_list_serialise(l, again.data(), again.size());
        ml_free_list *m = nullptr;
        e = ml_free_list_deserialise(&m, again.data(), again.size(), minimum, maximum);
        if (e != nullptr || m->count != l->count ||
            memcmp(m->entries, l->entries, 8 * uint64_t(l->count)) != 0)
            abort();
        ml_free_list_destroy(m);
        ml_free_list_destroy(l);
    }
    if (balance && block.size() >= 56) {
        // A head that believes the block holds its first overflow list with
        // whatever capacity and count the block claims.
        uint32_t cap = 0, cnt = 0;
        memcpy(&cap, block.data(), 4);
        memcpy(&cnt, block.data() + 4, 4);
        if (cap > 4096 || cnt > cap) return 0;
        ml_free_list *head = ml_free_list_create(64, minimum, maximum, 0, minimum, cap, cnt);
        for (uint32_t i = 0; i < uint32_t(data[3] >> 1) % 64; i++)
            ml_free_list_push(head, minimum + i % (maximum - minimum + 1));
        bool keep = true;
        e = ml_free_list_balance_stored(head, minimum, block.data(), block.size(), &keep);
        if (e != nullptr) ml_error_stack_destroy(e);
        if (head->count > head->capacity) abort();
        ml_free_list_destroy(head);
    }
    return 0;
}
