// Sizes of the store and retrieve scratch buffers.
#include "blockpool/store/local/bp_stream_buffer_size.h"

#include "common/runtime/mb_hp.h"

// Takes a share of the memory setting, cuts it to whole units and only then rounds up, so a 3 MiB
// share with 3 MiB units gives 4 MiB, no unit multiple.
static uint64_t cut_and_round(uint64_t share, uint64_t unit) {
    if (unit == 0) return 0;
    uint64_t whole = share - share % unit;
    return whole == 0 ? 0 : mb_hp_round_size(whole);
}

uint64_t bp_store_stream_buffer_size(uint64_t memory_size, uint64_t unit, uint8_t filter_type) {
    return cut_and_round(memory_size / (filter_type == 1 ? 2 : 3), unit);
}

uint64_t bp_retrieve_stream_buffer_size(uint64_t memory_size, uint64_t unit) {
    return cut_and_round(memory_size >> 1, unit);
}
