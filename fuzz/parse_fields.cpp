// Fuzz harness: the name/value reader and the field helpers over an input
// stream, the host-address field reader (address filters) among them. The
// first byte picks the separator and a helper sequence; the rest is the
// text. Every call either succeeds or returns an error stack.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/containers/parse.h"
#include "common/containers/parse_name_value.h"
#include "common/network/parse_host_address.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_char.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"
#include "fuzz/fuzz_banks.h"

namespace {

// Runs the input text twice through one stream and a shared pair of ropes. The first pass reads it
// line by line with the name/value reader, which turns names into field numbers 0 to 4 through the
// table here, or -1 for a name not in it. The second pass attaches the same bytes again and calls
// the field helpers in a rotating order, dropping each returned error stack before the next step.
// Both loops cap their rounds.
int lookup(const char *name) {
    static const char *names[] = {"size", "mode", "limit", "address", "enabled"};
    for (int i = 0; i < 5; ++i) {
        if (strcmp(name, names[i]) == 0) return i;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    i_stream *s = is_create();
    is_att_buffer(s, data + 1, size - 1);
    rope *name = rope_create_cstr("");
    rope *value = rope_create_cstr("");

    // Name/value lines, as a settings reader runs them.
    parse_name_value *p = parse_name_value_create(s, lookup, 5);
    // Bit 0 decides only the separator; the other bits are shifted down to start the helper switch
    // further on.
    if (mode & 1) parse_name_value_set_separator(p, '=');
    for (int line = 0; line < 1000 && !is_at_end(s); ++line) {
        pa_skip_blanks(s);
        if (is_at_end(s)) break;
        int field = 0;
        ml_error_stack *e = parse_name_value_next(p, name, value, &field);
        // A line read without error under a known name must leave its field findable in the
        // reader. Unknown names, field -1, are exempt.
        if (e == nullptr && field >= 0 && parse_name_value_find(p, field) == 0) abort();
        ml_error_stack_drop(e);
        // Skip the rest of the line.
        while (!is_at_end(s) && is_take(s) != '\n') {
        }
    }
    parse_name_value_destroy(p);

    // The helpers over the same bytes.
    is_att_buffer(s, data + 1, size - 1);
    // Kept across steps, so a field helper can meet a slot that an earlier one filled. It is
    // emptied only now and then, and once more after the loop.
    rope *slot = nullptr;
    for (int step = 0; step < 200 && !is_at_end(s); ++step) {
        uint64_t before = is_offset(s);
        uint32_t n = 0;
        uint8_t yes = 0;
        bool quiet = (step & 1) != 0;
        // The start moves with the input: mode 5 begins at case 2 and reaches the default at step
        // 3, while a mode of 10 or more runs the default from the first step.
        switch ((mode >> 1) + step) {
        case 0: ml_error_stack_drop(pa_keyword(s, "record", quiet)); break;
        case 1: ml_error_stack_drop(pa_decimal(s, step % 3, quiet, &n)); break;
        case 2: ml_error_stack_drop(pa_hex(s, step % 4, ML_HEX_EITHER, quiet, &n)); break;
        case 3: ml_error_stack_drop(pa_alt3(s, "Yes", "No", "Unlimited", quiet, &n)); break;
        case 4: ml_error_stack_drop(pa_char(s, '{', quiet)); break;
        default: {
            ml_error_stack *e = pa_name_value(s, quiet, name, value);
            if (e == nullptr) {
                const char *v = rope_cstr(value);
                switch (step % 5) {
                case 0: e = pa_field_yes_no(s, quiet, &slot, v, &yes); break;
                case 1: e = pa_field_unsigned(s, quiet, &slot, v, &n); break;
                case 2: e = pa_field_unlimited(s, quiet, &slot, v, &n); break;
                case 3: e = pa_field_ip_address(s, quiet, &slot, v); break;
                default: e = pa_field_host_address(s, quiet, &slot, v); break;
                }
                if (slot != nullptr && step % 8 == 0) {
                    rope_destroy(slot);
                    slot = nullptr;
                }
            }
            ml_error_stack_drop(e);
            break;
        }
        }
        // A helper that consumed nothing would leave the next step at the same byte, so one byte
        // is skipped.
        if (is_offset(s) == before) is_advance(s);
    }
    if (slot != nullptr) rope_destroy(slot);
    rope_destroy(name);
    rope_destroy(value);
    is_destroy(s);
    return 0;
}
