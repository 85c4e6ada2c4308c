// BLOB parser with filtering on, over any stream in any split of calls: the
// unfiltered lengths of the non-metadata blocklets and the input lengths of
// all blocklets each add up to the stream length, the consumed counts too,
// and the data blocklets with the META_DATA records inserted back rebuild
// the stream byte for byte. Input: split byte (0: one call), then the stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/parse/bp_blob_parser.h"
#include "blockpool/parse/bp_meta_data.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/blocklet_parser.h"

namespace {
// Both objects are made once in LLVMFuzzerInitialize and reused for every input, while each input
// gets its own blob parser.
bp_settings_t *g_settings;
blocklet_parser *g_parser;

// Releases everything in the reverse order of LLVMFuzzerInitialize. The banks go last because they
// were set up before everything else.
void finish() {
    blocklet_parser_destroy(g_parser);
    bp_settings_destroy(g_settings);
    bp_master_filter_library_finalise();
    ml_thread_package_fini();
    usebanks_finalise();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_thread_package_init();
    bp_blob_parser_force_pipeline(0, 1);  // no threads made per input
    if (ml_error_stack *e = bp_master_filter_library_initialise()) ml_error_stack_destroy(e);
    g_settings = bp_settings_create();
    // Lengths this small let short inputs give several blocklets. The same 64, 256 and 1024 are
    // set on the parser below, and the two sets should be kept equal.
    bp_settings_set_integer(g_settings, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH, 64);
    bp_settings_set_integer(g_settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 256);
    bp_settings_set_integer(g_settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 1024);
    bp_settings_set_integer(g_settings, BP_SETTINGS_HASH_FUNCTION, 0);  // MD5
    bp_settings_set_integer(g_settings, BP_SETTINGS_MINIMUM_FILTER_BLOCKLET_LENGTH, 128);
    g_parser = blocklet_parser_create(blocklet_parser_find(PF_ID_FLEX5));
    blocklet_parser_set_min(g_parser, 64);
    blocklet_parser_set_mean(g_parser, 256);
    blocklet_parser_set_max(g_parser, 1024);
    atexit(finish);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The split byte is required, but the stream after it may be empty. In that case the loop
    // makes a single final call with no fresh bytes.
    if (size < 1) return 0;
    const uint8_t split = data[0];
    const std::vector<uint8_t> stream(data + 1, data + size);
    bp_blob_parser *p = nullptr;
    if (ml_error_stack *e = bp_blob_parser_create(g_settings, g_parser, nullptr, 0, nullptr, nullptr,
                                                  BP_FILTER_TYPE_UNKNOWN, nullptr, &p)) {
        ml_error_stack_destroy(e);
        abort();
    }
    // Seeding from the split byte makes the piece sizes a function of the input alone, so a
    // failing input replays exactly.
    std::minstd_rand rng(split);
    std::vector<uint8_t> buffer, filtered;
    std::vector<std::vector<uint8_t>> metadata;
    uint64_t unfiltered = 0, input = 0, consumed_total = 0, at = 0;
    for (;;) {
        uint64_t fresh = stream.size() - at;
        // A piece has between 1 and split times 16 bytes, limited to what is left: 1 to 32 for a
        // split of 2. With split 0 the whole stream goes in at once.
        if (split && fresh) fresh = std::min<uint64_t>(fresh, 1 + rng() % (uint64_t(split) * 16));
        const bool final = at + fresh == stream.size();
        // Taken before the append, this is the number of bytes left over from earlier calls. The
        // parser is told separately how many bytes at the front are old and how many are fresh.
        const uint64_t held = buffer.size();
        buffer.insert(buffer.end(), stream.begin() + long(at), stream.begin() + long(at + fresh));
        at += fresh;
        if (ml_error_stack *e = bp_blob_parser_parse(p, buffer.data(), held, fresh, final)) {
            ml_error_stack_destroy(e);
            abort();
        }
        bp_parsed_blocklet b;
        // The blocklets are drained and their bytes copied out before the consumed prefix is
        // erased from the buffer below.
        while (bp_blob_parser_next_blocklet(p, &b)) {
            input += b.input_length;
            if (b.flags & BP_PARSED_BLOCKLET_META_DATA) {
                metadata.emplace_back(b.data, b.data + b.length);
            } else {
                unfiltered += b.unfiltered_length;
                filtered.insert(filtered.end(), b.data, b.data + b.length);
            }
        }
        const uint64_t consumed = bp_blob_parser_consumed(p);
        consumed_total += consumed;
        // What was not consumed moves to the front and becomes the held part of the next call.
        buffer.erase(buffer.begin(), buffer.begin() + long(consumed));
        if (final) {
            if (!buffer.empty()) abort();  // a final call consumes everything
            break;
        }
    }
    bp_blob_parser_destroy(p);
    if (unfiltered != stream.size() || input != stream.size() || consumed_total != stream.size())
        abort();
    // Filtering may only take bytes out. The copy into rebuilt below also relies on this bound.
    if (filtered.size() > stream.size()) abort();
    bp_meta_data_array *a = bp_meta_data_array_create();
    for (const auto &m : metadata) {
        // The records are added to one array in the order the parser gave them.
        if (ml_error_stack *e = bp_meta_data_array_deserialise(a, m.data(), m.size())) {
            ml_error_stack_destroy(e);
            abort();
        }
    }
    // The buffer has the full stream length from the start. The filtered bytes fill its front, and
    // the insertion puts the removed records back within that space.
    std::vector<uint8_t> rebuilt(stream.size());
    // An empty vector may return a null pointer, which memcpy must not be given even for a length
    // of 0.
    if (!filtered.empty()) memcpy(rebuilt.data(), filtered.data(), filtered.size());
    bp_meta_data_array_insert(a, 0, rebuilt.data(), 0, rebuilt.size());
    bp_meta_data_array_destroy(a);
    if (rebuilt != stream) abort();
    return 0;
}
